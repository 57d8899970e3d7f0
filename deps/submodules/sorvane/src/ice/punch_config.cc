#include "ice/punch_config.h"

#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "common/logger.h"

namespace sorvane {
namespace {

struct Field {
  std::string_view key;  // environment key; also the budget key in lower case
  uint32_t PunchConfig::*member;
  uint32_t min;
  uint32_t max;
  bool budget;
};

constexpr std::array<Field, 12> kFields = {{
    {"TRIGGER_DELAY_MS", &PunchConfig::trigger_delay_ms, 0, 15000, false},
    {"SAMPLE_MAX_AGE_MS", &PunchConfig::sample_max_age_ms, 1, 15000, false},
    {"POOL_SIZE", &PunchConfig::pool_size, 1, 128, true},
    {"TARGET_PORT_COUNT", &PunchConfig::target_port_count, 1, 1024, true},
    {"PROBE_PPS", &PunchConfig::probe_pps, 1, 200, true},
    {"BURST_PACKETS", &PunchConfig::burst_packets, 1, 8, true},
    {"POOL_PROBE_ROUNDS", &PunchConfig::pool_probe_rounds, 1, 3, true},
    {"ROUND_DURATION_MS", &PunchConfig::round_duration_ms, 1, 15000, true},
    {"ICE_FINISH_RESERVE_MS", &PunchConfig::ice_finish_reserve_ms, 3000, 15000, true},
    {"PROBE_PACKET_BUDGET", &PunchConfig::probe_packet_budget, 1, 1024, true},
    {"CONTROL_PACKET_BUDGET", &PunchConfig::control_packet_budget, 1, 48, true},
    {"PROMOTED_ENDPOINT_LIMIT", &PunchConfig::promoted_endpoint_limit, 1, 8, true},
}};

constexpr std::string_view kPrefix = "SORVANE_UDP_PUNCH_";

std::string BudgetKey(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower;
}

// One or more ASCII digits and nothing else, at most 4294967295.
std::optional<uint32_t> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

bool InRange(const PunchConfig& config) {
  for (const Field& field : kFields) {
    const uint32_t value = config.*field.member;
    if (value < field.min || value > field.max) return false;
  }
  return true;
}

}  // namespace

PunchConfigReading ReadPunchConfig(const PunchEnvironmentGetter& getter, bool enabled) {
  PunchConfigReading reading;
  if (!enabled) return reading;
  PunchConfig config;
  config.enabled = 1;
  for (const Field& field : kFields) {
    const std::string name = std::string(kPrefix) + std::string(field.key);
    const std::string text = getter ? getter(name) : std::string();
    if (text.empty()) continue;
    const std::optional<uint32_t> value = ParseDecimal(text);
    if (!value) {
      reading.bad_variable = name;
      return reading;
    }
    config.*field.member = *value;
    if (*value < field.min || *value > field.max) reading.bad_variable = name;
  }
  if (!InRange(config)) return reading;
  reading.config = config;
  return reading;
}

PunchConfig PunchConfigFromEnvironment(const PunchEnvironmentGetter& getter, bool enabled) {
  return ReadPunchConfig(getter, enabled).config;
}

const PunchConfig& ProcessPunchConfig() {
  static const PunchConfig config = [] {
    const PunchConfigReading reading = ReadPunchConfig(
        [](const std::string& name) {
          const char* value = std::getenv(name.c_str());
          return value ? std::string(value) : std::string();
        },
        true);
    // Without this line a typo in an override would switch punching off
    // for the whole process with no trace.
    if (!reading.bad_variable.empty()) {
      SV_LOG_WARN("UDP punch disabled: {} is not a valid override", reading.bad_variable);
    }
    return reading.config;
  }();
  return config;
}

bool IsValidPunchConfig(const PunchConfig& config) { return config.enabled <= 1 && InRange(config); }

nlohmann::json BudgetToJson(const PunchConfig& config) {
  nlohmann::json budget = nlohmann::json::object();
  for (const Field& field : kFields) {
    if (field.budget) budget[BudgetKey(field.key)] = static_cast<uint64_t>(config.*field.member);
  }
  return budget;
}

bool IsValidBudget(const nlohmann::json& value) {
  if (!value.is_object() || value.size() != 10) return false;
  for (const Field& field : kFields) {
    if (!field.budget) continue;
    const auto it = value.find(BudgetKey(field.key));
    if (it == value.end() || !it->is_number_integer()) return false;
    if (it->is_number_unsigned()) {
      const uint64_t v = it->get<uint64_t>();
      if (v < field.min || v > field.max) return false;
    } else {
      const int64_t v = it->get<int64_t>();
      if (v < static_cast<int64_t>(field.min) || v > static_cast<int64_t>(field.max)) return false;
    }
  }
  return true;
}

bool PunchSupported() { return true; }

}  // namespace sorvane
