/*
 * Meters bytes against a bit rate: SetRate and TryConsume first credit the time passed through
 * Refill and then act on the level, so their times must come from one clock.
 */
#include "common/byte_rate_budget.h"

#include <algorithm>

namespace sorvane {

void ByteRateBudget::Refill(int64_t now_ms) {
  if (last_update_ms_ >= 0 && now_ms >= last_update_ms_ && rate_bps_ >= 1) {
    // Idle time counts for one second at most; 100 ms at 8000 bps adds 100 bytes.
    const int64_t elapsed_ms = std::min<int64_t>(now_ms - last_update_ms_, 1000);
    level_bytes_ = std::min(
        level_bytes_ + static_cast<double>(elapsed_ms) * static_cast<double>(rate_bps_) / 8000.0,
        capacity_bytes_);
  } else if (now_ms < last_update_ms_) {
    level_bytes_ = 0;
  }
  last_update_ms_ = now_ms;
}

void ByteRateBudget::SetRate(int64_t rate_bps, int64_t now_ms) {
  Refill(now_ms);
  const int64_t old_rate = rate_bps_;
  const int64_t new_rate = std::clamp<int64_t>(rate_bps, 0, 1'000'000'000);
  // A rate cut shrinks the saved bytes in proportion: 4000 at 2 Mbps become 2000 at 1 Mbps.
  if (old_rate >= 1 && new_rate < old_rate) {
    level_bytes_ = level_bytes_ * static_cast<double>(new_rate) / static_cast<double>(old_rate);
  }
  if (new_rate <= 0) level_bytes_ = 0;
  rate_bps_ = new_rate;
}

bool ByteRateBudget::TryConsume(double bytes, int64_t now_ms) {
  // SetRate clamps at 0, so only a new or Reset budget is unlimited.
  if (rate_bps_ < 0) return true;
  Refill(now_ms);
  if (bytes > level_bytes_) return false;
  level_bytes_ -= bytes;
  return true;
}

void ByteRateBudget::SetCapacity(double bytes) {
  capacity_bytes_ = bytes;
  level_bytes_ = std::min(level_bytes_, capacity_bytes_);
}

void ByteRateBudget::Reset(double capacity_bytes) {
  rate_bps_ = -1;
  last_update_ms_ = -1;
  level_bytes_ = 0;
  capacity_bytes_ = capacity_bytes;
}

}  // namespace sorvane
