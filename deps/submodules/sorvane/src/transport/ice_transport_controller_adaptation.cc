// Encode-time adaptation: when the encoder, its queue or the pacer cannot
// keep up, a video stream encodes fewer pixels.

#include <algorithm>
#include <cmath>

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

// Starts `since` when the condition holds, stops it when it does not.
void Track(int64_t& since, bool condition, int64_t now) {
  if (!condition) {
    since = 0;
  } else if (since == 0) {
    since = std::max<int64_t>(now, 1);
  }
}

bool RunsLongerThan(int64_t since, int64_t now, int64_t ms) { return since != 0 && now - since > ms; }

}  // namespace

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

  // Encoder QP, as a share of its range.
  if (frame.qp >= 0 && frame.qp_min < frame.qp_max) {
    const double ratio =
        std::clamp(static_cast<double>(frame.qp - frame.qp_min) / (frame.qp_max - frame.qp_min), 0.0, 1.0);
    s.qp_ratio = s.qp_ratio < 0 ? ratio : s.qp_ratio * 0.9 + ratio * 0.1;
    s.last_qp = frame.qp;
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

  // Encoded frame rate over windows of one second.
  if (s.fps_window_start_ms < 0) {
    s.fps_window_start_ms = now;
    s.fps_window_outputs = 0;
  }
  ++s.fps_window_outputs;
  const int64_t fps_window = now - s.fps_window_start_ms;
  if (fps_window >= 1000) {
    s.encoded_fps = static_cast<int32_t>((s.fps_window_outputs * 1000 + fps_window / 2) / fps_window);
    s.encoded_fps_valid = true;
    Track(s.fps_ok_since_ms, s.encoded_fps >= policy.required_fps, now);
    s.encoded_fps_history.push_back(s.encoded_fps);
    while (s.encoded_fps_history.size() > 3) s.encoded_fps_history.pop_front();
    s.fps_window_start_ms = now;
    s.fps_window_outputs = 0;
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
  if (!s.delay_window_complete) {
    s.delay_high_since_ms = 0;
    s.p95_over_budget_since_ms = 0;
    s.p95_severe_since_ms = 0;
  } else {
    const bool avg_high = low_fps_now && s.delay_avg_ms >= policy.avg_threshold_ms;
    const bool p95_ok = s.delay_p95_ms < 2 * policy.budget_ms;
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

  // Keeping the resolution means measuring only.
  if (preference == kDegradationMaintainResolution) return;

  // Before giving up pixels, ask the encoder to trade quality for speed.
  if (!s.speed_over_quality && (delay_high || s.slow_encode_count >= 3) && s.codec &&
      s.codec->SupportsEncodingSpeedPriority() && encoder_config_.content_type == kContentTypeScreen &&
      RequestSpeedPriority(stream, true)) {
    return;
  }

  // Calm again for a while: give the quality back.
  if (preference == kDegradationBalanced && s.speed_over_quality && s.encoded_fps_valid &&
      s.encoded_fps >= policy.required_fps && RunsLongerThan(s.fps_ok_since_ms, now, 1999) &&
      (!s.delay_window_complete || (s.delay_avg_ms < policy.avg_threshold_ms && s.delay_p95_ms < policy.budget_ms)) &&
      s.qp_ratio <= 0.6 && RequestSpeedPriority(stream, false)) {
    return;
  }

  if (!severe && now < s.upgrade_hold_until_ms && !(s.encoded_fps_valid && s.encoded_fps < 20 && delay_high)) return;
  bool pressure = delay_high || s.slow_encode_count > 2;
  if (preference == kDegradationMaintainFrameRate && !pressure) {
    pressure = (two_of_three_low && capture_ok) || lasting_reject || lasting_drop;
  }
  if (!pressure) return;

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
    ResetEncodeStatistics(s);
    s.upgrade_hold_until_ms = 0;
  } else {
    s.slow_encode_count = 0;
  }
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
    self->ResetEncodeStatistics(*stream);
    SV_LOG_INFO("Encoder speed priority applied: channel={} enabled={}", label, enable);
  });
  return true;
}

}  // namespace sorvane
