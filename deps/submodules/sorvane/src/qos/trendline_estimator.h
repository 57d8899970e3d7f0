#pragma once

// Delay-increase detector: least-squares slope of the smoothed accumulated
// delay over the last 20 groups, against an adaptive threshold.

#include <cstddef>
#include <cstdint>
#include <deque>

#include "qos/network_types.h"

namespace sorvane::webrtc {

class DelayIncreaseDetectorInterface {
 public:
  virtual ~DelayIncreaseDetectorInterface() = default;
  virtual void Update(double recv_delta_ms, double send_delta_ms, int64_t send_time_ms, int64_t arrival_time_ms,
                      size_t packet_size, bool calculated_deltas) = 0;
  virtual BandwidthUsage State() const = 0;
};

class TrendlineEstimator : public DelayIncreaseDetectorInterface {
 public:
  void Update(double recv_delta_ms, double send_delta_ms, int64_t send_time_ms, int64_t arrival_time_ms,
              size_t packet_size, bool calculated_deltas) override;
  BandwidthUsage State() const override { return hypothesis_; }

  double threshold() const { return threshold_; }
  double trend() const { return prev_trend_; }

 private:
  struct PacketTiming {
    double arrival_time_ms;
    double smoothed_delay_ms;
    double raw_delay_ms;
  };
  void Detect(double trend, double ts_delta, int64_t now_ms);
  void UpdateThreshold(double modified_trend, int64_t now_ms);

  int num_of_deltas_ = 0;
  int64_t first_arrival_time_ms_ = -1;
  double accumulated_delay_ = 0;
  double smoothed_delay_ = 0;
  std::deque<PacketTiming> delay_hist_;
  double threshold_ = 12.5;
  int64_t last_update_ms_ = -1;
  double prev_trend_ = 0;
  double time_over_using_ = -1;
  int overuse_counter_ = 0;
  BandwidthUsage hypothesis_ = BandwidthUsage::kNormal;
};

}  // namespace sorvane::webrtc
