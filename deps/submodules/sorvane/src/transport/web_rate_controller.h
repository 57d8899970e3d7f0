#pragma once

// How fast the host may send to one browser and how that rate is split.
// Browsers give no transport-wide feedback, so the rate follows receiver
// reports, REMB and the browser's own quality reports, plus what the host
// itself sent and how long its send queue is; it probes upward while the
// link looks stable. The owner's lock serialises every call; times are
// steady-clock milliseconds.

#include <cstdint>

#include "qos/send_side_bandwidth_estimation.h"

namespace sorvane {

struct WebRateStats {
  int32_t target_bps = 0;
  int32_t remb_bps = 0;
  int32_t video_bps = 0;
  int32_t audio_bps = 0;
  int32_t max_frame_rate = 0;
  double decode_scale = 1.0;
  double key_frame_scale = 1.0;
  double loss_fraction = 0;
  int32_t rtt_ms = 0;
  int64_t feedback_age_ms = 0;
};

class WebRateController {
 public:
  static constexpr int32_t kMinRateBps = 64000;
  static constexpr int32_t kMaxRateBps = 20000000;

  explicit WebRateController(int64_t now_ms);

  void Start(int64_t now_ms);
  void OnBytesSent(uint64_t bytes) { sent_bytes_ += bytes; }
  void OnPipelineCongestion(int64_t now_ms);
  void OnRemb(int32_t rate_bps, int64_t now_ms);
  void OnReceiverReport(int64_t lost, int64_t packets, int32_t rtt_ms, int64_t now_ms);
  // False, changing nothing, for a report with values out of range.
  bool OnBrowserReport(int64_t lost, int64_t packets, int32_t rtt_ms, bool frozen, int64_t now_ms,
                       double received_bps, double jitter_ms, double decode_ms, int32_t fps);
  WebRateStats Update(int64_t now_ms, int64_t queue_ms);

  int32_t boost_floor_bps() const { return boost_floor_; }
  int32_t receiver_floor_bps() const { return receiver_floor_; }

 private:
  void OnLossAndRtt(int64_t lost, int64_t packets, int32_t rtt_ms, int64_t now_ms);
  void OnLossEvent(int64_t now_ms);
  void DropProbing();
  void CutDecodeScale(int64_t now_ms);
  void ApplyReceiverLimit(int32_t rate_bps, int64_t now_ms);
  // True when `time` is set and at most `window` old.
  static bool Within(int64_t time, int64_t window, int64_t now) { return time >= 0 && now - time < window; }

  webrtc::SendSideBandwidthEstimation estimator_;
  int32_t target_ = 3000000;
  int32_t remb_rate_ = 0;
  int32_t video_rate_ = 2454000;
  int32_t audio_rate_ = 96000;
  int32_t max_frame_rate_ = 30;
  double decode_scale_ = 1.0;
  double key_frame_scale_ = 1.0;
  double loss_fraction_ = 0;
  int32_t rtt_ = 0;
  int64_t feedback_age_ = 0;
  int64_t start_time_;
  int64_t last_feedback_;
  int64_t last_receiver_report_ = -1;
  int64_t last_remb_ = -1;
  int64_t last_update_;
  int64_t last_rtt_cut_ = -1;
  int64_t last_scale_cut_ = -1;
  int64_t last_browser_report_ = -1;
  double last_jitter_ = 0;
  int64_t jitter_rising_since_ = -1;
  int64_t rtt_high_since_ = -1;
  int32_t min_rtt_ = 0;
  int32_t boost_floor_ = 0;
  int64_t stable_since_ = -1;
  int64_t last_floor_raise_ = -1;
  int64_t last_frame_rate_report_ = -1;
  int64_t last_loss_event_ = -1;
  int64_t queue_high_since_ = -1;
  int64_t sent_window_start_ = 0;
  uint64_t sent_bytes_ = 0;
  bool application_limited_ = false;
  int32_t receiver_floor_ = 0;
  int64_t receiver_floor_time_ = -1;
  int64_t last_loss_report_ = -1;
  int64_t last_boost_ = -1;
  int64_t boost_until_ = -1;
};

}  // namespace sorvane
