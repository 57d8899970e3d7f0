/*
 * Limits bytes per time with a bucket of credit: Refill adds what the rate earned since last_ms_,
 * and TryConsume spends it or refuses without taking anything. SetRate refills first, so time
 * already passed is paid at the old rate.
 */
#include "qos/pacing/byte_rate_budget.h"

#include <algorithm>

namespace sorvane {

void ByteRateBudget::Refill(int64_t now_ms) {
  if (last_ms_ < 0) return;
  // A clock that runs backwards forfeits the credit.
  if (now_ms < last_ms_) {
    level_bytes_ = 0;
    return;
  }
  if (rate_bps_ > 0) {
    // At most one second is credited after a pause. At 1 Mbps, 10 ms earn 10 × 1 000 000 / 8000 =
    // 1250 bytes.
    const int64_t elapsed_ms = std::min<int64_t>(now_ms - last_ms_, 1000);
    level_bytes_ = std::min(level_bytes_ + static_cast<double>(elapsed_ms) * static_cast<double>(rate_bps_) / 8000.0,
                            capacity_bytes_);
  }
}

void ByteRateBudget::SetRate(int64_t rate_bps, int64_t now_ms) {
  Refill(now_ms);
  last_ms_ = now_ms;
  const int64_t new_rate = std::clamp<int64_t>(rate_bps, 0, 1000000000);
  if (rate_bps_ > 0 && new_rate < rate_bps_) {
    // Saved credit shrinks with the rate: going from 1 Mbps to 250 kbps keeps a quarter.
    level_bytes_ = level_bytes_ * static_cast<double>(new_rate) / static_cast<double>(rate_bps_);
  }
  if (new_rate <= 0) level_bytes_ = 0;
  rate_bps_ = new_rate;
}

bool ByteRateBudget::TryConsume(int64_t bytes, int64_t now_ms) {
  // A rate of -1 means no limit; SetRate clamps to zero or more and cannot produce it.
  if (rate_bps_ == -1) return true;
  Refill(now_ms);
  last_ms_ = now_ms;
  if (static_cast<double>(bytes) <= level_bytes_) {
    level_bytes_ -= static_cast<double>(bytes);
    return true;
  }
  return false;
}

void ByteRateBudget::SetCapacity(double bytes) {
  level_bytes_ = std::min(level_bytes_, bytes);
  capacity_bytes_ = bytes;
}

}  // namespace sorvane
