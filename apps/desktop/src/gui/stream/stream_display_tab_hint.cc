#include "gui/stream/stream_display_tab_hint.h"

namespace brennvale {

DisplayTabHintInputs ReadDisplayTabHint(ui::StreamWindow& window, const DisplayTabs* tabs, bool attached) {
  DisplayTabHintInputs in;
  in.native_tabs = tabs && attached && tabs->title_view();
  const ui::WindowHandle w = window.window();
  in.shown = w.is_visible() && !w.is_minimized();
  in.transitioning = window.get_window_transitioning();
  if (in.native_tabs && in.shown && !in.transitioning) in.hovered = tabs->HoveredDisplayTab();
  return in;
}

void SyncStreamDisplayTabHint(ui::StreamWindow& window, const DisplayTabHintInputs& in) {
  window.set_display_tab_hint_visible(in.native_tabs);
  // A hidden or changing window keeps no hint: the pointer may be anywhere
  // once it is back.
  const HoveredTab hovered = in.native_tabs && in.shown && !in.transitioning ? in.hovered : HoveredTab{};
  window.set_display_tab_hint_x(hovered.x);
  window.set_display_tab_hint_y(hovered.y);
  window.set_display_tab_index(hovered.index);
}

}  // namespace brennvale
