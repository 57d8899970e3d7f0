#include "common/task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "common/task_queue_lock_free.h"
#include "common/testing/fake_steady_clock.h"
#include "common/testing/gate.h"
#include "common/testing/log_capture.h"

namespace sorvane {
namespace {

using std::chrono::milliseconds;

// Sets a flag when the closure holding it is destroyed.
struct DestroyFlag {
  explicit DestroyFlag(std::shared_ptr<std::atomic<bool>> flag) : flag(std::move(flag)) {}
  DestroyFlag(DestroyFlag&& other) noexcept : flag(std::move(other.flag)) {}
  ~DestroyFlag() {
    if (flag) *flag = true;
  }
  std::shared_ptr<std::atomic<bool>> flag;
};

// Records the order in which tasks ran.
class RunLog {
 public:
  AnyInvocable Task(int id) {
    return [this, id] {
      std::lock_guard<std::mutex> lock(mutex_);
      order_.push_back(id);
    };
  }
  std::vector<int> order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> order_;
};

TEST(AnyInvocableTest, OwnsMoveOnlyCallablesAndReportsEmptiness) {
  auto value = std::make_unique<int>(7);
  int seen = 0;
  AnyInvocable task([value = std::move(value), &seen] { seen = *value; });
  ASSERT_TRUE(task);
  AnyInvocable moved = std::move(task);
  EXPECT_FALSE(task);  // NOLINT(bugprone-use-after-move)
  moved();
  EXPECT_EQ(seen, 7);

  AnyInvocable empty;
  EXPECT_FALSE(empty);
  EXPECT_THROW(empty(), std::bad_function_call);
  void (*null_function)() = nullptr;
  EXPECT_FALSE(AnyInvocable(null_function));
  EXPECT_FALSE(AnyInvocable(std::function<void()>()));
}

struct OrderRow {
  const char* name;
  // Delays in ms relative to the (frozen) posting time; nullopt posts with PostTask.
  std::vector<std::optional<int>> delays_ms;
  std::vector<int> expected_order;
};

TEST(TaskQueueTest, RunsByDeadlineThenPostingOrder) {
  const std::vector<OrderRow> rows = {
      {"immediate tasks are first-in first-out", {std::nullopt, std::nullopt, std::nullopt}, {0, 1, 2}},
      {"equal deadlines keep posting order", {10, 10, 10}, {0, 1, 2}},
      {"earlier deadline first", {30, 10, 20}, {1, 2, 0}},
      {"zero delay behaves like PostTask", {std::nullopt, 0, std::nullopt, 5}, {0, 1, 2, 3}},
      {"negative delay runs before earlier-posted tasks", {std::nullopt, 5, -3}, {2, 0, 1}},
      {"delayed and immediate interleave by due time", {20, std::nullopt, 10, std::nullopt}, {1, 3, 2, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeSteadyClock clock;
    Gate started, release, done;
    RunLog log;
    TaskQueue queue("order", false, 1, 0, clock.Source());
    ASSERT_TRUE(queue.PostTask([&] {
      started.Open();
      release.Wait();
    }));
    ASSERT_TRUE(started.Wait());
    for (size_t i = 0; i < row.delays_ms.size(); ++i) {
      const int id = static_cast<int>(i);
      if (row.delays_ms[i]) {
        ASSERT_TRUE(queue.PostDelayedTask(log.Task(id), milliseconds(*row.delays_ms[i])));
      } else {
        ASSERT_TRUE(queue.PostTask(log.Task(id)));
      }
    }
    // Due after everything above (the largest delay is 30 ms).
    ASSERT_TRUE(queue.PostDelayedTask([&] { done.Open(); }, milliseconds(31)));
    clock.Advance(milliseconds(100));
    release.Open();
    ASSERT_TRUE(done.Wait());
    EXPECT_EQ(log.order(), row.expected_order);
  }
}

TEST(TaskQueueTest, EarlierTaskWakesWorkerSleepingUntilLaterDeadline) {
  FakeSteadyClock clock;
  auto later_destroyed = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> later_ran{false};
  Gate earlier_ran;
  {
    TaskQueue queue("wake", false, 1, 0, clock.Source());
    ASSERT_TRUE(queue.PostDelayedTask([&, guard = DestroyFlag(later_destroyed)] { later_ran = true; },
                                      std::chrono::hours(1)));
    // Without a wake-up the worker would sleep for an hour of real time.
    ASSERT_TRUE(queue.PostTask([&] { earlier_ran.Open(); }));
    EXPECT_TRUE(earlier_ran.Wait());
    EXPECT_FALSE(later_ran);
    EXPECT_FALSE(*later_destroyed);
  }
  EXPECT_FALSE(later_ran);
  EXPECT_TRUE(*later_destroyed);
}

TEST(TaskQueueTest, DelayedTaskWaitsForItsDeadlineOnTheRealClock) {
  Gate ran;
  std::chrono::steady_clock::time_point run_at;
  TaskQueue queue("real");
  const auto posted = std::chrono::steady_clock::now();
  ASSERT_TRUE(queue.PostDelayedTask(
      [&] {
        run_at = std::chrono::steady_clock::now();
        ran.Open();
      },
      milliseconds(20)));
  ASSERT_TRUE(ran.Wait());
  EXPECT_GE(run_at - posted, milliseconds(20));
}

TEST(TaskQueueTest, PostAfterStopIsRefusedAndTaskDestroyedUnrun) {
  LogCapture capture;
  TaskQueue queue("stopped");
  queue.Stop();
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> ran{false};
  EXPECT_FALSE(queue.PostTask([&, guard = DestroyFlag(destroyed)] { ran = true; }));
  EXPECT_TRUE(*destroyed);
  EXPECT_FALSE(queue.PostDelayedTask([&] { ran = true; }, milliseconds(0)));
  EXPECT_FALSE(queue.PostTaskAt([&] { ran = true; }, queue.Now()));
  queue.Stop();  // a second stop is harmless
  EXPECT_FALSE(ran);
  capture.Sync();
  EXPECT_EQ(capture.Count("[TaskQueue: stopped]"), 0);
}

TEST(TaskQueueTest, StopRunsDueTasksAndLeavesLaterOnesForTheDestructor) {
  auto later_destroyed = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> due_ran{false};
  std::atomic<bool> later_ran{false};
  auto queue = std::make_unique<TaskQueue>("stop");
  Gate started, release;
  ASSERT_TRUE(queue->PostTask([&] {
    started.Open();
    release.Wait();
  }));
  ASSERT_TRUE(started.Wait());
  ASSERT_TRUE(queue->PostTask([&] { due_ran = true; }));
  ASSERT_TRUE(
      queue->PostDelayedTask([&, guard = DestroyFlag(later_destroyed)] { later_ran = true; }, std::chrono::seconds(1)));
  std::thread stopper([&] { queue->Stop(); });
  // Stop waits for the running task; once released, the due task still runs.
  release.Open();
  stopper.join();
  EXPECT_TRUE(due_ran);
  EXPECT_FALSE(later_ran);
  EXPECT_FALSE(*later_destroyed);
  queue.reset();
  EXPECT_FALSE(later_ran);
  EXPECT_TRUE(*later_destroyed);
}

TEST(TaskQueueTest, ClearDropsQueuedTasksAndPostingContinues) {
  FakeSteadyClock clock;
  std::vector<std::shared_ptr<std::atomic<bool>>> destroyed;
  std::atomic<int> ran{0};
  Gate after;
  TaskQueue queue("clear", false, 1, 0, clock.Source());
  for (int i = 0; i < 3; ++i) {
    destroyed.push_back(std::make_shared<std::atomic<bool>>(false));
    ASSERT_TRUE(queue.PostDelayedTask([&, guard = DestroyFlag(destroyed.back())] { ++ran; }, milliseconds(50 + i)));
  }
  queue.Clear();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(*destroyed[i]) << "task " << i;
  ASSERT_TRUE(queue.PostTask([&] { after.Open(); }));
  EXPECT_TRUE(after.Wait());
  EXPECT_EQ(ran, 0);
}

TEST(TaskQueueTest, EmptyTaskIsAcceptedAndSkipped) {
  Gate next;
  TaskQueue queue("empty");
  EXPECT_TRUE(queue.PostTask(AnyInvocable()));
  ASSERT_TRUE(queue.PostTask([&] { next.Open(); }));
  EXPECT_TRUE(next.Wait());
}

TEST(TaskQueueTest, ThrowingTaskIsLoggedAndWorkerCarriesOn) {
  LogCapture capture;
  Gate next;
  TaskQueue queue("throwing");
  ASSERT_TRUE(queue.PostTask([] { throw std::runtime_error("pacer state broken"); }));
  ASSERT_TRUE(queue.PostTask([] { throw 42; }));
  ASSERT_TRUE(queue.PostTask([&] { next.Open(); }));
  EXPECT_TRUE(next.Wait());
  EXPECT_TRUE(capture.WaitFor("[TaskQueue: throwing] Task threw exception: pacer state broken"));
  EXPECT_TRUE(capture.WaitFor("[TaskQueue: throwing] Task threw unknown exception"));
  for (const auto& line : capture.Lines()) {
    if (line.text.find("Task threw") != std::string::npos) {
      EXPECT_EQ(line.level, spdlog::level::err) << line.text;
      EXPECT_EQ(line.function, "WorkerThread") << line.text;
    }
  }
}

TEST(TaskQueueTest, TasksMayPostToTheirOwnQueue) {
  Gate inner;
  TaskQueue queue("reentrant");
  ASSERT_TRUE(queue.PostTask([&] { EXPECT_TRUE(queue.PostTask([&] { inner.Open(); })); }));
  EXPECT_TRUE(inner.Wait());
}

TEST(TaskQueueTest, IsCurrentOnlyOnItsOwnWorker) {
  std::atomic<int> checks{0};
  Gate done_mine, done_other, done_lock_free;
  TaskQueue queue("mine");
  TaskQueue other("other");
  TaskQueueLockFree lock_free("lock free");
  EXPECT_FALSE(queue.IsCurrent());
  ASSERT_TRUE(queue.PostTask([&] {
    if (queue.IsCurrent() && !other.IsCurrent()) ++checks;
    done_mine.Open();
  }));
  ASSERT_TRUE(other.PostTask([&] {
    if (!queue.IsCurrent() && other.IsCurrent()) ++checks;
    done_other.Open();
  }));
  lock_free.PostTask([&] {
    if (!queue.IsCurrent() && !other.IsCurrent()) ++checks;
    done_lock_free.Open();
  });
  ASSERT_TRUE(done_mine.Wait());
  ASSERT_TRUE(done_other.Wait());
  ASSERT_TRUE(done_lock_free.Wait());
  EXPECT_EQ(checks, 3);
}

TEST(TaskQueueTest, TimingLogsReportQueueingAndRunTimes) {
  LogCapture capture;
  FakeSteadyClock clock;
  Gate started, release, done;
  TaskQueue queue("timed", true, 1, 0, clock.Source());
  ASSERT_TRUE(queue.PostTask([&] {
    started.Open();
    release.Wait();
  }));
  ASSERT_TRUE(started.Wait());
  ASSERT_TRUE(queue.PostTask([&] {
    clock.Advance(milliseconds(3));
    done.Open();
  }));
  clock.Advance(std::chrono::microseconds(7900));  // whole milliseconds truncate: 7
  release.Open();
  ASSERT_TRUE(done.Wait());
  EXPECT_TRUE(capture.WaitFor("[TaskQueue: timed] Task queued for 7 ms"));
  EXPECT_TRUE(capture.WaitFor("[TaskQueue: timed] Task executed in 3 ms"));
  EXPECT_TRUE(capture.WaitFor("[TaskQueue: timed] size "));
}

TEST(TaskQueueTest, FarDeadlinesDoNotOverflow) {
  Gate ran;
  TaskQueue queue("far");
  EXPECT_TRUE(queue.PostDelayedTask([] {}, std::chrono::nanoseconds::max()));
  EXPECT_TRUE(queue.PostDelayedTask([] {}, std::chrono::nanoseconds::min()));
  ASSERT_TRUE(queue.PostTask([&] { ran.Open(); }));
  EXPECT_TRUE(ran.Wait());
}

}  // namespace
}  // namespace sorvane
