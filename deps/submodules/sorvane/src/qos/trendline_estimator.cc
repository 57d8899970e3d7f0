#include "qos/trendline_estimator.h"

#include <algorithm>
#include <cmath>

namespace sorvane::webrtc {
namespace {
constexpr size_t kWindowSize = 20;
constexpr double kSmoothing = 0.9;
constexpr double kThresholdGain = 4.0;
constexpr double kUp = 0.0087;
constexpr double kDown = 0.039;
constexpr double kOverUsingTimeThreshold = 10;
constexpr double kMaxAdaptOffsetMs = 15.0;
constexpr int kMinNumDeltas = 60;
constexpr int kDeltaCounterMax = 1000;
constexpr int64_t kMaxTimeDeltaMs = 100;
}  // namespace

void TrendlineEstimator::Update(double recv_delta_ms, double send_delta_ms, int64_t, int64_t arrival_time_ms,
                                size_t, bool calculated_deltas) {
  if (!calculated_deltas) return;
  const double delta_ms = recv_delta_ms - send_delta_ms;
  num_of_deltas_ = std::min(num_of_deltas_ + 1, kDeltaCounterMax);
  if (first_arrival_time_ms_ == -1) first_arrival_time_ms_ = arrival_time_ms;

  accumulated_delay_ += delta_ms;
  smoothed_delay_ = kSmoothing * smoothed_delay_ + (1 - kSmoothing) * accumulated_delay_;
  delay_hist_.push_back({static_cast<double>(arrival_time_ms - first_arrival_time_ms_), smoothed_delay_,
                         accumulated_delay_});
  if (delay_hist_.size() > kWindowSize) delay_hist_.pop_front();

  double trend = prev_trend_;
  if (delay_hist_.size() == kWindowSize) {
    double sum_x = 0, sum_y = 0;
    for (const auto& p : delay_hist_) {
      sum_x += p.arrival_time_ms;
      sum_y += p.smoothed_delay_ms;
    }
    const double x_avg = sum_x / delay_hist_.size();
    const double y_avg = sum_y / delay_hist_.size();
    double numerator = 0, denominator = 0;
    for (const auto& p : delay_hist_) {
      const double x = p.arrival_time_ms;
      const double y = p.smoothed_delay_ms;
      numerator += (x - x_avg) * (y - y_avg);
      denominator += (x - x_avg) * (x - x_avg);
    }
    if (denominator != 0) trend = numerator / denominator;
  }
  Detect(trend, send_delta_ms, arrival_time_ms);
}

void TrendlineEstimator::Detect(double trend, double ts_delta, int64_t now_ms) {
  if (num_of_deltas_ < 2) {
    hypothesis_ = BandwidthUsage::kNormal;
    return;
  }
  const double modified_trend = std::min(num_of_deltas_, kMinNumDeltas) * trend * kThresholdGain;
  if (modified_trend > threshold_) {
    if (time_over_using_ == -1) {
      time_over_using_ = ts_delta / 2;
    } else {
      time_over_using_ += ts_delta;
    }
    ++overuse_counter_;
    if (time_over_using_ > kOverUsingTimeThreshold && overuse_counter_ > 1 && trend >= prev_trend_) {
      time_over_using_ = 0;
      overuse_counter_ = 0;
      hypothesis_ = BandwidthUsage::kOverusing;
    }
  } else if (modified_trend < -threshold_) {
    time_over_using_ = -1;
    overuse_counter_ = 0;
    hypothesis_ = BandwidthUsage::kUnderusing;
  } else {
    time_over_using_ = -1;
    overuse_counter_ = 0;
    hypothesis_ = BandwidthUsage::kNormal;
  }
  prev_trend_ = trend;
  UpdateThreshold(modified_trend, now_ms);
}

void TrendlineEstimator::UpdateThreshold(double modified_trend, int64_t now_ms) {
  if (std::fabs(modified_trend) > threshold_ + kMaxAdaptOffsetMs) {
    last_update_ms_ = now_ms;
    return;
  }
  const double k = std::fabs(modified_trend) < threshold_ ? kDown : kUp;
  const int64_t dt = last_update_ms_ == -1 ? 0 : std::min(now_ms - last_update_ms_, kMaxTimeDeltaMs);
  threshold_ += k * (std::fabs(modified_trend) - threshold_) * static_cast<double>(dt);
  threshold_ = std::clamp(threshold_, 6.0, 600.0);
  last_update_ms_ = now_ms;
}

}  // namespace sorvane::webrtc
