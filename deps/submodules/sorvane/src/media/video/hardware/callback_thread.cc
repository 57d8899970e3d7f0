/*
 * One worker loop takes jobs from a queue it shares with the posting threads. A single condition
 * variable signals new work, finished work and stopping, so each waiter tests its own condition
 * again. The loop holds its own reference to the shared state, which lets it finish after Stop has
 * detached it and the object is gone.
 */
#include "media/video/hardware/callback_thread.h"

namespace sorvane::vt {

CallbackThread::CallbackThread() : state_(std::make_shared<State>()), thread_(&CallbackThread::Run, state_) {}

CallbackThread::~CallbackThread() { Stop(); }

void CallbackThread::Run(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  while (true) {
    state->changed.wait(lock, [&] { return state->stopped || !state->jobs.empty(); });
    if (state->stopped) return;
    std::function<void()> job = std::move(state->jobs.front());
    state->jobs.pop_front();
    state->running = true;
    lock.unlock();
    job();
    // Destroys what the job captured while `running` is still true and the mutex is free, so Drain
    // also waits for those destructors.
    job = nullptr;
    lock.lock();
    state->running = false;
    state->changed.notify_all();
  }
}

bool CallbackThread::Post(std::function<void()> job) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopped) return false;
  state_->jobs.push_back(std::move(job));
  state_->changed.notify_all();
  return true;
}

void CallbackThread::Drain() {
  if (OnThisThread()) return;
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->stopped || (state_->jobs.empty() && !state_->running); });
}

void CallbackThread::Stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    state_->jobs.clear();
    state_->changed.notify_all();
  }
  if (!thread_.joinable()) return;
  // A session invalidated from its own callback cannot join that callback's thread.
  if (OnThisThread()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool CallbackThread::OnThisThread() const { return thread_.get_id() == std::this_thread::get_id(); }

}  // namespace sorvane::vt
