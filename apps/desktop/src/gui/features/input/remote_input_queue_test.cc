/*
 * Exercises a live RemoteInputQueue, worker thread included, by recording what its callbacks
 * receive and comparing that with what was enqueued. Most tests register a peer, park the worker
 * inside execute on a first action, enqueue against that standstill, then release the worker and
 * wait until the queue is idle. The parked action is itself recorded, so the entries under test
 * begin at calls[1] in those tests. Callbacks run on the worker while assertions run on the test
 * thread, so the two share the harness state under its mutex.
 */
#include "gui/features/input/remote_input_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A seq of 0 is not held to the newer-than-last rule: the tests below queue many such moves in a
// row and none is refused as stale.
RemoteAction Move(float x, uint64_t seq = 0, bool relative = false) {
  RemoteAction a;
  a.type = RemoteAction::kMouse;
  a.flag = RemoteAction::kMove;
  a.x = x;
  a.seq = seq;
  a.relative = relative;
  return a;
}

// The flag picks both the button and the direction, as in kLeftDown or kRightUp.
RemoteAction Button(int flag, uint64_t seq = 0) {
  RemoteAction a;
  a.type = RemoteAction::kMouse;
  a.flag = flag;
  a.seq = seq;
  return a;
}

// Tests also use the code as a marker to recognise an entry in the recorded calls. The flag keeps
// its default unless a test sets it.
RemoteAction Key(int code) {
  RemoteAction a;
  a.type = RemoteAction::kKeyboard;
  a.key_value = code;
  return a;
}

// Records every callback; the worker can be held inside execute.
struct Harness {
  // One callback invocation. The mask is filled only for "buttons", the action only for "execute",
  // and the peer is empty for "display".
  struct Call {
    std::string what;
    std::string peer;
    RemoteAction action;
    uint32_t mask = 0;
    // Taken on entry to the callback, so the difference between two calls includes the time the
    // earlier one took.
    Clock::time_point at;
  };

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Call> calls;
  // While true, execute does not return, and since the queue has a single worker nothing else runs
  // either.
  bool hold = false;
  // True while the worker is inside execute, which is what WaitHeld looks for.
  bool held = false;
  int reset_failures = 0;  // this many peer resets fail first
  InputOutcome execute_outcome = InputOutcome::kApplied;
  std::vector<std::tuple<std::string, int64_t, int64_t, InputOutcome>> reports;

  // The callbacks capture this harness, so it must outlive the queue. Tests declare the harness
  // first, which destroys the queue before it.
  std::unique_ptr<RemoteInputQueue> Make(bool with_display_reset = true) {
    return std::make_unique<RemoteInputQueue>(
        [this](const std::string& peer, const RemoteAction& action) {
          std::unique_lock lock(mutex);
          calls.push_back({"execute", peer, action, 0, Clock::now()});
          held = true;
          cv.notify_all();
          // Waiting gives up the mutex, so the test thread can still call Release or read the
          // calls while the worker is parked here.
          cv.wait(lock, [&] { return !hold; });
          held = false;
          return execute_outcome;
        },
        [this](const std::string& peer) {
          std::lock_guard lock(mutex);
          // Recorded before the outcome is decided, so failed resets count as calls too.
          calls.push_back({"reset", peer, {}, 0, Clock::now()});
          cv.notify_all();
          if (reset_failures > 0) {
            --reset_failures;
            return InputOutcome::kFailed;
          }
          return InputOutcome::kApplied;
        },
        [this](const std::string& peer, int64_t q, int64_t e, InputOutcome o) {
          std::lock_guard lock(mutex);
          // Reports stay out of calls and notify nobody, so they never change the totals that
          // WaitCalls and the size checks rely on.
          reports.emplace_back(peer, q, e, o);
        },
        with_display_reset ? RemoteInputQueue::ResetDisplayCallback([this] {
          std::lock_guard lock(mutex);
          calls.push_back({"display", "", {}, 0, Clock::now()});
          cv.notify_all();
          return InputOutcome::kApplied;
        })
                           : RemoteInputQueue::ResetDisplayCallback(),
        [this](const std::string& peer, uint32_t mask) {
          std::lock_guard lock(mutex);
          calls.push_back({"buttons", peer, {}, mask, Clock::now()});
          cv.notify_all();
          return InputOutcome::kApplied;
        });
  }

