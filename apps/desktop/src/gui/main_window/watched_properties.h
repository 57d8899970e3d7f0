#pragma once

// The main window's properties that its controllers read on every tick. The
// markup reports each change of them through its property_changed callback,
// so the window's backend answers a read from the value it read last until
// such a report comes.

#include <string_view>

#include "gui/ui/main_window.h"
#include "gui/ui_runtime/watched_properties.h"

namespace brennvale {

inline constexpr std::string_view kMainWindowWatchedProperties[] = {
    "lan_password_prompt_open", "lan_prompt_lockout_seconds", "ip_direct_only", "ip_direct_mode_index",
    "ip_direct_notice_text", "interface_menu_open", "lan_settings_editing", "lan_listen_address", "ip_direct_enabled",
    "trusted_devices_panel_open", "lan_apply_blocked", "lan_listen_status", "lan_password",
    "device_group_filter_index", "device_preview_width", "device_preview_height", "history_view",
    "ip_connection_mode", "larvion_use_remote_cursor", "larvion_remote_cursor_hidden", "larvion_remote_cursor_shape",
    "larvion_fullscreen", "larvion_fullscreen_transition", "larvion_window_transition_active", "window_width",
    "window_height", "larvion_layout_busy", "larvion_group_options", "larvion_group_index", "wall_columns",
    "wall_rows", "wall_page_index", "wall_page_count", "wall_tile_count", "wall_total_count", "wall_visible_count",
    "wall_remaining_count", "focused_device", "larvion_connected_count", "larvion_any_connected",
    "larvion_all_connected_ready", "selected_count", "selected_hidden_count", "selection_has_connected",
    "selection_all_muted", "grid_tile_height", "grid_tile_width", "focus_tile_height", "focus_tile_width",
    "tile_width", "focus_rail_height", "renderer_info_text", "settings_notice_open", "group_selected",
    "release_notes_requested",
};

// Makes the window's backend answer reads of those from the markup's last
// report.
inline void WatchPolledProperties(ui::MainWindow& window) {
  ui::WatchReportedProperties(window, kMainWindowWatchedProperties);
}

}  // namespace brennvale
