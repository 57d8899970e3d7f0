/*
 * Checks draining, refusal after stop, exception logging, the pending count, delay and run-time
 * measurement, and ordering per producer. Gates hold the worker at a known point and a fake clock
 * is advanced by hand, so queue contents and measured times are exact.
 */
#include "common/task_queue_lock_free.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/testing/fake_steady_clock.h"
#include "common/testing/gate.h"
#include "common/testing/log_capture.h"

namespace sorvane {
namespace {

using std::chrono::milliseconds;

// Blocks the queue's worker until released, so posted tasks stay queued.
class BlockedWorker {
 public:
  // Returns once the blocking task is running, so that task has already left the pending count. It
  // holds one worker only, which suits the single-worker queues here. The task uses this object's
  // gates, so the object must outlive it.
  explicit BlockedWorker(TaskQueueLockFree& queue) {
    queue.PostTask([this] {
      started_.Open();
      release_.Wait();
    });
    EXPECT_TRUE(started_.Wait());
  }
  void Release() { release_.Open(); }

 private:
  Gate started_, release_;
};

TEST(TaskQueueLockFreeTest, TasksQueuedBeforeStopAllRun) {
  std::atomic<int> ran{0};
  TaskQueueLockFree queue("drain");
  {
    BlockedWorker blocked(queue);
    for (int i = 0; i < 10; ++i) queue.PostTask([&] { ++ran; });
    // Stop blocks the calling thread until the worker is joined, so the release has to come from
    // another thread.
    std::thread releaser([&] {
      std::this_thread::sleep_for(milliseconds(5));  // let Stop start waiting first
      blocked.Release();
    });
    queue.Stop();
    // The releaser refers to `blocked`, so it must finish before this scope ends.
    releaser.join();
  }
  EXPECT_EQ(ran, 10);
  queue.Stop();  // only the first call has an effect
  queue.PostTask([&] { ++ran; });
  EXPECT_EQ(ran, 10) << "still stopped: nothing runs after it";
}

TEST(TaskQueueLockFreeTest, PostAfterStopIsDroppedSilently) {
  LogCapture capture;
  TaskQueueLockFree queue("stopped");
  queue.Stop();
  auto destroyed = std::make_shared<int>(0);
  std::weak_ptr<int> watch = destroyed;
  std::atomic<bool> ran{false};
  // The closure takes over the only strong reference, so `watch` expiring right after the call
  // shows that the refused task was destroyed before PostTask returned.
  queue.PostTask([&, held = std::move(destroyed)] { ran = true; });
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(queue.PendingCount(), 0);
  EXPECT_FALSE(ran);
  capture.Sync();
  EXPECT_EQ(capture.Count("[TaskQueue: stopped]"), 0);
}

TEST(TaskQueueLockFreeTest, ThrowingTasksAreLoggedAndWorkerCarriesOn) {
  LogCapture capture;
  // Declared before the queue so that it outlives the worker, which the queue's destructor joins.
  Gate next;
  TaskQueueLockFree queue("encode");
  queue.PostTask([] { throw std::runtime_error("encoder exploded"); });
  // An int is not a std::exception, so this one reaches the catch-all handler.
  queue.PostTask([] { throw 7; });
  queue.PostTask([&] { next.Open(); });
  ASSERT_TRUE(next.Wait());
  EXPECT_TRUE(capture.WaitFor("[TaskQueue: encode] Task threw exception: encoder exploded"));
  EXPECT_TRUE(capture.WaitFor("[TaskQueue: encode] Task threw unknown exception"));
  capture.Sync();
  EXPECT_EQ(capture.Count("Task threw exception"), 1);
  for (const auto& line : capture.Lines()) {
    if (line.text.find("Task threw") != std::string::npos) {
      EXPECT_EQ(line.level, spdlog::level::err) << line.text;
      EXPECT_EQ(line.function, "WorkerThread") << line.text;
    }
  }
}

TEST(TaskQueueLockFreeTest, PendingCountFollowsQueuedTasks) {
  Gate done;
  TaskQueueLockFree queue("decode");
  EXPECT_EQ(queue.PendingCount(), 0);
  BlockedWorker blocked(queue);
  EXPECT_EQ(queue.PendingCount(), 0);
  for (int i = 1; i <= 3; ++i) {
    queue.PostTask([] {});
    EXPECT_EQ(queue.PendingCount(), i);
  }
  queue.PostTask(AnyInvocable());  // ignored
  EXPECT_EQ(queue.PendingCount(), 3);
  queue.PostTask([&] { done.Open(); });
  blocked.Release();
  ASSERT_TRUE(done.Wait());
  // The worker lowers the count before it runs a task, so once the last task has opened the gate
  // the count is already 0.
  EXPECT_EQ(queue.PendingCount(), 0);
}

TEST(TaskQueueLockFreeTest, CurrentTaskQueueDelayMeasuresTheWait) {
  FakeSteadyClock clock;
  Gate done;
  std::atomic<int64_t> seen_delay{-1};
  TaskQueueLockFree queue("delay", false, 1, clock.Source());
  BlockedWorker blocked(queue);
  queue.PostTask([&] {
    seen_delay = TaskQueueLockFree::CurrentTaskQueueDelayMs();
    done.Open();
  });
  // The task was stamped when posted and the worker is still held, so the whole 42.9 ms counts as
  // queueing delay.
  clock.Advance(std::chrono::microseconds(42900));  // truncates to 42 ms
  blocked.Release();
  ASSERT_TRUE(done.Wait());
  EXPECT_EQ(seen_delay, 42);
}

TEST(TaskQueueLockFreeTest, TimingLogReportsRunTime) {
  LogCapture capture;
  FakeSteadyClock clock;
  Gate done;
  TaskQueueLockFree queue("timed", true, 1, clock.Source());
  queue.PostTask([&] {
    // The worker reads the clock just before and after the task, so advancing it in here makes the
    // run time exactly 12 ms.
    clock.Advance(milliseconds(12));
    done.Open();
  });
  ASSERT_TRUE(done.Wait());
  // The gate opens inside the task, before the timing line is logged, so the line has to be waited
  // for.
  EXPECT_TRUE(capture.WaitFor("[TaskQueue: timed] Task executed in 12 ms"));
}

TEST(TaskQueueLockFreeTest, ManyProducersEachKeepTheirOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  // Starting at -1 lets each producer's first task, i = 0, pass the i - 1 check.
  std::vector<int> last_seen(kProducers, -1);
  std::atomic<int> out_of_order{0};
  std::atomic<int> ran{0};
  TaskQueueLockFree queue("feedback");
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // One worker: the tasks never run concurrently, so plain ints are safe.
        queue.PostTask([&, p, i] {
          if (last_seen[p] != i - 1) ++out_of_order;
          last_seen[p] = i;
          ++ran;
        });
      }
    });
  }
  // Producers must finish before Stop: a post arriving later would be dropped and the total would
  // fall short of 8000.
  for (auto& producer : producers) producer.join();
  // Stop drains the queue and joins the worker, so the counts checked next are final.
  queue.Stop();
  EXPECT_EQ(ran, kProducers * kPerProducer);
  EXPECT_EQ(out_of_order, 0);
}

TEST(TaskQueueLockFreeTest, DestructorStopsAndDrains) {
  std::atomic<int> ran{0};
  {
    // Closing this scope runs the destructor, which drains through Stop; `ran` sits outside so it
    // can still be read.
    TaskQueueLockFree queue("teardown");
    for (int i = 0; i < 100; ++i) queue.PostTask([&] { ++ran; });
  }
  EXPECT_EQ(ran, 100);
}

}  // namespace
}  // namespace sorvane
