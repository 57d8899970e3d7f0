#pragma once

// Byte budget filling at a target rate, capped at 500 ms worth of it.

#include <cstdint>

namespace sorvane::webrtc {

class IntervalBudget {
 public:
  explicit IntervalBudget(int32_t initial_target_rate_kbps, bool can_build_up_underuse = false);
  void set_target_rate_kbps(int32_t target_rate_kbps);
  void IncreaseBudget(int64_t delta_time_ms);
  void UseBudget(int64_t bytes);
  int64_t bytes_remaining() const { return bytes_remaining_; }
  double budget_ratio() const;
  int32_t target_rate_kbps() const { return target_rate_kbps_; }

 private:
  int32_t target_rate_kbps_ = 0;
  int64_t max_bytes_in_budget_ = 0;
  int64_t bytes_remaining_ = 0;
  bool can_build_up_underuse_;
};

}  // namespace sorvane::webrtc
