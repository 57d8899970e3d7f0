#include "common/task_queue.h"

#if defined(__linux__)
#include <pthread.h>
#endif

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "common/logger.h"

namespace sorvane {
namespace {

thread_local const TaskQueue* current_queue = nullptr;

constexpr std::chrono::hours kMaxWaitSlice{24};

// now + delay without overflowing the clock's range.
SteadyTimePoint SaturatingDeadline(SteadyTimePoint now, std::chrono::nanoseconds delay) {
  using Duration = SteadyTimePoint::duration;
  const auto d = std::chrono::duration_cast<Duration>(delay);
  const auto since_epoch = now.time_since_epoch();
  if (d.count() > 0 && since_epoch > Duration::max() - d) return SteadyTimePoint::max();
  if (d.count() < 0 && since_epoch < Duration::min() - d) return SteadyTimePoint::min();
  return now + d;
}

}  // namespace

TaskQueue::TaskQueue(std::string name, bool log_timing, int worker_count, int /*priority*/, SteadyTimeSource now)
    : name_(std::move(name)), log_timing_(log_timing), now_(std::move(now)) {
  try {
    MutexLock lock(&mutex_);
    for (int i = 0; i < worker_count; ++i) workers_.emplace_back([this] { WorkerThread(); });
  } catch (...) {
    Stop();  // no destructor runs for a half-built queue: join what started
    throw;
  }
}

TaskQueue::~TaskQueue() {
  Stop();
  // Tasks not yet due are destroyed with the heap, unrun.
}

bool TaskQueue::PostTask(AnyInvocable task) { return PostTaskAt(std::move(task), Now()); }

bool TaskQueue::PostDelayedTask(AnyInvocable task, std::chrono::nanoseconds delay) {
  return PostTaskAt(std::move(task), SaturatingDeadline(Now(), delay));
}

bool TaskQueue::PostTaskAt(AnyInvocable task, SteadyTimePoint deadline) {
  bool wake;
  {
    MutexLock lock(&mutex_);
    if (stopping_) return false;
    // A task sorting after the current top changes nothing for a sleeping worker.
    wake = heap_.empty() || deadline < heap_.front().deadline;
    heap_.push_back(ScheduledTask{Now(), deadline, next_sequence_++, std::move(task)});
    std::push_heap(heap_.begin(), heap_.end(), &TaskQueue::RunsAfter);
  }
  if (wake) wakeup_.NotifyOne();
  return true;
}

bool TaskQueue::IsCurrent() const { return current_queue == this; }

void TaskQueue::Stop() {
  std::vector<std::thread> workers;
  {
    MutexLock lock(&mutex_);
    stopping_ = true;
    workers.swap(workers_);
  }
  wakeup_.NotifyAll();
  for (auto& worker : workers) {
    if (worker.joinable()) worker.join();
  }
}

void TaskQueue::Clear() {
  std::vector<ScheduledTask> dropped;
  {
    MutexLock lock(&mutex_);
    dropped.swap(heap_);
  }
  wakeup_.NotifyAll();
  // `dropped` goes out of scope here: the tasks die outside the lock.
}

void TaskQueue::WorkerThread() {
#if defined(__linux__)
  // The queue's name on its threads (the kernel keeps 15 bytes), for the
  // profilers and /proc.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
#endif
  const TaskQueue* previous = current_queue;
  current_queue = this;
  mutex_.Lock();
  for (;;) {
    while (!stopping_ && heap_.empty()) wakeup_.Wait(mutex_);
    if (heap_.empty()) break;  // only when stopping

    if (log_timing_) SV_LOG_INFO("[TaskQueue: {}] size {}", name_, heap_.size());
    const SteadyTimePoint now = Now();
    if (heap_.front().deadline <= now) {
      std::pop_heap(heap_.begin(), heap_.end(), &TaskQueue::RunsAfter);
      ScheduledTask scheduled = std::move(heap_.back());
      heap_.pop_back();
      mutex_.Unlock();
      if (scheduled.task) {
        // A task that throws must not end the worker (an escaping exception
        // would terminate the process); log it and carry on.
        try {
          if (log_timing_) {
            SV_LOG_INFO("[TaskQueue: {}] Task queued for {} ms", name_, WholeMs(Now() - scheduled.posted_at));
            const auto start = Now();
            scheduled.task();
            SV_LOG_INFO("[TaskQueue: {}] Task executed in {} ms", name_, WholeMs(Now() - start));
          } else {
            scheduled.task();
          }
        } catch (const std::exception& e) {
          SV_LOG_ERROR("[TaskQueue: {}] Task threw exception: {}", name_, e.what());
        } catch (...) {
          SV_LOG_ERROR("[TaskQueue: {}] Task threw unknown exception", name_);
        }
      }
      scheduled.task = nullptr;  // destroy the closure before relocking
      mutex_.Lock();
      continue;
    }
    // Top not due yet: at stop, leave it for the destructor.
    if (stopping_) break;
    // Far deadlines are waited for in slices: the condition variable adds the
    // wait to its own clock, which must not overflow.
    const auto remaining = std::min<SteadyTimePoint::duration>(heap_.front().deadline - now, kMaxWaitSlice);
    if (remaining >= std::chrono::nanoseconds(1)) wakeup_.WaitFor(mutex_, remaining);
    if (stopping_) break;
    // Re-examine the top; Clear may have emptied the heap meanwhile.
  }
  mutex_.Unlock();
  current_queue = previous;
}

}  // namespace sorvane
