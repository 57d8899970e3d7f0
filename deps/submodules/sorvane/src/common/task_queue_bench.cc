/*
 * Compares the two task queues on the delay from post to start with an idle worker, and on how
 * fast one producer can post while the worker drains. The measuring loops are templates that take
 * the post call as a parameter, so both queues go through the same code.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "common/task_queue.h"
#include "common/task_queue_lock_free.h"

namespace sorvane {
namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// Time from posting a task to the moment it starts running, worker idle.
template <typename Queue, typename Post>
void PostToRunLatency(benchmark::State& state, Queue& queue, Post post) {
  std::atomic<int64_t> started_ns{0};
  for (auto _ : state) {
    // Zero means not started. Without this reset before the post, the spin below would accept the
    // previous iteration's time.
    started_ns.store(0, std::memory_order_relaxed);
    const int64_t posted_ns = NowNs();
    post(queue, [&started_ns] { started_ns.store(NowNs(), std::memory_order_release); });
    int64_t ran;
    // Spinning keeps this thread's own wake-up out of the iteration, and waiting for the start
    // means the next post doesn't queue behind an unstarted task.
    while ((ran = started_ns.load(std::memory_order_acquire)) == 0) {
    }
    // Manual timing expects seconds, hence the factor from nanoseconds.
    state.SetIterationTime(static_cast<double>(ran - posted_ns) * 1e-9);
  }
}

void BM_TaskQueuePostToRunLatency(benchmark::State& state) {
  TaskQueue queue("bench");
  PostToRunLatency(state, queue, [](TaskQueue& q, AnyInvocable task) { q.PostTask(std::move(task)); });
}
BENCHMARK(BM_TaskQueuePostToRunLatency)->UseManualTime();

void BM_TaskQueueLockFreePostToRunLatency(benchmark::State& state) {
  TaskQueueLockFree queue("bench");
  PostToRunLatency(state, queue, [](TaskQueueLockFree& q, AnyInvocable task) { q.PostTask(std::move(task)); });
}
BENCHMARK(BM_TaskQueueLockFreePostToRunLatency)->UseManualTime();

// Sustained posting from one producer while the worker drains.
template <typename Queue, typename Post>
void Throughput(benchmark::State& state, Post post) {
  std::atomic<int64_t> ran{0};
  int64_t posted = 0;
  {
    // The queue lives in an inner scope, so its worker is joined while the counter its tasks
    // increment still exists.
    Queue queue("bench");
    for (auto _ : state) {
      post(queue, [&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
      ++posted;
    }
    // The timed section ends with the range loop, so waiting for the backlog is not part of it.
    while (ran.load(std::memory_order_relaxed) < posted) {
    }
  }
  state.counters["tasks/s"] = benchmark::Counter(static_cast<double>(posted), benchmark::Counter::kIsRate);
}

void BM_TaskQueueThroughput(benchmark::State& state) {
  Throughput<TaskQueue>(state, [](TaskQueue& q, AnyInvocable task) { q.PostTask(std::move(task)); });
}
BENCHMARK(BM_TaskQueueThroughput);

void BM_TaskQueueLockFreeThroughput(benchmark::State& state) {
  Throughput<TaskQueueLockFree>(state, [](TaskQueueLockFree& q, AnyInvocable task) { q.PostTask(std::move(task)); });
}
BENCHMARK(BM_TaskQueueLockFreeThroughput);

}  // namespace
}  // namespace sorvane
