/*
 * Declares the filter that estimates the delay offset and the detector that turns it into a usage
 * hypothesis. They form a loop: the offset and delta count from Update go to Detect, and the
 * resulting hypothesis is an input to the next Update.
 */
#pragma once

// Two-state Kalman filter over group deltas: queuing-delay offset and
// per-byte delay slope.

#include <cstdint>
#include <deque>

#include "qos/network_types.h"
#include "qos/overuse_threshold.h"

namespace sorvane::webrtc {

class OveruseEstimator {
 public:
  void Update(int64_t t_delta_ms, double ts_delta_ms, int size_delta, BandwidthUsage current_hypothesis,
              int64_t now_ms);
  double offset() const { return offset_; }
  int num_of_deltas() const { return num_of_deltas_; }
  double var_noise() const { return var_noise_; }
  double avg_noise() const { return avg_noise_; }
  double slope() const { return slope_; }

 private:
  double UpdateMinFramePeriod(double ts_delta);
  void UpdateNoiseEstimate(double residual, double ts_delta, bool stable_state);

  int num_of_deltas_ = 0;
  // Equals 0.015625 ms per byte, so a group 1000 bytes larger is at first expected to take about
  // 15.6 ms longer.
  double slope_ = 8.0 / 512.0;
  double offset_ = 0;
  double prev_offset_ = 0;
  // The variances start far apart, 100 for slope and 0.1 for offset.
  double E_[2][2] = {{100, 0}, {0, 1e-1}};
  double process_noise_[2] = {1e-13, 1e-3};
  double avg_noise_ = 0;
  double var_noise_ = 50;
  std::deque<double> ts_delta_hist_;
};

class OveruseDetector {
 public:
  BandwidthUsage Detect(double offset, double ts_delta, int num_of_deltas, int64_t now_ms);
  BandwidthUsage State() const { return threshold_.hypothesis(); }
  double threshold() const { return threshold_.threshold(); }

 private:
  OveruseThreshold threshold_;
};

}  // namespace sorvane::webrtc
