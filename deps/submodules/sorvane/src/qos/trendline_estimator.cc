/*
 * Turns per-group send and receive deltas into a delay trend. Each accepted delta is accumulated,
 * smoothed and stored as a point. Once the window is full, a line fitted through the points gives
 * a slope, which is scaled and handed to the threshold object that holds the resulting state.
 */
#include "qos/trendline_estimator.h"

#include <algorithm>
#include <cmath>

namespace sorvane::webrtc {
namespace {
constexpr size_t kWindowSize = 20;
constexpr double kSmoothing = 0.9;
constexpr double kThresholdGain = 4.0;
constexpr int kMinNumDeltas = 60;
constexpr int kDeltaCounterMax = 1000;
}  // namespace

void TrendlineEstimator::Update(double recv_delta_ms, double send_delta_ms, int64_t, int64_t arrival_time_ms,
                                size_t, bool calculated_deltas) {
  if (!calculated_deltas) return;
  const double delta_ms = recv_delta_ms - send_delta_ms;
  num_of_deltas_ = std::min(num_of_deltas_ + 1, kDeltaCounterMax);
  // -1 marks "not set yet". Measuring time from the first arrival keeps the x values small.
  if (first_arrival_time_ms_ == -1) first_arrival_time_ms_ = arrival_time_ms;

  accumulated_delay_ += delta_ms;
  // A first delta of 10 ms moves the smoothed value from 0 to 1.0.
  smoothed_delay_ = kSmoothing * smoothed_delay_ + (1 - kSmoothing) * accumulated_delay_;
  delay_hist_.push_back({static_cast<double>(arrival_time_ms - first_arrival_time_ms_), smoothed_delay_,
                         accumulated_delay_});
  if (delay_hist_.size() > kWindowSize) delay_hist_.pop_front();

  // Fallback while fewer than 20 points exist.
  double trend = threshold_.previous();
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
    // The denominator is zero when all arrival times coincide; the earlier trend then stands.
    if (denominator != 0) trend = numerator / denominator;
  }
  // The delta count only grows, so below two deltas the hypothesis is still
  // the initial normal one.
  if (num_of_deltas_ < 2) return;
  // A slope of 0.01 gives 0.4 after 10 deltas and 2.4 from 60 on.
  const double modified_trend = std::min(num_of_deltas_, kMinNumDeltas) * trend * kThresholdGain;
  threshold_.Detect(modified_trend, trend, send_delta_ms, arrival_time_ms);
}

}  // namespace sorvane::webrtc
