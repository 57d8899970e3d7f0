/*
 * Classifies the scaled delay offset against a threshold that adapts to it. Each sample is judged
 * with the threshold left by the previous one, and only then is the threshold moved.
 */
#include "qos/overuse_threshold.h"

#include <algorithm>
#include <cmath>

namespace sorvane::webrtc {
namespace {
constexpr double kUp = 0.0087;
constexpr double kDown = 0.039;
constexpr double kOverUsingTimeThresholdMs = 10;
constexpr double kMaxAdaptOffsetMs = 15.0;
constexpr int64_t kMaxTimeDeltaMs = 100;
constexpr double kMinThreshold = 6.0;
constexpr double kMaxThreshold = 600.0;
}  // namespace

BandwidthUsage OveruseThreshold::Detect(double modified, double raw, double ts_delta_ms, int64_t now_ms) {
  if (modified > threshold_) {
    // The first sample above the threshold counts for half its interval. With 5 ms deltas the time
    // runs 2.5, 7.5, 12.5, so the third sample can signal overuse, provided the raw offset is not
    // falling. Until then the earlier hypothesis stands.
    time_over_using_ = time_over_using_ == -1 ? ts_delta_ms / 2 : time_over_using_ + ts_delta_ms;
    ++overuse_counter_;
    if (time_over_using_ > kOverUsingTimeThresholdMs && overuse_counter_ > 1 && raw >= previous_) {
      time_over_using_ = 0;
      overuse_counter_ = 0;
      hypothesis_ = BandwidthUsage::kOverusing;
    }
  } else if (modified < -threshold_) {
    time_over_using_ = -1;
    overuse_counter_ = 0;
    hypothesis_ = BandwidthUsage::kUnderusing;
  } else {
    time_over_using_ = -1;
    overuse_counter_ = 0;
    hypothesis_ = BandwidthUsage::kNormal;
  }
  previous_ = raw;
  UpdateThreshold(modified, now_ms);
  return hypothesis_;
}

void OveruseThreshold::UpdateThreshold(double modified, int64_t now_ms) {
  // A spike more than 15 above the threshold must not drag it up, but the clock still advances so
  // the skipped time is not applied later.
  if (std::fabs(modified) > threshold_ + kMaxAdaptOffsetMs) {
    last_update_ms_ = now_ms;
    return;
  }
  const double k = std::fabs(modified) < threshold_ ? kDown : kUp;
  // The first call has no interval and changes nothing by itself; long gaps count as 100 ms. From
  // 12, a magnitude of 20 after 50 ms adds 0.0087 * 8 * 50 = 3.48.
  const int64_t dt = last_update_ms_ == -1 ? 0 : std::min(now_ms - last_update_ms_, kMaxTimeDeltaMs);
  threshold_ += k * (std::fabs(modified) - threshold_) * static_cast<double>(dt);
  threshold_ = std::clamp(threshold_, kMinThreshold, kMaxThreshold);
  last_update_ms_ = now_ms;
}

}  // namespace sorvane::webrtc
