/*
 * Builds the network conditions that simulated runs are configured with, as plain ScenarioConfig
 * values. MakeScenario fills in the name, capacity, delay and default timing; the other builders
 * call it and then override fields or append timed steps. AllScenarios collects thirteen of these
 * runs by value, and ReorderingMobileLink, which is not in that list, is reached by calling it
 * directly.
 */
#include "qos/testing/scenarios.h"

namespace sorvane::webrtc::testing {

ScenarioConfig MakeScenario(const std::string& name, int64_t capacity_kbps, int64_t rtt_ms) {
  ScenarioConfig c;
  c.name = name;
  c.capacity = DataRate::KilobitsPerSec(capacity_kbps);
  // Half the round trip in microseconds: 20 ms gives 10000 us one way, and an odd round trip keeps
  // its half millisecond.
  c.one_way_delay = TimeDelta::Micros(rtt_ms * 500);
  c.duration = TimeDelta::Seconds(60);
  c.warm_up = TimeDelta::Seconds(10);
  return c;
}

ScenarioConfig Link2Mbps20ms() { return MakeScenario("2Mbps_20ms", 2000, 20); }
ScenarioConfig Link10Mbps50ms() { return MakeScenario("10Mbps_50ms", 10000, 50); }
ScenarioConfig Link1Mbps300ms() { return MakeScenario("1Mbps_300ms", 1000, 300); }

ScenarioConfig Link10Mbps50msSteadyState() {
  ScenarioConfig c = MakeScenario("10Mbps_50ms_steady_state", 10000, 50);
  // Leaves 240 s after the warm-up instead of the default 50 s.
  c.duration = TimeDelta::Seconds(300);
  c.warm_up = TimeDelta::Seconds(60);
  return c;
}

ScenarioConfig HostDirectLan() {
  ScenarioConfig c = MakeScenario("30Mbps_2ms_host_direct", 30000, 2);
  c.host_direct = true;
  // Step fields are positional: time, capacity, one-way delay, content rate. This step sets the
  // delay, and 10 ms one way makes the 20 ms round trip.
  c.steps.push_back({TimeDelta::Seconds(40), std::nullopt, TimeDelta::Millis(10), std::nullopt});
  return c;
}

ScenarioConfig RandomLoss(double loss) {
  // The cast truncates, so a fraction of a percent is lost from the name: 0.015 is named like
  // 0.01.
  ScenarioConfig c = MakeScenario("5Mbps_40ms_loss_" + std::to_string(static_cast<int>(loss * 100)), 5000, 40);
  c.random_loss = loss;
  return c;
}

ScenarioConfig HeavyLoss(double loss) {
  ScenarioConfig c = MakeScenario("10Mbps_40ms_loss_" + std::to_string(static_cast<int>(loss * 100)), 10000, 40);
  c.random_loss = loss;
  return c;
}

ScenarioConfig CapacityDrop() {
  ScenarioConfig c = MakeScenario("10_to_2.5Mbps", 10000, 50);
  // Falls 20 s after the warm-up and leaves 30 s of the run at the lower capacity.
  c.steps.push_back({TimeDelta::Seconds(30), DataRate::KilobitsPerSec(2500), std::nullopt, std::nullopt});
  return c;
}

ScenarioConfig CapacityRiseFullyLoaded() {
  ScenarioConfig c = MakeScenario("2_to_10Mbps_loaded", 2000, 50);
  c.steps.push_back({TimeDelta::Seconds(20), DataRate::KilobitsPerSec(10000), std::nullopt, std::nullopt});
  return c;
}

ScenarioConfig CapacityRiseApplicationLimited() {
  ScenarioConfig c = MakeScenario("2_to_10Mbps_app_limited", 2000, 50);
  // Stays below even the initial 2000 kbps, so the link is not the limit when its capacity rises.
  c.content_rate = DataRate::KilobitsPerSec(800);
  c.steps.push_back({TimeDelta::Seconds(20), DataRate::KilobitsPerSec(10000), std::nullopt, std::nullopt});
  // Lifts the content limit 15 s after the capacity rise.
  c.steps.push_back({TimeDelta::Seconds(35), std::nullopt, std::nullopt, DataRate::PlusInfinity()});
  return c;
}

ScenarioConfig JitterAndBurstLoss() {
  ScenarioConfig c = MakeScenario("4Mbps_60ms_jitter_bursts", 4000, 60);
  c.max_jitter = TimeDelta::Millis(10);
  c.burst_enter = 0.002;
  c.burst_leave = 0.3;
  c.burst_loss = 0.5;
  return c;
}

ScenarioConfig ReorderingMobileLink() {
  ScenarioConfig c = MakeScenario("5Mbps_120ms_1pct_loss_reordering_jitter", 5000, 120);
  c.random_loss = 0.01;
  // The 120 ms round trip gives 60 ms one way, so the jitter stays below the base delay.
  c.max_jitter = TimeDelta::Millis(40);
  c.jitter_reorders = true;
  return c;
}

std::vector<ScenarioConfig> AllScenarios() {
  return {Link2Mbps20ms(),        Link10Mbps50ms(), Link10Mbps50msSteadyState(), Link1Mbps300ms(), HostDirectLan(),
          RandomLoss(0.01),       HeavyLoss(0.10),  HeavyLoss(0.15),           HeavyLoss(0.25),
          CapacityDrop(),         CapacityRiseFullyLoaded(), CapacityRiseApplicationLimited(), JitterAndBurstLoss()};
}

}  // namespace sorvane::webrtc::testing
