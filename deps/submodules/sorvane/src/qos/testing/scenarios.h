#pragma once

// The scenario table shared by the scenario tests and the benchmark.

#include <string>
#include <vector>

#include "qos/testing/network_simulator.h"

namespace sorvane::webrtc::testing {

ScenarioConfig MakeScenario(const std::string& name, int64_t capacity_kbps, int64_t rtt_ms);

// 2 Mbps/20 ms, 10 Mbps/50 ms and 1 Mbps/300 ms round-trip links.
ScenarioConfig Link2Mbps20ms();
ScenarioConfig Link10Mbps50ms();
ScenarioConfig Link1Mbps300ms();
// The 10 Mbps/50 ms link over 300 s, measured after 60 s: the steady
// state of increase and back-off cycles rather than the climb after start-up.
ScenarioConfig Link10Mbps50msSteadyState();
// 30 Mbps host-direct LAN with 2 ms round trip; at 40 s the round trip
// becomes 20 ms.
ScenarioConfig HostDirectLan();
// 5 Mbps/40 ms with the given random loss.
ScenarioConfig RandomLoss(double loss);
// 10 Mbps/40 ms with the given random loss.
ScenarioConfig HeavyLoss(double loss);
// 10 Mbps drops to 2.5 Mbps at 30 s.
ScenarioConfig CapacityDrop();
// 2 Mbps rises to 10 Mbps at 20 s; the sender always fills the target.
ScenarioConfig CapacityRiseFullyLoaded();
// 2 Mbps rises to 10 Mbps at 20 s while the screen needs 800 kbps; from
// 35 s it needs everything.
ScenarioConfig CapacityRiseApplicationLimited();
// 4 Mbps/60 ms with 10 ms jitter and bursts of loss.
ScenarioConfig JitterAndBurstLoss();
// A mobile link whose jitter (40 ms) reorders packets, with 1 % loss.
ScenarioConfig ReorderingMobileLink();

std::vector<ScenarioConfig> AllScenarios();

}  // namespace sorvane::webrtc::testing
