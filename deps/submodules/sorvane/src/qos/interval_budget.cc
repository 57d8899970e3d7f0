/*
 * Tracks a signed byte allowance that elapsed time refills and sending draws down, held within
 * half a second of traffic at the target rate in either direction.
 */
#include "qos/interval_budget.h"

#include <algorithm>

namespace sorvane::webrtc {
namespace {
constexpr int64_t kWindowMs = 500;
}

IntervalBudget::IntervalBudget(int32_t initial_target_rate_kbps, bool can_build_up_underuse)
    : can_build_up_underuse_(can_build_up_underuse) {
  set_target_rate_kbps(initial_target_rate_kbps);
}

void IntervalBudget::set_target_rate_kbps(int32_t target_rate_kbps) {
  target_rate_kbps_ = target_rate_kbps;
  // Kilobits per second times milliseconds gives bits, so 1000 kbps allows 62500 bytes. Lowering
  // the rate also trims the current balance.
  max_bytes_in_budget_ = int64_t{target_rate_kbps} * kWindowMs / 8;
  bytes_remaining_ = std::min(std::max(-max_bytes_in_budget_, bytes_remaining_), max_bytes_in_budget_);
}

void IntervalBudget::IncreaseBudget(int64_t delta_time_ms) {
  const int64_t bytes = delta_time_ms * target_rate_kbps_ / 8;
  if (bytes_remaining_ < 0 || can_build_up_underuse_) {
    bytes_remaining_ = std::min(bytes_remaining_ + bytes, max_bytes_in_budget_);
  } else {
    // Leftover credit is replaced rather than added to, whereas debt is carried through the branch
    // above.
    bytes_remaining_ = std::min(bytes, max_bytes_in_budget_);
  }
}

void IntervalBudget::UseBudget(int64_t bytes) {
  bytes_remaining_ = std::max(bytes_remaining_ - bytes, -max_bytes_in_budget_);
}

double IntervalBudget::budget_ratio() const {
  if (max_bytes_in_budget_ == 0) return 0.0;
  return static_cast<double>(bytes_remaining_) / static_cast<double>(max_bytes_in_budget_);
}

}  // namespace sorvane::webrtc
