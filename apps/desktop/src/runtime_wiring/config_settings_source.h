#pragma once

// What the settings manager reads of the configuration store, taken from the
// runtime's ConfigCenter. The application opens its store only when it runs,
// after the runtime is built, so the store is reached through a getter; while
// there is none, a fresh store's values hold.

#include <functional>
#include <memory>

#include "settings/settings_sources.h"

namespace brennvale {

class ConfigCenter;

namespace runtime_wiring {

std::shared_ptr<const SettingsConfig> MakeConfigSettingsSource(std::function<const ConfigCenter*()> config);

}  // namespace runtime_wiring
}  // namespace brennvale
