#pragma once

// The paced sender inside the congestion-control network simulation: runs on
// the simulation's clock and event loop with the transport's route settings.

#include <memory>

#include "qos/testing/network_simulator.h"

namespace sorvane::testing {

// A factory for ScenarioConfig::make_pacer.
std::function<std::unique_ptr<webrtc::testing::SimulatedPacer>(webrtc::testing::SimulatedPacer::Hooks)>
MakePacedSenderFactory(bool relay, bool host_direct);

}  // namespace sorvane::testing
