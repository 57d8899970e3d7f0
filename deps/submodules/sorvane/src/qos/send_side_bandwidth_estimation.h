/*
 * The caller passes in events with their times and reads the result from TargetBitrate; the class
 * reads no clock itself. Limits, loss counts and the time of the last decrease are shared by the
 * event methods, so the order of calls affects the outcome.
 */
#pragma once

// Loss-side target bitrate: receiver reports, round-trip time, receiver and
// delay-based limits and the loss-based estimator, within configured bounds.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "qos/loss_based_bwe_v2.h"
#include "qos/network_types.h"

namespace sorvane::webrtc {

// ResetForRoute assigns a fresh object over this one, so the members must stay assignable; a const
// or reference member would break it. The unique_ptr makes the class movable but not copyable.
class SendSideBandwidthEstimation {
 public:
  SendSideBandwidthEstimation();

  void ResetForRoute(double max_increase_factor);
  void SetBitrateLimits(std::optional<DataRate> start, DataRate min_bitrate, DataRate max_bitrate, Timestamp at);
  void SetStartBitrate(DataRate rate, Timestamp at);
  DataRate TargetBitrate() const;
  LossBasedState GetLossBasedState() const { return loss_based_state_; }
  bool IsRttAboveLimit() const;
  DataRate LinkCapacity() const;
  void OnReceiverEstimate(Timestamp at, DataRate rate);
  void OnDelayBasedEstimate(Timestamp at, DataRate rate);
  void OnAcknowledgedRate(std::optional<DataRate> rate);
  void OnLossFeedback(const TransportFeedbackReport& report, bool in_alr);
  void UpdateEstimate(Timestamp at);
  void OnPacketsLost(int64_t lost, int64_t expected, Timestamp at);
  void OnRoundTripTime(TimeDelta rtt, Timestamp at);
  void OnPropagationRtt(Timestamp at, TimeDelta rtt);
  void OnPacketSent(const SentPacketInfo& packet);
  void MaybeLogLowBitrateWarning(DataRate rate, Timestamp at);

  uint8_t fraction_loss() const { return last_fraction_loss_; }
  TimeDelta round_trip_time() const { return last_round_trip_time_; }
  DataRate min_bitrate() const { return min_configured_; }
  DataRate max_bitrate() const { return max_configured_; }
  DataRate delay_based_limit() const { return delay_based_limit_; }
  DataRate receiver_limit() const { return receiver_limit_; }
  // The reference is good only until ResetForRoute, which replaces the object.
  const LossBasedBweV2& loss_based() const { return *loss_based_; }

 private:
  void ApplyTargetBitrate(DataRate rate, Timestamp at);
  // Passes the current target through the clamps again, so a tighter limit takes effect without a
  // new rate.
  void ApplyTargetLimits(Timestamp at) { ApplyTargetBitrate(current_target_, at); }
  bool IsInStartPhase(Timestamp at) const;
  void UpdateMinHistory(Timestamp at);

  std::unique_ptr<LossBasedBweV2> loss_based_;
  double rtt_backoff_drop_fraction_ = 0.8;
  TimeDelta rtt_backoff_drop_interval_ = TimeDelta::Seconds(1);
  DataRate rtt_backoff_bandwidth_floor_ = DataRate::BitsPerSec(5000);
  TimeDelta rtt_limit_ = TimeDelta::Seconds(3);
  // Infinite until the first feedback or sent packet starts the clock.
  Timestamp last_propagation_rtt_update_ = Timestamp::PlusInfinity();
  TimeDelta last_propagation_rtt_ = TimeDelta::Zero();
  Timestamp last_packet_sent_ = Timestamp::MinusInfinity();
  // Kept as a double so the smoothing doesn't lose fractions.
  double link_capacity_bps_ = 0;
  Timestamp last_link_capacity_update_ = Timestamp::MinusInfinity();
  // Starting at infinity makes the first finite estimate count as a fall.
  DataRate last_delay_based_estimate_ = DataRate::PlusInfinity();
  std::deque<std::pair<Timestamp, DataRate>> min_bitrate_history_;
  int32_t lost_packets_since_last_loss_update_ = 0;
  int32_t expected_packets_since_last_loss_update_ = 0;
  std::optional<DataRate> acknowledged_rate_;
  // Already within the delay-based and configured limits, but not the receiver limit.
  DataRate current_target_ = DataRate::Zero();
  DataRate min_configured_ = DataRate::BitsPerSec(5000);
  DataRate max_configured_ = DataRate::BitsPerSec(1000000000);
  Timestamp last_low_bitrate_log_ = Timestamp::MinusInfinity();
  bool has_decreased_since_last_fraction_loss_ = false;
  Timestamp last_loss_feedback_ = Timestamp::MinusInfinity();
  Timestamp last_loss_packet_report_ = Timestamp::MinusInfinity();
  // In 256ths, so 64 is 25 percent.
  uint8_t last_fraction_loss_ = 0;
  TimeDelta last_round_trip_time_ = TimeDelta::Zero();
  DataRate receiver_limit_ = DataRate::PlusInfinity();
  DataRate delay_based_limit_ = DataRate::PlusInfinity();
  // Set by both the round-trip and the loss decrease, so either one delays the other.
  Timestamp time_last_decrease_ = Timestamp::MinusInfinity();
  Timestamp first_report_time_ = Timestamp::MinusInfinity();
  // In the stored 256ths, 5 is still low loss and 6 is not; above 0.1 begins at 26.
  float low_loss_threshold_ = 0.02f;
  float high_loss_threshold_ = 0.1f;
  // At zero no target lies below it, so the loss alone decides between raising and holding.
  DataRate bitrate_threshold_ = DataRate::Zero();
  LossBasedState loss_based_state_ = LossBasedState::kDelayBasedEstimate;
};

}  // namespace sorvane::webrtc
