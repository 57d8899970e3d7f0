#include "gui/video/presentation_pacing.h"

#include <algorithm>
#include <cmath>

namespace brennvale {

void PresentationTracker::CountSample(std::optional<double> lateness_ms, int64_t now_ns) {
  std::lock_guard guard(lock);
  if (!active) return;
  ++samples;
  last_sample_ns = now_ns;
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

std::optional<PresentationPeriod> RotatePresentationPeriod(PresentationTracker& t, bool active, int32_t stream_key,
                                                           int64_t now_ns) {
  constexpr double kGapMs = 200;
  std::lock_guard guard(t.lock);
  if (active == t.active && stream_key == t.stream_key) return std::nullopt;
  std::optional<PresentationPeriod> closed;
  if (t.active) {
    PresentationPeriod p;
    p.stream_key = t.stream_key;
    p.length_ms = std::max(double(now_ns - t.period_start_ns) / 1e6, 0.0);
    p.samples = t.samples - t.period_first_sample;
    p.valid_frame_times = t.valid_frame_times;
    p.frame_time_sum_ms = t.frame_time_sum_ms;
    p.ticks = t.ticks;
    p.elapsed_periods = t.elapsed_periods;
    p.lateness_sum_ms = t.lateness_sum_ms;
    p.scheduler_callbacks = t.scheduler_callbacks;
    p.scheduler_lateness_sum_ms = t.scheduler_lateness_sum_ms;
    p.scheduler_lateness_max_ms = t.scheduler_lateness_max_ms;
    const auto since = [&](int64_t then) { return double(now_ns - (then ? then : t.period_start_ns)) / 1e6; };
    const double frame_gap = since(t.last_sample_ns), tick_gap = since(t.last_tick_ns);
    p.frame_time_max_ms = frame_gap > kGapMs ? frame_gap : t.frame_time_max_ms;
    p.lateness_max_ms = tick_gap > kGapMs ? tick_gap : t.lateness_max_ms;
    closed = p;
  }
  t.active = active;
  t.stream_key = stream_key;
  t.period_first_sample = t.samples;
  t.valid_frame_times = t.ticks = t.scheduler_callbacks = 0;
  t.frame_time_sum_ms = t.frame_time_max_ms = t.elapsed_periods = t.lateness_sum_ms = t.lateness_max_ms = 0;
  t.scheduler_lateness_sum_ms = t.scheduler_lateness_max_ms = 0;
  t.period_start_ns = now_ns;
  return closed;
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
      v.tracker->last_tick_ns = now;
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
