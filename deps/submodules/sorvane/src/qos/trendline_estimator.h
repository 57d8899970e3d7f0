/*
 * Callers feed Update() once per group and read the verdict through State(). The estimator keeps
 * the delay history, while the adaptive threshold owns the hypothesis and the previous trend, so
 * the accessors simply forward to it.
 */
#pragma once

// Delay-increase detector: least-squares slope of the smoothed accumulated
// delay over the last 20 groups, against an adaptive threshold.

#include <cstddef>
#include <cstdint>
#include <deque>

#include "qos/network_types.h"
#include "qos/overuse_threshold.h"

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
  // Calls with calculated_deltas false change nothing. The send time and packet size are ignored.
  void Update(double recv_delta_ms, double send_delta_ms, int64_t send_time_ms, int64_t arrival_time_ms,
              size_t packet_size, bool calculated_deltas) override;
  BandwidthUsage State() const override { return threshold_.hypothesis(); }

  double threshold() const { return threshold_.threshold(); }
  double trend() const { return threshold_.previous(); }

 private:
  struct PacketTiming {
    double arrival_time_ms;
    double smoothed_delay_ms;
    double raw_delay_ms;
  };

  // Saturates at 1000, well above the 60 at which it stops affecting the scaled trend.
  int num_of_deltas_ = 0;
  int64_t first_arrival_time_ms_ = -1;
  // Running sum of receive minus send deltas, never reset here.
  double accumulated_delay_ = 0;
  double smoothed_delay_ = 0;
  std::deque<PacketTiming> delay_hist_;
  OveruseThreshold threshold_;
};

}  // namespace sorvane::webrtc
