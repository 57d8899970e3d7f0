/*
 * Collapses wake-ups from several threads into single callbacks posted to a main loop. Start makes
 * a shared State that stays disabled until SetEnabled(true); Request and the functions made by
 * Notifier both go through RequestPass. Queued passes and notifiers share ownership of that State,
 * so Stop can disable it and let go while they still refer to it.
 */
#include "gui/video/video_frame_scheduler.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace brennvale {

VideoFrameScheduler::VideoFrameScheduler(MainLoop* loop) : loop_(loop), main_thread_(std::this_thread::get_id()) {}

VideoFrameScheduler::~VideoFrameScheduler() { Stop(); }

// A call from another thread is a programming error: stop at once.
void VideoFrameScheduler::CheckMainThread(const char* operation) const {
  if (std::this_thread::get_id() == main_thread_) return;
  std::fprintf(stderr, "%s: video_frame_scheduler: assertion 'IsMainThread()' failed\n", operation);
  std::abort();
}

void VideoFrameScheduler::Start(std::function<void(double)> callback) {
  CheckMainThread("Start");
  Stop();
  // A fresh State cuts off earlier notifiers, which keep the old, disabled one.
  state_ = std::make_shared<State>();
  state_->callback = std::move(callback);
}

void VideoFrameScheduler::SetEnabled(bool enabled) {
  CheckMainThread("SetEnabled");
  if (state_) state_->enabled.store(enabled, std::memory_order_seq_cst);
}

void VideoFrameScheduler::Stop() {
  CheckMainThread("Stop");
  if (!state_) return;
  state_->enabled.store(false, std::memory_order_seq_cst);
  state_->callback = nullptr;
  state_.reset();
}

bool VideoFrameScheduler::IsRunning() const {
  CheckMainThread("IsRunning");
  return state_ && state_->callback;
}

std::function<void()> VideoFrameScheduler::Notifier() const {
  CheckMainThread("Notifier");
  return [loop = loop_, state = state_] {
    if (state) RequestPass(loop, state);
  };
}

void VideoFrameScheduler::Request() {
  CheckMainThread("Request");
  if (state_) RequestPass(loop_, state_);
}

void VideoFrameScheduler::RequestPass(MainLoop* loop, const std::shared_ptr<State>& state) {
  // The enabled test comes first: a refused request must not set pending, since no pass would run
  // to clear it.
  if (!state->enabled.load(std::memory_order_acquire) || state->pending.exchange(true)) return;
  const auto requested = std::chrono::steady_clock::now();
  loop->Post([state, requested] {
    // Cleared before the callback, so a request made during the pass queues another instead of
    // being lost.
    state->pending.store(false, std::memory_order_release);
    if (!state->enabled.load(std::memory_order_acquire)) return;
    // Runs a copy, because the callback may call Stop, which empties the original.
    std::function<void(double)> callback = state->callback;
    if (!callback) return;
    const std::chrono::duration<double, std::milli> waited = std::chrono::steady_clock::now() - requested;
    callback(waited.count());
  });
}

}  // namespace brennvale
