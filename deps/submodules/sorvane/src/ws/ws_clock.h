#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace sorvane {

// Time source and timed wait of the signalling client. Reconnect backoff and
// heartbeat run on it, so tests can move time forward instead of sleeping.
class WsClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~WsClock() = default;

  virtual TimePoint SteadyNow() const = 0;
  // Wall-clock time in milliseconds since 1970; jumps reveal sleep and wake.
  virtual int64_t WallNowMs() const = 0;
  // Waits on `cv` (with `lock` held on entry and exit) until it is notified,
  // `deadline` is reached on this clock, or a spurious wake-up. Callers loop.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         TimePoint deadline) = 0;
};

// The real steady and system clocks.
std::shared_ptr<WsClock> SystemWsClock();

}  // namespace sorvane
