#pragma once

// Valid punch control bodies and keys for the protocol tests and fuzzers.

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>

#include "ice/punch_config.h"
#include "ice/punch_frame.h"
#include "ice/punch_mapping.h"

namespace sorvane::punch::testing {

inline Keys TestKeys() {
  std::array<uint8_t, 128> material{};
  for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i * 7 + 1);
  return Keys(material);
}

inline SessionTag TestSessionTag() {
  SessionTag tag{};
  tag.fill(0x5A);
  return tag;
}

inline NegotiationId TestNegotiationId() {
  NegotiationId id{};
  id.fill(0x11);
  return id;
}

inline PunchConfig EnabledConfig() {
  PunchConfig config;
  config.enabled = 1;
  return config;
}

// A snapshot seen by `servers` public STUN servers, mapped to 203.0.113.9 at
// `first_port` (plus `step` for each further server).
inline PunchMappingSnapshot Snapshot(uint64_t socket, int servers, uint16_t first_port, uint16_t step,
                                     int64_t observed_at_ms = 1000) {
  PunchMappingSnapshot snapshot;
  snapshot.socket = socket;
  snapshot.generation = 1;
  snapshot.base_ip = "10.0.0." + std::to_string(socket % 200 + 1);
  snapshot.base_port = static_cast<uint16_t>(50000 + socket % 1000);
  snapshot.foundation = "f" + std::to_string(socket);
  snapshot.component = 1;
  for (int i = 0; i < servers; ++i) {
    snapshot.samples.push_back({socket, 1, "198.51.100." + std::to_string(i + 1), 3478, "203.0.113.9",
                                static_cast<uint16_t>(first_port + i * step), observed_at_ms + i,
                                static_cast<uint32_t>(i + 1)});
  }
  return snapshot;
}

inline nlohmann::json HelloBody(uint16_t first_port, uint16_t step, bool retry = false, int64_t remaining_ms = 20000) {
  PunchMappingSnapshot snapshot = Snapshot(first_port, 3, first_port, step);
  return *BuildHelloBody(snapshot, EnabledConfig(), 1, 2000, remaining_ms, retry);
}

inline nlohmann::json PlanBody() {
  return *BuildPlanBody(HelloBody(40000, 0), HelloBody(41000, 2), false);
}

inline std::string Digest(char c) { return std::string(64, c); }

}  // namespace sorvane::punch::testing
