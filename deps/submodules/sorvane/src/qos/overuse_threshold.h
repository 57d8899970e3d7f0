#pragma once

// The hypothesis and adaptive threshold shared by the over-use detector and
// the trendline estimator: a delay signal scaled by the number of deltas is
// compared with a threshold that follows it slowly.

#include <cstdint>

#include "qos/network_types.h"

namespace sorvane::webrtc {

class OveruseThreshold {
 public:
  // `modified` is the scaled signal, `raw` the unscaled one that must not be
  // falling for over-use to be declared.
  BandwidthUsage Detect(double modified, double raw, double ts_delta_ms, int64_t now_ms);
  BandwidthUsage hypothesis() const { return hypothesis_; }
  double threshold() const { return threshold_; }
  double previous() const { return previous_; }

 private:
  void UpdateThreshold(double modified, int64_t now_ms);

  double threshold_ = 12.5;
  int64_t last_update_ms_ = -1;
  double previous_ = 0;
  double time_over_using_ = -1;
  int overuse_counter_ = 0;
  BandwidthUsage hypothesis_ = BandwidthUsage::kNormal;
};

}  // namespace sorvane::webrtc
