/*
 * Tracks how queuing delay drifts by running one Kalman step per group of packets, then hands the
 * scaled offset to the threshold detector. Each update widens the covariance, measures the
 * residual, refreshes the noise estimate and only then computes the gain, so the gain uses the new
 * variance. The hypothesis passed in steers both the process noise and whether noise is learned at
 * all.
 */
#include "qos/overuse_estimator.h"

#include <algorithm>
#include <cmath>

#include "common/logger.h"

namespace sorvane::webrtc {
namespace {
constexpr size_t kMinFramePeriodHistoryLength = 60;
constexpr int kDeltaCounterMax = 1000;
constexpr int kMinNumDeltas = 60;
}  // namespace

// The minimum covers the new delta and at most 59 earlier ones, since the oldest is dropped before
// the scan.
double OveruseEstimator::UpdateMinFramePeriod(double ts_delta) {
  double min_period = ts_delta;
  if (ts_delta_hist_.size() >= kMinFramePeriodHistoryLength) ts_delta_hist_.pop_front();
  for (double v : ts_delta_hist_) min_period = std::min(v, min_period);
  ts_delta_hist_.push_back(ts_delta);
  return min_period;
}

void OveruseEstimator::UpdateNoiseEstimate(double residual, double ts_delta, bool stable_state) {
  if (!stable_state) return;
  double alpha = 0.01;
  if (num_of_deltas_ > 10 * 30) alpha = 0.002;
  // Decay follows elapsed time rather than the number of calls: at alpha 0.01, a period of 33.3 ms
  // gives a beta of about 0.99, and twice that period about 0.98.
  const double beta = std::pow(1 - alpha, ts_delta * 30.0 / 1000.0);
  avg_noise_ = beta * avg_noise_ + (1 - beta) * residual;
  var_noise_ = beta * var_noise_ + (1 - beta) * (avg_noise_ - residual) * (avg_noise_ - residual);
  // The floor keeps the gain's denominator from collapsing and the outlier limit at 3 ms or more.
  if (var_noise_ < 1) var_noise_ = 1;
}

void OveruseEstimator::Update(int64_t t_delta, double ts_delta, int size_delta, BandwidthUsage hypothesis,
                              int64_t) {
  const double min_frame_period = UpdateMinFramePeriod(ts_delta);
  const double t_ts_delta = static_cast<double>(t_delta) - ts_delta;
  const double fs_delta = size_delta;
  num_of_deltas_ = std::min(num_of_deltas_, kDeltaCounterMax - 1) + 1;

  E_[0][0] += process_noise_[0];
  E_[1][1] += process_noise_[1];
  // An offset moving against the current hypothesis suggests the state is out of date, so its
  // uncertainty grows by 11 times the usual step in total and the filter follows new samples
  // faster.
  if ((hypothesis == BandwidthUsage::kOverusing && offset_ < prev_offset_) ||
      (hypothesis == BandwidthUsage::kUnderusing && offset_ > prev_offset_)) {
    E_[1][1] += 10 * process_noise_[1];
  }
  const double h[2] = {fs_delta, 1.0};
  const double Eh[2] = {E_[0][0] * h[0] + E_[0][1] * h[1], E_[1][0] * h[0] + E_[1][1] * h[1]};
  const double residual = t_ts_delta - slope_ * h[0] - offset_;

  const bool in_stable_state = hypothesis == BandwidthUsage::kNormal;
  const double max_residual = 3.0 * std::sqrt(var_noise_);
  // Limits outliers for the noise estimate only. With a variance of 50 the limit is about 21.2 ms,
  // so a residual of 100 ms counts as 21.2 there, while slope and offset below still use the full
  // 100.
  const double clamped = std::abs(residual) < max_residual ? residual : (residual < 0 ? -max_residual : max_residual);
  UpdateNoiseEstimate(clamped, min_frame_period, in_stable_state);

  const double denom = var_noise_ + h[0] * Eh[0] + Eh[1];
  const double K[2] = {Eh[0] / denom, Eh[1] / denom};
  const double IKh[2][2] = {{1.0 - K[0] * h[0], -K[0] * h[1]}, {-K[1] * h[0], 1.0 - K[1] * h[1]}};
  // The first row is overwritten before the second is computed, so its old values must be saved
  // here.
  const double e00 = E_[0][0];
  const double e01 = E_[0][1];
  E_[0][0] = e00 * IKh[0][0] + E_[1][0] * IKh[0][1];
  E_[0][1] = e01 * IKh[0][0] + E_[1][1] * IKh[0][1];
  E_[1][0] = e00 * IKh[1][0] + E_[1][0] * IKh[1][1];
  E_[1][1] = e01 * IKh[1][0] + E_[1][1] * IKh[1][1];

  const bool positive_semi_definite =
      E_[0][0] + E_[1][1] >= 0 && E_[0][0] * E_[1][1] - E_[0][1] * E_[1][0] >= 0 && E_[0][0] >= 0;
  if (!positive_semi_definite) SV_LOG_ERROR("The over-use estimator's covariance matrix is no longer semi-definite.");

  slope_ = slope_ + K[0] * residual;
  prev_offset_ = offset_;
  offset_ = offset_ + K[1] * residual;
}

BandwidthUsage OveruseDetector::Detect(double offset, double ts_delta, int num_of_deltas, int64_t now_ms) {
  if (num_of_deltas < 2) return BandwidthUsage::kNormal;
  // Scaling by the number of deltas damps early estimates: an offset of 0.5 gives 5 after 10
  // deltas and 30 from 60 onwards.
  const double scaled = std::min(num_of_deltas, kMinNumDeltas) * offset;
  return threshold_.Detect(scaled, offset, ts_delta, now_ms);
}

}  // namespace sorvane::webrtc
