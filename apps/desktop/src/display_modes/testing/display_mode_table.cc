#include "display_modes/testing/display_mode_table.h"

#include <utility>

namespace brennvale::testing {

using runtime::DisplayMode;

TableDisplay& DisplayModeTable::Add(uint32_t id, std::string uuid, std::vector<DisplayMode> modes) {
  TableDisplay& display = displays[id];
  display.uuid = std::move(uuid);
  if (!modes.empty()) display.current = modes.front();
  display.modes = std::move(modes);
  return display;
}

bool DisplayModeTable::IsOnline(uint32_t display_id) {
  auto it = displays.find(display_id);
  return it != displays.end() && it->second.online;
}

bool DisplayModeTable::IsActive(uint32_t display_id) {
  auto it = displays.find(display_id);
  return it != displays.end() && it->second.active;
}

std::optional<std::string> DisplayModeTable::DisplayUuid(uint32_t display_id) {
  auto it = displays.find(display_id);
  return it == displays.end() ? std::nullopt : it->second.uuid;
}

std::optional<DisplayMode> DisplayModeTable::CurrentMode(uint32_t display_id) {
  auto it = displays.find(display_id);
  return it == displays.end() ? std::nullopt : it->second.current;
}

std::optional<std::vector<DisplayMode>> DisplayModeTable::AllModes(uint32_t display_id) {
  auto it = displays.find(display_id);
  return it == displays.end() ? std::nullopt : it->second.modes;
}

bool DisplayModeTable::SetMode(uint32_t display_id, const DisplayMode& mode) {
  auto it = displays.find(display_id);
  if (it == displays.end()) return false;
  TableDisplay& display = it->second;
  ++display.set_mode_calls;
  if (display.fail_switch) return false;
  display.current = display.shows_after_switch ? *display.shows_after_switch : mode;
  return true;
}

DisplayMode Mode(int32_t width, int32_t height, double refresh, int32_t io_id) {
  return ScaledMode(width, height, 1, refresh, io_id);
}

DisplayMode ScaledMode(int32_t width, int32_t height, int32_t scale, double refresh, int32_t io_id) {
  DisplayMode mode;
  mode.width = width;
  mode.height = height;
  mode.pixel_width = width * scale;
  mode.pixel_height = height * scale;
  mode.refresh_rate = refresh;
  mode.io_display_mode_id = io_id;
  return mode;
}

}  // namespace brennvale::testing
