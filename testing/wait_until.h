#pragma once

// Waits for an effect of another thread or process that gives no notice of
// its own: checks `done` until it holds or `timeout` passes, `step` apart.

#include <chrono>
#include <functional>
#include <thread>

namespace brennvale::testing {

inline bool WaitUntil(std::chrono::milliseconds timeout, const std::function<bool()>& done,
                      std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace brennvale::testing
