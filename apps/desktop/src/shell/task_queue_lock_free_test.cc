#include "shell/task_queue_lock_free.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brennvale {
namespace {

using namespace std::chrono_literals;

TEST(TaskQueueLockFreeTest, RunsTasksInPostOrder) {
  TaskQueueLockFree queue;
  std::vector<int> order;
  std::vector<std::future<void>> futures;
  for (int i = 0; i < 100; ++i) futures.push_back(queue.Post([&order, i] { order.push_back(i); }));
  for (auto& f : futures) f.get();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(TaskQueueLockFreeTest, ThrowingTaskReachesItsFutureAndLaterTasksRun) {
  TaskQueueLockFree queue;
  auto bad = queue.Post([] { throw std::logic_error("boom"); });
  std::atomic<bool> ran{false};
  auto good = queue.Post([&ran] { ran = true; });
  try {
    bad.get();
    FAIL() << "exception not delivered";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  good.get();
  EXPECT_TRUE(ran);
}

TEST(TaskQueueLockFreeTest, StopRunsQueuedTasksThenRefusesPosts) {
  TaskQueueLockFree queue;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> count{0};
  queue.Post([open] { open.wait_for(5s); });
  std::vector<std::future<void>> futures;
  for (int i = 0; i < 50; ++i) futures.push_back(queue.Post([&count] { ++count; }));
  std::thread stopper([&queue] { queue.Stop(); });
  gate.set_value();
  stopper.join();
  EXPECT_EQ(count.load(), 50);
  for (auto& f : futures) EXPECT_EQ(f.wait_for(0s), std::future_status::ready);
  try {
    queue.Post([] {});
    FAIL() << "post after stop accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot post to a stopped task queue");
  }
}

TEST(TaskQueueLockFreeTest, StopThenDestructorStopsOnce) {
  auto queue = std::make_unique<TaskQueueLockFree>();
  int runs = 0;
  queue->Post([&runs] { ++runs; });
  queue->Stop();
  EXPECT_EQ(runs, 1);
  queue->Stop();
  queue.reset();  // a second join would throw or crash here
  EXPECT_EQ(runs, 1);
}

TEST(TaskQueueLockFreeTest, TaskStateIsReleasedBeforeFutureIsReady) {
  TaskQueueLockFree queue;
  auto token = std::make_shared<int>(7);
  std::weak_ptr<int> watch = token;
  auto f = queue.Post([held = std::move(token)] { (void)held; });
  f.get();
  EXPECT_TRUE(watch.expired());
}

TEST(TaskQueueLockFreeTest, ManyProducersAllTasksRun) {
  TaskQueueLockFree queue;
  std::atomic<int> count{0};
  std::vector<std::thread> producers;
  constexpr int kThreads = 4, kPerThread = 2000;  // more than the initial capacity
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) queue.Post([&count] { ++count; });
    });
  for (auto& p : producers) p.join();
  queue.Stop();
  EXPECT_EQ(count.load(), kThreads * kPerThread);
}

}  // namespace
}  // namespace brennvale
