#pragma once

// The settings menu's resolution chooser: the shown display's sizes as the
// host listed them, its current one, whether a change may be asked for and
// how the last one ended. Main thread only.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "gui/ui/stream_window.h"

namespace brennvale {
namespace gui_detail {
struct RemoteSession;
}

// A resolution change unanswered this long has failed.
inline constexpr uint64_t kResolutionAnswerMs = 9999;

struct StreamResolutionInputs {
  bool listed = false;  // the host listed the shown display
  std::string display_key;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;  // the host's order
  int32_t current = -1;  // position of the display's size in `sizes`
  bool pending = false;
  bool failed = false;
};

// Reads the shown display's entry under the session's displays lock; a
// change pending longer than kResolutionAnswerMs is marked failed there, so
// the menu may be used again. now in SDL ticks.
StreamResolutionInputs ReadStreamResolutions(gui_detail::RemoteSession& session, int32_t shown_display,
                                             uint64_t now_ms);
// Writes the chooser's inputs: the list, its current entry, the enabled
// state (connected, not view only, nothing pending) and the failure text.
void SyncStreamWindowResolutions(ui::StreamWindow& window, const StreamResolutionInputs& in, bool connected,
                                 bool view_only, int32_t language);

}  // namespace brennvale
