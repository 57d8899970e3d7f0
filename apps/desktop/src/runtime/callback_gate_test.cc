/*
 * Drives the gate from several threads and checks who gets in, when a close returns and what a
 * refused guard does. Callbacks are held inside by promises that the test fulfils, so the order of
 * events is set by the test and not by timing. Eventually polls for states that another thread
 * reaches.
 */
#include "runtime/callback_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace brennvale {
namespace {

using namespace std::chrono_literals;

// Waits on a condition with a deadline; never a fixed sleep before a check.
template <typename F>
bool Eventually(F done, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(CallbackGateTest, CloseAndWaitWaitsForTwoCallbacksAndRefusesAThird) {
  CallbackGate gate;
  std::promise<void> release_first;
  std::promise<void> release_second;
  std::atomic<int> inside{0};
  auto callback = [&](std::shared_future<void> release) {
    CallbackGate::Guard guard = gate.Enter();
    if (!guard) return false;
    ++inside;
    release.wait();
    --inside;
    return true;
  };
  auto first = std::async(std::launch::async, callback, release_first.get_future().share());
  auto second = std::async(std::launch::async, callback, release_second.get_future().share());
  // Both callbacks must be inside before the closer starts, since a late one would be refused and
  // its future would give false.
  ASSERT_TRUE(Eventually([&] { return inside.load() == 2; }));

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    gate.CloseAndWait();
    closed = true;
  });
  // A closed gate shows that the closer has taken the lock and passed its first step.
  ASSERT_TRUE(Eventually([&] { return !gate.IsOpen(); }));
  // A third callback arriving while the closer waits is refused.
  EXPECT_FALSE(gate.Enter().entered());
  release_first.set_value();
  EXPECT_TRUE(first.get());
  // The second callback still waits for its release, so the count is 1 and CloseAndWait cannot
  // have returned.
  EXPECT_FALSE(closed.load()) << "returned while a callback was still inside";
  release_second.set_value();
  EXPECT_TRUE(second.get());
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(inside.load(), 0);
}

// The bounded wait gives up on a callback that stays inside, yet the gate
// is closed from then on; once it leaves, the wait succeeds at once.
TEST(CallbackGateTest, CloseAndWaitUntilGivesUpOnACallbackThatStaysInside) {
  CallbackGate gate;
  std::promise<void> release;
  std::promise<void> entered;
  auto callback = std::async(std::launch::async, [&] {
    CallbackGate::Guard guard = gate.Enter();
    entered.set_value();
    release.get_future().wait();
  });
  entered.get_future().wait();
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(gate.CloseAndWaitUntil(begun + 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 100ms);
  EXPECT_FALSE(gate.IsOpen());
  EXPECT_FALSE(gate.Enter()) << "closed for new callbacks";
  release.set_value();
  callback.get();
  // The deadline has already passed, but wait_until gives the value of its condition, and the
  // count is 0 once the callback's future is ready.
  EXPECT_TRUE(gate.CloseAndWaitUntil(std::chrono::steady_clock::now()));
}

TEST(CallbackGateTest, TryCloseIfIdle) {
  CallbackGate gate;
  {
    CallbackGate::Guard guard = gate.Enter();
    ASSERT_TRUE(guard.entered());
    // The guard keeps the count at 1, and the failed attempt must leave the gate open.
    EXPECT_FALSE(gate.TryCloseIfIdle());
    EXPECT_TRUE(gate.IsOpen());
  }
  EXPECT_TRUE(gate.TryCloseIfIdle());
  EXPECT_FALSE(gate.IsOpen());
  // True is given only by the call that closes the gate, so a second call gives false.
  EXPECT_FALSE(gate.TryCloseIfIdle());
}

TEST(CallbackGateTest, RefusedGuardCountsNothingAndRepeatedClosesReturn) {
  CallbackGate gate;
  gate.Close();
  gate.Close();
  {
    CallbackGate::Guard refused = gate.Enter();
    EXPECT_FALSE(refused.entered());
    // Neither the refused guard nor the one moved from it may call Leave: a decrement without an
    // entry would take the count to -1, and the wait below would never see 0.
    CallbackGate::Guard moved(std::move(refused));
    EXPECT_FALSE(moved.entered());
  }
  auto done = std::async(std::launch::async, [&] { gate.CloseAndWait(); });
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace brennvale
