#pragma once

// The host's cursor on the controller: which shape, image and placement the
// stream window and its detached display windows draw, and what the native
// pointer over the video does (nothing, hidden, or the remote image).
// Main thread only.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "gui/stream/window_system/native_stream_cursor.h"
#include "gui/ui/display_window.h"
#include "gui/ui/stream_window.h"
#include "remote_action/remote_action.h"
#include "runtime/cursor_images.h"

namespace brennvale {

namespace gui_detail {
struct RemoteSession;
}

// How the shape follows the host while the controller's own input may have
// changed it there (a text cursor over an edit field, a busy pointer).
struct CursorShapeTracker {
  bool suppressed = false;
  uint8_t kind = 0;
  bool held = false;
  bool latched = false;
  uint64_t deadline_ms = 0;
  bool armed = false;
  uint64_t last_local_input_ms = 0;
  bool local_input_seen = false;
  uint8_t shape_before = 0;
  uint8_t shape_after = 0;
};

// Host platform codes.
inline constexpr int32_t kHostWindows = 1;
inline constexpr int32_t kHostMac = 2;

// May latch the tracker.
uint8_t DecideCursorShape(CursorShapeTracker& tracker, uint64_t now_ms, int32_t platform);

// Converted cursor images, most recently used first, at most 64.
struct CursorImageCacheEntry {
  uint64_t image_id = 0;
  std::weak_ptr<const CapturedCursorImage> record;
  ui::Image image;
};
using CursorImageCache = std::deque<CursorImageCacheEntry>;
inline constexpr size_t kCursorImageCacheSize = 64;
void RememberCursorImage(CursorImageCache& cache, uint64_t image_id, CursorImageCacheEntry entry);

// A copy of what the session holds about the host's cursor, taken once
// per synchronisation under the session's locks.
struct RemoteCursorInputs {
  bool connected = false;
  bool state_received = false;
  CursorStatePayload state;
  // For inputs made by hand: decides in place of `session_shape`.
  std::optional<CursorShapeTracker> tracker;
  uint8_t session_shape = 0;  // decided on the session's tracker when read
  int32_t platform = 0;
  int32_t remote_display_width = 0;
  int32_t remote_display_height = 0;
  int32_t shown_display = 0;
  int32_t frame_width = 0;
  int32_t frame_height = 0;
  bool supports_display_input = false;
  bool supports_separate_display_cursor = false;
  int32_t input_display_selection = -1;  // negative: none
  int64_t input_display_pending = 0;     // the display switch's; 0 once the host applied it
  bool control = true;
  std::shared_ptr<const CapturedCursorImage> image;  // of state.image_id, when known
};

// now_ms: the tick count the tracker's deadlines use. The shape is decided
// on the session's own tracker, so that a latch outlives this copy. The
// input display selection is the caller's to fill in.
RemoteCursorInputs ReadRemoteCursorInputs(gui_detail::RemoteSession& session, uint64_t now_ms);

// The cursor the windows present, as decided from the inputs and the
// `use_remote_cursor` setting.
struct RemoteCursorDecision {
  bool active = false;
  bool hidden = false;
  uint8_t shape = 0;
  uint64_t image_id = 0;
  std::shared_ptr<const CapturedCursorImage> record;
  float scale = 1.0f;
};
RemoteCursorDecision DecideRemoteCursor(RemoteCursorInputs& inputs, bool use_remote_cursor, uint64_t now_ms);

// A detached window of one host display, as far as its cursor goes.
struct DisplayCursorWindow {
  int32_t display = 0;
  std::shared_ptr<ui::DisplayWindow> window;
  NativeView native_view = 0;
  std::weak_ptr<const CapturedCursorImage> shown_image;
};

// What a view keeps between synchronisations.
struct RemoteCursorViewState {
  CursorImageCache cursor_images;
  std::weak_ptr<const CapturedCursorImage> shown_cursor_image;
  std::shared_ptr<const CapturedCursorImage> native_cursor_image;
  uint64_t native_cursor_image_id = 0;
  NativeView native_cursor_view = 0;
  std::map<int32_t, DisplayCursorWindow> display_windows;
  uint64_t images_converted = 0;  // for the cost checks
};

// One synchronisation of the stream window (and its display windows).
// window_native_view: the window's native view while it is visible and not
// minimised, else 0.
void SyncRemoteCursor(ui::StreamWindow& window, RemoteCursorViewState& state, RemoteCursorInputs inputs,
                      bool use_remote_cursor, uint64_t now_ms, NativeView window_native_view,
                      NativeStreamCursors& native);

// Follows the window's native view; dropping the cursor from the old one.
void UpdateNativeCursorView(ui::StreamWindow& window, RemoteCursorViewState& state, NativeView target,
                            NativeStreamCursors& native);
void ApplyStreamNativeCursor(ui::StreamWindow& window, RemoteCursorViewState& state, NativeStreamCursors& native);
void ApplyDisplayNativeCursor(DisplayCursorWindow& entry, const std::shared_ptr<const CapturedCursorImage>& record,
                              uint64_t image_id, NativeStreamCursors& native);

}  // namespace brennvale
