#pragma once

// The stream views' window-system side on X11: the GL renderer, the game
// mouse's relative capture per window, the native cursor, and the questions
// of the keyboard predicate. This process is the active application while
// the focused top-level window carries its process ID (_NET_WM_PID). The
// predicate's questions run on the key reader's thread: they use a
// connection of their own under a mutex. For a kept stream window the
// answers about focus, frame and stacking are kept until an event tells
// of a change: the window's chain up to its top-level window is watched
// for focus, crossing and structure events, the root for its top-level
// windows' structure.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gui/stream/view/stream_view.h"

typedef struct _XDisplay Display;

namespace brennvale {
class X11Connection;
class X11FileDropTarget;
class X11RelativeMouseCapture;
}

namespace brennvale::app {

class X11StreamViewPlatform : public StreamViewPlatform {
 public:
  // native_view_of: the X window the toolkit draws the window into; without
  // one, this process's shown top-level window of the window's title (the
  // one of its size where titles repeat), looked for until it is found and
  // then kept, and watched for its destruction by another client. cursors: the native stream
  // cursors, or null where there are none (the stream window then draws
  // the host's cursor itself).
  X11StreamViewPlatform(std::string display_name, std::function<NativeView(ui::StreamWindow&)> native_view_of,
                        std::unique_ptr<NativeStreamCursors> cursors);
  ~X11StreamViewPlatform() override;
  X11StreamViewPlatform(const X11StreamViewPlatform&) = delete;
  X11StreamViewPlatform& operator=(const X11StreamViewPlatform&) = delete;

  // False when the X server cannot be reached; the queries then answer no.
  bool Open();

  std::shared_ptr<VideoRenderer> CreateVideoRenderer() override;
  NativeView NativeViewOf(ui::StreamWindow& window) override;
  NativeView NativeViewOf(ui::DisplayWindow& window) override;
  bool WindowGone(ui::StreamWindow& window) override;
  // An unmapping of the kept X window that leaves it neither mapped nor
  // minimised (ICCCM or EWMH state).
  bool TakeCloseRequest(ui::StreamWindow& window) override;
  // Watched once the X window is kept: its structure and property events.
  WindowNews TakeWindowNews(ui::StreamWindow& window) override;
  bool SetRelativeMouseCapture(ui::StreamWindow& window, bool on) override;
  std::optional<std::pair<double, double>> TakeRelativeMotion(ui::StreamWindow& window) override;
  std::vector<CapturedPointerButton> TakeCapturedButtons(ui::StreamWindow& window) override;
  // The server offers XInput 2's raw motion (asked once).
  bool RelativeMotionAvailable(ui::StreamWindow& window) override;
  void DetachNativeStreamCursor(NativeView view) override;
  void PrepareWindowForClose(ui::StreamWindow& window) override;
  bool ApplicationActive() override;
  bool IsKeyWindow(NativeView view) override;
  bool ActiveKeyWindow(NativeView view) override;
  std::optional<ScreenPoint> PointerLocation() override;
  std::optional<ScreenRect> WindowFrame(NativeView view) override;
  bool IsTopmostAt(NativeView view, ScreenPoint point) override;
  bool WarpPointer(NativeView view, float x, float y, float scale) override;
  bool WarpPointerOutside(NativeView view, float x, float y, float scale) override;
  std::string VideoOutputName() override;
  // Only while the root names no window manager (_NET_SUPPORTING_WM_CHECK).
  void FocusShownWindow(NativeView view) override;
  // Asks the window manager (_NET_ACTIVE_WINDOW); raises the window itself
  // where none runs.
  void ActivateWindow(NativeView view) override;
  NativeStreamCursors* NativeCursors() override { return cursors_.get(); }
  // Our XDND target behind the window's X window, made on the first call.
  std::vector<FileDrop> TakeFileDrops(ui::StreamWindow& window) override;

 private:
  NativeView FindOwnWindow(const std::string& title, int width, int height);
  // Reads the events of the windows kept and of the root (under mutex_).
  void ReadDestroyed();
  // An answer as of an event count (epoch_); 0: none.
  template <typename T>
  struct KeptAnswer {
    uint64_t at = 0;
    T value{};
  };
  struct Kept;
  // Under mutex_: the kept entry of a live view with its chain watched, or
  // null where its answers must be read afresh.
  Kept* Watched(NativeView view);
  // The kept answer while no event came since it was read; else `read`
  // (fresh: kept, so walked now), kept where the view is. Under mutex_.
  template <typename T, typename Read>
  T KeptOr(Kept* kept, KeptAnswer<T> Kept::*answer, Read read);
  // The topmost viewable top-level window at a point, from the stacking
  // kept since the root last changed (under mutex_).
  unsigned long KeptTopLevelAt(double x, double y);
  // _NET_WM_STATE holds _NET_WM_STATE_HIDDEN; under mutex_.
  bool NetHidden(NativeView view);
  // The window manager's WM_STATE of the window, -1 without one; under mutex_.
  long WmState(NativeView view);
  // The connection, while its server is there.
  bool Live() const;
  // The answers for a focus window read (under mutex_); fresh: walked now,
  // not taken from the last second's answers.
  bool ActiveWithFocus(unsigned long focus, bool fresh = false);
  bool KeyWindowWithFocus(NativeView view, unsigned long focus, bool fresh = false);
  // Whether a focus window is ours, or above a view, changes only when
  // windows are reparented: the answer for one focus window is kept this
  // long rather than walked on every tick.
  static constexpr std::chrono::seconds kFocusAnswerAge{1};

  std::string display_name_;
  std::function<NativeView(ui::StreamWindow&)> native_view_of_;
  std::unique_ptr<NativeStreamCursors> cursors_;
  std::mutex mutex_;
  std::unique_ptr<X11Connection> connection_;
  Display* display_ = nullptr;  // connection_'s
  std::map<std::string, NativeView> found_;  // by title (under mutex_)
  struct Kept {
    NativeView view = 0;
    bool gone = false;  // destroyed: the toolkit must not be asked about it
    bool unmapped = false;  // since the last close question
    bool changed = true;    // since the last news taken
    // The view and its ancestors below the root, watched; walked again
    // after a reparenting or a loss among them.
    std::vector<unsigned long> chain;
    bool chain_stale = true;
    KeptAnswer<bool> key, active_key;
    KeptAnswer<std::optional<ScreenRect>> frame;
  };
  std::map<const ui::StreamWindow*, Kept> kept_;  // under mutex_
  std::optional<bool> raw_motion_;  // under mutex_
  // Under mutex_: events read so far (each may change an answer), and
  // those of the root; the root's top-level windows, topmost first, as of
  // stacking_at_ (0: not read).
  uint64_t epoch_ = 1, root_epoch_ = 1, stacking_at_ = 0;
  bool root_watched_ = false;
  struct TopLevel {
    unsigned long window = 0;
    ScreenRect rect;
  };
  std::vector<TopLevel> stacking_;
  struct FocusAnswer {
    unsigned long focus = 0;
    bool value = false;
    std::chrono::steady_clock::time_point at;
  };
  FocusAnswer active_;                             // under mutex_
  std::map<NativeView, FocusAnswer> key_window_;  // by view, under mutex_
  std::map<ui::StreamWindow*, std::unique_ptr<X11RelativeMouseCapture>> captures_;  // main thread
  std::map<ui::StreamWindow*, std::unique_ptr<X11FileDropTarget>> drop_targets_;   // main thread
};

}  // namespace brennvale::app
