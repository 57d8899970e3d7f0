#include "qos/alr_detector.h"

namespace sorvane::webrtc {

void AlrDetector::OnBytesSent(int64_t bytes, int64_t send_time_ms) {
  if (!last_send_time_ms_) {
    last_send_time_ms_ = send_time_ms;
    return;
  }
  const int64_t delta = send_time_ms - *last_send_time_ms_;
  last_send_time_ms_ = send_time_ms;
  budget_.UseBudget(bytes);
  budget_.IncreaseBudget(delta);
  if (budget_.budget_ratio() > kStartBudgetLevelRatio && !alr_start_ms_) {
    alr_start_ms_ = send_time_ms;
  } else if (budget_.budget_ratio() < kStopBudgetLevelRatio && alr_start_ms_) {
    alr_start_ms_.reset();
  }
}

void AlrDetector::SetEstimatedBitrate(int32_t bitrate_bps) {
  budget_.set_target_rate_kbps(static_cast<int32_t>(bitrate_bps * kBandwidthUsageRatio / 1000));
}

}  // namespace sorvane::webrtc
