#pragma once

// The ICE transport factory every peer made through the function interface
// uses: the media transport unless another was installed (tests install a
// double; installing null restores the media transport). Read once per
// peer, at creation.

#include <memory>

#include "pc/ice_transport.h"

namespace sorvane {

void SetDefaultIceTransportFactory(std::shared_ptr<IceTransportFactory> factory);
std::shared_ptr<IceTransportFactory> DefaultIceTransportFactory();

}  // namespace sorvane
