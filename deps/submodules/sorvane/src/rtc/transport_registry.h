#pragma once

// The ICE transport factory every peer made through the function interface
// uses. The media transport installs its own; tests install a double. Read
// once per peer, at creation.

#include <memory>

#include "pc/ice_transport.h"

namespace sorvane {

void SetDefaultIceTransportFactory(std::shared_ptr<IceTransportFactory> factory);
std::shared_ptr<IceTransportFactory> DefaultIceTransportFactory();

}  // namespace sorvane
