/*
 * RateStatistics holds the window arithmetic in plain integers, and BitrateTracker puts time and
 * rate types around it.
 */
#pragma once

// Sliding-window counter of counts per millisecond, and its rate-typed
// wrapper for byte counts.

#include <cstdint>
#include <deque>
#include <optional>

#include "qos/units.h"

namespace sorvane {

class RateStatistics {
 public:
  RateStatistics(int64_t max_window_ms, float scale);
  void Reset();
  void Update(int64_t count, int64_t now_ms);
  std::optional<int64_t> Rate(int64_t now_ms);

 private:
  struct Bucket {
    int64_t sum = 0;
    int32_t num_samples = 0;
    int64_t timestamp_ms = 0;
  };
  void EraseOld(int64_t now_ms);

  std::deque<Bucket> buckets_;
  int64_t accumulated_count_ = 0;
  // Start of the measured span; -1 until the first Update.
  int64_t first_timestamp_ms_ = -1;
  // Once set, Rate gives nothing until Reset.
  bool overflow_ = false;
  int32_t num_samples_ = 0;
  const float scale_;
  const int64_t max_window_ms_;
  int64_t current_window_ms_;
};

class BitrateTracker {
 public:
  // The scale turns bytes per millisecond into bits per second: 1 byte in 1 ms is 8 bits in 1 ms,
  // or 8000 bits per second.
  explicit BitrateTracker(webrtc::TimeDelta max_window) : impl_(max_window.ms(), 8000.0f) {}
  void Update(int64_t bytes, webrtc::Timestamp now) { impl_.Update(bytes, now.ms()); }
  std::optional<webrtc::DataRate> Rate(webrtc::Timestamp now) {
    auto r = impl_.Rate(now.ms());
    if (!r) return std::nullopt;
    return webrtc::DataRate::BitsPerSec(*r);
  }

 private:
  RateStatistics impl_;
};

}  // namespace sorvane
