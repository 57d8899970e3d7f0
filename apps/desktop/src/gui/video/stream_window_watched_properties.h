#pragma once

// The stream window's properties that the stream views read on every tick.
// The markup reports each change of them through its property_changed
// callback, so the window's backend answers a read from the value it read
// last until such a report comes.

#include <string_view>

#include "gui/ui/stream_window.h"
#include "gui/ui_runtime/watched_properties.h"

namespace brennvale {

inline constexpr std::string_view kStreamWindowWatchedProperties[] = {
    "window_transitioning", "remote_cursor_has_image", "video_active", "game_mouse_captured",
    "microphone_available", "display_tab_hint_visible", "native_cursor_scale", "video_clip_rect",
    "native_cursor_requested", "native_cursor_hide_requested", "pointer_locked", "game_mouse_mode",
};

// Makes the window's backend answer reads of those from the markup's last
// report.
inline void WatchPolledProperties(ui::StreamWindow& window) {
  ui::WatchReportedProperties(window, kStreamWindowWatchedProperties);
}

}  // namespace brennvale
