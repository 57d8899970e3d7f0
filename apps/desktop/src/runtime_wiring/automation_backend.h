#pragma once

// The host's automation behind the runtime's seams: desktop steps through
// AT-SPI with the snapshot store they share, and the session lock through
// logind (an unknown state and a refused lock where no logind session
// answers).

#include <memory>
#include <string>

#include "runtime/runtime_services.h"

namespace brennvale::runtime_wiring {

std::unique_ptr<runtime::DesktopAutomationHandler> MakeDesktopAutomation();

// `system_bus_address` empty: the machine's system bus.
std::unique_ptr<runtime::ScreenLock> MakeScreenLock(std::string system_bus_address = {});

}  // namespace brennvale::runtime_wiring
