#pragma once

// Additive/multiplicative increase and back-off of a bitrate from delay
// hypotheses and measured throughput.

#include <optional>

#include "qos/network_types.h"

namespace sorvane::webrtc {

struct RateControlInput {
  BandwidthUsage bw_state = BandwidthUsage::kNormal;
  std::optional<DataRate> estimated_throughput;
};

class LinkCapacityEstimator {
 public:
  DataRate UpperBound() const;
  DataRate LowerBound() const;
  void Reset() { estimate_kbps_.reset(); }
  void OnOveruseDetected(DataRate throughput);
  bool has_estimate() const { return estimate_kbps_.has_value(); }
  DataRate estimate() const { return DataRate::BitsPerSec(static_cast<int64_t>(*estimate_kbps_ * 1000)); }
  double deviation() const { return deviation_kbps_; }

 private:
  std::optional<double> estimate_kbps_;
  double deviation_kbps_ = 0.4;
};

class AimdRateControl {
 public:
  explicit AimdRateControl(bool send_side) : send_side_(send_side) {}

  void SetStartBitrate(DataRate rate);
  void SetMinBitrate(DataRate rate);
  bool ValidEstimate() const { return initialized_; }
  DataRate LatestEstimate() const { return current_bitrate_; }
  void SetRtt(TimeDelta rtt) { rtt_ = rtt; }
  void SetInApplicationLimitedRegion(bool in_alr) { in_alr_ = in_alr; }
  void SetEstimate(DataRate rate, Timestamp at);
  DataRate Update(const RateControlInput& input, Timestamp at);
  bool TimeToReduceFurther(Timestamp at, DataRate throughput) const;
  bool InitialTimeToReduceFurther(Timestamp) const { return ValidEstimate(); }
  TimeDelta GetFeedbackInterval() const;
  TimeDelta GetExpectedBandwidthPeriod() const;

  const LinkCapacityEstimator& link_capacity() const { return link_capacity_; }

 private:
  enum class State { kHold = 0, kIncrease = 1, kDecrease = 2 };
  void ChangeBitrate(const RateControlInput& input, Timestamp at);
  DataRate MultiplicativeIncrease(Timestamp at, Timestamp last, DataRate current) const;
  DataRate AdditiveIncrease(Timestamp at, Timestamp last) const;
  double NearMaxIncreaseRateBpsPerSecond() const;

  DataRate min_bitrate_ = DataRate::BitsPerSec(5000);
  DataRate current_bitrate_ = DataRate::BitsPerSec(30000000);
  DataRate latest_throughput_ = DataRate::BitsPerSec(30000000);
  LinkCapacityEstimator link_capacity_;
  State state_ = State::kHold;
  Timestamp time_last_bitrate_change_ = Timestamp::MinusInfinity();
  Timestamp time_last_bitrate_decrease_ = Timestamp::MinusInfinity();
  Timestamp time_first_throughput_ = Timestamp::MinusInfinity();
  bool initialized_ = false;
  double beta_ = 0.85;
  bool in_alr_ = false;
  TimeDelta rtt_ = TimeDelta::Millis(200);
  const bool send_side_;
  bool no_bitrate_increase_in_alr_ = true;
  std::optional<DataRate> last_decrease_;
};

}  // namespace sorvane::webrtc
