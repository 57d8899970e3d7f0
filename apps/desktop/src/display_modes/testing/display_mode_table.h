#pragma once

// An in-memory DisplayModeSystem: displays with mode lists that switch on
// request, and counters of what was asked of them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "display_modes/display_modes.h"

namespace brennvale::testing {

struct TableDisplay {
  bool online = true;
  bool active = true;
  std::optional<std::string> uuid;
  std::optional<runtime::DisplayMode> current;
  std::optional<std::vector<runtime::DisplayMode>> modes;
  bool fail_switch = false;
  // Shown after any accepted switch instead of the mode asked for.
  std::optional<runtime::DisplayMode> shows_after_switch;
  int set_mode_calls = 0;
};

class DisplayModeTable : public runtime::DisplayModeSystem {
 public:
  std::map<uint32_t, TableDisplay> displays;

  // A display with the given UUID showing the first of its modes.
  TableDisplay& Add(uint32_t id, std::string uuid, std::vector<runtime::DisplayMode> modes);

  bool IsOnline(uint32_t display_id) override;
  bool IsActive(uint32_t display_id) override;
  std::optional<std::string> DisplayUuid(uint32_t display_id) override;
  std::optional<runtime::DisplayMode> CurrentMode(uint32_t display_id) override;
  std::optional<std::vector<runtime::DisplayMode>> AllModes(uint32_t display_id) override;
  bool SetMode(uint32_t display_id, const runtime::DisplayMode& mode) override;
};

// A 1x mode of that size at 60 Hz.
runtime::DisplayMode Mode(int32_t width, int32_t height, double refresh = 60.0, int32_t io_id = 0);
// A mode of that logical size at the given backing scale.
runtime::DisplayMode ScaledMode(int32_t width, int32_t height, int32_t scale, double refresh = 60.0, int32_t io_id = 0);

}  // namespace brennvale::testing
