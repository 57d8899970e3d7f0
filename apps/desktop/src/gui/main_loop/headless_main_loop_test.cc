#include "gui/main_loop/headless_main_loop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>
#include <vector>

namespace brennvale {
namespace {

using namespace std::chrono_literals;

TEST(HeadlessMainLoopTest, TimerRepeatsAndCanBeRestartedAndStopped) {
  HeadlessMainLoop loop;
  int fast = 0;
  int slow = 0;
  MainLoop::TimerId slow_id = loop.StartTimer(1000ms, [&] { ++slow; });
  MainLoop::TimerId fast_id = 0;
  fast_id = loop.StartTimer(5ms, [&] {
    if (++fast == 5) {
      loop.RestartTimer(slow_id, 1ms);  // now due almost at once
      loop.StopTimer(fast_id);
    }
  });
  loop.StartTimer(1ms, [&] {
    if (slow >= 1) loop.Quit();
  });
  const auto start = std::chrono::steady_clock::now();
  loop.Run();
  EXPECT_EQ(fast, 5);
  EXPECT_GE(slow, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
}

TEST(HeadlessMainLoopTest, PostFromOtherThreadsRunsOnLoopThread) {
  HeadlessMainLoop loop;
  const auto loop_thread = std::this_thread::get_id();
  std::vector<int> seen;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&loop, &seen, loop_thread, i] {
      loop.Post([&seen, loop_thread, i] {
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);
        seen.push_back(i);
      });
    });
  for (auto& t : threads) t.join();
  loop.Post([&loop] { loop.Quit(); });
  loop.Run();
  EXPECT_EQ(seen.size(), 4u);
}

TEST(HeadlessMainLoopTest, ThrowingCallbackIsContained) {
  HeadlessMainLoop loop;
  bool after = false;
  loop.Post([] { throw std::runtime_error("bad"); });
  loop.Post([&] {
    after = true;
    loop.Quit();
  });
  loop.Run();
  EXPECT_TRUE(after);
}

TEST(HeadlessMainLoopTest, TerminationSignalReachesCallbackOnLoop) {
  HeadlessMainLoop loop;
  int got = 0;
  loop.HandleTerminationSignals([&](int signo) {
    got = signo;
    loop.Quit();
  });
  loop.Post([] { raise(SIGTERM); });
  loop.StartTimer(5000ms, [&] { loop.Quit(); });  // bound
  loop.Run();
  EXPECT_EQ(got, SIGTERM);
}

}  // namespace
}  // namespace brennvale
