/*
 * Holds the smoothing weight, the running value and an optional cap. Reset drops the value but
 * keeps the cap, while SetAlpha leaves both alone.
 */
#pragma once

// Single-precision exponential smoother; -1 means no value yet.

namespace sorvane {

class ExponentialFilter {
 public:
  static constexpr float kValueUndefined = -1.0f;

  explicit ExponentialFilter(float alpha, float max = kValueUndefined) : max_(max) { Reset(alpha); }
  void Reset(float alpha) {
    alpha_ = alpha;
    filtered_ = kValueUndefined;
  }
  float Apply(float exponent, float sample);
  void SetAlpha(float alpha) { alpha_ = alpha; }
  float filtered() const { return filtered_; }

 private:
  float alpha_ = 0;
  float filtered_ = kValueUndefined;
  // kValueUndefined here means no cap.
  float max_;
};

}  // namespace sorvane
