#pragma once

// The session device manager's dependencies on this platform: X11 capture,
// power assertions and headless display, the media library's own calls.

#include "host/permission_runtime.h"
#include "host/session_device_manager.h"

namespace brennvale {

SessionDeviceManager::Dependencies PlatformSessionDeviceDependencies();

}  // namespace brennvale
