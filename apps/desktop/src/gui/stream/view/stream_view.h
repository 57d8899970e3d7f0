#pragma once

// The controller's view of one outgoing session: the stream window with its
// renderer and presenter (the core), the models the window shows, the
// detached display windows and the per-window state the stream-window pass
// keeps between ticks. It lives as a value of the UI state's map keyed by
// remote device ID and never moves: bridges keep pointers into it. Main
// thread only, except for the keyboard predicate.

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/stream/display_window_sync.h"
#include "gui/stream/stream_display_tabs.h"
#include "gui/stream/window_system/native_stream_cursor.h"
#include "gui/stream/window_system/relative_mouse_capture.h"
#include "gui/ui/display_window.h"
#include "gui/ui/stream_window.h"
#include "gui/ui_runtime/vector_model.h"
#include "gui/video/stream_view.h"
#include "runtime/remote_session.h"

namespace brennvale::unlock {
struct SavedPassword;
}

namespace brennvale::app {

struct DropBatch;

struct ScreenPoint {
  double x = 0, y = 0;
};
struct ScreenRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool Contains(ScreenPoint p) const { return p.x >= x && p.y >= y && p.x < x + width && p.y < y + height; }
};

// Files dropped onto a window, at a point in its logical pixels.
struct FileDrop {
  std::vector<std::string> paths;
  double x = 0, y = 0;
};

// What a stream view needs of the window system.
class StreamViewPlatform {
 public:
  virtual ~StreamViewPlatform() = default;
  // Null when no renderer can be had; the view then presents on the CPU.
  virtual std::shared_ptr<VideoRenderer> CreateVideoRenderer() = 0;
  virtual NativeView NativeViewOf(ui::StreamWindow& window) = 0;
  // A detached display window's; 0 where it cannot be found.
  virtual NativeView NativeViewOf(ui::DisplayWindow&) { return 0; }
  // Another client destroyed the window's native window: the toolkit's
  // window must no longer be asked about its place or shown again.
  virtual bool WindowGone(ui::StreamWindow&) { return false; }
  // The window system took the shown window away since the last call (its
  // close; a minimise is none): the toolkit hides it on a close request
  // without a word.
  virtual bool TakeCloseRequest(ui::StreamWindow&) { return false; }
  // What the window system told of the window's native window since the
  // last call: its size, place, mapping or state (minimised, maximised,
  // fullscreen). Unwatched where the platform cannot tell: the toolkit is
  // then asked on every pass.
  enum class WindowNews { kUnwatched, kUnchanged, kChanged };
  virtual WindowNews TakeWindowNews(ui::StreamWindow&) { return WindowNews::kUnwatched; }
  virtual bool SetRelativeMouseCapture(ui::StreamWindow& window, bool on) = 0;
  // The relative motion of the window's capture since the last call; empty
  // while it is off or when it cannot report motion.
  virtual std::optional<std::pair<double, double>> TakeRelativeMotion(ui::StreamWindow&) { return std::nullopt; }
  // The buttons and wheel steps the capture took since the last call (the
  // window sees none while the pointer is held); none while it is off.
  virtual std::vector<CapturedPointerButton> TakeCapturedButtons(ui::StreamWindow&) { return {}; }
  // The window system reports relative motion: only then may the pointer
  // be captured, or it would be held with nothing to show for it.
  virtual bool RelativeMotionAvailable(ui::StreamWindow&) { return false; }
  virtual void DetachNativeStreamCursor(NativeView view) = 0;
  // The native window controller's last word before the window goes.
  virtual void PrepareWindowForClose(ui::StreamWindow& window) = 0;
  // Queries of the keyboard predicate; called on the key reader's thread.
  virtual bool ApplicationActive() = 0;
  virtual bool IsKeyWindow(NativeView view) = 0;
  // Both at once, where the platform can answer them from one reading.
  virtual bool ActiveKeyWindow(NativeView view) { return ApplicationActive() && IsKeyWindow(view); }
  virtual std::optional<ScreenPoint> PointerLocation() = 0;
  virtual std::optional<ScreenRect> WindowFrame(NativeView view) = 0;
  // The frontmost window at a screen point is the view's own.
  virtual bool IsTopmostAt(NativeView view, ScreenPoint point) = 0;
  // Moves the local pointer to a point of the view (posting the motion),
  // only while the view's window is key, the pointer lies inside the view
  // and the window is frontmost under it; true when it moved. x and y are
  // the toolkit's logical units, of `scale` pixels each.
  virtual bool WarpPointer(NativeView view, float x, float y, float scale) = 0;
  // The same to a point that may lie outside the view (on the screen); the
  // scaled pointer leaves the picture that way. False where it cannot.
  virtual bool WarpPointerOutside(NativeView, float, float, float) { return false; }
  // What the stream windows' video renderers draw with ("OpenGL", "XShm",
  // "CPU"); empty until one was made.
  virtual std::string VideoOutputName() { return ""; }
  // Gives the window the keyboard focus where no window manager does (which
  // would on a click into it or when it is shown); elsewhere nothing to do.
  virtual void FocusShownWindow(NativeView) {}
  // Brings the shown window above the others and makes it the active one;
  // showing a window already mapped does not restack it.
  virtual void ActivateWindow(NativeView) {}
  // The native pointer over the views shaped like the host's cursor; null
  // where the window system offers none.
  virtual NativeStreamCursors* NativeCursors() { return nullptr; }
  // The drops onto the window since the last call; none where the window
  // system cannot drop files onto it.
  virtual std::vector<FileDrop> TakeFileDrops(ui::StreamWindow&) { return {}; }
};

