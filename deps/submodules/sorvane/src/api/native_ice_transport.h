#pragma once

// The media transport behind the connection seam: each connection gets an
// ICE session with its controller, channels and codecs.

#include <memory>

#include "ice/ice_agent.h"
#include "pc/ice_transport.h"

namespace sorvane {

// `agent` holds the ICE agent's seams; tests keep candidates on loopback and
// UPnP off with it, everything above the agent stays as production has it.
std::shared_ptr<IceTransportFactory> MakeNativeIceTransportFactory(IceAgentEnvironment agent = {});

}  // namespace sorvane
