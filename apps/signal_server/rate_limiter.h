#pragma once

// Token bucket: `rate` units (messages or bytes) per second sustained,
// `burst` at once.

#include <cstdint>

namespace brennvale::signal_server {

class RateLimiter {
 public:
  RateLimiter() = default;
  RateLimiter(double rate_per_second, double burst, int64_t now_ms)
      : rate_per_ms_(rate_per_second / 1000.0), burst_(burst), tokens_(burst), last_ms_(now_ms) {}

  bool Allow(int64_t now_ms, double cost = 1.0) {
    if (now_ms > last_ms_) {
      tokens_ += static_cast<double>(now_ms - last_ms_) * rate_per_ms_;
      if (tokens_ > burst_) tokens_ = burst_;
      last_ms_ = now_ms;
    }
    if (tokens_ < cost) return false;
    tokens_ -= cost;
    return true;
  }

 private:
  double rate_per_ms_ = 0;
  double burst_ = 0;
  double tokens_ = 0;
  int64_t last_ms_ = 0;
};

}  // namespace brennvale::signal_server
