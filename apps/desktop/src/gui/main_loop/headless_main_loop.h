#pragma once

// A main loop without windows: timers and posted closures on the thread that
// calls Run, woken through a pipe. SIGINT and SIGTERM can be routed to a
// callback on the loop thread.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "base/unique_fd.h"
#include "gui/main_loop/main_loop.h"
#include "thread_annotations/thread_annotations.h"

namespace brennvale {

class HeadlessMainLoop : public MainLoop {
 public:
  using Clock = std::chrono::steady_clock;

  HeadlessMainLoop();
  ~HeadlessMainLoop() override;

  void Run() override;
  void Quit() override;
  TimerId StartTimer(std::chrono::milliseconds interval, std::function<void()> callback) override;
  void RestartTimer(TimerId id, std::chrono::milliseconds interval) override;
  void StopTimer(TimerId id) override;
  void Post(std::function<void()> closure) override;

  // SIGINT and SIGTERM call on_signal on the loop thread (one loop per
  // process may do this). The previous handlers come back on destruction.
  void HandleTerminationSignals(std::function<void(int)> on_signal) override;

 private:
  struct Timer {
    std::chrono::milliseconds interval;
    Clock::time_point due;
    std::function<void()> callback;
  };

  void RunPosted();
  void RunDueTimers();
  void ReadWakeups();
  int MillisecondsUntilNextTimer() const;

  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_ GUARDED_BY(mutex_);
  // Main-thread state.
  std::map<TimerId, Timer> timers_;
  TimerId next_timer_ = 1;
  bool quit_ = false;
  bool handles_signals_ = false;
  std::function<void(int)> on_signal_;
};

}  // namespace brennvale
