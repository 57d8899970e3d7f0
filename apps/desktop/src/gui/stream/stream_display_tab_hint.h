#pragma once

// The hint bubble over display tabs that the renderer's video view draws
// in a title strip of its own: while that strip is there the window's own
// tab bar gives way to it, and the tab under the pointer is named at its
// place. A renderer without such a strip leaves the window's bar and its
// tooltips alone. Main thread only.

#include "gui/ui/stream_window.h"
#include "video_frames/display_tabs.h"

namespace brennvale {

struct DisplayTabHintInputs {
  bool native_tabs = false;    // the attached video view shows its own tabs
  bool shown = false;          // visible and not minimised
  bool transitioning = false;  // a full-screen or zoom change is running
  HoveredTab hovered;          // the strip's, asked only while it can be seen
};

// tabs: the renderer's tab operations, null without a renderer that has
// them; attached: its video surface is in the window.
DisplayTabHintInputs ReadDisplayTabHint(ui::StreamWindow& window, const DisplayTabs* tabs, bool attached);
void SyncStreamDisplayTabHint(ui::StreamWindow& window, const DisplayTabHintInputs& in);

}  // namespace brennvale
