#pragma once

// One worker thread running posted closures in order. Posting never blocks on
// the worker: hand-over goes through a lock-free multi-producer queue (a
// locked one under ThreadSanitizer).

#if !defined(__SANITIZE_THREAD__)
#include <concurrentqueue/concurrentqueue.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "thread_annotations/thread_annotations.h"

namespace brennvale {

class TaskQueueLockFree {
 public:
  TaskQueueLockFree();
  ~TaskQueueLockFree();
  TaskQueueLockFree(const TaskQueueLockFree&) = delete;
  TaskQueueLockFree& operator=(const TaskQueueLockFree&) = delete;

  // The future is ready once the task ran, or holds what it threw. Throws
  // std::runtime_error after Stop.
  std::future<void> Post(std::function<void()> task);

  // Runs every task posted so far, then joins the worker. Only the first call
  // does anything.
  void Stop();

 private:
  struct TaskItem {
    std::function<void()> task;
    std::promise<void> done;
  };

  void RunWorker();
  void DrainQueue();

#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer models none of the standalone fences the lock-free
  // queue is built on, and g++ says so at each of them; under it the tasks
  // wait in a locked deque that answers the same two calls.
  class Queue {
   public:
    explicit Queue(size_t) {}
    bool enqueue(TaskItem&& item) {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(std::move(item));
      return true;
    }
    bool try_dequeue(TaskItem& item) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (items_.empty()) return false;
      item = std::move(items_.front());
      items_.pop_front();
      return true;
    }

   private:
    std::mutex mutex_;
    std::deque<TaskItem> items_ GUARDED_BY(mutex_);
  };
#else
  // The queue with the token of its one producer (posts are serialised by
  // the lock); the token refers to the queue, so it goes first.
  class Queue {
   public:
    explicit Queue(size_t capacity) : queue_(capacity), producer_(queue_) {}
    bool enqueue(TaskItem&& item) { return queue_.enqueue(producer_, std::move(item)); }
    bool try_dequeue(TaskItem& item) { return queue_.try_dequeue(item); }

   private:
    moodycamel::ConcurrentQueue<TaskItem> queue_;
    moodycamel::ProducerToken producer_;
  };
#endif
  std::unique_ptr<Queue> queue_;
  std::atomic<int64_t> pending_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ GUARDED_BY(mutex_) = false;
  std::once_flag stop_once_;
  std::thread worker_;
};

}  // namespace brennvale
