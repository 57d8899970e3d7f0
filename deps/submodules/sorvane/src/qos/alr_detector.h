#pragma once

// Tells when the sender is application limited: it sends clearly less than
// the estimate, so the estimate is not tested by real traffic.

#include <cstdint>
#include <optional>

#include "qos/interval_budget.h"

namespace sorvane::webrtc {

class AlrDetector {
 public:
  AlrDetector() : budget_(0, true) {}
  void OnBytesSent(int64_t bytes, int64_t send_time_ms);
  void SetEstimatedBitrate(int32_t bitrate_bps);
  std::optional<int64_t> GetApplicationLimitedRegionStartTime() const { return alr_start_ms_; }
  double budget_ratio() const { return budget_.budget_ratio(); }
  int32_t budget_rate_kbps() const { return budget_.target_rate_kbps(); }

 private:
  static constexpr double kBandwidthUsageRatio = 0.65;
  static constexpr double kStartBudgetLevelRatio = 0.80;
  static constexpr double kStopBudgetLevelRatio = 0.50;
  std::optional<int64_t> last_send_time_ms_;
  IntervalBudget budget_;
  std::optional<int64_t> alr_start_ms_;
};

}  // namespace sorvane::webrtc
