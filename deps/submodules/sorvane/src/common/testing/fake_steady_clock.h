#pragma once

// Manually advanced steady clock for tests of queues and worker threads.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/steady_time_source.h"

namespace sorvane {

class FakeSteadyClock {
 public:
  explicit FakeSteadyClock(std::chrono::nanoseconds start = std::chrono::hours(1)) : now_ns_(start.count()) {}

  SteadyTimePoint Now() const { return SteadyTimePoint(std::chrono::nanoseconds(now_ns_.load())); }
  void Advance(std::chrono::nanoseconds d) { now_ns_.fetch_add(d.count()); }

  // The source stays valid only while this clock lives.
  SteadyTimeSource Source() const {
    return [this] { return Now(); };
  }

 private:
  std::atomic<int64_t> now_ns_;
};

}  // namespace sorvane
