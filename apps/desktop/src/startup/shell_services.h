#pragma once

// The login item and the watchdog daemon as the configuration store drives
// them (SetAutostart, SetDaemon, the legacy-autostart migration).

#include <memory>

#include "config_center/config_center.h"

namespace brennvale {

std::shared_ptr<LoginItemControl> MakeLoginItemControl();
std::shared_ptr<DaemonControl> MakeDaemonControl();
ConfigCenter::Services MakeShellServices();

}  // namespace brennvale
