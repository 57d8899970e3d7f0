#include "common/task_queue_lock_free.h"

#include <exception>
#include <utility>

#include "common/logger.h"

namespace sorvane {
namespace {

thread_local int64_t current_task_queue_delay_ms = 0;

}  // namespace

TaskQueueLockFree::TaskQueueLockFree(std::string name, bool log_timing, int worker_count, SteadyTimeSource now)
    : name_(std::move(name)), log_timing_(log_timing), now_(std::move(now)), queue_(kInitialCapacity) {
  try {
    MutexLock lock(&mutex_);
    for (int i = 0; i < worker_count; ++i) workers_.emplace_back([this] { WorkerThread(); });
  } catch (...) {
    Stop();  // no destructor runs for a half-built queue: join what started
    throw;
  }
}

TaskQueueLockFree::~TaskQueueLockFree() {
  Stop();
  // Whatever a racing post left behind is destroyed with the queue, unrun.
}

int64_t TaskQueueLockFree::CurrentTaskQueueDelayMs() { return current_task_queue_delay_ms; }

void TaskQueueLockFree::PostTask(AnyInvocable task) {
  if (!task) return;
  {
    MutexLock lock(&mutex_);
    if (stopping_.load(std::memory_order_acquire)) return;
    TaskItem item{ReadSteady(now_), std::move(task)};
    // On allocation failure the item (and its task) is destroyed unrun.
    if (!queue_.enqueue(std::move(item))) return;
    pending_.fetch_add(1, std::memory_order_acq_rel);
  }
  wakeup_.NotifyOne();
}

void TaskQueueLockFree::Stop() {
  bool expected = false;
  if (!stopping_.compare_exchange_strong(expected, true)) return;
  // Taking the lock orders the flag before the wait of a worker that has
  // checked it but not yet gone to sleep.
  { MutexLock lock(&mutex_); }
  wakeup_.NotifyAll();
  std::vector<std::thread> workers;
  {
    MutexLock lock(&mutex_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) {
    if (worker.joinable()) worker.join();
  }
}

void TaskQueueLockFree::WorkerThread() {
  for (;;) {
    TaskItem item;
    if (!queue_.try_dequeue(item)) {
      MutexLock lock(&mutex_);
      while (!stopping_.load(std::memory_order_acquire) && pending_.load(std::memory_order_acquire) < 1) {
        wakeup_.Wait(mutex_);
      }
      // Posts are refused once stopping, so a zero count here means every
      // accepted task has been taken.
      if (stopping_.load(std::memory_order_acquire) && pending_.load(std::memory_order_acquire) < 1) return;
      continue;
    }
    pending_.fetch_sub(1, std::memory_order_acq_rel);
    if (!item.task) {
      SV_LOG_ERROR("[TaskQueue: {}] Dequeued empty task", name_);
      continue;
    }
    current_task_queue_delay_ms = WholeMs(ReadSteady(now_) - item.enqueued_at);
    const auto start = ReadSteady(now_);
    try {
      item.task();
    } catch (const std::exception& e) {
      SV_LOG_ERROR("[TaskQueue: {}] Task threw exception: {}", name_, e.what());
    } catch (...) {
      SV_LOG_ERROR("[TaskQueue: {}] Task threw unknown exception", name_);
    }
    if (log_timing_) {
      SV_LOG_INFO("[TaskQueue: {}] Task executed in {} ms", name_, WholeMs(ReadSteady(now_) - start));
    }
    // `item` and its closure are destroyed at the end of this iteration.
  }
}

}  // namespace sorvane
