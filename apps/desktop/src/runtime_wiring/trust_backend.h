#pragma once

// The runtime's controller trust gate backed by the device-trust runtime and
// the trusted-device store: hosts challenge connecting controllers and, with
// trusted devices only on, hold them until a valid proof shows a trusted key;
// controllers answer the challenges of the hosts they connect to.

#include <memory>

#include "runtime/runtime_services.h"

namespace brennvale {

std::unique_ptr<runtime::ControllerTrust> MakeDeviceTrustGate();

}  // namespace brennvale
