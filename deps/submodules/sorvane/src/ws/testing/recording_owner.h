#pragma once

// What the owner of a signalling client sees in tests: every message and
// status report, with an optional gate that holds the client's callback
// thread inside a chosen message callback.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ws/ws_status.h"

namespace sorvane::testing {

class RecordingOwner {
 public:
  void OnMessage(const std::string& text) {
    std::unique_lock lock(mutex_);
    messages_.push_back(text);
    cv_.notify_all();
    if (gate_closed_ && messages_.size() == gate_at_) {
      in_gate_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !gate_closed_; });
    }
  }
  void OnStatus(WsStatus s) {
    std::lock_guard lock(mutex_);
    statuses_.push_back(static_cast<int>(s));
  }
  // The next message to arrive stays in its callback until OpenGate.
  void CloseGate() {
    std::lock_guard lock(mutex_);
    gate_closed_ = true;
    gate_at_ = messages_.size() + 1;
  }
  void OpenGate() {
    std::lock_guard lock(mutex_);
    gate_closed_ = false;
    cv_.notify_all();
  }
  bool WaitInGate(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return in_gate_; });
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<int> statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  bool HasStatus(int s) {
    auto all = statuses();
    return std::find(all.begin(), all.end(), s) != all.end();
  }
  void ClearStatuses() {
    std::lock_guard lock(mutex_);
    statuses_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
  std::vector<int> statuses_;
  bool gate_closed_ = false;
  bool in_gate_ = false;
  size_t gate_at_ = 0;
};

}  // namespace sorvane::testing
