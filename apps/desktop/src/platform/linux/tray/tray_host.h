#pragma once

// Whether the desktop shows status items at all. SDL's tray is created
// whatever the desktop runs; hiding the main window into it is only safe
// where someone draws it: a StatusNotifier host registered with the
// session bus's watcher, or an XEmbed system tray on the screen.

#include <string>

namespace brennvale::platform {

// The session bus's org.kde.StatusNotifierWatcher has an owner that says
// a host is registered. Waits at most a quarter second for the answer.
bool StatusNotifierHostRegistered();
// Some client owns the XEmbed tray selection of the default screen of
// `display` (empty: $DISPLAY).
bool XEmbedTrayOwned(const std::string& display = {});

// Either of the two, and why not when neither.
bool TrayHostPresent(std::string* why_not = nullptr);

}  // namespace brennvale::platform
