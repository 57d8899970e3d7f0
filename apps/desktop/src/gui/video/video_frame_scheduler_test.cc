/*
 * Drives the scheduler with a fake main loop whose queue the tests run by hand, so they can count
 * queued passes before any runs. The test's own thread builds the scheduler and thus counts as its
 * main thread; each pass records its waiting time in passes_.
 */
#include "gui/video/video_frame_scheduler.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "gui/main_loop/testing/fake_main_loop.h"

namespace brennvale {
namespace {

class VideoFrameSchedulerTest : public ::testing::Test {
 protected:
  // Runs what the main loop has queued, as its next turns would.
  void RunPosted() {
    while (!loop_.posted.empty()) {
      auto f = std::move(loop_.posted.front());
      // Removed before it runs, because a pass may post another; the loop then runs that one too.
      loop_.posted.pop_front();
      f();
    }
  }
  testing::FakeMainLoop loop_;
  VideoFrameScheduler scheduler_{&loop_};
  std::vector<double> passes_;
};

TEST_F(VideoFrameSchedulerTest, HundredNotificationsFromAnotherThreadMakeOnePass) {
  scheduler_.Start([this](double waited) { passes_.push_back(waited); });
  scheduler_.SetEnabled(true);
  // Notifier itself must be called on the main thread; only the function it returns may cross to
  // another.
  auto notify = scheduler_.Notifier();
  std::thread decode([&] {
    for (int i = 0; i < 100; ++i) notify();
  });
  // Joined before the queue is inspected, so all 100 calls are over and nothing else touches it.
  decode.join();
  EXPECT_EQ(loop_.posted.size(), 1u);
  RunPosted();
  ASSERT_EQ(passes_.size(), 1u);
  EXPECT_GE(passes_[0], 0.0) << "the queueing delay is never negative";
  notify();
  EXPECT_EQ(loop_.posted.size(), 1u) << "after the pass a notification queues the next";
}

TEST_F(VideoFrameSchedulerTest, RequestInsideThePassQueuesExactlyOneMore) {
  scheduler_.Start([this](double waited) {
    passes_.push_back(waited);
    if (passes_.size() == 1) {
      // The first request posts a pass, the second finds it pending and adds nothing. The size
      // check keeps the second pass from asking again, or RunPosted would never end.
      scheduler_.Request();
      scheduler_.Request();
    }
  });
  scheduler_.SetEnabled(true);
  scheduler_.Request();
  RunPosted();
  EXPECT_EQ(passes_.size(), 2u);
}

TEST_F(VideoFrameSchedulerTest, DisabledQueuesNothingUntilEnabled) {
  scheduler_.Start([this](double waited) { passes_.push_back(waited); });
  scheduler_.Request();
  scheduler_.Notifier()();
  EXPECT_TRUE(loop_.posted.empty());
  scheduler_.SetEnabled(true);
  // Also shows that the two refused requests above left no pending mark behind.
  scheduler_.Request();
  RunPosted();
  EXPECT_EQ(passes_.size(), 1u);
}

TEST_F(VideoFrameSchedulerTest, StopWithAPassQueuedLeavesItInert) {
  scheduler_.Start([this](double waited) { passes_.push_back(waited); });
  scheduler_.SetEnabled(true);
  auto old_notifier = scheduler_.Notifier();
  scheduler_.Request();
  EXPECT_TRUE(scheduler_.IsRunning());
  scheduler_.Stop();
  EXPECT_FALSE(scheduler_.IsRunning());
  RunPosted();
  EXPECT_TRUE(passes_.empty());
  // A restart: the old notifier stays inert, a new one works.
  scheduler_.Start([this](double waited) { passes_.push_back(waited); });
  scheduler_.SetEnabled(true);
  // It still holds the State of the first Start, which Stop disabled; enabling the new one does
  // not revive it.
  old_notifier();
  EXPECT_TRUE(loop_.posted.empty());
  scheduler_.Notifier()();
  RunPosted();
  EXPECT_EQ(passes_.size(), 1u);
}

TEST_F(VideoFrameSchedulerTest, CallsOffTheMainThreadStopTheProgram) {
  // This style runs the test afresh in the child process instead of only forking, which suits a
  // test that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::thread other([&] { scheduler_.Request(); });
        other.join();
      },
      "Request: video_frame_scheduler: assertion 'IsMainThread\\(\\)' failed");
}

}  // namespace
}  // namespace brennvale
