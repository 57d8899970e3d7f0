/*
 * Collects the timing of frames from arrival to display. Issue hands out numbered tokens, and
 * marks made with them land in the running period's totals, with a ring of recent frames
 * preventing double counts. RecordFrame also feeds a sliding latency window, which does not depend
 * on whether a period is recording. The two are bounded separately: first_counted_ decides which
 * frames a period counts, last_latency_frame_id_ which may still enter the window. One mutex
 * guards it all.
 */
#include "video_frames/video_latency.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>

namespace brennvale {

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t CaptureOnSteadyClock(int64_t capture_us, int64_t library_now_us, int64_t steady_now_ns) {
  constexpr int64_t kOldestUs = 5000000;
  // The order matters: once the capture is known not to lie ahead, the age cannot be negative. An
  // age of exactly 5 s still passes.
  if (capture_us <= 0 || library_now_us < capture_us || library_now_us - capture_us > kOldestUs) return 0;
  const int64_t capture_ns = steady_now_ns - (library_now_us - capture_us) * 1000;
  return capture_ns > 0 ? capture_ns : 0;
}

void LatencyHistogram::Add(double ms) {
  if (!std::isfinite(ms) || ms < 0) return;
  // Compared before the conversion, so a huge value never reaches the cast. 20.9 goes to bucket
  // 20, and 1000 or more to bucket 1000.
  const size_t bucket = ms >= double(buckets.size() - 1) ? buckets.size() - 1 : size_t(ms);
  ++buckets[bucket];
  ++count;
}

int LatencyHistogram::Percentile(double q) const {
  if (count == 0) return -1;
  const double wanted = std::clamp(q, 0.0, 1.0) * double(count);
  uint64_t seen = 0;
  for (size_t i = 0; i < buckets.size(); ++i) {
    seen += buckets[i];
    // Without the test for seen, a share of 0 would be met by bucket 0 even when it is empty.
    if (seen > 0 && double(seen) >= wanted) return int(i);
  }
  return int(buckets.size() - 1);
}

void VideoLatencyStats::Sum::Add(double ms) {
  ++count;
  total_ms += ms;
  max_ms = std::max(max_ms, ms);
}

VideoFrameTiming VideoLatencyStats::Issue(const std::shared_ptr<VideoLatencyStats>& stats, int64_t arrival_ns,
                                          int64_t capture_ns) {
  std::lock_guard lock(stats->mutex_);
  // Incremented first, so numbers start at 1 and 0 never names an issued frame.
  return {stats, ++stats->last_issued_, arrival_ns, capture_ns};
}

bool VideoLatencyStats::Counts(uint64_t frame) const {
  // With first_counted_ at 10 and last_issued_ at 12, only frames 11 and 12 count.
  return recording_ && frame > first_counted_ && frame <= last_issued_;
}

VideoLatencyStats::Period VideoLatencyStats::EndPeriod(int64_t now_ns) const {
  if (!recording_) return {};
  return {true, recorded_display_, period_start_ns_, now_ns, totals_};
}

VideoLatencyStats::Period VideoLatencyStats::SetActive(bool active, int32_t display, int64_t now_ns) {
  std::lock_guard lock(mutex_);
  // Nothing changed, so the period runs on and the caller gets one that is not valid.
  if (active == recording_ && display == recorded_display_) return {};
  // Copies the totals, so it must come before they and the period's fields are overwritten.
  const Period ended = EndPeriod(now_ns);
  recording_ = active;
  recorded_display_ = display;
  first_counted_ = last_issued_;  // frames already on their way belong to the old period
  totals_ = {};
  previous_received_ns_ = 0;
  period_start_ns_ = now_ns;
  return ended;
}

VideoLatencyStats::Period VideoLatencyStats::TakeSnapshot(int64_t now_ns) {
  std::lock_guard lock(mutex_);
  const Period ended = EndPeriod(now_ns);
  if (recording_) period_start_ns_ = now_ns;
  latency_window_.clear();
  window_times_rise_ = true;
  // Frames already issued can now only take the path that replaces a sample, and the emptied
  // window has none to replace.
  last_latency_frame_id_ = last_issued_;
  first_counted_ = last_issued_;
  recording_ = false;
  totals_ = {};
  previous_received_ns_ = 0;
  return ended;
}

VideoLatencyStats::Period VideoLatencyStats::RestartPeriod(int64_t now_ns) {
  std::lock_guard lock(mutex_);
  const Period ended = EndPeriod(now_ns);
  if (!recording_) return ended;
  // Unlike SetActive, this leaves first_counted_ and entries_ alone: a frame already on its way
  // still counts its later stages in the new period, but not those it has marked.
  totals_ = {};
  period_start_ns_ = now_ns;
  return ended;
}

void VideoLatencyStats::MarkStage(const VideoFrameTiming& timing, int stage, int64_t now_ns, double wait_ms) {
  if (!Counts(timing.frame_number) || stage < 0 || stage > kStageDisplayed) return;
  // Frames share entries 1024 apart. Once frame 1025 has taken the entry of frame 1, a late mark
  // for frame 1 is ignored rather than wiping the newer state.
  Entry& entry = entries_[timing.frame_number % entries_.size()];
  if (entry.frame > timing.frame_number) return;
  if (entry.frame < timing.frame_number) entry = {timing.frame_number, 0, 0};
  const uint32_t bit = 1u << stage;
  if (entry.stages & bit) return;
  entry.stages |= bit;
  ++totals_.stage_counts[stage];
  const auto ms = [](int64_t ns) { return double(ns) / 1e6; };
  switch (stage) {
    case kStageQueued:
      entry.queued_ns = now_ns;
      if (timing.arrival_ns) totals_.arrival_to_queue.Add(ms(now_ns - timing.arrival_ns));
      break;
    case kStageReceived:
      if (previous_received_ns_) {
        // The later time is kept as reference: receipts at 10, 30, 20 and 40 ms give intervals of
        // 20 and 10 and one out of order.
        if (now_ns < previous_received_ns_) {
          ++totals_.out_of_order;
          return;
        }
        totals_.frame_interval.Add(ms(now_ns - previous_received_ns_));
      }
      previous_received_ns_ = now_ns;
      break;
    case kStageSuperseded:
      if (entry.queued_ns) totals_.queue_to_superseded.Add(ms(now_ns - entry.queued_ns));
      break;
    case kStageSubmitted:
      if (entry.queued_ns) totals_.queue_to_submitted.Add(ms(now_ns - entry.queued_ns));
      if (timing.arrival_ns && timing.arrival_ns <= now_ns) totals_.submitted_latency.Add(ms(now_ns - timing.arrival_ns));
      // The default of -1 means no wait was measured. NaN fails both comparisons and infinity the
      // finite check, so neither can spoil the sum.
      if (wait_ms == 0 || (wait_ms > 0 && std::isfinite(wait_ms))) totals_.drawable_wait.Add(wait_ms);
      break;
    default:
      break;
  }
}

void VideoLatencyStats::RecordFrame(const VideoFrameTiming& timing, int64_t when_ns, FramePresentKind kind) {
  std::lock_guard lock(mutex_);
  MarkStage(timing, kStageDisplayed, when_ns);
  // The period's sums take only its own frames; the latency window below takes every frame.
  const bool counted = Counts(timing.frame_number);
  if (counted && timing.arrival_ns && timing.arrival_ns <= when_ns) {
    totals_.displayed_latency.Add(double(when_ns - timing.arrival_ns) / 1e6);
  }
  if (counted && timing.capture_ns && timing.capture_ns <= when_ns) {
    const double ms = double(when_ns - timing.capture_ns) / 1e6;
    totals_.glass_to_glass.Add(ms);
    totals_.glass_to_glass_histogram.Add(ms);
  }

  // A token this object never issued would hold back every later frame.
  const uint64_t id = timing.frame_number;
  if (timing.capture_ns == 0 || id == 0 || id > last_issued_) return;
  const double latency_ms = double(when_ns - timing.capture_ns) / 1e6;
  if (!(latency_ms >= 0 && latency_ms <= kLongestLatencyMs)) return;
  const FrameLatencySample sample{id, when_ns, latency_ms, kind};
  // Appending only higher numbers keeps the window in frame order. A lower one can at most replace
  // a sample that is still there.
  if (id > last_latency_frame_id_) {
    last_latency_frame_id_ = id;
    if (!latency_window_.empty() && when_ns < latency_window_.back().sample_time_ns) window_times_rise_ = false;
    latency_window_.push_back(sample);
    PruneWindow(when_ns);
    return;
  }
  // Only a display report replaces an earlier sample, and only a rendered one.
  if (kind != FramePresentKind::Displayed) return;
  const auto it = std::find_if(latency_window_.begin(), latency_window_.end(),
                               [id](const FrameLatencySample& s) { return s.frame_id == id; });
  if (it == latency_window_.end() || it->kind != FramePresentKind::Rendered) return;
  *it = sample;
  // Only this sample's time changed, so comparing it with its two neighbours is enough to notice a
  // break in the order.
  if ((it != latency_window_.begin() && std::prev(it)->sample_time_ns > when_ns) ||
      (std::next(it) != latency_window_.end() && std::next(it)->sample_time_ns < when_ns)) {
    window_times_rise_ = false;
  }
  PruneWindow(when_ns);
}

// With sample times of 1500 and 400 ms at now = 1600, the front is young and stops the first loop;
// the full sweep then removes the 400. The flag is worked out again afterwards, so the sweep ends
// once the times rise. The size limit drops the lowest frame numbers.
void VideoLatencyStats::PruneWindow(int64_t now_ns) {
  const int64_t oldest_ns = now_ns - kWindowNs;
  while (!latency_window_.empty() && latency_window_.front().sample_time_ns < oldest_ns) latency_window_.pop_front();
  if (!window_times_rise_) {
    std::erase_if(latency_window_, [oldest_ns](const FrameLatencySample& s) { return s.sample_time_ns < oldest_ns; });
    window_times_rise_ = std::is_sorted(
        latency_window_.begin(), latency_window_.end(),
        [](const FrameLatencySample& a, const FrameLatencySample& b) { return a.sample_time_ns < b.sample_time_ns; });
  }
  while (latency_window_.size() > kWindowSamples) latency_window_.pop_front();
}

std::optional<VideoLatencyAverage> VideoLatencyStats::AverageLatency(int64_t now_ns) {
  std::lock_guard lock(mutex_);
  // Pruning here lets the average run out when frames stop coming, since otherwise only new
  // samples prune.
  PruneWindow(now_ns);
  if (latency_window_.empty()) return std::nullopt;
  double displayed_sum = 0, all_sum = 0;
  uint64_t displayed = 0;
  for (const FrameLatencySample& s : latency_window_) {
    all_sum += s.latency_ms;
    if (s.kind == FramePresentKind::Displayed) {
      displayed_sum += s.latency_ms;
      ++displayed;
    }
  }
  // The kinds are not mixed: one rendered sample of 10 ms beside displayed ones of 30 and 50 gives
  // 40 over 2 samples.
  if (displayed > 0) return VideoLatencyAverage{displayed_sum / double(displayed), displayed, false};
  const uint64_t all = latency_window_.size();
  return VideoLatencyAverage{all_sum / double(all), all, true};
}

void VideoLatencyStats::Reset() {
  // Touches only the latency window; the period and its totals run on.
  std::lock_guard lock(mutex_);
  latency_window_.clear();
  window_times_rise_ = true;
  last_latency_frame_id_ = last_issued_;
}

std::vector<FrameLatencySample> VideoLatencyStats::LatencyWindow() {
  std::lock_guard lock(mutex_);
  return {latency_window_.begin(), latency_window_.end()};
}

VideoLatencyStats::Snapshot VideoLatencyStats::Read() {
  std::lock_guard lock(mutex_);
  return totals_;
}

void MarkFrameStage(const VideoFrameTiming& timing, int stage, int64_t now_ns, double drawable_wait_ms) {
  if (!timing.stats) return;
  // The mutex is not recursive, so a caller must not hold it already. RecordFrame has it locked
  // and therefore calls MarkStage directly.
  std::lock_guard lock(timing.stats->mutex());
  timing.stats->MarkStage(timing, stage, now_ns, drawable_wait_ms);
}

}  // namespace brennvale
