/*
 * Seeds a running average with the first sample, then blends later samples in and caps the stored
 * result.
 */
#include "qos/exponential_filter.h"

#include <cmath>

namespace sorvane {

float ExponentialFilter::Apply(float exponent, float sample) {
  if (filtered_ == kValueUndefined) {
    filtered_ = sample;
  } else {
    // With alpha_ 0.9, an exponent of 2 weights the old value 0.81.
    const float a = exponent == 1.0f ? alpha_ : std::pow(alpha_, exponent);
    filtered_ = a * filtered_ + (1 - a) * sample;
  }
  if (max_ != kValueUndefined && filtered_ > max_) filtered_ = max_;
  return filtered_;
}

}  // namespace sorvane
