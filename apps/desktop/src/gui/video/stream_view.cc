/*
 * Ties a remote session to its window and brings the session's latest frame into it. A view is
 * constructed, then initialised once, which puts its renderer into the session's slot; after that
 * the presentation pass picks the views with something to show. One session mutex guards the
 * renderer slot and another the latest frame, and both are held here just long enough to copy or
 * move.
 */
#include "gui/video/stream_view.h"

#include <algorithm>
#include <chrono>

#include "gui/video/stream_window_watched_properties.h"

namespace brennvale {

StreamView::StreamView(std::shared_ptr<gui_detail::RemoteSession> s, std::shared_ptr<VideoRenderer> r,
                       Presenter::NativeViewOf native_view, ui::BackendFactory& factory)
    : session(std::move(s)),
      renderer(std::move(r)),
      presenter(renderer, session->ShownStreamLabel(), std::move(native_view), true),
      window(ui::StreamWindow::create(factory)) {
  // The ticks read these from the window's last report, not the toolkit.
  if (window) WatchPolledProperties(*window);
}

StreamView::~StreamView() {
  // Declared outside the lock, so the session's reference is dropped after unlocking and after the
  // presenter has detached. A slot that holds a different renderer is left alone.
  std::shared_ptr<VideoRenderer> released;
  {
    std::lock_guard lock(session->renderer_mutex);
    if (session->renderer == renderer) released = std::move(session->renderer);
  }
  presenter.Detach();
}

bool StreamView::visible_and_restored() const {
  return window && window->window().is_visible() && !window->window().is_minimized();
}

std::string StreamTargetLabel(const std::string& remote_id, const std::string& lan_host, int lan_port) {
  if (!lan_host.empty()) {
    const bool v6 = lan_host.find(':') != std::string::npos;
    return (v6 ? "[" + lan_host + "]" : lan_host) + ":" + std::to_string(lan_port);
  }
  if (remote_id.size() == 9) return remote_id.substr(0, 3) + " " + remote_id.substr(3, 3) + " " + remote_id.substr(6);
  return remote_id;
}

void InitializeStreamWindow(StreamView& view, const std::vector<StreamView*>& others, StreamWindowBehaviour& behaviour,
                            const std::string& lan_host, int lan_port) {
  view.target_label = StreamTargetLabel(view.session->remote_id, lan_host, lan_port);
  if (!lan_host.empty()) {
    // The list may include the view itself. The ordinal goes one past the highest: beside windows
    // 1 and 3 of the same endpoint this one becomes 4, and 2 is not reused.
    for (const StreamView* other : others) {
      if (other != &view && other->target_label == view.target_label) {
        view.window_ordinal = std::max(view.window_ordinal, other->window_ordinal + 1);
      }
    }
  }
  view.window->set_fullscreen_shortcut_text("Super+F");
  view.window->set_control_bar_handle_enabled(true);
  // The unlock prompt's remember row waits until the keyring has answered.
  view.window->set_platform_is_mac(false);
  // While the pointer speed is changed, moving over the video gives it the keyboard.
  view.window->set_focus_on_pointer_move(true);
  view.window->set_window_title(view.window_ordinal > 1
                                    ? view.target_label + " #" + std::to_string(view.window_ordinal)
                                    : view.target_label);
  behaviour.ApplyStreamStrings(*view.window);
  // The callback shares ownership of the session but refers to behaviour, which must outlive it.
  view.presenter.Bind(view.window, [&behaviour, session = view.session] { behaviour.RequestStreamRedraw(*session); });
  // Keeps a replaced renderer alive past the lock, so that its destructor cannot run under
  // renderer_mutex.
  std::shared_ptr<VideoRenderer> previous;
  {
    std::lock_guard lock(view.session->renderer_mutex);
    previous = std::exchange(view.session->renderer, view.renderer);
  }
  view.window->window().set_size(float(view.window_size[0]), float(view.window_size[1]));
}

namespace {

// The renderer takes frames by the stream label of the display the window
// shows, which the decode thread submits them with.
bool FollowShownDisplay(StreamView& view) {
  const int32_t shown = view.session->selected_display.load();
  // An empty followed_display equals no number, so the first call sets the key even for display 0.
  if (view.followed_display == shown) return false;
  view.followed_display = shown;
  return view.presenter.SetStreamKey(gui_detail::DisplayWindowFrameSet::Label(shown));
}

}  // namespace

bool PresentStreamFrame(StreamView& view, std::optional<double> lateness_ms) {
  FollowShownDisplay(view);
  view.tracker.CountSample(lateness_ms, SteadyNowNs());
  PresentedFrame frame;
  bool in_renderer = false;
  {
    gui_detail::RemoteSession& s = *view.session;
    // Present runs after this lock is released, so a thread storing the next frame does not wait
    // for drawing.
    std::lock_guard lock(s.video_mutex);
    frame.timing = s.latest_frame_timing;
    frame.bytes = s.latest_frame;
    frame.width = int(s.latest_frame_size[0]);
    frame.height = int(s.latest_frame_size[1]);
    frame.identity = reinterpret_cast<const void*>(uintptr_t(s.frames_received));
    in_renderer = s.latest_frame_in_renderer;
  }
  // A frame the decode thread already gave the renderer is not offered again.
  if (in_renderer && view.renderer && view.renderer->IsAttached()) frame.bytes.reset();
  const auto [size, fresh] = view.presenter.Present(frame);
  // The width is in the low 32 bits and the height in the high ones: 320x180 is 180 * 2^32 + 320.
  // If either is zero, the window keeps its last size.
  const int width = int(size & 0xFFFFFFFF), height = int(size >> 32);
  if (width > 0 && height > 0) {
    view.window->set_remote_frame_width(width);
    view.window->set_remote_frame_height(height);
  }
  return fresh;
}

void PresentAllStreams(const std::vector<StreamView*>& views, std::optional<double> lateness_ms) {
  for (StreamView* view : views) {
    // Done for hidden views too, so their stream key keeps up. The result is kept because the same
    // call inside PresentStreamFrame then finds nothing changed.
    const bool switched = FollowShownDisplay(*view);
    if (!view->visible_and_restored()) continue;
    // The flag is cleared before presenting, so a frame arriving meanwhile sets it again for the
    // next pass. A hidden view never gets here and keeps its flag until it is shown.
    if (view->session->view_refresh.exchange(false) || switched || view->presenter.NeedsRedraw()) {
      if (PresentStreamFrame(*view, lateness_ms)) ++view->presented_frames;
    }
  }
}

}  // namespace brennvale
