#pragma once

// Bounds log lines a remote peer can trigger (per packet, per frame): at most
// `burst` lines per window, the rest counted and reported with the next line
// let through.

#include <cstdint>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace sorvane {

class LogRateLimiter {
 public:
  LogRateLimiter(int64_t window_ms, uint32_t burst) : window_ms_(window_ms), burst_(burst) {}

  // True when a line may be written at `now_ms`; `suppressed` then holds how
  // many lines were held back since the last one written.
  bool Allow(int64_t now_ms, uint64_t* suppressed) {
    MutexLock lock(&mutex_);
    if (now_ms - window_start_ms_ >= window_ms_ || now_ms < window_start_ms_) {
      window_start_ms_ = now_ms;
      written_ = 0;
    }
    if (written_ >= burst_) {
      ++suppressed_;
      return false;
    }
    ++written_;
    if (suppressed) *suppressed = suppressed_;
    suppressed_ = 0;
    return true;
  }

 private:
  const int64_t window_ms_;
  const uint32_t burst_;
  Mutex mutex_;
  int64_t window_start_ms_ GUARDED_BY(mutex_) = INT64_MIN / 2;
  uint32_t written_ GUARDED_BY(mutex_) = 0;
  uint64_t suppressed_ GUARDED_BY(mutex_) = 0;
};

}  // namespace sorvane
