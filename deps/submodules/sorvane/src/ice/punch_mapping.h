#pragma once

// NAT mappings of local sockets as the punch protocol sees them: which
// snapshot to punch from, the hello body that describes it, and the plan
// that both peers derive from the two hellos.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ice/punch_config.h"

namespace sorvane {

struct PunchMappingSample {
  uint64_t socket = 0;
  uint64_t generation = 0;
  std::string server_ip;
  uint16_t server_port = 0;
  std::string mapped_ip;
  uint16_t mapped_port = 0;
  int64_t observed_at_ms = 0;
  uint32_t sequence = 0;
};

struct PunchMappingSnapshot {
  uint64_t socket = 0;
  uint64_t generation = 0;
  std::string base_ip;
  uint16_t base_port = 0;
  std::string foundation;
  uint32_t component = 0;
  std::vector<PunchMappingSample> samples;
};

enum PunchMappingClass : int { kMappingUnusable = 0, kMappingConsistent = 1, kMappingVarying = 2 };

// Dotted quad outside the private, loopback, link-local, shared, benchmark
// and multicast ranges; predictions and plans use only such addresses.
bool IsPublicIpv4Address(std::string_view text);

int ClassifyPunchMapping(const PunchMappingSnapshot& snapshot, uint64_t generation, int64_t now_ms,
                         int64_t max_age_ms);

bool PunchSnapshotRankLess(const PunchMappingSnapshot& a, const PunchMappingSnapshot& b);

std::optional<PunchMappingSnapshot> SelectPunchSnapshot(const std::vector<PunchMappingSnapshot>& snapshots,
                                                        std::string_view local_ip, uint16_t local_port,
                                                        uint64_t generation, int64_t now_ms, int64_t max_age_ms);

std::optional<nlohmann::json> BuildHelloBody(const PunchMappingSnapshot& snapshot, const PunchConfig& config,
                                             uint64_t generation, int64_t now_ms, int64_t remaining_ms,
                                             bool retry_capable);

int ClassifyHello(const nlohmann::json& hello);

std::optional<nlohmann::json> BuildPlanBody(const nlohmann::json& offer_hello, const nlohmann::json& answer_hello,
                                            bool stable_pair);

}  // namespace sorvane
