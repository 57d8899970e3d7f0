/*
 * Drives HostMouseInput against a recording factory, whose record both sets how the injector
 * behaves and keeps what it was asked to do. Most tests start the controller first, then apply
 * actions for peers "a" and "b" and check the outcome, the button owner and the recorded calls.
 * Together they pin down that one peer at a time holds a button or the touch session, that a
 * failed release keeps its owner, and that stopping the controller respects a busy queue.
 */
#include "gui/features/input/host_mouse_input.h"

#include <gtest/gtest.h>

#include <functional>

#include "gui/features/input/remote_input_queue.h"
#include "gui/features/input/testing/recording_input.h"

namespace brennvale {
namespace {

using testing::RecordingDeviceControllerFactory;

RemoteAction Mouse(int flag) {
  RemoteAction a;
  a.type = RemoteAction::kMouse;
  a.flag = flag;
  return a;
}

// An empty contact list is a meaningful input here: it ends the peer's touch session instead of
// touching anything.
RemoteAction Touch(int display, std::vector<TouchContact> contacts) {
  RemoteAction a;
  a.type = RemoteAction::kContacts;
  a.display = display;
  a.contacts = std::move(contacts);
  return a;
}

// The callbacks capture this and read permission and displays when called, so a test can change
// either field after construction, but the fixture must not be copied or moved. input comes last
// because it takes the factory's address and has to be destroyed before it.
struct Fixture {
  RecordingDeviceControllerFactory factory;
  std::vector<DisplayInfo> displays = {DisplayInfo{1, "one", true, 0, 0, 800, 600, 800, 600}};
  bool permission = true;
  HostMouseInput input{{&factory, [this] { return permission; }, {}, [this] { return displays; }, nullptr}};
};

TEST(HostMouseInputTest, StartNeedsPermissionAndAWorkingFactory) {
  Fixture f;
  f.permission = false;
  EXPECT_EQ(f.input.StartMouseController(), -1);
  // Permission is checked before the factory is asked for anything, so a refusal creates no
  // controller.
  EXPECT_EQ(f.factory.created, 0);
  f.permission = true;
  f.factory.record.init_result = -1;
  EXPECT_EQ(f.input.StartMouseController(), -1);
  // A controller whose init fails is destroyed and not kept, which lets the later start on the
  // same input succeed.
  EXPECT_EQ(f.factory.record.destroyed, 1);
  EXPECT_FALSE(f.input.HasMouseController());
  f.factory.record.init_result = 0;
  EXPECT_EQ(f.input.StartMouseController(), 0);
  EXPECT_TRUE(f.input.HasMouseController());
  // Passes only when SendMouseCommand returns true.
  EXPECT_FALSE(f.input.SendMouseCommand(Mouse(0), 0, 0) == false);
}

TEST(HostMouseInputTest, ASecondControllerCannotTakeAHeldButton) {
  Fixture f;
  ASSERT_EQ(f.input.StartMouseController(), 0);
  EXPECT_EQ(f.input.ApplyMouseAction("a", Mouse(RemoteAction::kLeftDown), 0, 0), InputOutcome::kApplied);
  // While "a" holds the left button, neither a press nor a release from "b" gets through; an
  // accepted release would end a drag that "b" did not begin.
  EXPECT_EQ(f.input.ApplyMouseAction("b", Mouse(RemoteAction::kLeftDown), 0, 0), InputOutcome::kIgnored);
  EXPECT_EQ(f.input.ApplyMouseAction("b", Mouse(RemoteAction::kLeftUp), 0, 0), InputOutcome::kIgnored);
  EXPECT_EQ(f.input.ButtonOwner(kButtonLeft), "a");
  EXPECT_EQ(f.input.ApplyMouseAction("a", Mouse(RemoteAction::kLeftUp), 0, 0), InputOutcome::kApplied);
  EXPECT_EQ(f.input.ApplyMouseAction("b", Mouse(RemoteAction::kLeftUp), 0, 0), InputOutcome::kIgnored)
      << "nobody holds it";
  EXPECT_EQ(f.input.ApplyMouseAction("b", Mouse(RemoteAction::kLeftDown), 0, 0), InputOutcome::kApplied);
  EXPECT_EQ(f.input.ButtonOwner(kButtonLeft), "b");
}

TEST(HostMouseInputTest, PeerButtonsAndStopReleaseWhatIsHeld) {
  Fixture f;
  ASSERT_EQ(f.input.StartMouseController(), 0);
  f.input.ApplyMouseAction("a", Mouse(RemoteAction::kRightDown), 0, 0);
  f.input.ApplyMouseAction("b", Mouse(RemoteAction::kMiddleDown), 0, 0);
  // An empty peer name matches no owner: the call succeeds and both buttons stay held, as the
  // checks below show.
  EXPECT_TRUE(f.input.ReleasePeerButtons("", 7));
  EXPECT_TRUE(f.input.ReleasePeerButtons("a", kButtonLeft)) << "owns none of the mask";
  EXPECT_TRUE(f.input.ReleasePeerButtons("a", 7));
  // The mask 7 takes in the right and the middle button, yet only the right one is requested
  // because "b" owns the middle one.
  EXPECT_EQ(f.factory.record.release_requests.back(), kButtonRight) << "only the peer's own buttons";
  EXPECT_EQ(f.input.ButtonOwner(kButtonRight), "");
  EXPECT_EQ(f.input.ButtonOwner(kButtonMiddle), "b");
  f.factory.record.stuck_buttons = kButtonMiddle;
  EXPECT_FALSE(f.input.ReleasePeerButtons("b", 7));
  EXPECT_EQ(f.input.ButtonOwner(kButtonMiddle), "b") << "a stuck button keeps its owner";
  f.factory.record.stuck_buttons = 0;
  // "b" still holds the middle button here, so this also checks that stopping releases held
  // buttons and clears their owners.
  EXPECT_EQ(f.input.StopMouseController(true), 0);
  EXPECT_EQ(f.factory.record.held, 0u);
  EXPECT_EQ(f.input.ButtonOwner(kButtonMiddle), "");
  EXPECT_FALSE(f.input.HasMouseController());
}

// A release of all buttons tells the listener which are up, so a record of
// the holders kept beside this one can follow it; a stuck button is left out.
TEST(HostMouseInputTest, ReleasingAllButtonsTellsTheListenerWhichAreUp) {
  // up is the exact mask the listener should receive. With the middle button stuck it is left |
  // right, and with no injector nothing can be held, so every button is reported up.
  const struct {
    const char* name;
    bool started;
    uint32_t stuck;
    bool stop;
    uint32_t up;
  } rows[] = {
      {"no injector", false, 0, false, kAllButtons},
      {"all come up", true, 0, false, kAllButtons},
      {"a stuck button", true, kButtonMiddle, false, kButtonLeft | kButtonRight},
      {"the injector stops", true, 0, true, kAllButtons},
  };
  for (const auto& row : rows) {
    // Declared before the fixture so that it outlives the listener, which writes to it by
    // reference.
    std::vector<uint32_t> told;
    Fixture f;
    f.input.SetButtonsReleasedListener([&told](uint32_t up) { told.push_back(up); });
    if (row.started) {
      ASSERT_EQ(f.input.StartMouseController(), 0) << row.name;
      EXPECT_EQ(f.input.ApplyMouseAction("a", Mouse(RemoteAction::kLeftDown), 0, 0), InputOutcome::kApplied);
      EXPECT_EQ(f.input.ApplyMouseAction("b", Mouse(RemoteAction::kMiddleDown), 0, 0), InputOutcome::kApplied);
    }
    f.factory.record.stuck_buttons = row.stuck;
    if (row.stop) {
      EXPECT_EQ(f.input.StopMouseController(false), 0) << row.name;
    } else {
      f.input.ReleaseMouseButtons();
    }
    // Comparing with a one-element vector also proves that the listener is told once per release,
    // not once per button.
    EXPECT_EQ(told, std::vector<uint32_t>{row.up}) << row.name;
    // Only the stuck row leaves the middle bit out of up, so only there does "b" remain the owner.
    EXPECT_EQ(f.input.ButtonOwner(kButtonMiddle), (row.up & kButtonMiddle) != 0 ? "" : "b") << row.name;
  }
}

TEST(HostMouseInputTest, StopWithoutWaitLeavesABusyQueueAlone) {
  RecordingDeviceControllerFactory factory;
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  bool entered = false;
  // The handler blocks until release is set, which keeps the queue busy for as long as the test
  // needs. The queue is declared after the mutex, condition variable and flags its handler uses,
  // so it is destroyed before them.
  RemoteInputQueue queue(
      [&](const std::string&, const RemoteAction&) {
        std::unique_lock lock(mutex);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return InputOutcome::kApplied;
      },
      {}, {}, {}, {});
  HostMouseInput input({&factory, {}, {}, [] { return std::vector<DisplayInfo>{}; }, &queue});
  ASSERT_EQ(input.StartMouseController(), 0);
  queue.RegisterPeer("a");
  queue.Enqueue("a", Mouse(0));
  {
    std::unique_lock lock(mutex);
    // Without this wait the stop below could run before the handler has started and would not
    // reliably meet a busy queue.
    cv.wait(lock, [&] { return entered; });
  }
  // A result of 1 means the stop gave up without waiting, and the controller stays in place.
  EXPECT_EQ(input.StopMouseController(false), 1);
  EXPECT_TRUE(input.HasMouseController());
  {
    std::lock_guard lock(mutex);
    // Must come before the waiting stop, since the handler cannot finish until this flag is set.
    release = true;
    cv.notify_all();
  }
  EXPECT_EQ(input.StopMouseController(true), 0);
  EXPECT_FALSE(input.HasMouseController());
  queue.Shutdown();
}

TEST(HostMouseInputTest, TouchSessionTable) {
  Fixture f;
  ASSERT_EQ(f.input.StartMouseController(), 0);
  f.input.touch_available = true;
  // Phase 0 puts a contact down, 1 updates it and 3 is the cancelled phase checked further on.
  auto c = [](int id, int phase) { return TouchContact{id, phase, 0.5f, 0.5f}; };
  EXPECT_EQ(f.input.ApplyTouchContacts("a", Touch(1, {c(0, 0)}), 0), InputOutcome::kIgnored) << "another display";
  TouchContact pen = c(0, 0);
  pen.pen = true;
  EXPECT_EQ(f.input.ApplyTouchContacts("a", Touch(0, {pen}), 0), InputOutcome::kIgnored) << "pen";
  EXPECT_EQ(f.input.ApplyTouchContacts("a", Touch(0, {c(1, 1)}), 0), InputOutcome::kIgnored)
      << "an update of an unknown contact changes nothing";
  // Ids 0 to 9 fill the session. One more contact from the owner is a failure, whereas a contact
  // from another peer is merely ignored.
  std::vector<TouchContact> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(c(i, 0));
  EXPECT_EQ(f.input.ApplyTouchContacts("a", Touch(0, ten), 0), InputOutcome::kApplied);
  EXPECT_EQ(f.input.ApplyTouchContacts("b", Touch(0, {c(20, 0)}), 0), InputOutcome::kIgnored) << "owned by a";
  EXPECT_EQ(f.input.ApplyTouchContacts("a", Touch(0, {c(10, 0)}), 0), InputOutcome::kFailed) << "eleventh";
  EXPECT_EQ(f.input.ApplyTouchContacts("a", Touch(0, {c(3, 1), c(31, 1)}), 0), InputOutcome::kApplied)
      << "unknown ids are ignored without failing";
  // The empty list closes the session by sending a last frame with all ten contacts cancelled,
  // which also shows that the refused eleventh left the others intact.
  EXPECT_EQ(f.input.ApplyTouchContacts("a", Touch(0, {}), 0), InputOutcome::kApplied);
  const auto& last = f.factory.record.touches.back();
  ASSERT_EQ(last.size(), 10u);
  for (const TouchContact& contact : last) EXPECT_EQ(contact.phase, 3) << "cancelled";
  EXPECT_EQ(f.input.ApplyTouchContacts("b", Touch(0, {c(20, 0)}), 0), InputOutcome::kApplied) << "closed";
  // "a" has no session left and "b" has one open; cancelling reports success in both cases.
  EXPECT_TRUE(f.input.CancelPeerTouch("a"));
  EXPECT_TRUE(f.input.CancelPeerTouch("b"));
}

TEST(HostMouseInputTest, TouchIsIgnoredWhereThePlatformHasNone) {
  Fixture f;
  ASSERT_EQ(f.input.StartMouseController(), 0);
  f.input.touch_available = false;
  EXPECT_EQ(f.input.ApplyTouchContacts("a", Touch(0, {TouchContact{0, 0, 0.1f, 0.1f}}), 0),
            InputOutcome::kIgnored);
  // Ending a session is accepted even without touch support, so a peer's closing message does not
  // count as ignored.
  EXPECT_EQ(f.input.ApplyTouchContacts("a", Touch(0, {}), 0), InputOutcome::kApplied);
}

TEST(HostMouseInputTest, ProbeAndDisplayChangesEndAnOpenTouchSession) {
  Fixture f;
  EXPECT_FALSE(f.input.ProbeTouchAndPen().touch) << "no injector";
  ASSERT_EQ(f.input.StartMouseController(), 0);
  f.factory.record.pen = true;
  const HostMouseInput::TouchAndPen both = f.input.ProbeTouchAndPen();
  EXPECT_TRUE(both.touch);
  EXPECT_TRUE(both.pen);
  // Probing also stores its result in touch_available, the flag that the earlier touch tests set
  // by hand.
  EXPECT_TRUE(f.input.touch_available.load());
  // A failed ASSERT inside this lambda leaves only the lambda, not the test.
  auto touch_down = [&] {
    ASSERT_EQ(f.input.ApplyTouchContacts("a", Touch(0, {TouchContact{1, 0, 0.5f, 0.5f}}), 0),
              InputOutcome::kApplied);
  };
  const struct {
    const char* name;
    std::function<void()> change;
  } rows[] = {
      {"touch goes away", [&] {
         f.factory.record.touch = false;
         EXPECT_FALSE(f.input.ProbeTouchAndPen().touch);
       }},
      {"the display list changes", [&] { f.input.UpdateDisplays({DisplayInfo{2, "two", true, 0, 0, 640, 480, 640, 480}}); }},
  };
  for (const auto& row : rows) {
    // The first row switches touch off, so each row turns it on and probes again before opening a
    // session.
    f.factory.record.touch = true;
    f.input.ProbeTouchAndPen();
    touch_down();
    // Counted after the contact went down, so the one extra frame expected below is the cancel
    // caused by the change.
    const size_t sent = f.factory.record.touches.size();
    row.change();
    ASSERT_EQ(f.factory.record.touches.size(), sent + 1) << row.name;
    EXPECT_EQ(f.factory.record.touches.back().front().phase, 3) << row.name << ": cancelled";
    EXPECT_TRUE(f.input.CancelPeerTouch("a")) << row.name << ": nothing left open";
    EXPECT_EQ(f.factory.record.touches.size(), sent + 1) << row.name;
  }
  // Only the second row changes the displays, so one update is expected; starting the controller
  // and probing record none.
  EXPECT_EQ(f.factory.record.display_updates.size(), 1u);
}

}  // namespace
}  // namespace brennvale
