#pragma once

// The alive-guard of one peer's callbacks: every media-library callback
// enters the gate first, a closed gate turns later callbacks into no-ops, and
// the closer can wait until the callbacks already inside have left, so the
// peer is destroyed only when none of its callbacks runs.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "thread_annotations/thread_annotations.h"

namespace brennvale {

class CallbackGate {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : gate_(other.gate_), entered_(other.entered_) {
      other.gate_ = nullptr;
      other.entered_ = false;
    }
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard();
    bool entered() const { return entered_; }
    explicit operator bool() const { return entered_; }

   private:
    friend class CallbackGate;
    Guard(CallbackGate* gate, bool entered) : gate_(gate), entered_(entered) {}
    CallbackGate* gate_ = nullptr;
    bool entered_ = false;
  };

  CallbackGate() = default;
  CallbackGate(const CallbackGate&) = delete;
  CallbackGate& operator=(const CallbackGate&) = delete;

  Guard Enter();
  bool IsOpen() const;
  // Closes only an open gate with no callback inside.
  bool TryCloseIfIdle();
  // Callbacks already inside run to their end.
  void Close();
  // Never from inside a callback of the same gate: it would wait for itself.
  void CloseAndWait();
  // The same, waiting no later than `until`; false when a callback is still inside then.
  bool CloseAndWaitUntil(std::chrono::steady_clock::time_point until);

 private:
  void Leave();

  mutable std::mutex lock_;
  std::condition_variable drained_;
  bool open_ GUARDED_BY(lock_) = true;
  int64_t inside_ GUARDED_BY(lock_) = 0;
};

}  // namespace brennvale
