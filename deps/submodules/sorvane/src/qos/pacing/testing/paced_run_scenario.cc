// Runs the congestion-control scenario table with the real paced sender in
// place of the simulation's own pacer: the table's test file is compiled a
// second time with RunScenario redirected here.

#include "qos/pacing/testing/simulated_paced_sender.h"
#include "qos/testing/network_simulator.h"

namespace sorvane::webrtc::testing {

ScenarioResult RunScenarioWithPacedSender(const ScenarioConfig& config) {
  ScenarioConfig paced = config;
  paced.make_pacer = sorvane::testing::MakePacedSenderFactory(config.relay, config.host_direct);
  return RunScenario(paced);
}

}  // namespace sorvane::webrtc::testing
