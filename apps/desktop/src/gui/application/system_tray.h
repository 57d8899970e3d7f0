#pragma once

// The status item on Linux desktops: SDL's tray (an AppIndicator exported
// over the session bus, or GTK's XEmbed icon) with the menu "show main
// window", "settings" and "exit". The main window only hides into it where
// the desktop draws status items (platform/linux/tray/tray_host.h); the
// menu's actions run inside SDL's event pump, on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "gui/application/ui_state.h"

namespace brennvale {

struct TrayActions {
  std::function<void()> show;
  std::function<void()> hide;
  std::function<void()> open_settings;
  std::function<void()> exit;
  // Some window of the application is shown or minimised.
  std::function<bool()> has_window;
};

// Needs SDL's video subsystem. The menu keeps the texts of `language`
// (kFollowSystemLanguage: the system's) for the tray's whole life.
std::unique_ptr<MacSystemTray> CreateSystemTray(TrayActions actions, std::string tooltip, int32_t language);

// The PNG the tray shows (the application's icon).
std::string TrayIconPng();

}  // namespace brennvale
