#pragma once

// Named worker queue for serialised and delayed work (congestion control,
// pacing, data channels, packet history). Immediate and delayed tasks share
// one min-heap ordered by deadline, then by posting order.

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/any_invocable.h"
#include "common/condition_variable.h"
#include "common/mutex.h"
#include "common/steady_time_source.h"
#include "common/thread_annotations.h"

namespace sorvane {

class TaskQueue {
 public:
  // Starts `worker_count` threads at once. `priority` is reserved for a
  // scheduling hint and currently unused. `now` replaces the steady clock.
  explicit TaskQueue(std::string name, bool log_timing = false, int worker_count = 1, int priority = 0,
                     SteadyTimeSource now = {});
  ~TaskQueue();

  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // All three return false once the queue is stopping; the task is then
  // destroyed unrun. An empty task is accepted and skipped when due.
  bool PostTask(AnyInvocable task);
  // A zero or negative delay makes the task due at once.
  bool PostDelayedTask(AnyInvocable task, std::chrono::nanoseconds delay);
  bool PostTaskAt(AnyInvocable task, SteadyTimePoint deadline);

  // True on a worker thread of this queue.
  bool IsCurrent() const;

  // Refuses further posts and joins the workers; due tasks still run first,
  // later ones stay queued until destruction. Never call from a worker.
  void Stop();
  // Drops every queued task unrun; posting stays possible.
  void Clear();

  const std::string& name() const { return name_; }
  SteadyTimePoint Now() const { return ReadSteady(now_); }

 private:
  struct ScheduledTask {
    SteadyTimePoint posted_at;
    SteadyTimePoint deadline;
    uint64_t sequence;
    AnyInvocable task;
  };
  // Heap comparator: true when `a` runs after `b`.
  static bool RunsAfter(const ScheduledTask& a, const ScheduledTask& b) {
    if (a.deadline != b.deadline) return a.deadline > b.deadline;
    return a.sequence > b.sequence;
  }

  void WorkerThread();

  const std::string name_;
  const bool log_timing_;
  const SteadyTimeSource now_;
  Mutex mutex_;
  ConditionVariable wakeup_;
  std::vector<std::thread> workers_ GUARDED_BY(mutex_);
  std::vector<ScheduledTask> heap_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  uint64_t next_sequence_ GUARDED_BY(mutex_) = 0;
};

}  // namespace sorvane
