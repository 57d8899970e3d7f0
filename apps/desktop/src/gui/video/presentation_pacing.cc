#include "gui/video/presentation_pacing.h"

#include <algorithm>
#include <cmath>

namespace brennvale {

void PresentationTracker::CountSample(std::optional<double> lateness_ms) {
  std::lock_guard guard(lock);
  if (!active) return;
  ++samples;
  if (lateness_ms && std::isfinite(*lateness_ms)) {
    ++valid_frame_times;
    frame_time_sum_ms += std::max(*lateness_ms, 0.0);
    frame_time_max_ms = std::max(frame_time_max_ms, *lateness_ms);
  }
}

void PresentationTracker::CountSchedulerCallback(double lateness_ms) {
  std::lock_guard guard(lock);
  if (!active || !std::isfinite(lateness_ms)) return;
  ++scheduler_callbacks;
  scheduler_lateness_sum_ms += std::max(lateness_ms, 0.0);
  scheduler_lateness_max_ms = std::max(scheduler_lateness_max_ms, lateness_ms);
}

int PresentationRate(const std::vector<PacedView>& views) {
  int rate = 0;
  for (const PacedView& v : views) {
    if (!v.visible_and_restored && !v.has_active_display_window) continue;
    rate = std::max(rate, v.host_frame_rate && *v.host_frame_rate > 0 ? *v.host_frame_rate : 60);
  }
  return rate > 0 ? rate : 60;
}

PresentationClock::Tick PresentationClock::OnTick(const std::vector<PacedView>& views, int64_t now) {
  Tick tick;
  const int rate = PresentationRate(views);
  tick.period_ns = 1'000'000'000 / rate;
  if (deadline_ns_ == 0) deadline_ns_ = now;
  if (now >= deadline_ns_) {
    tick.lateness_ms = double(now - deadline_ns_) / 1e6;
    for (const PacedView& v : views) {
      if (!v.visible_and_restored || !v.tracker) continue;
      std::lock_guard guard(v.tracker->lock);
      if (!v.tracker->active || !std::isfinite(tick.lateness_ms)) continue;
      ++v.tracker->ticks;
      v.tracker->elapsed_periods += double(now - deadline_ns_) / double(tick.period_ns);
      v.tracker->lateness_sum_ms += std::max(tick.lateness_ms, 0.0);
      v.tracker->lateness_max_ms = std::max(v.tracker->lateness_max_ms, tick.lateness_ms);
    }
    if (now - deadline_ns_ > kStallNs) deadline_ns_ = now;
    tick.present = true;
  }
  // An early tick keeps its deadline: moving it on would skip a period.
  if (tick.present) {
    int64_t next = deadline_ns_ + tick.period_ns;
    if (next < now + 1) next += (now + 1 - next + tick.period_ns - 1) / tick.period_ns * tick.period_ns;
    deadline_ns_ = next;
  }
  tick.delay_ms = std::max<int64_t>((deadline_ns_ - now + 999'999) / 1'000'000, 1);
  return tick;
}

}  // namespace brennvale
