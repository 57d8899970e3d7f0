/*
 * Chooses a protection rate from loss, delay and congestion, then divides a bitrate according to
 * it. Update works in stages: reset if needed, decide whether a decision is due, pick a target and
 * a reason, and then either adopt the target at once or make it wait for confirmation. Between
 * decisions it returns the stored output_ unchanged. SplitFecBitrate is stateless and fills in the
 * bitrate fields that Update leaves at their reset values.
 */
#include "fec/fec_protection_policy.h"

#include <algorithm>
#include <cmath>

namespace sorvane {
namespace {
// At 40 reports a single loss already reads as 2.5 %, so smaller samples are not looked up in the
// loss table.
constexpr uint64_t kMinReported = 40;
}

FecProtectionPolicy::FecProtectionPolicy() { ResetState(); }

// decisions_ is left out on purpose of numbering: versions keep rising across resets. Setting
// last_update_ms_ to -1 makes the next Update due, and -1 as pending rate matches no real target.
void FecProtectionPolicy::ResetState() {
  current_rate_ = 0.1;
  pending_rate_ = -1;
  pending_since_ms_ = -1;
  last_update_ms_ = -1;
  last_bitrate_bps_ = 0;
  last_queue_delay_ms_ = 0;
  protect_until_ms_ = -1;
  last_feedback_ordinal_ = 0;
  confirmations_ = 0;
  mode_ = FecMode::kAdaptive;
  output_ = FecProtectionSettings{};
  output_.version = 0;
  output_.protection_rate = 0.25;
  output_.fec_bitrate_bps = -1;
  output_.media_budget_bps = 0;
  output_.spare_bitrate_bps = 0;
  output_.max_delay_ms = 150;
  output_.adaptive = 0;
  output_.reason = kFecReasonFixed;
}

double FecProtectionPolicy::RateForLoss(double loss, int64_t rtt_ms, uint64_t longest_loss_run) {
  if (loss < 0.005) return 0;
  double rate;
  if (loss < 0.015) {
    rate = 0.05;
  } else if (loss < 0.03) {
    rate = 0.10;
  } else if (loss < 0.05) {
    rate = 0.15;
  } else if (loss < 0.08) {
    rate = 0.20;
  } else {
    rate = 0.25;
  }
  // Loss 0.02 with RTT 120 gives 0.10 + 0.05. Loss below 0.005 has already returned 0, so a long
  // RTT or a burst alone adds nothing.
  if (rtt_ms >= 100 || longest_loss_run >= 3) rate = std::min(rate + 0.05, 0.25);
  return rate;
}

FecProtectionSettings FecProtectionPolicy::Update(FecMode mode, const FecPolicyInput& in) {
  const int64_t now = in.now_ms;
  if (mode != mode_ || (last_update_ms_ >= 0 && now < last_update_ms_)) {
    ResetState();
    mode_ = mode;
  }
  const bool blocked = in.congested || in.queue_delay_ms >= 100 || in.target_bitrate_bps < 1;
  const bool due = last_update_ms_ < 0 || blocked || now - last_update_ms_ >= 200;
  if (!due) return output_;

  // Compared with the previous decision, so the last_ fields may be overwritten only after this
  // test. A fall from 2,000,000 to 1,500,000 triggers it (7.5M < 8M), as does a queue going from
  // 20 to 40 ms, but not from 35 to 45.
  if (blocked || (last_bitrate_bps_ > 0 && in.target_bitrate_bps * 5 < last_bitrate_bps_ * 4) ||
      (in.queue_delay_ms >= 40 && in.queue_delay_ms > last_queue_delay_ms_ + 10)) {
    protect_until_ms_ = now + 1000;
  }
  last_bitrate_bps_ = in.target_bitrate_bps;
  last_queue_delay_ms_ = in.queue_delay_ms;
  last_update_ms_ = now;

  const FecLossStats& loss = in.loss;
  // Feedback may be up to 2000 ms old, or three round trips if that is longer: 3000 ms at RTT
  // 1000. A time later than now is not fresh.
  const bool fresh = loss.latest_feedback_ms >= 0 && loss.latest_feedback_ms <= now &&
                     now - loss.latest_feedback_ms <= std::max<int64_t>(3 * in.rtt_ms, 2000);
  const bool enough = loss.reported >= kMinReported;
  const double loss_ratio =
      loss.reported > 0 ? static_cast<double>(loss.lost) / static_cast<double>(loss.reported) : 0;

  double target;
  int32_t reason;
  // The order sets priority: off beats congestion, and congestion beats the fixed rate.
  if (mode == FecMode::kOff) {
    target = 0;
    reason = kFecReasonOff;
  } else if (blocked || now < protect_until_ms_) {
    reason = kFecReasonCongestion;
    if (in.congested || in.queue_delay_ms >= 250 || in.target_bitrate_bps < 1) {
      target = 0;
    } else if (fresh && enough && loss_ratio >= 0.02) {
      target = 0.1;
    } else {
      target = std::min(current_rate_, 0.05);
    }
  } else if (mode == FecMode::kFixed) {
    target = 0.25;
    reason = kFecReasonFixed;
  } else if (!fresh) {
    target = std::min(current_rate_, 0.1);
    reason = kFecReasonStaleFeedback;
  } else if (!enough) {
    target = std::min(current_rate_, 0.1);
    reason = kFecReasonFewReports;
  } else {
    target = RateForLoss(loss_ratio, in.rtt_ms, loss.longest_loss_run);
    reason = target == 0 ? kFecReasonLowLoss : kFecReasonLossTable;
  }

  const bool hysteresis =
      mode == FecMode::kAdaptive && fresh && enough && reason != kFecReasonCongestion;
  // Outside the loss table the target applies at once, so congestion can cut the rate without
  // delay; climbing back then needs confirmations.
  if (!hysteresis) {
    current_rate_ = target;
    pending_rate_ = -1;
    confirmations_ = 0;
  } else if (target == current_rate_) {
    pending_rate_ = -1;
    confirmations_ = 0;
  } else {
    // A different target restarts both the count and the waiting time.
    if (target != pending_rate_) {
      pending_rate_ = target;
      pending_since_ms_ = now;
      confirmations_ = 0;
    }
    // Repeated calls on the same feedback do not confirm anything. The call that first proposes a
    // target can count as its first confirmation.
    if (loss.latest_feedback_ordinal != last_feedback_ordinal_) ++confirmations_;
    // A rise needs two confirmations; a fall also needs 3000 ms since the target was first seen.
    const bool apply = target > current_rate_
                           ? confirmations_ >= 2
                           : confirmations_ >= 2 && now - pending_since_ms_ >= 3000;
    if (apply) {
      current_rate_ = target;
      pending_rate_ = -1;
    }
  }

  output_.version = ++decisions_;
  last_feedback_ordinal_ = loss.latest_feedback_ordinal;
  output_.protection_rate = current_rate_;
  output_.adaptive = mode == FecMode::kAdaptive ? 1 : 0;
  output_.reason = reason;
  return output_;
}

FecProtectionSettings SplitFecBitrate(FecProtectionSettings settings, int64_t bitrate_bps,
                                      double payload_ratio, double overhead_share) {
  double r = settings.protection_rate;
  if (!std::isfinite(r) || r < 0) r = 0;
  r = std::min(r, 0.25);
  settings.protection_rate = r;
  double p = std::isfinite(payload_ratio) ? std::max(std::min(payload_ratio, 1.0), 0.05) : 0.94;
  const int64_t b = std::clamp<int64_t>(bitrate_bps, 0, 1'000'000'000);
  double c = std::isfinite(overhead_share) ? overhead_share : 0;
  // FEC at rate r of media takes r / (r + 1) of the total, so 0.25 needs a share of at least 0.2.
  c = std::max(c, r / (r + 1));
  int64_t media = static_cast<int64_t>(static_cast<double>(b) * (1 - std::min(c, 0.5)));
  // Keeps media at half or more after truncation: 1001 at share 0.5 gives 500, raised here to 501.
  media = std::max(media, b - b / 2);
  // Media, FEC and spare add up to b. For 1,000,000 with rate 0.25 and share 0.3 they are 700,000,
  // 175,000 and 125,000.
  const int64_t fec = std::min(b - media, static_cast<int64_t>(std::floor(r * static_cast<double>(media))));
  settings.fec_bitrate_bps = fec;
  settings.spare_bitrate_bps = b - media - fec;
  settings.media_budget_bps = static_cast<int64_t>(std::floor(p * static_cast<double>(media)));
  return settings;
}

}  // namespace sorvane