  // Call this before enqueuing the action that is to park the worker; otherwise execute may
  // already have returned by the time hold is set.
  void Hold() {
    std::lock_guard lock(mutex);
    hold = true;
  }
  // A failed ASSERT returns only from this helper; the test records the failure and carries on.
  void WaitHeld() {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return held; }));
  }
  void Release() {
    std::lock_guard lock(mutex);
    hold = false;
    cv.notify_all();
  }
  // The count runs from the harness's creation, since calls are never cleared, so later rounds of
  // a test pass running totals. Returns false on timeout.
  bool WaitCalls(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return calls.size() >= n; });
  }
  // Returns a copy, so a test can index it while the worker may still be appending.
  std::vector<Call> Calls() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

TEST(RemoteInputQueueTest, RefusesUnknownKindsAndPeersAndStaleMoves) {
  Harness h;
  auto queue = h.Make();
  RemoteAction unknown;
  unknown.type = 2;
  EXPECT_EQ(queue->Enqueue("a", Move(0.1f)), RemoteInputQueue::kRefused) << "unregistered peer";
  queue->RegisterPeer("a");
  EXPECT_EQ(queue->Enqueue("a", unknown), RemoteInputQueue::kRefused);
  unknown.type = 18;
  EXPECT_EQ(queue->Enqueue("a", unknown), RemoteInputQueue::kRefused);

  struct Row {
    RemoteAction action;
    int expected;
  };
  const std::vector<Row> rows = {
      {Move(0.1f, 5), RemoteInputQueue::kQueued},
      {Move(0.2f, 5), RemoteInputQueue::kRefused},  // not newer
      {Button(RemoteAction::kLeftDown, 3), RemoteInputQueue::kQueued},  // buttons never refused
      {Move(0.3f, 4), RemoteInputQueue::kRefused},  // last stays 5
      {Move(0.3f, 6), RemoteInputQueue::kQueued},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    // Draining between rows leaves no queued move to merge into, so each result depends on the
    // sequence number and not on worker timing. Had the button with seq 3 lowered the last mouse
    // sequence, the following move with seq 4 would count as newer and be accepted.
    queue->WaitIdle();
    EXPECT_EQ(queue->Enqueue("a", rows[i].action), rows[i].expected) << "row " << i;
  }
}

TEST(RemoteInputQueueTest, MergesAbsoluteMovesOfOnePeerAtTheTail) {
  Harness h;
  auto queue = h.Make();
  queue->RegisterPeer("a");
  queue->RegisterPeer("b");
  // With the worker parked, entries stay in the queue and the merge results do not depend on how
  // fast it drains.
  h.Hold();
  ASSERT_EQ(queue->Enqueue("a", Key(65)), RemoteInputQueue::kQueued);
  h.WaitHeld();
  EXPECT_EQ(queue->Enqueue("a", Move(0.0f)), RemoteInputQueue::kQueued);
  // All nine moves fold into the entry queued just before, which ends up carrying x = 0.9.
  for (int i = 1; i < 10; ++i) EXPECT_EQ(queue->Enqueue("a", Move(i / 10.0f)), RemoteInputQueue::kMerged);
  // Things that stop the merge.
  EXPECT_EQ(queue->Enqueue("a", Move(0, 0, true)), RemoteInputQueue::kQueued);
  // The tail is now a relative move, so this absolute one needs its own entry.
  EXPECT_EQ(queue->Enqueue("a", Move(0.5f)), RemoteInputQueue::kQueued);
  // A move with a completion is kept apart, so its callback reports on that move alone. The next
  // move cannot merge into it either.
  EXPECT_EQ(queue->Enqueue("a", Move(0.6f), [](InputOutcome) {}), RemoteInputQueue::kQueued);
  EXPECT_EQ(queue->Enqueue("a", Move(0.7f)), RemoteInputQueue::kQueued);
  EXPECT_EQ(queue->Enqueue("b", Move(0.8f)), RemoteInputQueue::kQueued);
  // Peer b's move is now the tail. Peer a's 0.7 move lies behind it and is not searched for, which
  // keeps the order between peers.
  EXPECT_EQ(queue->Enqueue("a", Move(0.9f)), RemoteInputQueue::kQueued);
  h.Release();
  queue->WaitIdle();
  const auto calls = h.Calls();
  // The key, the merged move, the relative move, then 0.5, 0.6, 0.7, b's 0.8 and 0.9 make eight.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_FLOAT_EQ(calls[1].action.x, 0.9f) << "the merged entry carries the last move";
  EXPECT_TRUE(calls[2].action.relative);
  EXPECT_EQ(calls[6].peer, "b");
}

