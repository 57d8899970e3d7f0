#pragma once

// Named worker queue for heavy media work (encoding, decoding, feedback
// processing): immediate tasks only, carried by a lock-free multi-producer
// queue (a locked one under ThreadSanitizer). Exceptions thrown by tasks are
// logged and the worker carries on.

#if !defined(__SANITIZE_THREAD__)
#include <concurrentqueue/concurrentqueue.h>
#endif

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/any_invocable.h"
#include "common/condition_variable.h"
#include "common/mutex.h"
#include "common/steady_time_source.h"
#include "common/thread_annotations.h"

namespace sorvane {

class TaskQueueLockFree {
 public:
  // `now` replaces the steady clock used to measure queueing delays.
  explicit TaskQueueLockFree(std::string name, bool log_timing = false, int worker_count = 1,
                             SteadyTimeSource now = {});
  ~TaskQueueLockFree();

  TaskQueueLockFree(const TaskQueueLockFree&) = delete;
  TaskQueueLockFree& operator=(const TaskQueueLockFree&) = delete;

  // Empty tasks are ignored; after Stop the task is destroyed unrun.
  void PostTask(AnyInvocable task);

  // Tasks queued and not yet taken by a worker.
  int32_t PendingCount() const { return pending_.load(std::memory_order_acquire); }

  // How long the task now running on this thread waited in its queue.
  static int64_t CurrentTaskQueueDelayMs();

  // Refuses further posts, lets the workers finish what is queued, joins
  // them. Only the first call has an effect. Never call from a worker.
  void Stop();

  const std::string& name() const { return name_; }

 private:
  struct TaskItem {
    SteadyTimePoint enqueued_at;
    AnyInvocable task;
  };

  void WorkerThread();

  static constexpr size_t kInitialCapacity = 1024;

  const std::string name_;
  const bool log_timing_;
  const SteadyTimeSource now_;
  std::atomic<bool> stopping_{false};
  std::atomic<int32_t> pending_{0};
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer models none of the standalone fences the lock-free
  // queue is built on, and g++ says so at each of them; under it the tasks
  // wait in a locked deque that answers the same two calls.
  class LockedQueue {
   public:
    explicit LockedQueue(size_t) {}
    bool enqueue(TaskItem&& item) {
      MutexLock lock(&mutex_);
      items_.push_back(std::move(item));
      return true;
    }
    bool try_dequeue(TaskItem& item) {
      MutexLock lock(&mutex_);
      if (items_.empty()) return false;
      item = std::move(items_.front());
      items_.pop_front();
      return true;
    }

   private:
    Mutex mutex_;
    std::deque<TaskItem> items_ GUARDED_BY(mutex_);
  };
  LockedQueue queue_;
#else
  moodycamel::ConcurrentQueue<TaskItem> queue_;
#endif
  // Only puts an idle worker to sleep and wakes it; the queue needs no lock.
  Mutex mutex_;
  ConditionVariable wakeup_;
  std::vector<std::thread> workers_ GUARDED_BY(mutex_);
};

}  // namespace sorvane
