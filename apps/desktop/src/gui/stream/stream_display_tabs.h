#pragma once

// The stream window's display tabs: one tab per host display that is not
// open in a window of its own, the notice why displays cannot be opened
// in windows, the titles of detached display windows, and switching the
// displayed display. The tabs are drawn by the window's own tab strip.
// Main thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/ui/display_window.h"
#include "gui/ui/stream_window.h"
#include "runtime/remote_session.h"

namespace brennvale {

inline constexpr char kVirtualDisplayName[] = "Tolvaren Virtual Display";

std::string DisplayTabTitle(int32_t index, const std::string& name, int32_t language);

struct DisplayTabsInputs {
  bool connected = false;
  bool peer_closing = false;
  bool has_display_windows_key = false;  // the host's information named the capability
  bool supports_display_windows = false;
  bool control = true;
  bool view_only = false;
  int32_t language = 1;
};

struct DisplayTabsState {
  std::vector<int32_t> tab_displays;
  // The tab models as last set on `window` (set anew on another window):
  // reading a model back through the script engine every tick cost more
  // than the rest of the step.
  const void* window = nullptr;
  std::vector<std::string> labels, titles;
};

// displays: the host's list; shown: the displayed index, reset to 0 when it
// is past the list; display_windows: the detached windows by index.
void SyncStreamDisplayTabs(ui::StreamWindow& window, DisplayTabsState& state, const std::vector<gui_detail::RemoteDisplay>& displays,
                           int32_t& shown, const std::map<int32_t, std::shared_ptr<ui::DisplayWindow>>& display_windows,
                           const DisplayTabsInputs& in);

// Sends the switch; true when it went out. The displayed index changes
// only then.
struct DisplaySwitchContext {
  bool has_peer = true;
  bool peer_closing = false;
  bool connected = false;
  size_t display_count = 0;
  bool detached = false;  // a window of its own shows that display
  bool keyboard_target = false;
  std::function<void()> release_stream_input;
  std::function<bool(int32_t index)> send_switch;
};
bool SwitchStreamDisplay(int32_t index, int32_t& shown, const DisplaySwitchContext& context);

}  // namespace brennvale