TEST(RemoteInputQueueTest, MergesTouchMovesWithTheSameContacts) {
  Harness h;
  auto queue = h.Make();
  queue->RegisterPeer("a");
  h.Hold();
  ASSERT_EQ(queue->Enqueue("a", Key(65)), RemoteInputQueue::kQueued);
  h.WaitHeld();
  RemoteAction touch;
  touch.type = RemoteAction::kContacts;
  touch.display = 0;
  touch.contacts = {TouchContact{1, 1, 0.1f, 0.1f}, TouchContact{2, 1, 0.2f, 0.2f}};
  EXPECT_EQ(queue->Enqueue("a", touch), RemoteInputQueue::kQueued);
  // Same contact ids and phases with only a position changed, so the newer touch replaces the
  // queued one.
  touch.contacts[0].x = 0.5f;
  EXPECT_EQ(queue->Enqueue("a", touch), RemoteInputQueue::kMerged);
  touch.contacts[1].phase = 2;
  EXPECT_EQ(queue->Enqueue("a", touch), RemoteInputQueue::kQueued) << "an ending contact is not a move";
  h.Release();
  queue->WaitIdle();
}

// A worker far behind (held here) still gets every key, text and key state
// of the burst exactly once and in order: none is dropped to catch up, and
// nothing is reset or released.
TEST(RemoteInputQueueTest, ABurstOfKeysFarPastTheMotionBoundComesOutOnceEachInOrder) {
  Harness h;
  auto queue = h.Make();
  queue->RegisterPeer("a");
  h.Hold();
  ASSERT_EQ(queue->Enqueue("a", Key(1)), RemoteInputQueue::kQueued);
  h.WaitHeld();
  // 20 * 128 = 2560 entries, far past the motion bound but still below the 4096 at which a peer is
  // reset.
  constexpr int kKeys = 20 * int(RemoteInputQueue::kMaxQueuedMotionPerPeer);
  for (int i = 0; i < kKeys; ++i) {
    RemoteAction key = Key(1000 + i);
    key.flag = i % 2;  // down, up
    // Only the type changes here; key_value stays 1000 + i, so one check covers the order of all
    // three kinds. Where both conditions hold, as for i = 38, the entry becomes text.
    if (i % 7 == 3) {
      key.type = RemoteAction::kText;
      key.text = std::to_string(i);
    } else if (i % 11 == 5) {
      key.type = RemoteAction::kKeyboardState;
      key.state_seq = i;
    }
    ASSERT_EQ(queue->Enqueue("a", key), RemoteInputQueue::kQueued) << i;
  }
  h.Release();
  queue->WaitIdle();
  const auto calls = h.Calls();
  ASSERT_EQ(calls.size(), size_t(kKeys) + 1);
  for (int i = 0; i < kKeys; ++i) {
    // Skips the key that parked the worker.
    const Harness::Call& call = calls[size_t(i) + 1];
    ASSERT_EQ(call.what, "execute") << i;
    ASSERT_EQ(call.action.key_value, 1000 + i) << i;
    ASSERT_EQ(call.action.flag, i % 2) << i;
  }
}