// The relative pointer of the scaled-pointer path.
struct PointerAccumulator {
  float last_x = 0, last_y = 0;
  bool active = false;
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  double px = 0, py = 0;
  double rx = 0, ry = 0;
};

struct StreamView {
  using Session = gui_detail::RemoteSession;
  using Presenter = brennvale::StreamView::Presenter;
  using TextModel = ui::VectorModel<ui::SharedString>;

  // One remote display in a window of its own: the window, the session's
  // frame holder for that display, and the presenter that draws the
  // holder's frames into the window (on the CPU).
  struct DisplayWindow : DisplayWindowEntry {
    using Presenter = VideoPresenter<ui::DisplayWindow>;
    std::atomic<bool> alive{true};
    std::unique_ptr<Presenter> presenter;
  };
  struct DisplayEntry {
    std::string key;  // the host's key of the selected display
    std::vector<std::pair<uint32_t, uint32_t>> resolutions;
    uint64_t current = 0, refresh = 0;
  };
  struct PendingDisplays {
    std::vector<uint32_t> indices;
    uint64_t counter = 0;
  };
  struct CursorState {
    NativeView native_cursor_view = 0;  // the view holding the native remote cursor
  };
  struct MouseCapture {
    uint16_t edge_ticks = 0;
    uint32_t captures = 0;
    float scale = 1.0f;
    uint8_t phase = 0;  // 1 while captured; the release sets 3
    bool relative_active = false;
    bool marker = false;
    double last_x = 0, last_y = 0;
    int32_t exit_edge = -1;
  };
  struct TitleBarCache {
    std::vector<std::string> tab_labels, tab_short_labels;
    std::string title, subtitle;
    bool flag = false;
    int32_t selected_tab = -1;
  };

  // Takes the session over; it must not be empty.
  StreamView(std::shared_ptr<Session> session, StreamViewPlatform& platform,
             ui::BackendFactory& factory = ui::CurrentBackendFactory());
  ~StreamView();
  StreamView(const StreamView&) = delete;
  StreamView& operator=(const StreamView&) = delete;

  Session& session() const { return *core.session; }
  const std::shared_ptr<ui::StreamWindow>& window() const { return core.window; }
  bool VisibleAndRestored() const { return core.visible_and_restored(); }

  StreamViewPlatform& platform;
  // Session, renderer, presenter and window; its session is released last.
  brennvale::StreamView core;
  std::shared_ptr<TextModel> tab_label_model;
  std::shared_ptr<TextModel> tab_short_label_model;
  std::shared_ptr<TextModel> resolution_model;
  uint32_t display_index = 0;
  std::string display_name;
  DisplayEntry display_entry;
  std::map<uint32_t, DisplayWindow> display_windows;
  // The display list last sent to the host, its retry time, the input display.
  DisplayRequests display_requests;
  std::vector<uint32_t> tab_display_indices;
  DisplayTabsState display_tabs;
  PendingDisplays pending_display_indices;
  CursorState cursor_state;
  std::shared_ptr<ui::VectorModel<ui::NetworkStatsRow>> stats_model;
  MouseCapture mouse_capture;
  PointerAccumulator pointer;
  std::string label;
  uint32_t instance_number = 1;
  int32_t window_width = 1280, window_height = 720;
  int32_t centre_attempts = 2;
  int32_t hook_attempts = 30;
  TitleBarCache title_bar_cache;
  std::future<std::shared_ptr<unlock::SavedPassword>> saved_password_lookup;
  std::string lookup_account;
  std::future<bool> saved_password_store;
  bool was_visible = false;
  // Shown by the application and not yet closed by the window system.
  bool window_shown = false;
  // Another client destroyed its X window: closed, and never shown again.
  bool window_gone = false;
  // The F of a Super+F taken as the full-screen shortcut is down: its
  // release is not the host's either.
  bool fullscreen_key_down = false;
  // The batch of the files dropped at one point until its submission runs.
  std::weak_ptr<DropBatch> drop_batch;
};

// The keyboard capturer's predicate for a window that takes the keyboard:
// true only while this application is active, the window is key, and the
// pointer lies inside the window's frame with no other window above it.
std::function<bool()> StreamKeyboardTarget(StreamViewPlatform& platform, NativeView view);

}  // namespace brennvale::app
