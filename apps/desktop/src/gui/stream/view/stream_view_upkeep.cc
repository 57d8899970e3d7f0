/*
 * Keeps the map of stream views in step with the sessions that want one, and moves waiting frames
 * to the windows. Each tick drops views whose session is gone or replaced, adds and syncs the
 * rest, and sets the frame scheduler from what is visible. Frames travel by flags: a producer
 * raises one and wakes the scheduler, whose pass presents the picture, and a flag that could not
 * be served stays up for a later pass.
 */
#include "gui/stream/view/stream_view_upkeep.h"

#include <utility>

namespace brennvale::app {

// Tests ever_connected and not the present connection, so a lost connection does not by itself
// take the view away.
bool WantsStreamView(const gui_detail::RemoteSession& s) {
  return !s.closing.load() && s.window_wanted.load() && s.video_wanted.load() && s.ever_connected.load();
}

void SyncStreamViews(StreamViews& views, StreamViewUpkeepHost& upkeep, StreamViewHost& host,
                     StreamViewPlatform& platform, ui::BackendFactory& factory) {
  std::map<std::string, std::shared_ptr<gui_detail::RemoteSession>> wanted;
  for (std::shared_ptr<gui_detail::RemoteSession>& s : upkeep.RemoteSessions()) {
    // If two sessions carry the same id the first one wins, since emplace leaves an existing entry
    // alone.
    if (s && WantsStreamView(*s)) wanted.emplace(s->remote_id, std::move(s));
  }
  for (auto it = views.begin(); it != views.end();) {
    auto found = wanted.find(it->first);
    // Compares the session objects, not just the ids: a new session under the same id fails here,
    // loses the old view and gets a fresh one below.
    if (found != wanted.end() && found->second == it->second.core.session) {
      ++it;
      continue;
    }
    StreamView& view = it->second;
    const StreamFocusState& focus = host.FocusState();
    if (focus.hub_focus_key.empty() && focus.keyboard_focus_device == it->first) host.ReleaseKeyboardFocus();
    if (!view.display_windows.empty()) {
      for (auto& [index, display] : view.display_windows) {
        // Marked not alive before the presenter and window are taken away; the host then syncs the
        // display windows once more while the view still exists.
        display.alive.store(false, std::memory_order_release);
        if (display.presenter) display.presenter->Detach();
        if (display.window) display.window->hide();
      }
      upkeep.SyncDisplayWindows(view);
    }
    // Must come before the erase, which destroys the view and its window.
    upkeep.SaveSize(view);
    it = views.erase(it);
  }
  for (auto& [id, session] : wanted) {
    auto [it, inserted] = views.try_emplace(id, session, platform, factory);
    if (inserted) upkeep.InitializeStreamWindow(it->second);
    upkeep.SyncStreamWindow(it->second);
  }
}

void SyncFrameScheduling(StreamViews& views, VideoFrameScheduler& scheduler) {
  if (!scheduler.IsRunning()) return;
  if (views.empty()) {
    scheduler.SetEnabled(false);
    return;
  }
  bool visible = false, needs = false;
  for (auto& [id, view] : views) {
    bool shown = view.VisibleAndRestored();
    bool waiting = false;
    for (const auto& [index, display] : view.display_windows) {
      shown = shown || display.alive.load();
      waiting = waiting || DisplayFrameWaiting(display);
    }
    // A hidden view's raised flag asks for no pass; otherwise a minimised window with a waiting
    // frame would cause one every tick.
    if (!shown) continue;
    visible = true;
    needs = needs || waiting || view.session().view_refresh.load() || view.core.presenter.NeedsRedraw();
  }
  // Enabled before the request below, because a disabled scheduler queues no pass.
  scheduler.SetEnabled(visible);
  if (needs) scheduler.Request();
}

bool DisplayFrameWaiting(const StreamView::DisplayWindow& display) {
  return display.alive.load() && display.frame && display.frame->frame_ready.load();
}

bool PresentDisplayWindowFrame(StreamView::DisplayWindow& display) {
  if (!DisplayFrameWaiting(display) || !display.window || !display.presenter) return false;
  const ui::WindowHandle w = display.window->window();
  if (!w.is_visible() || w.is_minimized()) return false;
  PresentedFrame frame;
  {
    // Buffer and size are read under one lock so that they belong to the same frame; presenting
    // runs without it.
    std::lock_guard lock(display.frame->mutex);
    frame.bytes = display.frame->front;
    frame.width = int(display.frame->width);
    frame.height = int(display.frame->height);
  }
  frame.identity = frame.bytes.get();
  // No copy when the window's renderer took the frame on the decode thread.
  const bool in_renderer = !frame.bytes && frame.width > 0 && display.frame->renderer &&
                           display.frame->renderer->IsAttached();
  // Left set when nothing could be shown, so the next pass tries again.
  if ((!frame.bytes && !in_renderer) || !display.presenter->Present(frame).second) return false;
  display.frame->frame_ready.store(false);
  // The frame's own size, not the (possibly scaled) picture's: the fit and
  // the host's cursor are drawn from it.
  if (display.window->get_remote_frame_width() != frame.width) display.window->set_remote_frame_width(frame.width);
  if (display.window->get_remote_frame_height() != frame.height) display.window->set_remote_frame_height(frame.height);
  if (!display.window->get_status_text().empty()) display.window->set_status_text("");
  return true;
}

void PresentPendingFrames(StreamViews& views) {
  std::vector<brennvale::StreamView*> cores;
  cores.reserve(views.size());
  for (auto& [id, view] : views) {
    // The presenter asks the toolkit for the window's place, which a window
    // another client destroyed has not (its view goes at the next tick).
    if (!view.window_gone && !view.platform.WindowGone(*view.window())) cores.push_back(&view.core);
  }
  PresentAllStreams(cores, std::nullopt);
  for (auto& [id, view] : views) {
    for (auto& [index, display] : view.display_windows) PresentDisplayWindowFrame(display);
  }
}

void CountPresentationWait(StreamViews& views, double wait_ms) {
  for (auto& [id, view] : views) {
    if (view.VisibleAndRestored()) view.core.tracker.CountSchedulerCallback(wait_ms);
  }
}

void FramePresentation::Install(VideoFrameScheduler& scheduler, std::function<void()> present_pending) {
  Install(scheduler, [present = std::move(present_pending)](double) { present(); });
}

void FramePresentation::Install(VideoFrameScheduler& scheduler, std::function<void(double)> present_pending) {
  // Started before its notifier is published, so no thread can wake a scheduler that is not
  // running.
  scheduler.Start(std::move(present_pending));
  frame_notifier_.store(std::make_shared<const std::function<void()>>(scheduler.Notifier()));
}

void FramePresentation::Shutdown(VideoFrameScheduler& scheduler) {
  // Withdrawn before the stop, so that later requests find no notifier.
  frame_notifier_.exchange(nullptr);
  scheduler.Stop();
}

void FramePresentation::RequestStreamRedraw(gui_detail::RemoteSession& session) const {
  // Raised before the wake-up, so the pass finds it. Without a notifier the flag stays up for the
  // next tick to see.
  session.view_refresh.store(true);
  // The loaded copy keeps the function alive through the call even if Shutdown withdraws it
  // meanwhile.
  if (const Notifier notifier = frame_notifier_.load(); notifier && *notifier) (*notifier)();
}

std::vector<StreamView*> ViewList(StreamViews& views) {
  std::vector<StreamView*> out;
  for (auto& [id, view] : views) out.push_back(&view);
  return out;
}

}  // namespace brennvale::app
