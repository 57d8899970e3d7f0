#pragma once

// The presentation timer used while no frame scheduler drives presentation:
// one single-shot timer for all windows, re-armed at the highest frame rate
// a visible window needs; a stall of more than 250 ms resynchronises the
// schedule instead of catching up.

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "thread_annotations/thread_annotations.h"

namespace brennvale {

// Per-session presentation statistics of one period.
struct PresentationTracker {
  std::mutex lock;
  bool active GUARDED_BY(lock) = false;
  int32_t stream_key GUARDED_BY(lock) = 0;
  uint64_t samples GUARDED_BY(lock) = 0;
  uint64_t valid_frame_times GUARDED_BY(lock) = 0;
  double frame_time_sum_ms GUARDED_BY(lock) = 0;
  double frame_time_max_ms GUARDED_BY(lock) = 0;
  uint64_t ticks GUARDED_BY(lock) = 0;
  double elapsed_periods GUARDED_BY(lock) = 0;
  double lateness_sum_ms GUARDED_BY(lock) = 0;
  double lateness_max_ms GUARDED_BY(lock) = 0;
  uint64_t scheduler_callbacks GUARDED_BY(lock) = 0;
  double scheduler_lateness_sum_ms GUARDED_BY(lock) = 0;
  double scheduler_lateness_max_ms GUARDED_BY(lock) = 0;
  int64_t period_start_ns GUARDED_BY(lock) = 0;
  uint64_t period_first_sample GUARDED_BY(lock) = 0;
  int64_t last_sample_ns GUARDED_BY(lock) = 0;
  int64_t last_tick_ns GUARDED_BY(lock) = 0;

  // A presentation of the session's frame at now; lateness absent when the
  // frame scheduler drives presentation.
  void CountSample(std::optional<double> lateness_ms, int64_t now_ns);
  // The frame scheduler's queueing delay of one pass.
  void CountSchedulerCallback(double lateness_ms);
};

// A closed statistics period of one session.
struct PresentationPeriod {
  int32_t stream_key = 0;
  double length_ms = 0;
  uint64_t samples = 0;
  uint64_t valid_frame_times = 0;
  double frame_time_sum_ms = 0;
  double frame_time_max_ms = 0;
  uint64_t ticks = 0;
  double elapsed_periods = 0;
  double lateness_sum_ms = 0;
  double lateness_max_ms = 0;
  uint64_t scheduler_callbacks = 0;
  double scheduler_lateness_sum_ms = 0;
  double scheduler_lateness_max_ms = 0;
  // Presentations per second over the period.
  double PresentedFps() const { return length_ms > 0 ? double(samples) * 1000.0 / length_ms : 0; }
};

// Closes the tracker's period when the active flag or the stream key
// changed since the last call; the closed period only when the tracker was
// active. A gap of more than 200 ms since the last frame or tick stands as
// the period's longest frame time or lateness.
std::optional<PresentationPeriod> RotatePresentationPeriod(PresentationTracker& tracker, bool active,
                                                           int32_t stream_key, int64_t now_ns);

// What the timer needs of one stream view.
struct PacedView {
  bool visible_and_restored = false;
  bool has_active_display_window = false;
  std::optional<int> host_frame_rate;
  PresentationTracker* tracker = nullptr;
};

// Frames per second the timer runs at: the highest a shown view needs, 60
// for views without a confirmed rate, 60 when nothing is shown.
int PresentationRate(const std::vector<PacedView>& views);

class PresentationClock {
 public:
  static constexpr int64_t kStallNs = 250'000'000;
  struct Tick {
    bool present = false;      // the deadline was reached: present now
    double lateness_ms = 0;    // how late this tick came
    int64_t period_ns = 0;
    int64_t delay_ms = 1;      // until the next tick, at least 1
  };
  // One timer tick at now.
  Tick OnTick(const std::vector<PacedView>& views, int64_t now_ns);
  int64_t deadline_ns() const { return deadline_ns_; }

 private:
  int64_t deadline_ns_ = 0;
};

}  // namespace brennvale
