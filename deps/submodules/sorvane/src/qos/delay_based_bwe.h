/*
 * Callers configure the rates and round-trip time, pass in feedback reports and read the outcome
 * from the struct returned by value. The last_estimate() and last_state() getters return what
 * earlier reports left behind and recompute nothing. There is no locking here, so calls on one
 * object must be serialized.
 */
#pragma once

// Send-side delay-based estimate: groups acknowledged packets, feeds the
// delay trend to a detector and drives AIMD rate control with it.

#include <memory>
#include <optional>

#include "qos/aimd_rate_control.h"
#include "qos/inter_arrival_delta.h"
#include "qos/network_types.h"
#include "qos/trendline_estimator.h"

namespace sorvane::webrtc {

struct DelayBasedBweResult {
  // Check this before using target_bitrate, which may still be zero when it is false.
  bool updated = false;
  bool probe = false;
  DataRate target_bitrate = DataRate::Zero();
  bool recovered_from_overuse = false;
  BandwidthUsage delay_detector_state = BandwidthUsage::kNormal;
};

class DelayBasedBwe {
 public:
  DelayBasedBwe();
  virtual ~DelayBasedBwe() = default;

  DelayBasedBweResult IncomingPacketFeedbackVector(const TransportFeedbackReport& report,
                                                   std::optional<DataRate> acked_bitrate,
                                                   std::optional<DataRate> probe_bitrate, bool in_alr);
  void SetStartBitrate(DataRate rate);
  void SetMinBitrate(DataRate rate) { rate_control_.SetMinBitrate(rate); }
  void SetAverageRtt(TimeDelta rtt) { rate_control_.SetRtt(rtt); }
  TimeDelta ExpectedBandwidthPeriod() const { return rate_control_.GetExpectedBandwidthPeriod(); }
  DataRate last_estimate() const { return prev_bitrate_; }
  BandwidthUsage last_state() const { return prev_state_; }

 private:
  void ProcessPacket(const PacketFeedbackResult& packet, Timestamp feedback_time);
  DelayBasedBweResult UpdateEstimate(std::optional<DataRate> acked_bitrate, std::optional<DataRate> probe_bitrate,
                                     bool recovered, Timestamp at);

  // Replaced together with detector_, because deltas from a new grouping do not continue the old
  // trend.
  std::unique_ptr<InterArrivalDelta> inter_arrival_;
  std::unique_ptr<TrendlineEstimator> detector_;
  // The infinite start value makes the first packet take the reset path.
  Timestamp last_seen_packet_ = Timestamp::MinusInfinity();
  AimdRateControl rate_control_{true};
  // Stays zero until a result is marked updated; setting a start bitrate does not change it.
  DataRate prev_bitrate_ = DataRate::Zero();
  BandwidthUsage prev_state_ = BandwidthUsage::kNormal;
};

}  // namespace sorvane::webrtc
