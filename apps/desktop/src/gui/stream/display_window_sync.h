#pragma once

// Detached display windows of a stream view, once per tick: each kept
// attached, refreshed and focused, the invalid ones closed, the host's
// input display kept in step with the keyboard target, and the host told
// which displays the controller wants (never resent unchanged, a failed
// send retried no sooner than 250 ms later). Main thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/stream/window_system/native_stream_cursor.h"
#include "gui/ui/display_window.h"
#include "runtime/display_switch_sequencer.h"
#include "runtime/display_window_frames.h"

namespace brennvale::gui_detail {
struct RemoteSession;
}

namespace brennvale {

struct DisplayWindowEntry {
  std::shared_ptr<ui::DisplayWindow> window;
  std::shared_ptr<gui_detail::DisplayWindowFrame> frame;
  NativeView native_view = 0;
  NativeView cursor_view = 0;  // the view that carries its native cursor
};

// The session's selection of the host display that receives input. The
// host's acknowledgement is the display switch's to track, not this one's.
struct InputDisplaySelector {
  int32_t selection = -1;
  std::vector<int32_t> queued;
  void Reset() { *this = {}; }
  void Select(int32_t display) {
    if (display == selection) return;
    selection = display;
    queued.push_back(display);
  }
};

struct DisplayWindowsInputs {
  bool supports_display_windows = false;
  bool supports_display_input = false;
  bool closing = false;
  bool connected = false;
  bool display_set_changed = false;  // taken from the session's flag
  size_t display_count = 0;
  int32_t shown_display = 0;
  bool has_peer = true;
  bool control = true;
  bool view_only = false;
  bool stream_window_restored = false;
  // Set when this session holds the keyboard in one of its display windows.
  int32_t keyboard_target_display = -1;
  bool keyboard_target_here = false;
  bool gallery_focus = false;
  int32_t language = 1;
};

struct DisplayWindowsContext {
  std::function<bool(DisplayWindowEntry&)> ensure_attached;  // true when it attached now
  std::function<void(DisplayWindowEntry&)> close_window;     // detach, hide; after the target was released
  std::function<void()> release_keyboard_target;
  std::function<void(int32_t display)> drop_frame_holder;
  std::function<void()> clear_frame_holders;
  std::function<void(const std::vector<int32_t>&)> flush_selection;
  // Returns the session's display switch to idle with the selector.
  std::function<void()> reset_selection;
  // True once the host has applied the last switch; asked after the flush.
  // Unset: nothing to wait for.
  std::function<bool()> selection_acknowledged;
  // The display-selection request; false when the send failed.
  std::function<bool(const std::vector<int32_t>& displays)> send_request;
  NativeStreamCursors* native_cursors = nullptr;
};

// What the pass keeps per stream view besides its windows.
struct DisplayRequests {
  std::vector<int32_t> requested_displays;  // the list last sent successfully
  std::chrono::steady_clock::time_point next_display_request{};  // no send before this, after a failure
  InputDisplaySelector selector;
};

struct DisplayWindowsState : DisplayRequests {
  std::map<int32_t, DisplayWindowEntry> display_windows;
};

// The display-selection request: the wanted displays, sorted, each with a
// cursor of its own.
std::string DisplaySelectionRequest(const std::vector<int32_t>& displays);

// A window of the session takes the keyboard on a host that takes input only
// for the display it streams: the host switches to that display first, and
// the pass keeps the selection in step from then on. False without a peer
// or when the switch could not be sent.
bool SelectInputDisplay(DisplaySwitchSequencer& sequencer, SorvanePeer* peer, InputDisplaySelector& selector,
                        int32_t display);

// What the pass reads of a live session; the display-set change is taken
// (cleared) here. Without a keyboard target the stream keeps it.
DisplayWindowsInputs ReadDisplayWindowsInputs(gui_detail::RemoteSession& session, bool stream_window_restored,
                                              int32_t language);

// The pass's callbacks bound to a live session: frame holders from the
// session's set, input selections through its display switch sequencer,
// and the request as a reliable message on its control stream. `send`
// sends a text on a label of the session and tells whether it went out;
// `attach` is the window code's presenter attachment.
using SessionTextSend = std::function<bool(const std::string& text, const std::string& label)>;
DisplayWindowsContext BindDisplayWindowsContext(gui_detail::RemoteSession& session, SessionTextSend send,
                                                std::function<bool(DisplayWindowEntry&)> attach,
                                                std::function<void()> release_keyboard_target,
                                                NativeStreamCursors* native_cursors);

// The pass's steps around the windows, for the template below.
// False when there is nothing to do.
bool BeginDisplayWindowsPass(bool have_windows, DisplayRequests& requests, const DisplayWindowsInputs& in,
                             const DisplayWindowsContext& context);
// One window: kept (its display appended to `wanted` while restored), or
// closed and to be erased (false).
bool KeepDisplayWindow(int32_t display, DisplayWindowEntry& entry, const DisplayWindowsInputs& in,
                       const DisplayWindowsContext& context, std::chrono::steady_clock::time_point now,
                       std::vector<int32_t>& wanted);
void FinishDisplayWindowsPass(bool have_windows, std::vector<int32_t> wanted, DisplayRequests& requests,
                              const DisplayWindowsInputs& in, const DisplayWindowsContext& context,
                              std::chrono::steady_clock::time_point now);

// windows: a map from display index to DisplayWindowEntry or a type
// derived from it, in ascending index order.
template <typename Windows>
void SyncDisplayWindows(Windows& windows, DisplayRequests& requests, const DisplayWindowsInputs& in,
                        const DisplayWindowsContext& context, std::chrono::steady_clock::time_point now) {
  if (!BeginDisplayWindowsPass(!windows.empty(), requests, in, context)) return;
  std::vector<int32_t> wanted;
  for (auto it = windows.begin(); it != windows.end();) {
    if (KeepDisplayWindow(int32_t(it->first), it->second, in, context, now, wanted)) {
      ++it;
    } else {
      it = windows.erase(it);
    }
  }
  FinishDisplayWindowsPass(!windows.empty(), std::move(wanted), requests, in, context, now);
}

inline void SyncDisplayWindows(DisplayWindowsState& state, const DisplayWindowsInputs& in,
                               const DisplayWindowsContext& context, std::chrono::steady_clock::time_point now) {
  SyncDisplayWindows(state.display_windows, state, in, context, now);
}

}  // namespace brennvale
