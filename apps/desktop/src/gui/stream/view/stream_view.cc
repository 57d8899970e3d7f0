/*
 * Sets up and tears down what stands behind one session's stream window. The constructor hands
 * session, renderer and window to the core and starts with empty models, while the destructor
 * gives back the pointer, the cursors and the renderer before it hides the window. The predicate
 * made at the end decides whether keys go to a given native view.
 */
#include "gui/stream/view/stream_view.h"

#include <utility>

namespace brennvale::app {

StreamView::StreamView(std::shared_ptr<Session> session, StreamViewPlatform& p, ui::BackendFactory& factory)
    : platform(p),
      core(std::move(session), p.CreateVideoRenderer(),
           [&p](ui::StreamWindow& window) { return static_cast<unsigned long>(p.NativeViewOf(window)); }, factory),
      tab_label_model(std::make_shared<TextModel>()),
      tab_short_label_model(std::make_shared<TextModel>()),
      resolution_model(std::make_shared<TextModel>()),
      stats_model(std::make_shared<ui::VectorModel<ui::NetworkStatsRow>>()) {}

StreamView::~StreamView() {
  ui::StreamWindow& w = *core.window;
  // The pointer goes back with the window, whichever mode held it.
  if (mouse_capture.relative_active || w.get_game_mouse_captured()) {
    platform.SetRelativeMouseCapture(w, false);
    mouse_capture.relative_active = false;
    w.set_game_mouse_captured(false);
  }
  for (auto& [index, display] : display_windows) {
    display.alive.store(false, std::memory_order_release);
    if (display.frame) display.frame->accepting.store(false);
    if (display.presenter) display.presenter->Detach();
    if (const NativeView cursor = std::exchange(display.cursor_view, 0)) platform.DetachNativeStreamCursor(cursor);
    if (display.window) display.window->hide();
  }
  core.session->display_frames.Clear();
  if (const NativeView cursor = std::exchange(cursor_state.native_cursor_view, 0)) {
    platform.DetachNativeStreamCursor(cursor);
  }
  w.set_native_cursor_active(false);
  w.set_native_cursor_hidden(false);
  // The reference is taken out under the lock and dropped after it, so a renderer that has no
  // other owner is not destroyed with renderer_mutex held.
  std::shared_ptr<VideoRenderer> released;
  {
    std::lock_guard lock(core.session->renderer_mutex);
    released = std::move(core.session->renderer);
  }
  released.reset();
  platform.PrepareWindowForClose(w);
  core.presenter.Detach();
  if (!window_gone) w.hide();
}

// The predicate keeps a reference to the platform, which must outlive it. An unknown pointer or
// frame counts as no. The frame's far edges lie outside: with x 0 and width 800, 799 passes and
// 800 does not.
std::function<bool()> StreamKeyboardTarget(StreamViewPlatform& platform, NativeView view) {
  return [&platform, view] {
    if (!platform.ActiveKeyWindow(view)) return false;
    const std::optional<ScreenPoint> pointer = platform.PointerLocation();
    const std::optional<ScreenRect> frame = platform.WindowFrame(view);
    if (!pointer || !frame || !frame->Contains(*pointer)) return false;
    return platform.IsTopmostAt(view, *pointer);
  };
}

}  // namespace brennvale::app
