#pragma once

// Hands a window's backend the properties whose every change the window's
// markup reports through its property_changed callback, and forwards those
// reports: the backend then answers a read of one from its last read.

#include <span>
#include <string_view>

#include "gui/ui_runtime/component_backend.h"

namespace brennvale::ui {

template <typename Window>
void WatchReportedProperties(Window& window, std::span<const std::string_view> names) {
  ComponentBackend& backend = window.backend();
  backend.WatchProperties(names);
  window.on_property_changed([&backend](const SharedString& name) { backend.PropertyChanged(name); });
}

}  // namespace brennvale::ui
