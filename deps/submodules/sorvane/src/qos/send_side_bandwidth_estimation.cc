/*
 * Keeps one target bitrate and moves it on loss, delay and round-trip signals. The event methods
 * store their input, and most then run UpdateEstimate or just reapply the limits; both ways end in
 * ApplyTargetBitrate, which clamps the target and follows the link capacity. UpdateEstimate tries
 * its rules in a fixed order, and the first that applies decides: round-trip back-off, the start
 * phase, the loss-based estimator, then the plain loss thresholds.
 */
#include "qos/send_side_bandwidth_estimation.h"

#include <algorithm>
#include <cmath>

#include "common/logger.h"

namespace sorvane::webrtc {
namespace {
constexpr TimeDelta kStartPhase = TimeDelta::Seconds(2);
constexpr TimeDelta kMaxLossReportAge = TimeDelta::Seconds(6);
constexpr TimeDelta kLowBitrateLogPeriod = TimeDelta::Seconds(10);
constexpr TimeDelta kBweIncreaseInterval = TimeDelta::Micros(999001);
constexpr TimeDelta kBweDecreaseGrace = TimeDelta::Millis(300);
constexpr TimeDelta kCapacityWindow = TimeDelta::Seconds(10);
constexpr int kLimitNumPackets = 20;
}  // namespace

SendSideBandwidthEstimation::SendSideBandwidthEstimation() : loss_based_(std::make_unique<LossBasedBweV2>(1.3)) {}

// Everything returns to its initial value, the configured limits included, so SetBitrateLimits has
// to be called again afterwards.
void SendSideBandwidthEstimation::ResetForRoute(double max_increase_factor) {
  *this = SendSideBandwidthEstimation();
  loss_based_ = std::make_unique<LossBasedBweV2>(max_increase_factor);
}

void SendSideBandwidthEstimation::SetBitrateLimits(std::optional<DataRate> start, DataRate min_bitrate,
                                                   DataRate max_bitrate, Timestamp at) {
  // Limits are settled before the start rate, because SetStartBitrate clamps to them. A maximum of
  // zero or infinity means 1 Gbit/s, and a maximum below the minimum is raised to it.
  min_configured_ = std::max(min_bitrate, DataRate::BitsPerSec(5000));
  if (max_bitrate <= DataRate::Zero() || max_bitrate.IsPlusInfinity()) {
    max_configured_ = DataRate::BitsPerSec(1000000000);
  } else {
    max_configured_ = std::max(max_bitrate, min_configured_);
  }
  loss_based_->SetMinMaxBitrate(min_configured_, max_configured_);
  if (start) {
    if (last_link_capacity_update_.IsInfinite()) link_capacity_bps_ = start->bps_double();
    SetStartBitrate(*start, at);
  }
}

void SendSideBandwidthEstimation::SetStartBitrate(DataRate rate, Timestamp at) {
  // The old delay limit would otherwise cap the new start rate, and the old minimum history would
  // hold back the growth that follows.
  delay_based_limit_ = DataRate::PlusInfinity();
  ApplyTargetBitrate(rate, at);
  min_bitrate_history_.clear();
}

DataRate SendSideBandwidthEstimation::TargetBitrate() const {
  // The receiver limit is applied here and not stored in current_target_, so the target is back at
  // once when that limit rises. The configured minimum wins over a lower receiver limit.
  return std::max(min_configured_, std::min(current_target_, receiver_limit_));
}

DataRate SendSideBandwidthEstimation::LinkCapacity() const {
  // An infinite double can't be converted to an integer.
  if (std::isinf(link_capacity_bps_)) {
    return link_capacity_bps_ > 0 ? DataRate::PlusInfinity() : DataRate::MinusInfinity();
  }
  return DataRate::BitsPerSec(static_cast<int64_t>(link_capacity_bps_));
}

void SendSideBandwidthEstimation::OnReceiverEstimate(Timestamp at, DataRate rate) {
  // A zero rate means no limit.
  receiver_limit_ = rate.IsZero() ? DataRate::PlusInfinity() : rate;
  ApplyTargetLimits(at);
}

void SendSideBandwidthEstimation::OnDelayBasedEstimate(Timestamp at, DataRate rate) {
  // Only a falling estimate marks the link capacity down; a rising one just moves the limit.
  if (rate < last_delay_based_estimate_) {
    link_capacity_bps_ = std::min(link_capacity_bps_, rate.bps_double());
    last_link_capacity_update_ = at;
  }
  last_delay_based_estimate_ = rate;
  delay_based_limit_ = rate.IsZero() ? DataRate::PlusInfinity() : rate;
  ApplyTargetLimits(at);
}

void SendSideBandwidthEstimation::OnAcknowledgedRate(std::optional<DataRate> rate) {
  acknowledged_rate_ = rate;
  if (rate) loss_based_->SetAcknowledgedBitrate(*rate);
}

void SendSideBandwidthEstimation::OnLossFeedback(const TransportFeedbackReport& report, bool in_alr) {
  // The loss-based estimator takes in the report first, so that UpdateEstimate reads a result that
  // includes it.
  loss_based_->UpdateBandwidthEstimate(report.packet_feedbacks, delay_based_limit_, in_alr);
  UpdateEstimate(report.feedback_time);
}

void SendSideBandwidthEstimation::OnRoundTripTime(TimeDelta rtt, Timestamp) {
  if (rtt > TimeDelta::Zero()) last_round_trip_time_ = rtt;
}

void SendSideBandwidthEstimation::OnPropagationRtt(Timestamp at, TimeDelta rtt) {
  if (at.IsInfinite() || rtt < TimeDelta::Zero() || rtt.IsPlusInfinity()) return;
  if (last_propagation_rtt_update_.IsFinite() && at < last_propagation_rtt_update_) return;
  last_propagation_rtt_update_ = at;
  last_propagation_rtt_ = rtt;
}

void SendSideBandwidthEstimation::OnPacketSent(const SentPacketInfo& packet) {
  if (packet.send_time.IsInfinite() || packet.send_time < last_packet_sent_) return;
  // True when this packet is the only data in flight. The silence before it was then an idle
  // sender and not missing feedback, so the clock used by IsRttAboveLimit restarts at this send
  // time.
  const bool idle_link = packet.size >= DataSize::Bytes(1) && packet.data_in_flight > DataSize::Zero() &&
                         packet.data_in_flight <= packet.size;
  if ((last_propagation_rtt_update_.IsInfinite() || idle_link) && last_propagation_rtt_ >= TimeDelta::Zero() &&
      !last_propagation_rtt_.IsPlusInfinity()) {
    if (last_propagation_rtt_update_.IsInfinite() || packet.send_time >= last_propagation_rtt_update_) {
      last_propagation_rtt_update_ = packet.send_time;
    }
  }
  last_packet_sent_ = packet.send_time;
}

bool SendSideBandwidthEstimation::IsRttAboveLimit() const {
  TimeDelta corrected = TimeDelta::Zero();
  if (last_packet_sent_.IsFinite() && last_propagation_rtt_update_.IsFinite()) {
    // The round-trip time grows while packets go out without feedback: 100 ms measured at 10 s,
    // with a packet sent at 13 s, counts as 3.1 s and passes the 3 s limit.
    corrected = last_propagation_rtt_ + std::max(TimeDelta::Zero(), last_packet_sent_ - last_propagation_rtt_update_);
  }
  return corrected > rtt_limit_;
}

void SendSideBandwidthEstimation::OnPacketsLost(int64_t lost, int64_t expected, Timestamp at) {
  last_loss_feedback_ = at;
  // Set even by a report without packets, since the start phase is timed from the first report of
  // any kind.
  if (first_report_time_.IsInfinite()) first_report_time_ = at;
  if (expected <= 0) return;
  const int64_t sum = expected_packets_since_last_loss_update_ + expected;
  // Small reports are added up until 20 packets are expected, as a fraction of fewer would be too
  // coarse.
  if (sum < kLimitNumPackets) {
    expected_packets_since_last_loss_update_ = static_cast<int32_t>(sum);
    lost_packets_since_last_loss_update_ += static_cast<int32_t>(lost);
    return;
  }
  has_decreased_since_last_fraction_loss_ = false;
  // The loss is kept in 256ths: 3 lost of 30 gives 768 / 30 = 25, about 10 percent. Negative
  // totals count as zero, and a full loss is capped at 255 to fit the byte.
  const int64_t lost_q8 = std::max<int64_t>(0, lost_packets_since_last_loss_update_ + lost) * 256;
  last_fraction_loss_ = static_cast<uint8_t>(std::min<int64_t>(255, lost_q8 / sum));
  lost_packets_since_last_loss_update_ = 0;
  expected_packets_since_last_loss_update_ = 0;
  last_loss_packet_report_ = at;
  UpdateEstimate(at);
}

bool SendSideBandwidthEstimation::IsInStartPhase(Timestamp at) const {
  return first_report_time_.IsInfinite() || (!at.IsPlusInfinity() && at - first_report_time_ < kStartPhase);
}

// Keeps rates rising from front to back, so the front is the lowest target of about the last
// second. With 300 and 500 stored, a target of 400 removes the 500 and leaves 300 and 400.
void SendSideBandwidthEstimation::UpdateMinHistory(Timestamp at) {
  while (!min_bitrate_history_.empty() && at - min_bitrate_history_.front().first >= kBweIncreaseInterval) {
    min_bitrate_history_.pop_front();
  }
  while (!min_bitrate_history_.empty() && current_target_ <= min_bitrate_history_.back().second) {
    min_bitrate_history_.pop_back();
  }
  min_bitrate_history_.emplace_back(at, current_target_);
}

void SendSideBandwidthEstimation::UpdateEstimate(Timestamp at) {
  if (IsRttAboveLimit()) {
    // At most one drop per interval, and only if a packet has gone out since the last one, so a
    // silent sender isn't cut again and again. 1,000,000 bit/s falls to 800,000, then 640,000.
    if ((at - time_last_decrease_ >= rtt_backoff_drop_interval_ || time_last_decrease_.IsMinusInfinity() ||
         at.IsPlusInfinity()) &&
        last_packet_sent_ > time_last_decrease_ && current_target_ > rtt_backoff_bandwidth_floor_) {
      time_last_decrease_ = at;
      const DataRate new_rate = std::max(current_target_ * rtt_backoff_drop_fraction_, rtt_backoff_bandwidth_floor_);
      link_capacity_bps_ = std::min(link_capacity_bps_, new_rate.bps_double());
      last_link_capacity_update_ = at;
      ApplyTargetBitrate(new_rate, at);
      return;
    }
    ApplyTargetLimits(at);
    return;
  }

  // Without loss the target may jump straight to the highest finite limit instead of growing step
  // by step.
  if (last_fraction_loss_ == 0 && IsInStartPhase(at) && !loss_based_->ReadyToUseInStartPhase()) {
    DataRate candidate = current_target_;
    if (receiver_limit_.IsFinite() && receiver_limit_ > candidate) candidate = receiver_limit_;
    if (delay_based_limit_.IsFinite() && delay_based_limit_ > candidate) candidate = delay_based_limit_;
    if (candidate != current_target_) {
      min_bitrate_history_.clear();
      // Stores the target from before the jump, so it has to come ahead of ApplyTargetBitrate.
      min_bitrate_history_.emplace_back(at, current_target_);
      ApplyTargetBitrate(candidate, at);
      return;
    }
  }

  // Needed before the increase below, which reads the front of the history and so must not find it
  // empty.
  UpdateMinHistory(at);

  if (loss_based_->IsReady()) {
    const LossBasedBweResult result = loss_based_->GetLossBasedResult();
    loss_based_state_ = result.state;
    ApplyTargetBitrate(result.bandwidth_estimate, at);
    return;
  }

  // Loss figures of 6 s or older no longer move the target.
  if (last_loss_packet_report_.IsInfinite() || at.IsPlusInfinity() ||
      at - last_loss_packet_report_ >= kMaxLossReportAge) {
    ApplyTargetLimits(at);
    return;
  }

  const float loss = last_fraction_loss_ / 256.0f;
  if (current_target_ < bitrate_threshold_ || loss <= low_loss_threshold_) {
    // Growth starts from the lowest target of the last second and not the current one, so several
    // calls within a second don't compound. From 300,000 bit/s the new rate is 324,000 + 1000 =
    // 325,000.
    const DataRate front = min_bitrate_history_.front().second;
    DataRate new_rate;
    if (front.IsInfinite()) {
      new_rate = front;
    } else {
      new_rate = DataRate::BitsPerSec(static_cast<int64_t>(front.bps_double() * 1.08 + 0.5) + 1000);
    }
    ApplyTargetBitrate(new_rate, at);
    return;
  }
  // One decrease per loss figure, and none within a round trip plus 300 ms of the last. Loss
  // between the two thresholds falls through and holds the target.
  if (current_target_ > bitrate_threshold_ && loss > high_loss_threshold_ && !has_decreased_since_last_fraction_loss_ &&
      (time_last_decrease_.IsMinusInfinity() || at - time_last_decrease_ >= last_round_trip_time_ + kBweDecreaseGrace)) {
    time_last_decrease_ = at;
    // Cuts by half the loss share: at 64, or 25 percent, 1,000,000 bit/s becomes 875,000.
    const DataRate new_rate = DataRate::BitsPerSec(current_target_.bps() * (512 - last_fraction_loss_) / 512);
    has_decreased_since_last_fraction_loss_ = true;
    ApplyTargetBitrate(new_rate, at);
    return;
  }
  ApplyTargetLimits(at);
}

void SendSideBandwidthEstimation::MaybeLogLowBitrateWarning(DataRate rate, Timestamp at) {
  if (at.IsPlusInfinity() || last_low_bitrate_log_.IsMinusInfinity() || at - last_low_bitrate_log_ > kLowBitrateLogPeriod) {
    SV_LOG_WARN("Estimated available bandwidth {} is below configured min bitrate {}", ToString(rate),
                ToString(min_configured_));
    last_low_bitrate_log_ = at;
  }
}

void SendSideBandwidthEstimation::ApplyTargetBitrate(DataRate rate, Timestamp at) {
  const DataRate upper = std::min(delay_based_limit_, max_configured_);
  DataRate target = std::min(rate, upper);
  // The configured minimum is applied last, so it wins even over a lower delay-based limit.
  if (target < min_configured_) {
    MaybeLogLowBitrateWarning(target, at);
    target = min_configured_;
  }
  current_target_ = target;
  if (acknowledged_rate_) {
    // What was acknowledged proves capacity only up to the target. This step can raise the
    // capacity but not lower it.
    const DataRate r = std::min(*acknowledged_rate_, target);
    if (r.bps_double() > link_capacity_bps_) {
      double alpha = 0;
      const TimeDelta since = at - last_link_capacity_update_;
      if (!(since.IsInfinite() || at.IsPlusInfinity() || last_link_capacity_update_.IsMinusInfinity())) {
        // The longer since the last update, the less the old value weighs: after 10 s it keeps 37
        // percent, so 1 and 2 Mbit/s blend to about 1.63. With no earlier update alpha stays 0 and
        // the new rate is taken whole.
        alpha = std::exp(-(since / kCapacityWindow));
      }
      link_capacity_bps_ = alpha * link_capacity_bps_ + (1 - alpha) * r.bps_double();
    }
    last_link_capacity_update_ = at;
  }
}

}  // namespace sorvane::webrtc
