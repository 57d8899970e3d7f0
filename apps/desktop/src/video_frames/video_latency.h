#pragma once

// Per-session statistics of the stages a decoded frame passes through on
// its way to the screen, the latency window the statistics panel averages,
// and the token each frame carries to report them.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "thread_annotations/thread_annotations.h"

namespace brennvale {

enum VideoFrameStage : int {
  kStageReceived = 0,
  kStageQueued = 1,
  kStageSuperseded = 2,
  kStageDropped = 3,
  kStageSubmitted = 4,
  kStageGpuCompleted = 5,
  kStageDisplayed = 6,
};

class VideoLatencyStats;

// How far a frame got when its latency was taken.
enum class FramePresentKind : uint8_t {
  Displayed = 0,  // the display reports the frame on screen
  Rendered = 1,   // drawn, or its image handed to the window on the CPU path
};

// One frame's age since the host captured it, in the latency window.
struct FrameLatencySample {
  uint64_t frame_id = 0;
  int64_t sample_time_ns = 0;  // steady clock
  double latency_ms = 0;
  FramePresentKind kind = FramePresentKind::Rendered;
};

// The window's mean: of the displayed samples, or of all of them when none
// was displayed (rendered_only).
struct VideoLatencyAverage {
  double mean_ms = 0;
  uint64_t samples = 0;
  bool rendered_only = false;
};

// Carried with a frame from its arrival to its presentation. A token
// without statistics records nothing.
struct VideoFrameTiming {
  std::shared_ptr<VideoLatencyStats> stats;
  uint64_t frame_number = 0;
  int64_t arrival_ns = 0;  // steady clock, 0 = unknown
  int64_t capture_ns = 0;  // capture time on the steady clock, 0 = unknown
};

// Counts of samples in 1 ms steps; the last bucket takes everything longer.
struct LatencyHistogram {
  std::array<uint32_t, 1001> buckets{};
  uint64_t count = 0;
  void Add(double ms);
  // The smallest bucket (in ms) at or below which a share q of the samples
  // lies; -1 when there are none.
  int Percentile(double q) const;
};

class VideoLatencyStats {
 public:
  struct Sum {
    uint64_t count = 0;
    double total_ms = 0;
    double max_ms = 0;
    void Add(double ms);
  };
  struct Snapshot {
    std::array<uint64_t, 7> stage_counts{};
    uint64_t out_of_order = 0;
    Sum frame_interval, arrival_to_queue, queue_to_superseded, queue_to_submitted;
    Sum submitted_latency, drawable_wait;
    Sum displayed_latency;  // arrival to displayed
    Sum glass_to_glass;     // capture to displayed
    LatencyHistogram glass_to_glass_histogram;
  };
  // The figures of a measuring period that ended; not valid when none was
  // being measured.
  struct Period {
    bool valid = false;
    int32_t display = 0;  // the remote display it measured
    int64_t start_ns = 0;
    int64_t end_ns = 0;
    Snapshot totals;
  };

  // A new token of `stats`; frame numbers count from 1.
  static VideoFrameTiming Issue(const std::shared_ptr<VideoLatencyStats>& stats, int64_t arrival_ns,
                                int64_t capture_ns = 0);
  // Starts a new period when either value changed: frames issued before it
  // and the counters of the one it ends stay out. The latency window is kept.
  Period SetActive(bool active, int32_t display, int64_t now_ns);
  // Ends the period and measures nothing until SetActive starts one again;
  // the latency window empties and frames still on their way give no sample.
  Period TakeSnapshot(int64_t now_ns);
  // Zeroes the counters of the running period, which then starts at now.
  Period RestartPeriod(int64_t now_ns);

  std::mutex& mutex() { return mutex_; }
  // Caller holds mutex().
  void MarkStage(const VideoFrameTiming& timing, int stage, int64_t now_ns, double drawable_wait_ms = -1)
;
  // A frame reached the screen (or was rendered) at `when_ns`: counts its
  // stage and gives the frame its one sample in the latency window.
  void RecordFrame(const VideoFrameTiming& timing, int64_t when_ns, FramePresentKind kind);
  Snapshot Read();

  // The last second's latency; nothing while the window is empty.
  std::optional<VideoLatencyAverage> AverageLatency(int64_t now_ns);
  // Empties the window; frames issued before it give no sample.
  void Reset();
  std::vector<FrameLatencySample> LatencyWindow();

  static constexpr size_t kWindowSamples = 240;
  static constexpr int64_t kWindowNs = 1'000'000'000;
  static constexpr double kLongestLatencyMs = 5000;

 private:
  struct Entry {
    uint64_t frame = 0;
    uint32_t stages = 0;
    int64_t queued_ns = 0;
  };
  void PruneWindow(int64_t now_ns) REQUIRES(mutex_);
  bool Counts(uint64_t frame) const REQUIRES(mutex_);
  // The running period up to now; invalid when none runs.
  Period EndPeriod(int64_t now_ns) const REQUIRES(mutex_);

  std::mutex mutex_;
  // A new object measures from its start, so that paths nobody switches
  // still count; the stream window's statistics switch it from then on.
  bool recording_ GUARDED_BY(mutex_) = true;
  int32_t recorded_display_ GUARDED_BY(mutex_) = 0;
  int64_t period_start_ns_ GUARDED_BY(mutex_) = 0;
  uint64_t first_counted_ GUARDED_BY(mutex_) = 0;
  uint64_t last_issued_ GUARDED_BY(mutex_) = 0;
  int64_t previous_received_ns_ GUARDED_BY(mutex_) = 0;
  std::array<Entry, 1024> entries_ GUARDED_BY(mutex_){};
  Snapshot totals_ GUARDED_BY(mutex_);
  uint64_t last_latency_frame_id_ GUARDED_BY(mutex_) = 0;
  // Oldest first, one sample per frame in increasing frame order.
  std::deque<FrameLatencySample> latency_window_ GUARDED_BY(mutex_);
  // While the samples' times rise from front to back, pruning by age stops
  // at the first young sample.
  bool window_times_rise_ GUARDED_BY(mutex_) = true;
};

// Locks the token's statistics, if any, and marks the stage.
void MarkFrameStage(const VideoFrameTiming& timing, int stage, int64_t now_ns, double drawable_wait_ms = -1);
int64_t SteadyNowNs();

// The host's capture time of a decoded frame moved onto the steady clock:
// its age on the media library's clock (capture and now both in library
// microseconds) taken back from steady now. 0 when the capture time is
// unknown, lies ahead, or is more than 5 s old.
int64_t CaptureOnSteadyClock(int64_t capture_us, int64_t library_now_us, int64_t steady_now_ns);

}  // namespace brennvale
