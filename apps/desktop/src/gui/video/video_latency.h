#pragma once

// Per-session statistics of the stages a decoded frame passes through on
// its way to the screen, and the token each frame carries to report them.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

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
    uint64_t gpu_records = 0;
  };

  // A new token of `stats`; frame numbers count from 1.
  static VideoFrameTiming Issue(const std::shared_ptr<VideoLatencyStats>& stats, int64_t arrival_ns,
                                int64_t capture_ns = 0);
  void SetEnabled(bool on);

  std::mutex& mutex() { return mutex_; }
  // Caller holds mutex().
  void MarkStage(const VideoFrameTiming& timing, int stage, int64_t now_ns, double drawable_wait_ms = -1)
;
  // A frame reached the screen at `when_ns`; gpu marks the GPU's own time.
  void RecordFrame(const VideoFrameTiming& timing, int64_t when_ns, bool gpu);
  Snapshot Read();

 private:
  struct Entry {
    uint64_t frame = 0;
    uint32_t stages = 0;
    int64_t queued_ns = 0;
  };
  std::mutex mutex_;
  bool enabled_ GUARDED_BY(mutex_) = true;
  uint64_t first_counted_ GUARDED_BY(mutex_) = 0;
  uint64_t last_issued_ GUARDED_BY(mutex_) = 0;
  int64_t previous_received_ns_ GUARDED_BY(mutex_) = 0;
  std::array<Entry, 1024> entries_ GUARDED_BY(mutex_){};
  Snapshot totals_ GUARDED_BY(mutex_);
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
