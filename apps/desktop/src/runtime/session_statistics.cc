// Clearing a session's statistics when its stream window closes while the
// session itself goes on, as a gallery session does: the window opened
// again starts from a clean panel, not from what it showed before.

#include <cstdint>
#include <memory>
#include <mutex>

#include "runtime/gui_runtime.h"
#include "video_frames/video_latency.h"

namespace brennvale {

void GuiRuntime::ResetSessionStatistics(const std::shared_ptr<RemoteSession>& session) {
  if (!session) return;
  RemoteSession& s = *session;
  s.net_stats.Reset();
  s.video_stats.Reset();
  // Each measuring period ends with the window, and frames already on their
  // way give no sample; the tile keeps its picture.
  const int64_t now_ns = SteadyNowNs();
  {
    std::lock_guard lock(s.preview_mutex);
    s.preview_latency->TakeSnapshot(now_ns);
    s.preview_timing = {};
  }
  {
    std::lock_guard lock(s.video_mutex);
    s.video_latency->TakeSnapshot(now_ns);
    s.latest_frame_timing = {};
    s.cpu_frame.reset();
    s.spare_frame.reset();
    s.latest_frame.reset();
    s.latest_frame_size[0] = s.latest_frame_size[1] = 0;
    s.frame_width = 0;
    s.frame_height = 0;
    s.frame_bytes = 0;
    s.last_background_copy = {};
    s.latest_frame_in_renderer = false;
  }
  s.ResetCursor();
}

}  // namespace brennvale
