#pragma once

// Base of the library's self-driven worker threads (audio sender, video
// receiver): the thread sleeps until the earliest requested wake-up and then
// runs one Process step of the derived class. Nothing is queued in it.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "common/condition_variable.h"
#include "common/mutex.h"
#include "common/steady_time_source.h"
#include "common/thread_annotations.h"

namespace sorvane {

class ThreadBase {
 public:
  virtual ~ThreadBase();

  ThreadBase(const ThreadBase&) = delete;
  ThreadBase& operator=(const ThreadBase&) = delete;

  void SetName(std::string name);
  std::string name() const;

  // Starts the thread once; a second call while running does nothing.
  void Start();
  // Asks for a Process run `ms` from now (0 or negative: at once). Only an
  // earlier time than the pending one changes anything.
  void WakeUpAfter(int64_t ms);
  // Clears running, wakes the thread and joins it. Safe to repeat; after it
  // Start may run a new thread. Never call from inside Process.
  void Stop();

  bool IsRunning() const { return running_.load(); }

 protected:
  ThreadBase();
  // `now` replaces the steady clock for the wake-up times.
  explicit ThreadBase(SteadyTimeSource now);

  // One step of the derived class's work; must not throw. Runs without the
  // mutex held, so it may call WakeUpAfter.
  virtual void Process() = 0;

 private:
  static constexpr int64_t kNoWakeup = INT64_MAX;

  void ThreadLoop();
  int64_t NowNs() const;

  const SteadyTimeSource now_;
  std::thread thread_;
  mutable Mutex mutex_;
  ConditionVariable wakeup_;
  std::string name_ GUARDED_BY(mutex_) = "UnnamedThread";
  int64_t next_wakeup_ns_ GUARDED_BY(mutex_) = kNoWakeup;
  std::atomic<bool> running_{false};
};

}  // namespace sorvane
