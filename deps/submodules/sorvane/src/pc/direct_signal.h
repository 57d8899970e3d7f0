#pragma once

// Checks of the messages a direct (serverless) session receives: candidate
// lines are rebuilt as host candidates of the configured remote address.

#include <optional>
#include <set>
#include <string>

namespace sorvane {

constexpr size_t kMaxDirectCandidates = 128;

// 1..128 bytes of A-Z, a-z, 0-9, "_" and "-".
bool IsValidDirectId(const char* id);

// "a=candidate:<foundation> 1 UDP <priority> <remote address> <port> typ host",
// or nullopt when the line is no UDP host candidate of component 1 of the
// remote address's family.
std::optional<std::string> BuildHostCandidateLine(const std::string& line,
                                                  const std::string& remote_address);

struct SanitizedSdp {
  std::string sdp;
  std::string ufrag;
};

// Rewrites every candidate line of `sdp`, adding them to `candidates`
// (changed only on success); nullopt when the SDP is refused.
std::optional<SanitizedSdp> SanitizeDirectSdp(const std::string& sdp,
                                              const std::string& remote_address,
                                              std::set<std::string>& candidates);

}  // namespace sorvane
