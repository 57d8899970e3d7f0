#pragma once

// Turns a video stream's loss statistics, round-trip time, queue delay and
// congestion state into a Reed-Solomon protection rate.

#include <cstdint>

#include "fec/fec_loss_tracker.h"
#include "fec/fec_protection_settings.h"

namespace sorvane {

enum class FecMode : int32_t { kOff = 0, kFixed = 1, kAdaptive = 2 };

enum FecReason : int32_t {
  kFecReasonOff = 0,
  kFecReasonFixed = 1,
  kFecReasonLowLoss = 3,
  kFecReasonLossTable = 4,
  kFecReasonCongestion = 5,
  kFecReasonStaleFeedback = 6,
  kFecReasonFewReports = 7,
};

struct FecPolicyInput {
  FecLossStats loss;
  int64_t now_ms = 0;
  int64_t rtt_ms = 0;
  int64_t queue_delay_ms = 0;
  int64_t target_bitrate_bps = 0;
  uint8_t congested = 0;
};

class FecProtectionPolicy {
 public:
  FecProtectionPolicy();

  FecProtectionSettings Update(FecMode mode, const FecPolicyInput& input);

  double current_rate() const { return current_rate_; }
  double pending_rate() const { return pending_rate_; }
  int64_t protect_until_ms() const { return protect_until_ms_; }

  // The loss table with its round-trip / burst addition.
  static double RateForLoss(double loss_ratio, int64_t rtt_ms, uint64_t longest_loss_run);

 private:
  void ResetState();

  double current_rate_;
  double pending_rate_;
  int64_t pending_since_ms_;
  int64_t last_update_ms_;
  int64_t last_bitrate_bps_;
  int64_t last_queue_delay_ms_;
  int64_t protect_until_ms_;
  int64_t last_feedback_ordinal_;
  int32_t confirmations_;
  FecMode mode_;
  int64_t decisions_ = 0;
  FecProtectionSettings output_;
};

// Divides bitrate_bps between media, FEC and spare for the settings' rate.
FecProtectionSettings SplitFecBitrate(FecProtectionSettings settings, int64_t bitrate_bps,
                                      double payload_ratio, double overhead_share);

}  // namespace sorvane
