#pragma once

// The stream windows' statistics: once a second each view's presentation
// period follows the window's shown state and display, and the frames it
// presented in the last second are counted; while the panel is open it
// shows the session's traffic, codecs, frame rates, latency and round trip.
// Main thread only.

#include <chrono>
#include <cstdint>
#include <optional>

#include "gui/stream/stream_statistics.h"
#include "gui/stream/stream_window_sync.h"
#include "gui/stream/view/stream_view.h"
#include "gui/video/presentation_pacing.h"

namespace brennvale::app {

struct StreamViewStatistics {
  CachedLatency cached_latency;  // of the session's latency window
  std::chrono::steady_clock::time_point second{};
  uint64_t presented_at_second = 0;
  uint32_t presented_fps = 0;
  // The last pass while the panel was closed; none while it is open.
  std::chrono::steady_clock::time_point closed_pass{};
  // When the session's latency period last restarted; none yet.
  std::chrono::steady_clock::time_point latency_restart{};
};

// A running latency period restarts this often, so that its counters cover
// the last few seconds.
inline constexpr std::chrono::seconds kLatencyPeriodRestart{5};

// At most once a second: rotates the view's presentation period and its
// session's latency period, which measures while the connected session's
// window is on screen and no preview request paused its host, and counts
// the new frames it showed since the last second (a redraw of the same
// picture is no frame). The presentation period it closed, if any.
std::optional<PresentationPeriod> CountPresentedFrames(StreamView& view, StreamViewStatistics& stats,
                                                       std::chrono::steady_clock::time_point now);

StreamStatisticsInputs ReadStreamStatistics(StreamView& view, const StreamViewStatistics& stats, int32_t language);

// What the window's frame pass reads of the view's session.
StreamWindowFrameInputs ReadStreamWindowFrame(StreamView& view, int32_t language);

// The once-a-second count, then the panel's texts.
void SyncStreamViewStatistics(StreamView& view, StreamViewStatistics& stats, int32_t language,
                              std::chrono::steady_clock::time_point now);

}  // namespace brennvale::app
