#pragma once

// Token bucket: `rate` units (messages or bytes) per second sustained,
// `burst` at once.

#include <cmath>
#include <cstdint>

namespace brennvale::signal_server {

class RateLimiter {
 public:
  RateLimiter() = default;
  RateLimiter(double rate_per_second, double burst, int64_t now_ms)
      : rate_per_ms_(rate_per_second / 1000.0), burst_(burst), tokens_(burst), last_ms_(now_ms) {}

  bool Allow(int64_t now_ms, double cost = 1.0) {
    Refill(now_ms);
    if (tokens_ < cost) return false;
    tokens_ -= cost;
    return true;
  }

  // How long until `cost` is there (0 when it is), without taking it.
  int64_t WaitMs(int64_t now_ms, double cost = 1.0) {
    Refill(now_ms);
    if (tokens_ >= cost) return 0;
    if (rate_per_ms_ <= 0) return INT64_MAX;
    return static_cast<int64_t>(std::ceil((cost - tokens_) / rate_per_ms_));
  }

  // Back to its whole burst: as good as a new one.
  bool Full(int64_t now_ms) {
    Refill(now_ms);
    return tokens_ >= burst_;
  }

 private:
  void Refill(int64_t now_ms) {
    if (now_ms > last_ms_) {
      tokens_ += static_cast<double>(now_ms - last_ms_) * rate_per_ms_;
      if (tokens_ > burst_) tokens_ = burst_;
      last_ms_ = now_ms;
    }
  }

  double rate_per_ms_ = 0;
  double burst_ = 0;
  double tokens_ = 0;
  int64_t last_ms_ = 0;
};

}  // namespace brennvale::signal_server
