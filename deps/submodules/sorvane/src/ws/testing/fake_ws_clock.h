#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "ws/ws_clock.h"

namespace sorvane::testing {

// A clock that only moves when the test says so. Waiters poll every couple
// of real milliseconds, so an Advance is seen without a notification.
class FakeWsClock final : public WsClock {
 public:
  TimePoint SteadyNow() const override {
    return TimePoint(std::chrono::nanoseconds(steady_ns_.load()));
  }
  int64_t WallNowMs() const override { return wall_ms_.load(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline) override {
    if (SteadyNow() >= deadline) return;
    cv.wait_for(lock, std::chrono::milliseconds(2));
  }

  void Advance(std::chrono::nanoseconds d) {
    steady_ns_ += d.count();
    wall_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }
  // Moves only the wall clock, as a sleep/wake or a clock change does.
  void JumpWall(std::chrono::milliseconds d) { wall_ms_ += d.count(); }

 private:
  // Start far from zero so "time point 0" never looks recent.
  std::atomic<int64_t> steady_ns_{int64_t{1000} * 1000 * 1000 * 1000};
  std::atomic<int64_t> wall_ms_{int64_t{1'700'000'000'000}};
};

}  // namespace sorvane::testing