// Motion beyond the bound is skipped; keys, buttons and key states around it
// still queue, and what the controller holds stays held (no reset, no
// release of a button or key).
TEST(RemoteInputQueueTest, MotionPastTheBoundIsSkippedAndNothingHeldIsReleased) {
  Harness h;
  auto queue = h.Make();
  queue->RegisterPeer("a");
  h.Hold();
  ASSERT_EQ(queue->Enqueue("a", Key(1)), RemoteInputQueue::kQueued);
  h.WaitHeld();
  // The button and the key go down ahead of the motion, so a reset or release triggered by the
  // overflow would show up as an extra call.
  ASSERT_EQ(queue->Enqueue("a", Button(RemoteAction::kLeftDown)), RemoteInputQueue::kQueued);
  RemoteAction shift = Key(160);
  ASSERT_EQ(queue->Enqueue("a", shift), RemoteInputQueue::kQueued);
  RemoteAction touch;
  touch.type = RemoteAction::kContacts;
  touch.display = 0;
  touch.contacts = {TouchContact{1, 1, 0.1f, 0.1f}};
  // Relative moves and moves of alternating kinds do not coalesce.
  for (size_t i = 0; i < RemoteInputQueue::kMaxQueuedMotionPerPeer; ++i) {
    // The kinds cycle through relative, absolute and touch, so no two neighbours can merge and 128
    // moves make exactly 128 entries. The last one, i = 127, is absolute; the first row below is
    // therefore relative, as an absolute move would merge instead of overflowing.
    const RemoteAction motion = i % 3 == 2 ? touch : Move(0.01f * float(i), 0, i % 3 == 0);
    ASSERT_EQ(queue->Enqueue("a", motion), RemoteInputQueue::kQueued) << i;
  }
  const struct {
    RemoteAction action;
    int expected;
  } rows[] = {
      {Move(0.5f, 0, true), RemoteInputQueue::kOverflow},
      {touch, RemoteInputQueue::kOverflow},
      {Key(65), RemoteInputQueue::kQueued},
      {Button(RemoteAction::kLeftUp), RemoteInputQueue::kQueued},
      {Move(0.6f), RemoteInputQueue::kOverflow},
  };
  for (const auto& row : rows) EXPECT_EQ(queue->Enqueue("a", row.action), row.expected);
  h.Release();
  queue->WaitIdle();
  const auto calls = h.Calls();
  // 1 + 2 + 128 + 2 = 133: the parking key, the two held inputs, the motion, and the key and
  // button accepted after it. The three refused moves leave no call.
  ASSERT_EQ(calls.size(), 1 + 2 + RemoteInputQueue::kMaxQueuedMotionPerPeer + 2);
  for (const Harness::Call& call : calls) EXPECT_EQ(call.what, "execute");
  EXPECT_EQ(calls[1].action.flag, RemoteAction::kLeftDown);
  EXPECT_EQ(calls[2].action.key_value, 160);
  EXPECT_EQ(calls[calls.size() - 2].action.key_value, 65);
  EXPECT_EQ(calls.back().action.flag, RemoteAction::kLeftUp);
  // The motion drained: motion flows again.
  EXPECT_EQ(queue->Enqueue("a", Move(0.7f, 0, true)), RemoteInputQueue::kQueued);
  ASSERT_TRUE(h.WaitCalls(calls.size() + 1));
}

