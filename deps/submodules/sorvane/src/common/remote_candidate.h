#pragma once

#include <string>
#include <string_view>

namespace sorvane {

inline constexpr size_t kMaxRemoteCandidateBytes = 4096;
inline constexpr size_t kMaxRemoteUfragBytes = 256;

struct CandidateCheck {
  bool accepted = false;
  std::string line;   // "a=candidate:..."; empty for the end-of-candidates marker
  std::string ufrag;
};

// Copy without leading and trailing spaces, tabs, CRs and LFs.
std::string TrimWhitespace(std::string_view text);

// The check every signalled remote candidate passes before use.
CandidateCheck ValidateRemoteCandidate(const std::string& candidate, const std::string& ufrag);

}  // namespace sorvane
