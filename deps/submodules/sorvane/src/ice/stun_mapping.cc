#include "ice/stun_mapping.h"

#include <address.h>
#include <candidate.h>

#include <algorithm>
#include <utility>

#include "ice/punch_mapping.h"

namespace sorvane {
namespace {

constexpr int kMaxLinearMappingStep = 1024;
constexpr int kMaxLinearPeerStep = 64;
constexpr int kMinPredictedPort = 1024;
constexpr int kMaxPredictedPort = 65535;
constexpr int kPredictionsPerPort = 8;
constexpr guint32 kPredictedPriorityDrop = 256;
constexpr char kPredictedFoundationPrefix[] = "px-";

std::string AddressText(const NiceAddress& address) {
  gchar text[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&address, text);
  return text;
}

std::string EndpointText(const NiceAddress& address) {
  return AddressText(address) + ":" + std::to_string(nice_address_get_port(&address));
}

bool Usable(const StunMappingSample& s) {
  return s.destination_port != 0 && s.mapped_port != 0 && !s.destination_host.empty() && !s.mapped_address.empty();
}

// Offsets tried when the peer's ports show no step: one to four either side.
int SpreadOffset(int i) { return i % 2 == 1 ? (i + 1) / 2 : -(i / 2); }

}  // namespace

StunMappingClassification ClassifyStunMapping(const std::vector<StunMappingSample>& samples) {
  std::vector<StunMappingSample> kept;
  std::set<std::pair<std::string, uint16_t>> destinations;
  for (const StunMappingSample& sample : samples) {
    if (!Usable(sample)) continue;
    if (!destinations.emplace(sample.destination_host, sample.destination_port).second) continue;
    kept.push_back(sample);
  }
  StunMappingClassification result;
  result.samples = kept.size();
  if (kept.size() < 2) return result;
  std::stable_sort(kept.begin(), kept.end(),
                   [](const StunMappingSample& a, const StunMappingSample& b) { return a.sequence < b.sequence; });

  const StunMappingSample& first = kept.front();
  bool same_mapping = true;
  bool same_address = true;
  bool other_destination = false;
  for (const StunMappingSample& sample : kept) {
    same_address = same_address && sample.mapped_address == first.mapped_address;
    same_mapping = same_mapping && sample.mapped_address == first.mapped_address &&
                   sample.mapped_port == first.mapped_port;
    other_destination = other_destination || sample.destination_host != first.destination_host;
  }
  if (!same_mapping) {
    result.mapping = "destination-dependent";
  } else {
    result.mapping = other_destination ? "endpoint-independent" : "insufficient-destination-diversity";
    result.port_pattern = "stable";
  }
  if (same_address && !same_mapping && kept.size() >= 3) {
    const int step = static_cast<int>(kept[1].mapped_port) - static_cast<int>(first.mapped_port);
    bool linear = step != 0 && step >= -kMaxLinearMappingStep && step <= kMaxLinearMappingStep;
    for (size_t i = 1; linear && i < kept.size(); ++i) {
      linear = kept[i].sequence > kept[i - 1].sequence &&
               static_cast<int>(kept[i].mapped_port) - static_cast<int>(kept[i - 1].mapped_port) == step;
    }
    result.port_pattern = linear ? "linear-observed" : "irregular-observed";
    result.step = linear ? step : 0;
  }
  return result;
}

StunMappingSample StunMappingSampleOf(const NiceCandidate& mapping, std::string_view server, guint server_port,
                                      guint sequence) {
  return {std::string(server), static_cast<uint16_t>(server_port), AddressText(mapping.addr),
          static_cast<uint16_t>(nice_address_get_port(&mapping.addr)), sequence};
}

std::string StunMappingBaseKey(guint stream_id, guint component_id, const NiceAddress& base) {
  return std::to_string(stream_id) + "/" + std::to_string(component_id) + "/" + EndpointText(base);
}

std::optional<std::vector<StunMappingSample>> StunSampleStore::Add(const std::string& key, StunMappingSample sample) {
  auto it = samples_.find(key);
  if (it == samples_.end()) {
    if (samples_.size() >= kMaxKeys) return std::nullopt;
    it = samples_.emplace(key, std::vector<StunMappingSample>{}).first;
  }
  if (it->second.size() >= kMaxSamplesPerKey) return std::nullopt;
  it->second.push_back(std::move(sample));
  return it->second;
}

std::vector<uint16_t> PredictedPortStore::PredictRemotePorts(const std::string& peer_key, uint16_t port) {
  if (port == 0) return {};
  auto it = peers_.find(peer_key);
  if (it == peers_.end()) {
    if (peers_.size() >= kMaxPeers) return {};
    it = peers_.emplace(peer_key, History{}).first;
  }
  History& history = it->second;
  std::vector<uint16_t>& observed = history.observed;
  if (std::find(observed.begin(), observed.end(), port) != observed.end() || observed.size() >= kMaxObservedPorts) {
    return {};
  }
  observed.push_back(port);
  if (observed.size() < 2 || predicted_count_ >= kMaxPredictions) return {};

  int step = 0;
  if (observed.size() >= 3) {
    const int d = static_cast<int>(observed[1]) - static_cast<int>(observed[0]);
    bool constant = d >= -kMaxLinearPeerStep && d <= kMaxLinearPeerStep;
    for (size_t i = 2; constant && i < observed.size(); ++i) {
      constant = static_cast<int>(observed[i]) - static_cast<int>(observed[i - 1]) == d;
    }
    if (constant) step = d;
  }
  std::vector<uint16_t> result;
  for (int i = 1; i <= kPredictionsPerPort && predicted_count_ < kMaxPredictions; ++i) {
    const int candidate = static_cast<int>(port) + (step != 0 ? i * step : SpreadOffset(i));
    if (candidate < kMinPredictedPort || candidate > kMaxPredictedPort) continue;
    const auto guess = static_cast<uint16_t>(candidate);
    if (std::find(observed.begin(), observed.end(), guess) != observed.end()) continue;
    if (!history.predicted.insert(guess).second) continue;
    result.push_back(guess);
    ++predicted_count_;
  }
  return result;
}

bool IsPredictionSource(const NiceCandidate& candidate) {
  return candidate.type == NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE &&
         candidate.transport == NICE_CANDIDATE_TRANSPORT_UDP &&
         std::string_view(candidate.foundation).rfind(kPredictedFoundationPrefix, 0) != 0 &&
         nice_address_is_valid(&candidate.base_addr) && nice_address_get_port(&candidate.base_addr) != 0 &&
         IsPublicIpv4Address(AddressText(candidate.addr));
}

std::string PredictionPeerKey(const NiceCandidate& candidate) {
  return AddressText(candidate.addr) + "/" + EndpointText(candidate.base_addr);
}

NiceCandidatePtr MakePredictedCandidate(const NiceCandidate& source, uint16_t port) {
  NiceCandidatePtr predicted(nice_candidate_copy(&source));
  nice_address_set_port(&predicted->addr, port);
  const std::string foundation = kPredictedFoundationPrefix + std::to_string(port);
  g_strlcpy(predicted->foundation, foundation.c_str(), sizeof predicted->foundation);
  if (predicted->priority >= kPredictedPriorityDrop + 1) predicted->priority -= kPredictedPriorityDrop;
  return predicted;
}

std::vector<NiceCandidatePtr> PredictRemoteCandidates(const std::vector<NiceCandidatePtr>& remotes,
                                                      PredictedPortStore& store) {
  std::set<std::string> known;
  for (const NiceCandidatePtr& remote : remotes) {
    if (remote->transport == NICE_CANDIDATE_TRANSPORT_UDP) known.insert(EndpointText(remote->addr));
  }
  std::vector<NiceCandidatePtr> made;
  for (const NiceCandidatePtr& remote : remotes) {
    if (!IsPredictionSource(*remote)) continue;
    const std::string address = AddressText(remote->addr);
    for (uint16_t port : store.PredictRemotePorts(PredictionPeerKey(*remote), nice_address_get_port(&remote->addr))) {
      if (!known.insert(address + ":" + std::to_string(port)).second) continue;
      made.push_back(MakePredictedCandidate(*remote, port));
    }
  }
  std::reverse(made.begin(), made.end());
  return made;
}

}  // namespace sorvane