// Keys, text and buttons have a hard bound too, far above any burst: a peer
// that floods past it is reset once, which drops its queue and releases
// what it holds, and its input flows again afterwards.
TEST(RemoteInputQueueTest, NonMotionPastTheHardBoundResetsThePeerOnce) {
  // The key that parks the worker has already left the queue and does not count towards the bound.
  constexpr size_t kBound = RemoteInputQueue::kMaxQueuedEntriesPerPeer;
  const struct {
    const char* what;
    size_t entries;
    bool overflows;
  } rows[] = {
      {"a burst up to the bound", kBound, false},
      {"one entry past the bound", kBound + 1, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Harness h;
    auto queue = h.Make();
    queue->RegisterPeer("a");
    h.Hold();
    ASSERT_EQ(queue->Enqueue("a", Key(1)), RemoteInputQueue::kQueued);
    h.WaitHeld();
    for (size_t i = 0; i < row.entries; ++i) {
      RemoteAction entry = Key(1000 + int(i));
      // Mixes text and buttons among the keys because they share one bound. Each entry carries
      // 1000 + i in key_value, buttons included, so the order can be checked whatever the kind.
      if (i % 5 == 2) {
        entry.type = RemoteAction::kText;
        entry.text = std::to_string(i);
      } else if (i % 5 == 4) {
        entry = Button(i % 2 == 0 ? RemoteAction::kLeftDown : RemoteAction::kLeftUp);
        entry.key_value = 1000 + int(i);
      }
      // Indices 0 to 4095 fill the bound, so only index 4096 overflows.
      const int expected = row.overflows && i == kBound ? RemoteInputQueue::kOverflow : RemoteInputQueue::kQueued;
      ASSERT_EQ(queue->Enqueue("a", entry), expected) << i;
    }
    h.Release();
    queue->WaitIdle();
    EXPECT_FALSE(queue->IsBusy());
    auto calls = h.Calls();
    if (row.overflows) {
      // The parked key was already executing; of the 4097 entries behind it none runs, and one
      // reset takes their place.
      ASSERT_EQ(calls.size(), 2u) << "the flood was dropped";
      EXPECT_EQ(calls[1].what, "reset");
      EXPECT_EQ(calls[1].peer, "a");
    } else {
      ASSERT_EQ(calls.size(), row.entries + 1);
      for (size_t i = 0; i < row.entries; ++i) {
        ASSERT_EQ(calls[i + 1].what, "execute") << i;
        ASSERT_EQ(calls[i + 1].action.key_value, 1000 + int(i)) << i;
      }
    }
    // The reset does not unregister the peer, so it can send again without another RegisterPeer.
    ASSERT_EQ(queue->Enqueue("a", Key(7)), RemoteInputQueue::kQueued);
    ASSERT_TRUE(h.WaitCalls(calls.size() + 1));
    calls = h.Calls();
    EXPECT_EQ(calls.back().action.key_value, 7);
  }
}

TEST(RemoteInputQueueTest, LastPeerLeavingQueuesOneDisplayResetThatANewPeerCancels) {
  Harness h;
  auto queue = h.Make();
  queue->RegisterPeer("a");
  queue->RegisterPeer("b");
  // Peer b is still registered at this point, so only the second drop leads to a display reset.
  queue->DropPeer("a");
  queue->DropPeer("b");
  ASSERT_TRUE(h.WaitCalls(3));
  queue->WaitIdle();
  auto calls = h.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].what, "reset");
  EXPECT_EQ(calls[1].what, "reset");
  EXPECT_EQ(calls[2].what, "display");

  // Second round: a controller registering before the display reset runs
  // removes it.
  queue->RegisterPeer("c");
  // Parking the worker in c's key keeps the display reset from running before d registers.
  h.Hold();
  ASSERT_EQ(queue->Enqueue("c", Key(1)), RemoteInputQueue::kQueued);
  h.WaitHeld();
  queue->DropPeer("c");
  queue->RegisterPeer("d");
  h.Release();
  queue->WaitIdle();
  calls = h.Calls();
  // Three calls from the first round, c's key and c's reset. There is no second display reset, yet
  // c's own reset still runs.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[4].what, "reset");
  EXPECT_EQ(calls[4].peer, "c");
}

TEST(RemoteInputQueueTest, FailingResetBacksOffAndHoldsThePeersInputBack) {
  Harness h;
  // The first reset and five retries fail; the sixth retry succeeds.
  h.reset_failures = 6;
  // Applies to key 4 at the end as well. The expected total of nine calls shows that a key with a
  // failed outcome, unlike the touch, does not reset the peer.
  h.execute_outcome = InputOutcome::kFailed;
  auto queue = h.Make(false);
  queue->RegisterPeer("a");
  // A failed touch contact resets the peer.
  RemoteAction touch;
  touch.type = RemoteAction::kContacts;
  touch.contacts = {TouchContact{1, 0, 0.1f, 0.1f}};
  ASSERT_EQ(queue->Enqueue("a", touch), RemoteInputQueue::kQueued);
  ASSERT_TRUE(h.WaitCalls(2));
  EXPECT_EQ(queue->Enqueue("a", Key(4)), RemoteInputQueue::kQueued);  // held back until a reset succeeds
  // One touch, seven resets and one key. The waits add up to 3500 ms, which the default 5 s would
  // leave little room for.
  ASSERT_TRUE(h.WaitCalls(9, 10s));
  queue->WaitIdle();
  const auto calls = h.Calls();
  ASSERT_EQ(calls.size(), 9u);
  // The delay doubles from 100 ms and is capped at 1000 ms.
  const std::vector<int> backoff = {100, 200, 400, 800, 1000, 1000};
  for (size_t i = 0; i < backoff.size(); ++i) {
    ASSERT_EQ(calls[i + 2].what, "reset") << i;
    // calls[1] is the first reset, so i = 0 measures the wait between it and the first retry.
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(calls[i + 2].at - calls[i + 1].at);
    EXPECT_GE(gap.count(), backoff[i]) << "retry " << i;
    // Allows 400 ms of scheduling delay; the lower limit has no slack because a retry must not
    // come early.
    EXPECT_LT(gap.count(), backoff[i] + 400) << "retry " << i;
  }
  EXPECT_EQ(calls[8].what, "execute");
  EXPECT_EQ(calls[8].action.key_value, 4);
  EXPECT_FALSE(queue->IsBusy());
}

