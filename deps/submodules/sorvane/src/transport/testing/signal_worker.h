#pragma once

// Helpers for tests that run two transports against each other: a worker
// thread that delivers signalling messages in order, the way the
// connection's worker does, and a log of reported states to wait on.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorvane::testing {

class SignalWorker {
 public:
  SignalWorker() : thread_([this] { Run(); }) {}
  ~SignalWorker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (true) {
      cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
      if (stop_) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  std::thread thread_;
};

class StateLog {
 public:
  void Add(const std::string& state) {
    {
      std::lock_guard lock(mutex_);
      states_.push_back(state);
    }
    cv_.notify_all();
  }
  bool WaitFor(const std::string& state, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout,
                        [&] { return std::find(states_.begin(), states_.end(), state) != states_.end(); });
  }
  std::vector<std::string> states() {
    std::lock_guard lock(mutex_);
    return states_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> states_;
};

}  // namespace sorvane::testing
