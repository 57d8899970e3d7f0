#pragma once

// Helpers for tests that run two transports against each other: a worker
// thread that delivers signalling messages in order, the way the
// connection's worker does, what it does with each message, and a log of
// reported states to wait on.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "transport/ice_transport.h"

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

// What the connection does with a message on its worker thread; with
// trickle off the candidates come inside the descriptions.
inline void DeliverSignal(const std::shared_ptr<IceTransport>& target, const std::string& text, bool trickle) {
  if (!target) return;
  const nlohmann::json message = nlohmann::json::parse(text);
  const std::string type = message["type"];
  if (type == "offer") {
    target->SetTransmissionId(message["transmission_id"]);
    ASSERT_EQ(target->SetRemoteSdp(message["sdp"]), 0);
    if (trickle) {
      ASSERT_EQ(target->SendAnswer(), 0);
    }
    ASSERT_GE(target->GatherCandidates(), 0);
  } else if (type == "answer") {
    ASSERT_EQ(target->SetRemoteSdp(message["sdp"]), 0);
    if (trickle) {
      ASSERT_GE(target->GatherCandidates(), 0);
    }
  } else if (type == "new_candidate") {
    ASSERT_TRUE(trickle) << "candidate message with trickle off";
    // Late candidates may meet a stopped agent at teardown; the session
    // result is checked through the states.
    target->AddRemoteCandidate(message["sdp"], message["ufrag"]);
  }
}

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

// Data messages a transport delivered, by label, to wait on.
struct ReceivedData {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> items;
  static void OnData(const char* data, size_t size, const char*, size_t, const char* label, size_t label_size,
                     void* user_data) {
    auto* self = static_cast<ReceivedData*>(user_data);
    {
      std::lock_guard lock(self->mutex);
      self->items.emplace_back(std::string(label, label_size), std::string(data, size));
    }
    self->cv.notify_all();
  }
  bool WaitFor(const std::string& label, const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] {
      return std::find(items.begin(), items.end(), std::make_pair(label, text)) != items.end();
    });
  }
};

}  // namespace sorvane::testing
