/*
 * Counts the callbacks inside and lets a closer wait for that count to reach zero. The open flag
 * and the count change under one mutex, so a callback is either refused or already counted when a
 * closer looks. Nothing here opens the gate again.
 */
#include "runtime/callback_gate.h"

namespace brennvale {

CallbackGate::Guard::~Guard() {
  if (entered_ && gate_) gate_->Leave();
}

CallbackGate::Guard CallbackGate::Enter() {
  std::lock_guard lock(lock_);
  if (open_) ++inside_;
  return Guard(this, open_);
}

void CallbackGate::Leave() {
  std::lock_guard lock(lock_);
  // Runs at each return to zero, with the gate open or closed; waiters test the count again under
  // the lock.
  if (--inside_ == 0) drained_.notify_all();
}

bool CallbackGate::IsOpen() const {
  std::lock_guard lock(lock_);
  return open_;
}

bool CallbackGate::TryCloseIfIdle() {
  std::lock_guard lock(lock_);
  if (!open_ || inside_ != 0) return false;
  open_ = false;
  return true;
}

void CallbackGate::Close() {
  std::lock_guard lock(lock_);
  open_ = false;
}

void CallbackGate::CloseAndWait() {
  std::unique_lock lock(lock_);
  open_ = false;
  drained_.wait(lock, [&]() REQUIRES(lock_) { return inside_ == 0; });
}

bool CallbackGate::CloseAndWaitUntil(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(lock_);
  open_ = false;
  return drained_.wait_until(lock, until, [&]() REQUIRES(lock_) { return inside_ == 0; });
}

}  // namespace brennvale