TEST(RemoteInputQueueTest, FailedButtonReleaseDefersAReleaseOfThatButton) {
  Harness h;
  h.execute_outcome = InputOutcome::kFailed;
  auto queue = h.Make();
  queue->RegisterPeer("a");
  ASSERT_EQ(queue->Enqueue("a", Button(RemoteAction::kRightUp)), RemoteInputQueue::kQueued);
  ASSERT_TRUE(h.WaitCalls(2));
  queue->WaitIdle();
  const auto calls = h.Calls();
  // A release of the one button follows, not a reset of the whole peer, so other input the peer
  // holds is left alone.
  EXPECT_EQ(calls[1].what, "buttons");
  EXPECT_EQ(calls[1].mask, 2u);
  std::lock_guard lock(h.mutex);
  ASSERT_FALSE(h.reports.empty());
  EXPECT_EQ(std::get<3>(h.reports[0]), InputOutcome::kFailed);
}

TEST(RemoteInputQueueTest, CallbackExceptionsFailTheActionAndResetThePeer) {
  std::atomic<int> resets{0};
  // Throws an int, so a handler for std::exception alone would not stop it. The report, display
  // and button callbacks are left empty, which the queue must cope with.
  RemoteInputQueue queue([](const std::string&, const RemoteAction&) -> InputOutcome { throw 1; },
                         [&](const std::string&) {
                           ++resets;
                           return InputOutcome::kApplied;
                         },
                         {}, {}, {});
  queue.RegisterPeer("a");
  // Starts as kApplied so that the final check passes only if the completion delivered the
  // failure.
  InputOutcome seen = InputOutcome::kApplied;
  std::atomic<bool> done{false};
  queue.Enqueue("a", Key(65), [&](InputOutcome o) {
    seen = o;
    // Set after seen: the atomic store makes the plain write to seen visible to the test thread
    // once it reads done as true.
    done = true;
  });
  const auto deadline = Clock::now() + 5s;
  while ((!done || resets == 0) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  queue.WaitIdle();
  EXPECT_EQ(seen, InputOutcome::kFailed);
  EXPECT_EQ(resets.load(), 1);
}

TEST(RemoteInputQueueTest, ShutdownResetsEveryPeerOnceAndRefusesAfterwards) {
  Harness h;
  auto queue = h.Make();
  queue->RegisterPeer("a");
  queue->RegisterPeer("b");
  queue->Shutdown();
  // Read without waiting, because Shutdown returns only after the resets have run. The count of
  // two also shows that no display reset is made on this path.
  const auto calls = h.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].what, "reset");
  EXPECT_EQ(calls[0].peer, "a");
  EXPECT_EQ(calls[1].peer, "b");
  queue->Shutdown();
  EXPECT_EQ(queue->Enqueue("a", Key(65)), RemoteInputQueue::kRefused);
}

TEST(RemoteInputQueueTest, SlowExecutionIsReportedAtMostOncePerTwoSeconds) {
  Harness h;
  auto queue = h.Make();
  queue->RegisterPeer("a");
  // Both executions are slow, but the second follows well within two seconds of the first report
  // and so adds none.
  for (int i = 0; i < 2; ++i) {
    h.Hold();
    queue->Enqueue("a", Key(65 + i));
    h.WaitHeld();
    // The worker is already inside execute, so its run lasts at least these 60 ms, above the 50 ms
    // checked below.
    std::this_thread::sleep_for(60ms);
    h.Release();
    queue->WaitIdle();
  }
  std::lock_guard lock(h.mutex);
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_GE(std::get<2>(h.reports[0]), 50);
  EXPECT_EQ(std::get<3>(h.reports[0]), InputOutcome::kApplied);
}

}  // namespace
}  // namespace brennvale
