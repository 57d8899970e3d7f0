#include "ice/punch_config.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace sorvane {
namespace {

using nlohmann::json;

PunchConfig Defaults(uint32_t enabled) {
  PunchConfig config;
  config.enabled = enabled;
  return config;
}

struct FakeEnvironment {
  std::map<std::string, std::string> values;
  std::vector<std::string> asked;

  PunchEnvironmentGetter Getter() {
    return [this](const std::string& name) {
      asked.push_back(name);
      const auto it = values.find(name);
      return it == values.end() ? std::string() : it->second;
    };
  }
};

TEST(PunchConfigTest, DefaultsWithoutOverrides) {
  FakeEnvironment env;
  const PunchConfig config = PunchConfigFromEnvironment(env.Getter(), true);
  const std::vector<uint32_t> fields = {config.trigger_delay_ms,   config.sample_max_age_ms,   config.pool_size,
                                        config.target_port_count,  config.probe_pps,           config.burst_packets,
                                        config.pool_probe_rounds,  config.round_duration_ms,   config.ice_finish_reserve_ms,
                                        config.probe_packet_budget, config.control_packet_budget,
                                        config.promoted_endpoint_limit};
  EXPECT_EQ(config.enabled, 1u);
  EXPECT_EQ(fields, (std::vector<uint32_t>{1500, 15000, 128, 1024, 128, 8, 3, 10000, 3000, 1024, 48, 4}));
  EXPECT_EQ(env.asked.size(), 12u);
  EXPECT_EQ(env.asked.front(), "SORVANE_UDP_PUNCH_TRIGGER_DELAY_MS");
  EXPECT_EQ(env.asked.back(), "SORVANE_UDP_PUNCH_PROMOTED_ENDPOINT_LIMIT");
}

TEST(PunchConfigTest, DisabledReadsNoEnvironment) {
  FakeEnvironment env;
  env.values["SORVANE_UDP_PUNCH_POOL_SIZE"] = "7";
  EXPECT_EQ(PunchConfigFromEnvironment(env.Getter(), false), Defaults(0));
  EXPECT_TRUE(env.asked.empty());
}

TEST(PunchConfigTest, OverridesTable) {
  struct Row {
    const char* key;
    const char* text;
    bool enabled;
    uint32_t PunchConfig::*member;
    uint32_t value;
  };
  const Row rows[] = {
      {"POOL_SIZE", "0128", true, &PunchConfig::pool_size, 128},
      {"POOL_SIZE", "5", true, &PunchConfig::pool_size, 5},
      {"POOL_SIZE", "129", false, &PunchConfig::pool_size, 128},
      {"PROBE_PPS", "200", true, &PunchConfig::probe_pps, 200},
      {"PROBE_PPS", "201", false, &PunchConfig::probe_pps, 128},
      {"ICE_FINISH_RESERVE_MS", "2999", false, &PunchConfig::ice_finish_reserve_ms, 3000},
      {"ICE_FINISH_RESERVE_MS", "3000", true, &PunchConfig::ice_finish_reserve_ms, 3000},
      {"TRIGGER_DELAY_MS", "0", true, &PunchConfig::trigger_delay_ms, 0},
      {"SAMPLE_MAX_AGE_MS", "0", false, &PunchConfig::sample_max_age_ms, 15000},
      {"PROMOTED_ENDPOINT_LIMIT", "8", true, &PunchConfig::promoted_endpoint_limit, 8},
      {"CONTROL_PACKET_BUDGET", "49", false, &PunchConfig::control_packet_budget, 48},
      {"BURST_PACKETS", "+5", false, &PunchConfig::burst_packets, 8},
      {"BURST_PACKETS", " 5", false, &PunchConfig::burst_packets, 8},
      {"ROUND_DURATION_MS", "5ms", false, &PunchConfig::round_duration_ms, 10000},
      {"ROUND_DURATION_MS", "-1", false, &PunchConfig::round_duration_ms, 10000},
      {"ROUND_DURATION_MS", "4294967296", false, &PunchConfig::round_duration_ms, 10000},
      {"ROUND_DURATION_MS", "", true, &PunchConfig::round_duration_ms, 10000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.key) + "=" + row.text);
    FakeEnvironment env;
    env.values[std::string("SORVANE_UDP_PUNCH_") + row.key] = row.text;
    const PunchConfigReading reading = ReadPunchConfig(env.Getter(), true);
    EXPECT_EQ(reading.config.enabled, row.enabled ? 1u : 0u);
    EXPECT_EQ(reading.config.*row.member, row.value);
    EXPECT_EQ(reading.bad_variable.empty(), row.enabled);
    if (!row.enabled) {
      EXPECT_EQ(reading.config, Defaults(0));
      EXPECT_EQ(reading.bad_variable, std::string("SORVANE_UDP_PUNCH_") + row.key);
    }
  }
}

TEST(PunchConfigTest, BadFirstKeyStopsReading) {
  FakeEnvironment env;
  env.values["SORVANE_UDP_PUNCH_TRIGGER_DELAY_MS"] = "x";
  env.values["SORVANE_UDP_PUNCH_POOL_SIZE"] = "4";
  EXPECT_EQ(PunchConfigFromEnvironment(env.Getter(), true), Defaults(0));
  EXPECT_EQ(env.asked, std::vector<std::string>{"SORVANE_UDP_PUNCH_TRIGGER_DELAY_MS"});
}

TEST(PunchConfigTest, ValidityOfConfigs) {
  PunchConfig config = Defaults(1);
  EXPECT_TRUE(IsValidPunchConfig(config));
  config.enabled = 2;
  EXPECT_FALSE(IsValidPunchConfig(config));
  config = Defaults(0);
  EXPECT_TRUE(IsValidPunchConfig(config));
  config.burst_packets = 9;
  EXPECT_FALSE(IsValidPunchConfig(config));
  EXPECT_TRUE(PunchSupported());
}

TEST(PunchConfigTest, BudgetObjects) {
  const json budget = BudgetToJson(Defaults(1));
  ASSERT_EQ(budget.size(), 10u);
  EXPECT_FALSE(budget.contains("trigger_delay_ms"));
  EXPECT_FALSE(budget.contains("sample_max_age_ms"));
  EXPECT_TRUE(budget["probe_pps"].is_number_unsigned());
  EXPECT_TRUE(IsValidBudget(budget));

  struct Row {
    const char* name;
    json budget;
    bool valid;
  };
  std::vector<Row> rows = {
      {"eleventh member", budget, false},   {"probe_pps 0", budget, false},
      {"fraction", budget, false},          {"missing key", budget, false},
      {"negative", budget, false},          {"boolean", budget, false},
      {"top of range", budget, true},       {"not an object", json::array(), false},
  };
  rows[0].budget["extra"] = 1;
  rows[1].budget["probe_pps"] = 0;
  rows[2].budget["round_duration_ms"] = 10000.0;
  rows[3].budget.erase("pool_size");
  rows[4].budget["burst_packets"] = -1;
  rows[5].budget["pool_probe_rounds"] = true;
  rows[6].budget["promoted_endpoint_limit"] = 8;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IsValidBudget(row.budget), row.valid);
  }
}

TEST(PunchConfigTest, ProcessConfigIsComputedOnce) {
  const PunchConfig& first = ProcessPunchConfig();
  EXPECT_EQ(&first, &ProcessPunchConfig());
  EXPECT_TRUE(IsValidPunchConfig(first));
}

}  // namespace
}  // namespace sorvane
