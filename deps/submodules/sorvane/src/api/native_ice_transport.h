#pragma once

// The media transport behind the connection seam: each connection gets an
// ICE session with its controller, channels and codecs.

#include <memory>

#include "pc/ice_transport.h"

namespace sorvane {

std::shared_ptr<IceTransportFactory> MakeNativeIceTransportFactory();

}  // namespace sorvane
