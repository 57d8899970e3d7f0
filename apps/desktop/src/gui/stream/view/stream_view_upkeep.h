#pragma once

// The tick's upkeep of the stream views: one view per session that wants a
// stream window and has video, rebuilt when the session object is
// replaced; and the presentation pass the frame scheduler runs when any
// thread announces a new frame. Main thread unless noted.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/stream/view/stream_view.h"
#include "gui/stream/view/stream_view_host.h"
#include "gui/video/video_frame_scheduler.h"

namespace brennvale::app {

using StreamViews = std::map<std::string, StreamView>;

// The views in key order.
std::vector<StreamView*> ViewList(StreamViews& views);

// What the upkeep needs beyond the view host.
class StreamViewUpkeepHost {
 public:
  virtual ~StreamViewUpkeepHost() = default;
  // Taken under the sessions map's shared lock.
  virtual std::vector<std::shared_ptr<gui_detail::RemoteSession>> RemoteSessions() = 0;
  virtual void InitializeStreamWindow(StreamView& view) = 0;
  virtual void SyncStreamWindow(StreamView& view) = 0;
  virtual void SyncDisplayWindows(StreamView& view) = 0;
  // Keeps the window's size for the device's next stream window.
  virtual void SaveSize(StreamView& view) = 0;
};

// A session is shown while it is not closing, wants a window and has joined.
bool WantsStreamView(const gui_detail::RemoteSession& session);

void SyncStreamViews(StreamViews& views, StreamViewUpkeepHost& upkeep, StreamViewHost& host,
                     StreamViewPlatform& platform, ui::BackendFactory& factory = ui::CurrentBackendFactory());

// Keeps the frame scheduler enabled exactly while some stream picture is
// visible, and asks for a pass when one of them has a frame waiting.
void SyncFrameScheduling(StreamViews& views, VideoFrameScheduler& scheduler);

// Presents every shown, restored view whose session has a frame waiting
// (or whose renderer asks for a redraw), and the newest frame of every
// shown display window that has one waiting, consuming the frame flags.
void PresentPendingFrames(StreamViews& views);

// A display window's frame is waiting to be shown.
bool DisplayFrameWaiting(const StreamView::DisplayWindow& display);
// Shows the display window's newest frame on the CPU; true when shown.
bool PresentDisplayWindowFrame(StreamView::DisplayWindow& display);

// The stream-timing report of one presentation pass: the wait counts in the
// statistics of every shown stream window that collects them.
void CountPresentationWait(StreamViews& views, double wait_ms);

// The scheduler's wake-up published to the decode and renderer threads.
class FramePresentation {
 public:
  using Notifier = std::shared_ptr<const std::function<void()>>;

  // Starts the scheduler with the presentation pass and publishes its
  // notifier. The pass gets how long it waited after its request (ms).
  void Install(VideoFrameScheduler& scheduler, std::function<void(double)> present_pending);
  void Install(VideoFrameScheduler& scheduler, std::function<void()> present_pending);
  // No thread can ask for a pass afterwards; an old notifier still held by
  // a producer runs none.
  void Shutdown(VideoFrameScheduler& scheduler);
  // Any thread: marks the session's frame and wakes the pass.
  void RequestStreamRedraw(gui_detail::RemoteSession& session) const;
  Notifier CurrentNotifier() const { return frame_notifier_.load(); }

 private:
  std::atomic<Notifier> frame_notifier_;
};

}  // namespace brennvale::app
