#pragma once

// The session device manager's dependencies on this platform: X11 capture
// of $DISPLAY, its power assertions and headless display, the default
// sink's sound and the media library's own calls. The caller adds input.

#include "host/permission_runtime.h"
#include "host/session_device_manager.h"

namespace brennvale {

SessionDeviceManager::Dependencies PlatformSessionDeviceDependencies();

}  // namespace brennvale
