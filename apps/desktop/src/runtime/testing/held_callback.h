#pragma once

#include <atomic>
#include <future>
#include <thread>

#include "runtime/callback_gate.h"

namespace brennvale::testing {

// A peer callback that has entered its handler's gate and stays there until
// released, as one that never returns would; the destructor releases it.
class HeldCallback {
 public:
  explicit HeldCallback(CallbackGate& gate)
      : thread_([this, &gate] {
          CallbackGate::Guard guard = gate.Enter();
          inside_ = true;
          release_.get_future().wait();
        }) {}
  ~HeldCallback() {
    Release();
    thread_.join();
  }
  HeldCallback(const HeldCallback&) = delete;
  HeldCallback& operator=(const HeldCallback&) = delete;

  bool inside() const { return inside_.load(); }
  void Release() {
    if (!released_.exchange(true)) release_.set_value();
  }

 private:
  std::promise<void> release_;
  std::atomic<bool> inside_{false};
  std::atomic<bool> released_{false};
  std::thread thread_;  // last: it starts once the rest exists
};

}  // namespace brennvale::testing
