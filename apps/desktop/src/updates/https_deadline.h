#pragma once

// A whole-request time limit for cpp-httplib clients, which only bound each
// connect, read and write: a watchdog stops the client's socket when the
// limit passes, so a server that trickles bytes cannot hold a request open.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <httplib.h>

namespace brennvale::updater {

// Runs `request` (which uses `client`) and stops the client if it is still
// running after `limit`, or as soon as `cancel` (when given) is raised: a
// stalled server never calls the receiver that would see the flag. Returns
// whether the limit was hit.
inline bool RunWithDeadline(httplib::ClientImpl& client, std::chrono::milliseconds limit,
                            const std::function<void()>& request, const std::atomic<bool>* cancel = nullptr) {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  bool expired = false;
  std::thread watchdog([&] {
    constexpr std::chrono::milliseconds kCancelPoll{20};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        expired = true;
        break;
      }
      const auto wake = cancel ? std::min(deadline, now + kCancelPoll) : deadline;
      if (done_changed.wait_until(lock, wake, [&] { return done; })) return;
      if (cancel && cancel->load()) break;
    }
    client.stop();
  });
  request();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  done_changed.notify_all();
  watchdog.join();
  return expired;
}

}  // namespace brennvale::updater
