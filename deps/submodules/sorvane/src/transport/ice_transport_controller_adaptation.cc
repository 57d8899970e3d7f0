// Encode-time adaptation: when the encoder, its queue or the pacer cannot
// keep up, a video stream encodes fewer pixels; when all is calm it tries a
// larger size for a while and keeps it only when the encoder holds it.

#include <algorithm>
#include <cmath>
#include <optional>

#include "common/logger.h"
#include "media/video/video_resolution_policy.h"
#include "transport/ice_transport_controller.h"

namespace sorvane {
namespace {

// Thresholds that follow from the degradation preference and the frame rate.
struct EncodeTimePolicy {
  int32_t required_fps;
  int64_t budget_ms;
  int64_t avg_threshold_ms;
  int32_t low_fps;
  int64_t hold_ms;
};

EncodeTimePolicy PolicyFor(uint8_t preference, int32_t frame_rate) {
  EncodeTimePolicy p{};
  if (preference == kDegradationBalanced) {
    p.required_fps = 30;
    p.budget_ms = 33;
    p.avg_threshold_ms = 16;
    p.low_fps = 30;
    p.hold_ms = 1500;
    return p;
  }
  p.required_fps = frame_rate < 31 ? 28 : frame_rate * 11 / 12;
  p.budget_ms = std::max<int64_t>(1, 1000 / std::max(frame_rate, 1));
  p.avg_threshold_ms = preference == kDegradationMaintainResolution ? 8 : std::max<int64_t>(2, p.budget_ms / 3);
  p.low_fps = frame_rate < 31 ? 25 : frame_rate * 3 / 4;
  p.hold_ms = preference == kDegradationMaintainResolution ? 3000 : 750;
  return p;
}

// Waits and windows of the upgrade probes: short while a probe towards a
// size that recently fitted is likely to succeed, long otherwise.
struct ProbeTiming {
  int64_t stable_ms;
  int64_t success_hold_ms;
  int64_t change_wait_ms;
  int64_t evaluation_ms;
  int64_t fps_window_ms;
};

ProbeTiming TimingFor(bool fast, bool probe_fast, bool balanced_screen) {
  if (fast) return {500, 200, 200, probe_fast ? 1000 : 2000, 500};
  if (probe_fast) return {500, 200, 200, 1000, 500};
  return {2000, balanced_screen ? 1000 : 2000, balanced_screen ? 1000 : 3000, 2000, 1000};
}

// Starts `since` when the condition holds, stops it when it does not.
void Track(int64_t& since, bool condition, int64_t now) {
  if (!condition) {
    since = 0;
  } else if (since == 0) {
    since = std::max<int64_t>(now, 1);
  }
}

bool RunsLongerThan(int64_t since, int64_t now, int64_t ms) { return since != 0 && now - since > ms; }

int64_t Pixels(int64_t w, int64_t h) { return w * h; }

// The bitrate a key-frame budget carries when it must arrive within 180 ms.
int64_t KeyFrameBudgetBitrate(int64_t budget_bytes) {
  return std::min<int64_t>(budget_bytes * 8000 / 180, 2147483647);
}

constexpr int64_t kDoubleStepMaxPixels = 921600;

}  // namespace

struct IceTransportController::EncodeTimeSignals {
  int64_t now_ms;
  int64_t frames_accepted;
  EncodeTimePolicy policy;
  ProbeTiming timing;
  bool balanced_screen;
  bool fast;
  bool marker_fits;
  bool p95_ok;
  bool severe;
  bool delay_high;
  bool lasting_reject;
};

bool IceTransportController::OversizeMarkerFits(StreamContext& s, int64_t now) const {
  auto& marker = s.oversize_marker;
  if (marker.valid && marker.until_ms <= now) marker.valid = false;
  if (!marker.valid || marker.estimate <= 0 || marker.estimate > static_cast<double>(s.keyframe_budget)) return false;
  if (s.recovery_ceiling_width.value_or(0) < marker.width || s.recovery_ceiling_height.value_or(0) < marker.height) {
    return false;
  }
  if (Pixels(s.encode_width.value_or(0), s.encode_height.value_or(0)) >= Pixels(marker.width, marker.height)) {
    return false;
  }
  int32_t w = 0, h = 0;
  return resolution_policy_ &&
         resolution_policy_->ResolutionForBitrate(KeyFrameBudgetBitrate(s.keyframe_budget), s.source_width,
                                                  s.source_height, &w, &h) == 0 &&
         w >= marker.width && h >= marker.height;
}

bool IceTransportController::FullSizeReachable(const StreamContext& s) const {
  if (s.probe_at_source_size || !resolution_policy_ || s.source_width < 1 || s.source_height < 1) return false;
  if (s.recovery_ceiling_width.value_or(0) < s.source_width || s.recovery_ceiling_height.value_or(0) < s.source_height) {
    return false;
  }
  if (!s.encode_width || !s.encode_height ||
      (*s.encode_width == s.source_width && *s.encode_height == s.source_height)) {
    return false;
  }
  const int64_t bitrate =
      s.cap_applied && s.keyframe_budget != 0 ? KeyFrameBudgetBitrate(s.keyframe_budget) : 2147483647;
  int32_t w = 0, h = 0;
  return resolution_policy_->ResolutionForBitrate(bitrate, s.source_width, s.source_height, &w, &h) == 0 &&
         w == s.source_width && h == s.source_height;
}

void IceTransportController::MaybeDegradeResolutionOnEncodeTime(const std::string& label, int64_t queue_delay_ms,
                                                                const EncodedFrame& frame, uint64_t generation) {
  std::unique_lock lock(send_streams_lock_);
  if (!running_.load()) return;
  const auto it = send_streams_.find(label);
  if (it == send_streams_.end() || !it->second || it->second->config_generation != generation) return;
  const std::shared_ptr<StreamContext> stream = it->second;
  StreamContext& s = *stream;
  const int64_t now = NowMs();
  const uint8_t preference = encoder_config_.degradation_preference;
  const EncodeTimePolicy policy = PolicyFor(preference, encoder_config_.frame_rate);
  const bool balanced_screen =
      preference == kDegradationBalanced && encoder_config_.content_type == kContentTypeScreen;

  // Short waits while the stream has a size it recently held within reach.
  bool marker_fits = false;
  bool fast = false;
  if (balanced_screen) {
    marker_fits = OversizeMarkerFits(s, now);
    const bool recent_resize = s.resize_evaluation_pending && now - s.encoder_started_ms <= 30000;
    fast = marker_fits || recent_resize || FullSizeReachable(s);
  }
  const ProbeTiming timing = TimingFor(fast, s.probe_fast, balanced_screen);

  // Encoder QP, as a share of its range.
  s.last_qp = frame.qp;
  s.qp_min = frame.qp_min;
  s.qp_max = frame.qp_max;
  if (frame.qp >= 0 && frame.qp_min < frame.qp_max) {
    const double ratio =
        std::clamp(static_cast<double>(frame.qp - frame.qp_min) / (frame.qp_max - frame.qp_min), 0.0, 1.0);
    s.qp_ratio = s.qp_ratio < 0 ? ratio : s.qp_ratio * 0.9 + ratio * 0.1;
  }

  // Offered frames and what the pacer and the busy encoder refused, per second.
  const int64_t accepted = s.frames_accepted.load();
  const int64_t rejected = s.pacer_rejects.load();
  const int64_t dropped = s.encoder_busy_drops.load();
  if (s.counter_window_start_ms < 0) {
    s.counter_window_start_ms = now;
    s.accepted_snapshot = accepted;
    s.rejects_snapshot = rejected;
    s.drops_snapshot = dropped;
  } else if (now - s.counter_window_start_ms >= 1000) {
    const int64_t window = now - s.counter_window_start_ms;
    s.accepted_delta = accepted - s.accepted_snapshot;
    s.rejected_delta = rejected - s.rejects_snapshot;
    s.dropped_delta = dropped - s.drops_snapshot;
    s.capture_fps = static_cast<int32_t>((s.accepted_delta * 1000 + window / 2) / window);
    auto percent = [&](int64_t part) {
      return s.accepted_delta > 0 ? static_cast<int32_t>((part * 100 + s.accepted_delta / 2) / s.accepted_delta) : 0;
    };
    s.pacer_reject_percent = percent(s.rejected_delta);
    s.encode_queue_drop_percent = percent(s.dropped_delta);
    s.counter_rates_valid = true;
    s.counter_window_start_ms = now;
    s.accepted_snapshot = accepted;
    s.rejects_snapshot = rejected;
    s.drops_snapshot = dropped;
  }

  // Encoded frame rate, and whether it keeps up with what is captured.
  if (s.fps_window_start_ms < 0) {
    s.fps_window_start_ms = now;
    s.fps_window_outputs = 0;
    s.fps_window_accepted_snapshot = accepted;
  }
  ++s.fps_window_outputs;
  const int64_t fps_window = now - s.fps_window_start_ms;
  if (fps_window >= timing.fps_window_ms) {
    s.encoded_fps = static_cast<int32_t>((s.fps_window_outputs * 1000 + fps_window / 2) / fps_window);
    s.encoded_fps_valid = true;
    s.encoded_fps_history.push_back(s.encoded_fps);
    while (s.encoded_fps_history.size() > 3) s.encoded_fps_history.pop_front();
    // Screen content captured below the required rate only has to keep up with the capture.
    const int64_t captured = accepted - s.fps_window_accepted_snapshot;
    const int64_t captured_fps = captured * 1000 / fps_window;
    int64_t threshold = policy.required_fps;
    if (balanced_screen && captured_fps > 0 && captured_fps < policy.required_fps) {
      threshold = std::max<int64_t>(1, (captured * 1000 + fps_window / 2 - 1000) / fps_window);
    }
    Track(s.fps_ok_since_ms, s.encoded_fps >= policy.required_fps, now);
    Track(s.fps_threshold_ok_since_ms, s.encoded_fps >= threshold, now);
    s.fps_window_start_ms = now;
    s.fps_window_outputs = 0;
    s.fps_window_accepted_snapshot = accepted;
  }
  const bool low_fps_now = s.encoded_fps_valid && s.encoded_fps < policy.low_fps;
  int low_count = 0;
  for (int32_t fps : s.encoded_fps_history) low_count += fps < policy.low_fps ? 1 : 0;
  const bool two_of_three_low = s.encoded_fps_history.size() == 3 && low_count >= 2;

  const bool rates = s.counter_rates_valid;
  const bool high_reject = rates && s.accepted_delta > 14 && s.rejected_delta * 100 >= s.accepted_delta * 10;
  const bool high_drop = rates && s.accepted_delta > 14 && s.dropped_delta * 100 >= s.accepted_delta * 5;
  const bool low_capture_now = rates && s.capture_fps < policy.low_fps;
  bool capture_ok = true;
  if (s.capture_fps > 0 && rates) {
    capture_ok = s.capture_fps >= policy.low_fps || (s.encoded_fps_valid && s.encoded_fps + 2 < s.capture_fps);
  }

  s.slow_encode_count =
      (queue_delay_ms < 100 || (s.encoded_fps_valid && s.encoded_fps > 19)) ? 0 : s.slow_encode_count + 1;

  // Queue delay of the encode task over the last second.
  while (!s.delay_samples.empty() && s.delay_samples.front().time_ms < now - 1000) s.delay_samples.pop_front();
  // A window that ran empty starts over: one fresh sample is not a full second.
  if (s.delay_samples.empty()) s.delay_window_first_ms = -1;
  s.delay_samples.push_back({now, queue_delay_ms});
  std::vector<int64_t> delays;
  delays.reserve(s.delay_samples.size());
  int64_t sum = 0;
  for (const auto& sample : s.delay_samples) {
    delays.push_back(sample.delay_ms);
    sum += sample.delay_ms;
  }
  if (s.delay_window_first_ms < 0) s.delay_window_first_ms = now;
  s.delay_window_complete = now - s.delay_window_first_ms > 999;
  if (!delays.empty()) {
    const auto n = static_cast<int64_t>(delays.size());
    s.delay_avg_ms = (sum + n / 2) / n;
    const auto index = static_cast<size_t>(std::ceil(static_cast<double>(n) * 0.95)) - 1;
    std::nth_element(delays.begin(), delays.begin() + static_cast<std::ptrdiff_t>(index), delays.end());
    s.delay_p95_ms = delays[index];
  }
  // Without a full second the 95th percentile says nothing yet.
  bool p95_ok = true;
  if (!s.delay_window_complete) {
    s.delay_high_since_ms = 0;
    s.p95_over_budget_since_ms = 0;
    s.p95_severe_since_ms = 0;
  } else {
    const bool avg_high = low_fps_now && s.delay_avg_ms >= policy.avg_threshold_ms;
    p95_ok = s.delay_p95_ms < 2 * policy.budget_ms;
    Track(s.delay_high_since_ms, avg_high || !p95_ok, now);
    Track(s.p95_over_budget_since_ms, !p95_ok, now);
    Track(s.p95_severe_since_ms, s.delay_p95_ms > 99, now);
  }
  const bool severe = RunsLongerThan(s.p95_severe_since_ms, now, 249);
  const bool delay_high = RunsLongerThan(s.delay_high_since_ms, now, 499);
  Track(s.low_capture_since_ms, low_capture_now, now);
  Track(s.high_reject_since_ms, high_reject, now);
  Track(s.high_drop_since_ms, high_drop, now);
  const bool low_capture = RunsLongerThan(s.low_capture_since_ms, now, 1499);
  const bool lasting_reject = RunsLongerThan(s.high_reject_since_ms, now, 1499);
  const bool lasting_drop = RunsLongerThan(s.high_drop_since_ms, now, 1499);

  // A running probe is judged by the outputs at its target size only.
  if (s.upgrade_probe_active && frame.width == s.probe_target.width && frame.height == s.probe_target.height) {
    if (s.probe_eval_started_ms < 0) {
      s.probe_eval_started_ms = now;
      s.probe_eval_accepted = accepted;
    } else {
      ++s.probe_samples;
    }
  }

  // Keeping the resolution means measuring only.
  if (preference == kDegradationMaintainResolution) return;

  // Before giving up pixels, ask the encoder to trade quality for speed.
  if (!s.upgrade_probe_active && !s.speed_over_quality && (delay_high || s.slow_encode_count >= 3) && s.codec &&
      s.codec->SupportsEncodingSpeedPriority() && encoder_config_.content_type == kContentTypeScreen &&
      RequestSpeedPriority(stream, true)) {
    return;
  }

  // Calm again for a while: give the quality back.
  if (preference == kDegradationBalanced && !s.upgrade_probe_active && s.speed_over_quality && s.encoded_fps_valid &&
      s.encoded_fps >= policy.required_fps && s.fps_ok_since_ms != 0 && now - s.fps_ok_since_ms >= timing.stable_ms &&
      (!s.delay_window_complete || (s.delay_avg_ms < policy.avg_threshold_ms && s.delay_p95_ms < policy.budget_ms)) &&
      s.qp_ratio <= 0.6 && RequestSpeedPriority(stream, false)) {
    return;
  }

  const EncodeTimeSignals signals{now,     accepted, policy,   timing,     balanced_screen, fast,
                                  marker_fits, p95_ok, severe, delay_high, lasting_reject};
  if (s.upgrade_probe_active) {
    EvaluateUpgradeProbe(s, signals);
    return;
  }

  if (!severe && now < s.upgrade_hold_until_ms && !(s.encoded_fps_valid && s.encoded_fps < 20 && delay_high)) return;
  bool pressure = delay_high || s.slow_encode_count > 2;
  if (preference == kDegradationMaintainFrameRate && !pressure) {
    pressure = (two_of_three_low && capture_ok) || lasting_reject || lasting_drop;
  }
  if (!pressure) {
    MaybeStartUpgradeProbe(s, signals);
    return;
  }

  const int32_t base_w = (s.encode_width && s.encode_height) ? *s.encode_width : frame.width;
  const int32_t base_h = (s.encode_width && s.encode_height) ? *s.encode_height : frame.height;
  if (now - s.last_resize_ms < policy.hold_ms) {
    s.slow_encode_count = 0;
    return;
  }
  int steps;
  if (s.encoded_fps_valid) {
    steps = (severe || s.encoded_fps < 10) ? 3 : (s.encoded_fps <= 19 ? 2 : 1);
  } else {
    steps = s.slow_encode_count < 3 ? 1 : 3;
  }
  int32_t result_w = base_w, result_h = base_h;
  if (resolution_policy_) {
    for (int i = 0; i < steps; ++i) {
      const uint64_t step = resolution_policy_->StepDown(result_w, result_h, s.source_width, s.source_height);
      if (step == VideoResolutionPolicy::kNoStep) break;
      const auto w = static_cast<int32_t>(PackedWidth(step));
      const auto h = static_cast<int32_t>(PackedHeight(step));
      if (w < 1 || h < 1) break;
      result_w = w;
      result_h = h;
    }
  }
  if (result_w > 0 && result_h > 0 && result_w < base_w && result_h < base_h) {
    SV_LOG_INFO(
        "Adaptive resolution downgrade: channel={} policy={} delay_avg_ms={} delay_p95_ms={} budget_ms={} "
        "encoded_fps={} capture_fps={} pacer_reject_percent={} encode_queue_drop_percent={} low_encoded={} "
        "low_capture={} high_pacer_reject={} high_encode_queue_drop={} qp={} steps={} {}x{} -> {}x{}",
        label, preference == kDegradationMaintainFrameRate ? "frame_rate" : "balanced", s.delay_avg_ms,
        s.delay_p95_ms, policy.budget_ms, s.encoded_fps, s.capture_fps, s.pacer_reject_percent,
        s.encode_queue_drop_percent, two_of_three_low, low_capture, lasting_reject, lasting_drop, s.last_qp, steps,
        base_w, base_h, result_w, result_h);
    s.encode_width = result_w;
    s.encode_height = result_h;
    s.last_resize_ms = now;
    s.slow_encode_count = 0;
    ClearUpgradeProbe(s);
    ResetEncodeMeasurements(s);
    s.upgrade_hold_until_ms = 0;
  } else {
    s.slow_encode_count = 0;
  }
}

void IceTransportController::EvaluateUpgradeProbe(StreamContext& s, const EncodeTimeSignals& signals) {
  const int64_t now = signals.now_ms;
  const EncodeTimePolicy& policy = signals.policy;
  const bool started = s.probe_eval_started_ms >= 0;
  const int64_t n = started ? now - s.probe_eval_started_ms : 0;
  bool not_applied = false;
  int64_t captured = 0, capture_fps = 0, probe_fps = 0;
  int64_t required = policy.required_fps;
  if (!started) {
    // The encoder never produced the target size.
    not_applied = now - s.probe_started_ms > 4999;
  } else {
    captured = signals.frames_accepted - s.probe_eval_accepted;
    if (n > 0) {
      capture_fps = (captured * 1000 + n / 2) / n;
      probe_fps = (n / 2 + s.probe_samples * 1000) / n;
    }
    if (signals.balanced_screen && capture_fps > 0 && capture_fps < policy.required_fps) {
      required = std::max<int64_t>(1, (captured * 1000 + n / 2 - 1000) / n);
    }
  }
  const bool too_early = n < signals.timing.evaluation_ms;
  const bool encode_backlog = RunsLongerThan(s.p95_over_budget_since_ms, now, 499) || signals.severe ||
                              (required < policy.required_fps && signals.delay_high) ||
                              (s.probe_fast && !signals.p95_ok && !too_early) ||
                              (s.slow_encode_count > 2 && n >= policy.hold_ms);
  const bool few_captured = captured < 15 && signals.balanced_screen;
  const bool low_frame_rate = !too_early && probe_fps < required && !few_captured;
  const double qp_limit = signals.balanced_screen && s.cap_applied && !signals.lasting_reject ? 0.68 : 0.6;
  const bool high_qp = !too_early && s.qp_ratio >= 0 && s.qp_ratio > qp_limit;

  const char* reason = not_applied      ? "resolution_not_applied"
                       : encode_backlog ? "encode_backlog"
                       : low_frame_rate ? "low_frame_rate"
                       : high_qp        ? "high_qp"
                                        : nullptr;
  if (reason) {
    const StreamContext::Size rollback = s.probe_rollback;
    const StreamContext::Size target = s.probe_target;
    if (s.probe_fast) s.oversize_marker.valid = false;
    ClearUpgradeProbe(s);
    s.resize_evaluation_pending = false;
    s.probe_failures = std::min(s.probe_failures + 1, 3);
    const int64_t backoff_ms = int64_t{3000} << s.probe_failures;
    s.probe_backoff_until_ms = now + backoff_ms;
    SV_LOG_INFO(
        "Resolution upgrade probe failed: channel={} reason={} fps={} capture_fps={} required_fps={} "
        "delay_avg_ms={} delay_p95_ms={} qp={} target={}x{} rollback={}x{} backoff_ms={}",
        s.label, reason, probe_fps, capture_fps, required, s.delay_avg_ms, s.delay_p95_ms, s.last_qp, target.width,
        target.height, rollback.width, rollback.height, backoff_ms);
    s.encode_width = rollback.width;
    s.encode_height = rollback.height;
    s.last_resize_ms = now;
    s.slow_encode_count = 0;
    ResetEncodeMeasurements(s);
    s.upgrade_hold_until_ms = 0;
    return;
  }
  if (too_early) return;
  if (few_captured) {
    // Too little content changed to judge the size: give up without blame.
    if (n > 4999) {
      ClearUpgradeProbe(s);
      s.probe_backoff_until_ms = now + signals.timing.change_wait_ms;
      s.last_resize_ms = now;
      ResetEncodeStatistics(s);
      ResetDelayWindow(s);
    }
    return;
  }
  SV_LOG_INFO(
      "Resolution upgrade probe succeeded: channel={} target={}x{} fps={} capture_fps={} required_fps={} qp={} "
      "delay_avg_ms={} delay_p95_ms={} duration_ms={} samples={}",
      s.label, s.probe_target.width, s.probe_target.height, probe_fps, capture_fps, required, s.last_qp,
      s.delay_avg_ms, s.delay_p95_ms, now - s.probe_started_ms, s.probe_samples);
  if (s.encode_width == s.source_width && s.encode_height == s.source_height) s.resize_evaluation_pending = false;
  ClearUpgradeProbe(s);
  s.probe_failures = 0;
  s.probe_backoff_until_ms = 0;
  s.last_resize_ms = now;
  s.upgrade_hold_until_ms = now + signals.timing.success_hold_ms;
  if (!signals.balanced_screen) ResetDelayWindow(s);
}

void IceTransportController::MaybeStartUpgradeProbe(StreamContext& s, const EncodeTimeSignals& signals) {
  if (!resolution_policy_ || !s.encode_width || !s.encode_height || !s.recovery_ceiling_width ||
      !s.recovery_ceiling_height || s.hold_downgrades) {
    return;
  }
  const int64_t now = signals.now_ms;
  const EncodeTimePolicy& policy = signals.policy;
  const StreamContext::Size current{*s.encode_width, *s.encode_height};
  const StreamContext::Size ceiling{*s.recovery_ceiling_width, *s.recovery_ceiling_height};
  const int64_t current_px = Pixels(current.width, current.height);
  const int64_t ceiling_px = Pixels(ceiling.width, ceiling.height);
  auto step_up = [&](const StreamContext::Size& from) -> std::optional<StreamContext::Size> {
    const uint64_t step = resolution_policy_->StepUp(from.width, from.height, s.source_width, s.source_height);
    if (step == VideoResolutionPolicy::kNoStep) return std::nullopt;
    const StreamContext::Size size{static_cast<int32_t>(PackedWidth(step)), static_cast<int32_t>(PackedHeight(step))};
    if (size.width < 1 || size.height < 1) return std::nullopt;
    return size;
  };
  const auto first = step_up(current);
  if (!first || Pixels(first->width, first->height) <= current_px) return;
  StreamContext::Size next = *first;

  // A calm small stream may skip a rung.
  const bool calm = s.counter_rates_valid && s.accepted_delta > 14 && s.rejected_delta == 0 &&
                    s.dropped_delta * 100 < s.accepted_delta * 5 && s.delay_window_complete &&
                    s.delay_avg_ms < std::max<int64_t>(1, policy.budget_ms / 4) && s.delay_p95_ms < policy.budget_ms &&
                    s.qp_ratio >= 0 && s.qp_ratio <= 0.5;
  if (current_px < kDoubleStepMaxPixels && signals.balanced_screen && s.probe_failures == 0 && calm) {
    const auto second = step_up(next);
    if (second && Pixels(second->width, second->height) <= kDoubleStepMaxPixels &&
        Pixels(second->width, second->height) <= ceiling_px) {
      next = *second;
    }
  }
  int32_t w = 0, h = 0;
  if (signals.fast &&
      resolution_policy_->ResolutionForBitrate(2147483647, s.source_width, s.source_height, &w, &h) == 0) {
    next = {std::min(w, ceiling.width), std::min(h, ceiling.height)};
  }
  if (signals.marker_fits) next = {s.oversize_marker.width, s.oversize_marker.height};
  if (ceiling_px < Pixels(next.width, next.height)) next = ceiling;

  if (Pixels(next.width, next.height) > current_px) {
    if (s.cap_applied && s.keyframe_budget != 0 &&
        resolution_policy_->ResolutionForBitrate(KeyFrameBudgetBitrate(s.keyframe_budget), s.source_width,
                                                 s.source_height, &w, &h) == 0 &&
        Pixels(w, h) < Pixels(next.width, next.height)) {
      next = {w, h};
    }
    const int64_t next_px = Pixels(next.width, next.height);
    if (current_px >= next_px) return;
    // A size whose key frame the budget refused lately is not tried again yet.
    const auto& refused = s.rejected_keyframe;
    if (!signals.marker_fits && next_px >= refused.pixels && s.keyframe_budget < refused.bytes &&
        now - refused.time_ms < 30000) {
      return;
    }
    if (signals.fast && s.cap_applied) {
      const auto [fit_w, fit_h] = FitSize(next.width, next.height, int64_t{current.width} * 2,
                                          int64_t{current.height} * 2, 2147483647, 2147483647, 8294400);
      next = {fit_w, fit_h};
    }
  }
  if (Pixels(next.width, next.height) <= current_px || !s.encoded_fps_valid || s.fps_threshold_ok_since_ms == 0 ||
      now - s.fps_threshold_ok_since_ms < signals.timing.stable_ms || s.qp_ratio > 0.6 ||
      !(signals.marker_fits || now >= s.probe_backoff_until_ms) ||
      now - s.last_resize_ms < signals.timing.change_wait_ms) {
    return;
  }
  SV_LOG_INFO("Resolution upgrade probe started: channel={} {}x{} -> {}x{}", s.label, current.width, current.height,
              next.width, next.height);
  if (signals.marker_fits && next.width == s.oversize_marker.width && next.height == s.oversize_marker.height) {
    s.oversize_marker.valid = false;
  }
  if (next.width == s.source_width && next.height == s.source_height) s.probe_at_source_size = true;
  s.upgrade_probe_active = true;
  s.probe_fast = signals.fast;
  s.probe_rollback = current;
  s.probe_target = next;
  s.probe_samples = 0;
  s.probe_started_ms = now;
  s.probe_eval_started_ms = -1;
  s.probe_eval_accepted = 0;
  s.encode_width = next.width;
  s.encode_height = next.height;
  s.last_resize_ms = now;
  ResetEncodeMeasurements(s);
  s.upgrade_hold_until_ms = 0;
}

bool IceTransportController::RequestSpeedPriority(const std::shared_ptr<StreamContext>& stream, bool enable) {
  if (!encode_queue_ || stream->speed_request_rejected) return false;
  if (stream->speed_request_pending) return true;
  std::weak_ptr<IceTransportController> weak = weak_from_this();
  if (weak.expired()) return false;
  stream->speed_request_generation = stream->config_generation;
  stream->speed_request_pending = true;
  std::weak_ptr<StreamContext> weak_stream = stream;
  std::weak_ptr<MediaCodec> weak_codec = stream->codec;
  const uint64_t generation = stream->config_generation;
  encode_queue_->PostTask([weak, weak_stream, weak_codec, label = stream->label, enable, generation] {
    auto self = weak.lock();
    auto stream = weak_stream.lock();
    auto codec = weak_codec.lock();
    if (!self || !stream || !codec) return;
    {
      std::unique_lock lock(self->send_streams_lock_);
      const auto it = self->send_streams_.find(label);
      if (!self->running_.load() || it == self->send_streams_.end() || it->second != stream ||
          stream->codec != codec || !stream->speed_request_pending ||
          stream->speed_request_generation != generation) {
        return;
      }
      if (stream->config_generation != generation) {
        // The encoder was replaced or reset since the request.
        stream->speed_request_pending = false;
        return;
      }
    }
    const int rc = codec->SetPrioritizeEncodingSpeedOverQuality(enable);
    std::unique_lock lock(self->send_streams_lock_);
    if (!stream->speed_request_pending || stream->speed_request_generation != generation) return;
    stream->speed_request_pending = false;
    if (!self->running_.load() || stream->codec != codec || stream->config_generation != generation) return;
    stream->speed_request_rejected = rc != 0;
    if (rc != 0) {
      SV_LOG_WARN("Encoder speed priority rejected for [{}]; using resolution adaptation", label);
      return;
    }
    stream->speed_over_quality = enable;
    stream->slow_encode_count = 0;
    self->ResetEncodeMeasurements(*stream);
    SV_LOG_INFO("Encoder speed priority applied: channel={} enabled={}", label, enable);
  });
  return true;
}

}  // namespace sorvane
