#pragma once

// The production LAN service: the session manager over the runtime's LAN
// data directory.

#include <functional>

#include "runtime/lan_service.h"

namespace brennvale {

// Empty options: the manager's defaults.
runtime::LanServiceFactory MakeLanServiceFactory(std::function<lan::SessionManager::Options()> options = {});

}  // namespace brennvale
