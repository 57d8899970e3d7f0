#pragma once

// One worker thread running posted closures in order. Posting never blocks on
// the worker: hand-over goes through a lock-free multi-producer queue.

#include <concurrentqueue/concurrentqueue.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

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

  std::unique_ptr<moodycamel::ConcurrentQueue<TaskItem>> queue_;
  std::unique_ptr<moodycamel::ProducerToken> producer_;
  std::atomic<int64_t> pending_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ GUARDED_BY(mutex_) = false;
  std::once_flag stop_once_;
  std::thread worker_;
};

}  // namespace brennvale
