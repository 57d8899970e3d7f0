#include "gui/stream/stream_display_tabs.h"

#include "i18n/translation.h"

namespace brennvale {

std::string DisplayTabTitle(int32_t index, const std::string& name, int32_t language) {
  const std::string number = std::to_string(index + 1);
  std::string title = LocalizeText("display_screen", language) + " " + number;
  if (!name.empty() && name != "Display" + number) title += " (" + name + ")";
  return title;
}

void SyncStreamDisplayTabs(ui::StreamWindow& window, DisplayTabsState& state, const std::vector<gui_detail::RemoteDisplay>& displays,
                           int32_t& shown, const std::map<int32_t, std::shared_ptr<ui::DisplayWindow>>& display_windows,
                           const DisplayTabsInputs& in) {
  const bool live = in.connected && !in.peer_closing;
  const char* notice = !live                       ? "未连接"
                       : in.has_display_windows_key ? "设备不支持"
                                                    : "被控端版本过低，请升级到最新版本。";
  window.set_display_tabs_status_text(LookupTranslation(notice, in.language));
  if (shown < 0 || size_t(shown) >= displays.size()) shown = 0;

  state.tab_displays.clear();
  std::vector<std::string> labels, full_names;
  int32_t selected = -1;
  for (size_t i = 0; i < displays.size(); ++i) {
    const int32_t index = int32_t(i);
    const std::string full = DisplayTabTitle(index, displays[i].name, in.language);
    auto detached = display_windows.find(index);
    if (detached == display_windows.end() || !detached->second) {
      const std::string label = (displays[i].name == kVirtualDisplayName ? LookupTranslation("虚拟屏", in.language)
                                                                         : LocalizeText("display_screen", in.language)) +
                                " " + std::to_string(index + 1);
      if (index == shown) selected = int32_t(state.tab_displays.size());
      state.tab_displays.push_back(index);
      labels.push_back(label);
      full_names.push_back(full);
      continue;
    }
    ui::DisplayWindow& w = *detached->second;
    w.set_remote_display_width(displays[i].width);
    w.set_remote_display_height(displays[i].height);
    std::string title = full + " \u2014 " + window.get_window_title();
    if (!in.control || in.view_only) title += " \u00B7 " + w.global<ui::StreamStrings>().get_view_only();
    w.set_window_title(title);
  }
  // One tab means no strip. A host without display windows still switches displays from its tabs; only
  // opening one in a window of its own needs the support, and the tabs' hint says why it is missing.
  const bool tabs_visible = live && state.tab_displays.size() > 1;
  window.set_display_tabs_detach_enabled(tabs_visible && in.supports_display_windows);
  if (!tabs_visible) {
    labels.clear();
    full_names.clear();
    selected = -1;
  }
  const bool new_window = state.window != &window;
  state.window = &window;
  if (new_window || state.labels != labels) {
    window.set_display_tabs_model(labels);
    state.labels = std::move(labels);
  }
  if (new_window || state.titles != full_names) {
    window.set_display_tab_titles(full_names);
    state.titles = std::move(full_names);
  }
  window.set_current_display_tab(selected);
}

bool SwitchStreamDisplay(int32_t index, int32_t& shown, const DisplaySwitchContext& c) {
  if (!c.has_peer || c.peer_closing || index < 0 || !c.connected || size_t(index) >= c.display_count || c.detached)
    return false;
  if (c.keyboard_target && c.release_stream_input) c.release_stream_input();
  if (!c.send_switch || !c.send_switch(index)) return false;
  shown = index;
  return true;
}

}  // namespace brennvale
