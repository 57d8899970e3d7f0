#include "common/thread_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/testing/fake_steady_clock.h"
#include "common/testing/gate.h"

namespace sorvane {
namespace {

using std::chrono::milliseconds;

// Long enough for a worker that would wrongly run to do so.
constexpr milliseconds kQuietPeriod{30};

class CountingThread : public ThreadBase {
 public:
  explicit CountingThread(FakeSteadyClock* clock) : ThreadBase(clock->Source()), clock_(clock) {}
  ~CountingThread() override { Stop(); }

  std::function<void(int run)> on_process;

  // Waits (bounded) until Process has run `runs` times.
  bool WaitForRuns(int runs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return static_cast<int>(run_times_.size()) >= runs; });
  }
  int runs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(run_times_.size());
  }
  std::vector<SteadyTimePoint> run_times() {
    std::lock_guard<std::mutex> lock(mutex_);
    return run_times_;
  }

 protected:
  void Process() override {
    int run;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      run_times_.push_back(clock_->Now());
      run = static_cast<int>(run_times_.size());
    }
    changed_.notify_all();
    if (on_process) on_process(run);
  }

 private:
  FakeSteadyClock* clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SteadyTimePoint> run_times_;
};

struct WakeRow {
  const char* name;
  int64_t first_ms;
  int64_t second_ms;
};

TEST(ThreadBaseTest, SeveralWakeUpsGiveOneRunAtTheEarliest) {
  const std::vector<WakeRow> rows = {
      {"later then earlier", 50, 10},
      {"earlier then later", 10, 50},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeSteadyClock clock;
    const SteadyTimePoint start = clock.Now();
    CountingThread thread(&clock);
    thread.Start();
    thread.WakeUpAfter(row.first_ms);
    thread.WakeUpAfter(row.second_ms);
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(thread.runs(), 0) << "ran before its time";
    clock.Advance(milliseconds(10));
    ASSERT_TRUE(thread.WaitForRuns(1));
    EXPECT_EQ(thread.run_times()[0] - start, milliseconds(10));
    clock.Advance(milliseconds(50));
    std::this_thread::sleep_for(kQuietPeriod);
    EXPECT_EQ(thread.runs(), 1) << "the later wake-up must not cause a second run";
    // A new wake-up does run: the thread was listening all along.
    thread.WakeUpAfter(0);
    ASSERT_TRUE(thread.WaitForRuns(2));
    EXPECT_EQ(thread.runs(), 2);
  }
}

TEST(ThreadBaseTest, WakeUpFromInsideProcessRunsAgain) {
  FakeSteadyClock clock;
  CountingThread thread(&clock);
  thread.on_process = [&](int run) {
    if (run < 3) thread.WakeUpAfter(0);
  };
  thread.Start();
  thread.WakeUpAfter(0);
  ASSERT_TRUE(thread.WaitForRuns(3));
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_EQ(thread.runs(), 3);
  thread.WakeUpAfter(0);
  ASSERT_TRUE(thread.WaitForRuns(4));
  EXPECT_EQ(thread.runs(), 4);
}

TEST(ThreadBaseTest, NeverRunsWithoutAWakeUp) {
  FakeSteadyClock clock;
  CountingThread thread(&clock);
  thread.Start();
  clock.Advance(std::chrono::hours(1));
  std::this_thread::sleep_for(kQuietPeriod);
  EXPECT_EQ(thread.runs(), 0);
  thread.WakeUpAfter(0);
  ASSERT_TRUE(thread.WaitForRuns(1));
  EXPECT_EQ(thread.runs(), 1);
}

TEST(ThreadBaseTest, NegativeDelayRunsAtOnce) {
  FakeSteadyClock clock;
  CountingThread thread(&clock);
  thread.Start();
  thread.WakeUpAfter(-5);
  ASSERT_TRUE(thread.WaitForRuns(1));
  EXPECT_EQ(thread.run_times()[0], clock.Now());
}

TEST(ThreadBaseTest, StopIsSafeUnstartedRepeatedAndRestartable) {
  FakeSteadyClock clock;
  CountingThread thread(&clock);
  thread.Stop();
  thread.Stop();
  EXPECT_FALSE(thread.IsRunning());
  thread.Start();
  thread.Start();  // already running: no second thread
  EXPECT_TRUE(thread.IsRunning());
  thread.Stop();
  thread.Stop();
  EXPECT_FALSE(thread.IsRunning());
  thread.Start();
  thread.WakeUpAfter(0);
  EXPECT_TRUE(thread.WaitForRuns(1));
}

TEST(ThreadBaseTest, StopDuringProcessEndsWithoutAnotherRun) {
  FakeSteadyClock clock;
  Gate in_process, release;
  CountingThread thread(&clock);
  thread.on_process = [&](int run) {
    thread.WakeUpAfter(0);  // pending when Stop arrives
    in_process.Open();
    release.Wait();
  };
  thread.Start();
  thread.WakeUpAfter(0);
  ASSERT_TRUE(in_process.Wait());
  std::thread stopper([&] { thread.Stop(); });
  // Release Process only once Stop has cleared the running flag.
  for (int i = 0; i < 5000 && thread.IsRunning(); ++i) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_FALSE(thread.IsRunning());
  release.Open();
  stopper.join();
  EXPECT_EQ(thread.runs(), 1);
  EXPECT_FALSE(thread.IsRunning());
}

TEST(ThreadBaseTest, NameDefaultsAndChanges) {
  FakeSteadyClock clock;
  CountingThread thread(&clock);
  EXPECT_EQ(thread.name(), "UnnamedThread");
  thread.SetName("RtpVideoReceiver");
  EXPECT_EQ(thread.name(), "RtpVideoReceiver");
}

}  // namespace
}  // namespace sorvane
