#pragma once

// NAT analysis of the ICE agent: how the local NAT maps the agent's STUN
// bindings, and which ports the peer's NAT is likely to hand out next.

#include <agent.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ice/ice_library.h"

namespace sorvane {

// One STUN binding answer as the library reports it.
struct StunMappingSample {
  std::string destination_host;
  uint16_t destination_port = 0;
  std::string mapped_address;
  uint16_t mapped_port = 0;
  uint32_t sequence = 0;
};

struct StunMappingClassification {
  std::string mapping = "insufficient-samples";
  std::string port_pattern = "unknown";
  int32_t step = 0;
  size_t samples = 0;
};

StunMappingClassification ClassifyStunMapping(const std::vector<StunMappingSample>& samples);

// "stream/component/base:port" of the local socket a sample was taken on.
// The sample of a "stun-mapping" report: `mapping` is the server-reflexive
// candidate the library made for it.
StunMappingSample StunMappingSampleOf(const NiceCandidate& mapping, std::string_view server, guint server_port,
                                      guint sequence);

std::string StunMappingBaseKey(guint stream_id, guint component_id, const NiceAddress& base);

// Samples per local socket, bounded so that a chatty library cannot grow it.
class StunSampleStore {
 public:
  static constexpr size_t kMaxKeys = 64;
  static constexpr size_t kMaxSamplesPerKey = 32;

  // Appends and returns the key's samples; empty when the store is full for
  // this key, and the sample is then dropped.
  std::optional<std::vector<StunMappingSample>> Add(const std::string& key, StunMappingSample sample);
  void Clear() { samples_.clear(); }
  size_t size() const { return samples_.size(); }

 private:
  std::map<std::string, std::vector<StunMappingSample>> samples_;
};

// Ports the peer's NAT showed per mapping, and the guesses made from them.
class PredictedPortStore {
 public:
  static constexpr size_t kMaxPeers = 8;
  static constexpr size_t kMaxObservedPorts = 8;
  static constexpr size_t kMaxPredictions = 32;  // agent-wide

  // Records `port` for `peer_key` and returns the new guesses, if any.
  std::vector<uint16_t> PredictRemotePorts(const std::string& peer_key, uint16_t port);
  void Clear() {
    peers_.clear();
    predicted_count_ = 0;
  }
  size_t predicted_count() const { return predicted_count_; }

 private:
  struct History {
    std::vector<uint16_t> observed;
    std::set<uint16_t> predicted;
  };
  std::map<std::string, History> peers_;
  size_t predicted_count_ = 0;
};

// A peer candidate the guesses may be made from: server-reflexive UDP at a
// public IPv4 address, with a related address, not a guess itself.
bool IsPredictionSource(const NiceCandidate& candidate);

// "address/related:port" of a peer candidate.
std::string PredictionPeerKey(const NiceCandidate& candidate);

// A copy of `source` at `port`, with its own foundation and a lower priority
// than the candidate it came from.
NiceCandidatePtr MakePredictedCandidate(const NiceCandidate& source, uint16_t port);

// New predicted candidates for `remotes` (the peer's candidates in the
// library's order), last made first.
std::vector<NiceCandidatePtr> PredictRemoteCandidates(const std::vector<NiceCandidatePtr>& remotes,
                                                      PredictedPortStore& store);

}  // namespace sorvane
