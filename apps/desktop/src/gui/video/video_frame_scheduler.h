#pragma once

// Turns "a new frame may be shown" signals from any thread into presentation
// passes on the main thread, at most one queued at a time. Each pass gets
// the time its request waited in the main loop, in milliseconds.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "gui/main_loop/main_loop.h"

namespace brennvale {

class VideoFrameScheduler {
 public:
  // Built on the main thread, whose identity every operation checks.
  explicit VideoFrameScheduler(MainLoop* loop);
  ~VideoFrameScheduler();
  VideoFrameScheduler(const VideoFrameScheduler&) = delete;
  VideoFrameScheduler& operator=(const VideoFrameScheduler&) = delete;

  void Start(std::function<void(double)> callback);
  void SetEnabled(bool enabled);
  void Stop();
  bool IsRunning() const;
  // Callable from any thread; inert after Stop or a new Start.
  std::function<void()> Notifier() const;
  void Request();

 private:
  struct State {
    std::atomic<bool> enabled{false};
    std::atomic<bool> pending{false};
    std::function<void(double)> callback;  // main thread only
  };
  static void RequestPass(MainLoop* loop, const std::shared_ptr<State>& state);
  void CheckMainThread(const char* operation) const;

  MainLoop* loop_;
  std::thread::id main_thread_;
  std::shared_ptr<State> state_;
};

}  // namespace brennvale
