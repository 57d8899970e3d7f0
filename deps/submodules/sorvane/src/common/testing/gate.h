#pragma once

// One-shot signal between a test and a worker thread, with bounded waits so
// a broken queue fails the test instead of hanging it.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace sorvane {

class Gate {
 public:
  // Notifies under the lock, so a waiter that returns may destroy the gate
  // while the opening thread is still leaving Open.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return opened_.wait_for(lock, timeout, [this] { return open_; });
  }
  bool IsOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

}  // namespace sorvane
