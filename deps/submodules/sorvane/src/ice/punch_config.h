#pragma once

// Tunables of UDP hole punching: built-in defaults, optional overrides from
// SORVANE_UDP_PUNCH_<KEY>, and the "budget" object that travels to the peer.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace sorvane {

struct PunchConfig {
  uint32_t enabled = 0;
  uint32_t trigger_delay_ms = 1500;
  uint32_t sample_max_age_ms = 15000;
  uint32_t pool_size = 128;
  uint32_t target_port_count = 1024;
  uint32_t probe_pps = 128;
  uint32_t burst_packets = 8;
  uint32_t pool_probe_rounds = 3;
  uint32_t round_duration_ms = 10000;
  uint32_t ice_finish_reserve_ms = 3000;
  uint32_t probe_packet_budget = 1024;
  uint32_t control_packet_budget = 48;
  uint32_t promoted_endpoint_limit = 4;

  bool operator==(const PunchConfig&) const = default;
};

// Maps a variable name to its text; empty for an unset variable.
using PunchEnvironmentGetter = std::function<std::string(const std::string&)>;

// What reading the overrides found; `bad_variable` names the first override
// that switched punching off (empty when none did).
struct PunchConfigReading {
  PunchConfig config;
  std::string bad_variable;
};

PunchConfigReading ReadPunchConfig(const PunchEnvironmentGetter& getter, bool enabled);
PunchConfig PunchConfigFromEnvironment(const PunchEnvironmentGetter& getter, bool enabled);

// Computed once per process from the process environment; a bad override
// is logged once, when it is read.
const PunchConfig& ProcessPunchConfig();

bool IsValidPunchConfig(const PunchConfig& config);
nlohmann::json BudgetToJson(const PunchConfig& config);
bool IsValidBudget(const nlohmann::json& value);
bool PunchSupported();

}  // namespace sorvane
