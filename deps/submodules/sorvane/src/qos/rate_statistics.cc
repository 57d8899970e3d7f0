/*
 * Sums counts in buckets, one per distinct timestamp in the normal case, and turns the sum over
 * the recent window into a scaled rate. Update adds to the newest bucket and Rate reads the
 * running totals; both first drop expired buckets through EraseOld, so even a read changes state.
 */
#include "qos/rate_statistics.h"

#include <limits>

#include "common/logger.h"

namespace sorvane {

RateStatistics::RateStatistics(int64_t max_window_ms, float scale)
    : scale_(scale), max_window_ms_(max_window_ms), current_window_ms_(max_window_ms) {}

void RateStatistics::Reset() {
  buckets_.clear();
  accumulated_count_ = 0;
  num_samples_ = 0;
  overflow_ = false;
  first_timestamp_ms_ = -1;
  current_window_ms_ = max_window_ms_;
}

void RateStatistics::EraseOld(int64_t now_ms) {
  const int64_t new_oldest = now_ms - current_window_ms_;
  // With a 1000 ms window at time 5000, a bucket of 4000 goes and one of 4001 stays.
  while (!buckets_.empty() && buckets_.front().timestamp_ms <= new_oldest) {
    accumulated_count_ -= buckets_.front().sum;
    num_samples_ -= buckets_.front().num_samples;
    buckets_.pop_front();
  }
}

void RateStatistics::Update(int64_t count, int64_t now_ms) {
  // Read before EraseOld, which may drop the bucket looked at. With a 1000 ms window, a pause of
  // 1400 ms keeps the old start time and one of 1600 ms sets a new one.
  bool recent = false;
  if (!buckets_.empty()) {
    const int64_t horizon = now_ms - static_cast<int64_t>(current_window_ms_ * 1.5);
    recent = buckets_.back().timestamp_ms > horizon;
  }
  EraseOld(now_ms);
  if (first_timestamp_ms_ == -1 || (num_samples_ == 0 && !recent)) first_timestamp_ms_ = now_ms;

  if (buckets_.empty() || now_ms != buckets_.back().timestamp_ms) {
    if (!buckets_.empty() && now_ms < buckets_.back().timestamp_ms) {
      SV_LOG_WARN("Timestamp {} is before the last added timestamp in the rate window: {}, aligning to that.", now_ms,
                  buckets_.back().timestamp_ms);
      // Timestamps must not fall from front to back, since EraseOld stops at the first bucket it
      // keeps.
      now_ms = buckets_.back().timestamp_ms;
    }
    buckets_.push_back(Bucket{0, 0, now_ms});
  }
  Bucket& bucket = buckets_.back();
  bucket.sum += count;
  ++bucket.num_samples;
  if (std::numeric_limits<int64_t>::max() - accumulated_count_ > count) {
    accumulated_count_ += count;
  } else {
    overflow_ = true;
  }
  ++num_samples_;
}

std::optional<int64_t> RateStatistics::Rate(int64_t now_ms) {
  EraseOld(now_ms);
  if (first_timestamp_ms_ == -1) return std::nullopt;
  int32_t active_window_ms;
  if (first_timestamp_ms_ <= now_ms - current_window_ms_) {
    active_window_ms = static_cast<int32_t>(current_window_ms_);
  } else {
    // Both ends count: a start at 1000 read at 1499 gives 500 ms.
    active_window_ms = static_cast<int32_t>(now_ms - first_timestamp_ms_ + 1);
  }
  // A single sample counts only once a full window has passed.
  if (num_samples_ == 0 || active_window_ms <= 1 || (num_samples_ <= 1 && active_window_ms < current_window_ms_) ||
      overflow_) {
    return std::nullopt;
  }
  const float scale = scale_ / static_cast<float>(static_cast<uint32_t>(active_window_ms));
  const float result = static_cast<float>(accumulated_count_) * scale + 0.5f;
  // Converting a float of 2^63 or more to int64_t would be undefined.
  if (result >= 9.2233720368547758e18f) return std::nullopt;
  return static_cast<int64_t>(result);
}

}  // namespace sorvane
