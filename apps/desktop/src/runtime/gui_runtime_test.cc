// The runtime's dispatch, controller tables and input application, driven
// through the library callbacks with a handler of our own; no peer and no
// network.

#include "runtime/gui_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "display_modes/display_modes.h"
#include "i18n/language.h"
#include "i18n/translation.h"
#include "runtime/connect_error_texts.h"
#include "runtime/testing/recording_services.h"
#include "runtime/testing/held_callback.h"
#include "shell/testing/temp_dir.h"
#include "testing/wait_until.h"
#include "video_frames/video_renderer.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::CallLog;

// Polls on the calling thread, so a condition may itself drive the runtime. Several tests pass one
// that calls HandleSessionCleanup, which makes the poll stand in for the window's tick. A true
// result comes back as soon as the condition holds; false means the timeout ran out first.
template <typename F>
bool Eventually(F done, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // The clock is read only after done() has said no, so a condition that already holds succeeds
    // without a sleep, and even a zero timeout gives it one try.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Records what the runtime asks of the privacy screen.
class RecordingPrivacy : public runtime::PrivacyController {
 public:
  void RestoreOnDisconnect() override { Add("restore_on_disconnect"); }
  void Enable(bool block_input, bool force) override {
    // Sampled before the call is logged: it shows which cover text had been handed over by the
    // time the screen was turned on, something the call log alone can't tell. Text() locks and
    // unlocks mutex_ before Add() locks it again. The mutex isn't recursive, so one lock around
    // both would deadlock.
    unlock_allowed_at_enable = Text().allow_local_unlock;
    Add(std::string("enable block=") + (block_input ? "1" : "0") + " force=" + (force ? "1" : "0"));
  }
  void EnableOnConnection() override { Add("enable_on_connection"); }
  void Restore() override { Add("restore"); }
  // Kept as a flag, not as a log line, so it doesn't show up in Take(). Take() doesn't clear it
  // either; a test that wants to see it set a second time has to reset it by hand.
  void EndConnectionPrivacy() override { ended = true; }
  PrivacyStatusPayload GetStatus() override {
    PrivacyStatusPayload status;
    status.input_blocked = input_blocked.load();
    return status;
  }
  // Stands for the screen's own state. A test flips it directly and GetStatus() reports whatever
  // it holds at that moment.
  std::atomic<bool> input_blocked{false};
  void SetText(const PrivacyScreenText& text) override {
    std::lock_guard lock(mutex_);
    text_ = text;
  }
  PrivacyScreenText Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // Swaps the log for an empty one under the lock. An expectation on the result therefore covers
  // the calls since the previous Take(), and a bare Take() throws away what a setup step caused.
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  std::atomic<bool> ended{false};
  std::atomic<bool> unlock_allowed_at_enable{true};

 private:
  void Add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  PrivacyScreenText text_;
};

// Builds a runtime whose services are recording doubles. The runtime owns the doubles, and the
// fixture keeps raw pointers to them, which are good for as long as runtime_ lives. Tests push
// events in through Status() and Data(), the same entry points the peer library calls, and then
// read the tables of the runtime and the logs of the doubles.
class GuiRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A virtual call, which reaches a derived fixture's override because gtest runs SetUp() after
    // the whole object is constructed. From a constructor it would stop at this class.
    std::unique_ptr<testing::RecordingSessionDeviceManager> devices = MakeDevices();
    auto keyboard = std::make_unique<testing::RecordingKeyboardController>();
    auto trust = std::make_unique<testing::RecordingControllerTrust>();
    // The raw pointers are taken before the moves below; after them the unique_ptrs are null.
    devices_ = devices.get();
    keyboard_ = keyboard.get();
    trust_ = trust.get();
    RuntimeServices services;
    services.devices = std::move(devices);
    services.keyboard = std::move(keyboard);
    services.trust = std::move(trust);
    // The queue's callbacks are kept, so a test can run them as the queue would.
    services.input_queue = [this](RemoteInputCallbacks callbacks) {
      // Copied first, because the next line moves the callbacks into the recording queue. The copy
      // lets a test call one directly, as the idle reset test does.
      input_callbacks_ = callbacks;
      return testing::RecordingRemoteInputQueue::Factory(&queue_log_)(std::move(callbacks));
    };
    services.host_name = "unit-host";
    auto privacy = std::make_unique<RecordingPrivacy>();
    privacy_ = privacy.get();
    services.privacy = std::move(privacy);
    auto screen_lock = std::make_unique<testing::RecordingScreenLock>();
    screen_lock_ = screen_lock.get();
    services.screen_lock = std::move(screen_lock);
    auto clipboard = std::make_unique<testing::RecordingClipboardController>();
    clipboard_ = clipboard.get();
    services.clipboard = std::move(clipboard);
    // Moved out here, so a derived fixture that wants a display catalogue must fill display_modes_
    // before it calls this SetUp(). Left empty, the runtime gets a null display mode system.
    services.display_modes = std::move(display_modes_);
    runtime_ = std::make_unique<GuiRuntime>(std::move(services));
    auto config = std::make_unique<ConfigCenter>(dir_.Path() / "config.ini");
    config->Load();
    // The pointer stays useful after the move: tests change settings through it while the runtime
    // holds the object, and the runtime reacts to the new values without being told.
    config_ = config.get();
    runtime_->SetConfig(std::move(config));
    // Its raw pointer is the user data of the library callbacks below, and the handler's gate
    // decides whether a callback gets through. Closing that gate, as some tests do, cuts this
    // fixture's callbacks off from the runtime.
    handler_ = std::make_shared<PeerEventHandler>(runtime_.get(), nullptr);
  }

  // The host's devices the runtime is given.
  virtual std::unique_ptr<testing::RecordingSessionDeviceManager> MakeDevices() {
    // Reads host_displays_ at the moment of the call, so displays added later don't reach the
    // devices.
    return std::make_unique<testing::RecordingSessionDeviceManager>(host_displays_);
  }

  // Delivers a status as the library would, on the test's own thread. The tables can be checked as
  // soon as it returns. 1 is connected, 0 and 2 are the stages on the way there, and 3, 4 and 5
  // end the controller.
  void Status(int32_t status, const std::string& id) {
    OnConnectionStatus(static_cast<SorvaneConnectionStatus>(status), id.data(), id.size(), handler_.get());
  }

  // The callback takes the payload first, then the peer, then the channel label, while this helper
  // takes peer, label and payload. The label matters: the runtime accepts some actions on certain
  // channels and drops them on others.
  void Data(const std::string& id, const std::string& label, const std::string& text) {
    OnReceiveDataBuffer(text.data(), text.size(), id.data(), id.size(), label.data(), label.size(), handler_.get());
  }

  // Flag 0 is a plain move, 1 a press and 2 a release. Varying x lets a test tell in the device
  // log which of several moves arrived.
  static std::string Mouse(uint32_t flag, float x = 0.5f) {
    RemoteAction action;
    action.SetType(RemoteActionType::Mouse);
    action.mouse.flag = flag;
    action.mouse.x = x;
    action.mouse.y = 0.5f;
    return SerializeRemoteAction(action);
  }

  // The privacy capability is the one part that varies; the rest is filler that the privacy tests
  // don't look at.
  static std::string HostInfo(bool supports_privacy_screen) {
    return SerializeRemoteAction(MakeHostInfoAction("controller", {}, supports_privacy_screen, "1.7.9", 3));
  }
  // In these tests flag 1 turns the screen on, 2 restores, 3 turns it on again after a local
  // unlock, and 7 is a value that leads to no call.
  static std::string PrivacyCommand(int32_t flag, bool block_local_input) {
    RemoteAction action;
    action.SetType(RemoteActionType::PrivacyCommand);
    action.privacy_command.flag = flag;
    action.privacy_command.block_local_input = block_local_input;
    return SerializeRemoteAction(action);
  }

  std::vector<HostDisplay> host_displays_{{"Display 1", 0, 0, 1280, 720}};
  std::unique_ptr<runtime::DisplayModeSystem> display_modes_;  // none: no display catalogue
  RemoteInputCallbacks input_callbacks_;
  testing::TempDir dir_{"bv-runtime"};
  // Declared ahead of runtime_, as is the temporary directory. Members are destroyed in reverse
  // order, so the runtime and its queue are gone before the log they write to and the directory
  // holding their settings.
  CallLog queue_log_;
  RecordingPrivacy* privacy_ = nullptr;
  testing::RecordingScreenLock* screen_lock_ = nullptr;
  testing::RecordingSessionDeviceManager* devices_ = nullptr;
  testing::RecordingKeyboardController* keyboard_ = nullptr;
  testing::RecordingControllerTrust* trust_ = nullptr;
  testing::RecordingClipboardController* clipboard_ = nullptr;
  ConfigCenter* config_ = nullptr;
  std::unique_ptr<GuiRuntime> runtime_;
  std::shared_ptr<PeerEventHandler> handler_;
};

// The device manager stops the native keyboard capture while the privacy
// screen blocks this machine's input: it asks the runtime.
TEST_F(GuiRuntimeTest, ThePrivacyScreensInputBlockIsTheLocalInputBlock) {
  // Asked three times around two changes, so an answer cached at the first question would fail the
  // second or third.
  EXPECT_FALSE(runtime_->LocalInputBlocked());
  privacy_->input_blocked = true;
  EXPECT_TRUE(runtime_->LocalInputBlocked());
  privacy_->input_blocked = false;
  EXPECT_FALSE(runtime_->LocalInputBlocked());
}

// Walks one controller through a whole life and checks both views after each step. Active and
// hosting are separate: status 2 after a connection takes the controller off the active list, yet
// hosting goes on until a closing status.
TEST_F(GuiRuntimeTest, StatusSequencesKeepTheControllerTables) {
  struct Step {
    int32_t status;
    std::vector<std::string> active;
    bool hosting;
  } steps[] = {
      {0, {}, false},         // connecting: recorded, not active
      {1, {"C-1"}, true},     // connected: active, hosting
      {1, {"C-1"}, true},     // a repeat changes nothing
      {2, {}, true},          // gathering after connected: not active, still hosting
      {1, {"C-1"}, true},     // connected again
      {5, {}, false},         // closed: forgotten, hosting ends with the last controller
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    Status(steps[i].status, "C-1");
    EXPECT_EQ(runtime_->ActiveControllers(), steps[i].active) << "step " << i;
    EXPECT_EQ(runtime_->HostingActive(), steps[i].hosting) << "step " << i;
  }
  // Count() matches part of a line. Status 1 occurs three times in the table, the repeat included,
  // and each one passes the trust gate and activates the queue again. Status 2 doesn't drop the
  // controller's input; the closing 5 does, hence a single drop.
  EXPECT_EQ(trust_->log.Count("begin C-1"), 3u);
  EXPECT_EQ(queue_log_.Count("activate C-1"), 3u);
  EXPECT_EQ(queue_log_.Count("drop C-1"), 1u);
  EXPECT_EQ(devices_->log.Count("stop_speaker_capture"), 1u);
  EXPECT_FALSE(runtime_->HasActiveSessions());
}

// Statuses 4 and 3 end a controller just as 5 does in the previous test. The speaker capture
// serves the host as a whole, so the first departure must leave it running for C-2.
TEST_F(GuiRuntimeTest, TwoControllersAndTheLastOneLeaving) {
  Status(1, "C-1");
  Status(1, "C-2");
  Status(4, "C-1");
  EXPECT_EQ(runtime_->ActiveControllers(), std::vector<std::string>{"C-2"});
  EXPECT_TRUE(runtime_->HostingActive());
  EXPECT_EQ(devices_->log.Count("stop_speaker_capture"), 0u);
  Status(3, "C-2");
  EXPECT_TRUE(runtime_->ActiveControllers().empty());
  EXPECT_FALSE(runtime_->HostingActive());
}

TEST_F(GuiRuntimeTest, TheScreenLocksOnceTheLastCountedControllerHasLeft) {
  // Departure and lock are two steps. The last controller leaving files a request, and
  // HandleScreenLock(), the tick, carries it out. That gap is what lets a quick reconnect cancel
  // the lock.
  config_->SetLockOnDisconnect(true);
  Status(1, "C-1");
  Status(1, "C-2");
  Status(4, "C-1");
  runtime_->HandleScreenLock();
  EXPECT_EQ(screen_lock_->log.Count("lock"), 0u) << "a controller is still here";

  // One that connects before the tick takes the request back.
  Status(3, "C-2");
  Status(1, "C-3");
  runtime_->HandleScreenLock();
  EXPECT_EQ(screen_lock_->log.Count("lock"), 0u);

  Status(4, "C-3");
  runtime_->HandleScreenLock();
  // The second tick finds the request used up. Without that, the screen would lock again on each
  // tick after a departure.
  runtime_->HandleScreenLock();
  EXPECT_EQ(screen_lock_->log.Count("lock"), 1u) << "one request, one lock";

  // With the setting switched off before the last one leaves, nothing locks.
  Status(1, "C-4");
  config_->SetLockOnDisconnect(false);
  Status(4, "C-4");
  runtime_->HandleScreenLock();
  EXPECT_EQ(screen_lock_->log.Count("lock"), 1u);
}

TEST_F(GuiRuntimeTest, RefusedTrustGateLeavesNoControllerEntry) {
  // Set before the status arrives, since the gate is asked while the connection is being taken in.
  // A refusal must leave no half-made entry: neither the active list nor the hosting flag may
  // change.
  trust_->refuse = true;
  Status(1, "C-1");
  EXPECT_TRUE(runtime_->ActiveControllers().empty());
  EXPECT_FALSE(runtime_->HostingActive());
  EXPECT_FALSE(runtime_->HasActiveSessions());
}

TEST_F(GuiRuntimeTest, IpDirectOnlyIgnoresConnectingButStillTearsDown) {
  Status(1, "C-1");
  // Switched on after C-1 has connected. Status 2 would otherwise take it off the active list, as
  // the status sequence test shows; here it is ignored and C-1 stays. The closing 5 still counts,
  // or the entry would be left behind for good.
  ASSERT_EQ(config_->SetIpDirect(true, true), 0);
  Status(2, "C-1");
  EXPECT_EQ(runtime_->ActiveControllers(), std::vector<std::string>{"C-1"});
  Status(5, "C-1");
  EXPECT_TRUE(runtime_->ActiveControllers().empty());
}

// Sends eight messages of which five may be applied: one move, one key, two texts and one touch.
// The others fail on the sender not being a controller yet or on the channel label.
TEST_F(GuiRuntimeTest, InputFromActiveControllersReachesTheInputApplication) {
  Data("C-1", "data", Mouse(0));  // not yet a controller: dropped
  Status(1, "C-1");
  Data("C-1", "data", Mouse(0, 0.25f));
  RemoteAction key;
  key.SetType(RemoteActionType::Keyboard);
  key.keyboard.key_value = 65;
  Data("C-1", "keyboard", SerializeRemoteAction(key));
  RemoteAction text;
  text.SetType(RemoteActionType::TextInput);
  text.text = "hello";
  Data("C-1", "control_data", SerializeRemoteAction(text));  // text only on "keyboard"
  Data("C-1", "keyboard", SerializeRemoteAction(text));
  text.text = "from a browser";
  Data("C-1", "data-stream", SerializeRemoteAction(text));  // or from a browser's input router
  RemoteAction touch;
  touch.SetType(RemoteActionType::Touch);
  touch.contacts.push_back(TouchContact{.id = 1, .x = 0.5f, .y = 0.5f});
  Data("C-1", "keyboard", SerializeRemoteAction(touch));  // touch only on "mouse"
  Data("C-1", "mouse", SerializeRemoteAction(touch));
  // The queue applies input on its own time, so the test waits for five outcomes before it reads
  // the logs. Checking straight away could find them still short.
  ASSERT_TRUE(Eventually([&] { return queue_log_.Count("applied ") == 5; })) << queue_log_.Lines().size();
  EXPECT_EQ(devices_->log.Count("mouse flag=0 x=0.250"), 1u);
  // Counts mouse lines of whatever position. Together with the line above it proves that the move
  // sent before the connection, at x=0.5, wasn't held back and replayed later.
  EXPECT_EQ(devices_->log.Count("mouse "), 1u);
  EXPECT_EQ(keyboard_->log.Count("key C-1 value=65"), 1u);
  EXPECT_EQ(keyboard_->log.Count("text C-1 hello"), 1u);
  EXPECT_EQ(keyboard_->log.Count("text C-1 from a browser"), 1u);
  EXPECT_EQ(devices_->log.Count("touch C-1 contacts=1"), 1u);
}

TEST_F(GuiRuntimeTest, MouseButtonsBelongToTheControllerThatPressedThem) {
  Status(1, "A");
  Status(1, "B");
  RemoteAction press;
  press.SetType(RemoteActionType::Mouse);
  press.mouse.flag = 1;
  // Copied from the press, so the two differ in the flag alone and act on the same button.
  RemoteAction release = press;
  release.mouse.flag = 2;
  // The base interface gives access to the input lock and the table of button holders, which the
  // recording double's log doesn't show.
  SessionDeviceManager& devices = runtime_->devices();
  struct Row {
    const char* peer;
    const RemoteAction* action;
    InputOutcome expected;
  } rows[] = {
      {"A", &release, InputOutcome::Ignored},  // nobody holds it: no injection
      {"A", &press, InputOutcome::Applied},
      {"B", &press, InputOutcome::Ignored},
      {"B", &release, InputOutcome::Ignored},
      {"A", &release, InputOutcome::Applied},
      {"B", &press, InputOutcome::Applied},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    // Calls the application step directly instead of going through the queue, so the outcome comes
    // back at once and the rows run strictly in order. The order matters, because each row starts
    // from the holder the previous one left.
    EXPECT_EQ(runtime_->ApplyRemoteInput(rows[i].peer, *rows[i].action), rows[i].expected) << "row " << i;
  }
  // Rows 1, 4 and 5, counted from 0, were applied. The other three were turned down before the
  // device was asked; had B's release in row 3 got through, it would have ended A's drag.
  EXPECT_EQ(devices_->log.Count("mouse flag="), 3u);
  // The holder table belongs to this lock. Slot 0 is the button that flags 1 and 2 press and
  // release, and it ends with B because the last row's press was applied.
  std::lock_guard lock(devices.input_lock);
  EXPECT_EQ(devices.button_holders[0], "B");
}

// The device's answer is the input's outcome: what it ignored is reported
// ignored, not applied, and a press it ignored leaves the button free for
// the other controller. A failed press may have gone down and keeps its
// holder; only an applied release frees the button.
TEST_F(GuiRuntimeTest, MouseInputTheDeviceIgnoredIsReportedIgnored) {
  // The table traces slot 0. B's press is applied and B holds the button; an ignored and then a
  // failed release leave it with B; the applied release empties it. A's failed press then makes A
  // the holder, because the button may be down all the same.
  Status(1, "A");
  Status(1, "B");
  RemoteAction move;
  move.SetType(RemoteActionType::Mouse);
  RemoteAction press = move;
  press.mouse.flag = 1;
  RemoteAction release = move;
  release.mouse.flag = 2;
  SessionDeviceManager& devices = runtime_->devices();
  struct Row {
    const char* peer;
    const RemoteAction* action;
    InputOutcome device;
    InputOutcome expected;
    const char* holder;
  } rows[] = {
      {"A", &move, InputOutcome::Ignored, InputOutcome::Ignored, ""},
      {"A", &press, InputOutcome::Ignored, InputOutcome::Ignored, ""},
      {"B", &press, InputOutcome::Applied, InputOutcome::Applied, "B"},
      {"B", &press, InputOutcome::Ignored, InputOutcome::Ignored, "B"},  // a repeat keeps the earlier press
      {"B", &release, InputOutcome::Ignored, InputOutcome::Ignored, "B"},
      {"B", &release, InputOutcome::Failed, InputOutcome::Failed, "B"},
      {"B", &release, InputOutcome::Applied, InputOutcome::Applied, ""},
      {"A", &press, InputOutcome::Failed, InputOutcome::Failed, "A"},
      {"A", &move, InputOutcome::Applied, InputOutcome::Applied, "A"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    // Both switches are set on each pass, so nothing carries over from the row before. With both
    // off, the device answers Applied.
    devices_->inject_fails = rows[i].device == InputOutcome::Failed;
    devices_->inject_ignored = rows[i].device == InputOutcome::Ignored;
    EXPECT_EQ(runtime_->ApplyRemoteInput(rows[i].peer, *rows[i].action), rows[i].expected) << "row " << i;
    // Taken after ApplyRemoteInput() has returned and released at the end of the pass, before the
    // next row needs the device again.
    std::lock_guard lock(devices.input_lock);
    EXPECT_EQ(devices.button_holders[0], rows[i].holder) << "row " << i;
  }
  // All nine rows reached the device, unlike the previous test, where the runtime turned some down
  // itself. The Ignored outcomes here are therefore the device's own answers passed on.
  EXPECT_EQ(devices_->log.Count("mouse flag="), std::size(rows));
}

TEST_F(GuiRuntimeTest, InputOfAControllerThatLeftIsIgnored) {
  RemoteAction move;
  move.SetType(RemoteActionType::Mouse);
  // No controller with this key is active at this point, so the move is turned down whatever it
  // contains.
  EXPECT_EQ(runtime_->ApplyRemoteInput("C-1", move), InputOutcome::Ignored);
  RemoteAction shortcut;
  shortcut.SetType(RemoteActionType::ServiceCommand);
  Status(1, "C-1");
  // Here the controller is active and the action itself is the reason: a service command isn't
  // input that this path applies.
  EXPECT_EQ(runtime_->ApplyRemoteInput("C-1", shortcut), InputOutcome::Ignored);
  RemoteAction bad_display;
  bad_display.SetType(RemoteActionType::SwitchDisplay);
  // The host has one display, so index 4 is out of range. That counts as Failed and not Ignored:
  // the controller was entitled to ask, but the request couldn't be met.
  bad_display.display_id = 4;
  EXPECT_EQ(runtime_->ApplyRemoteInput("C-1", bad_display), InputOutcome::Failed);
}

class GuiRuntimeTwoDisplaysTest : public GuiRuntimeTest {
 protected:
  void SetUp() override {
    // Must come before the base SetUp(), which builds the devices from this list. The second
    // display starts at x=1280, where the first one ends.
    host_displays_.push_back({"Display 2", 1280, 0, 2560, 720});
    GuiRuntimeTest::SetUp();
  }
};

// Input without a display of its own goes to the display the capture shows:
// the one switched to, and the first again once the queue has gone idle and
// reset the capture for the next controller.
TEST_F(GuiRuntimeTwoDisplaysTest, InputFollowsTheCapturedDisplayThroughAnIdleReset) {
  Status(1, "C-1");
  RemoteAction move;
  move.SetType(RemoteActionType::Mouse);
  move.mouse.x = 0.5f;
  move.mouse.y = 0.5f;
  RemoteAction second;
  second.SetType(RemoteActionType::SwitchDisplay);
  // Display indexes count from 0, so this is "Display 2". The move carries no display of its own,
  // and its log line shows which one was filled in.
  second.display_id = 1;
  ASSERT_EQ(runtime_->ApplyRemoteInput("C-1", second), InputOutcome::Applied);
  EXPECT_EQ(runtime_->ApplyRemoteInput("C-1", move), InputOutcome::Applied);
  EXPECT_EQ(devices_->log.Count("mouse flag=0 x=0.500 y=0.500 display=1"), 1u);
  Status(4, "C-1");
  ASSERT_TRUE(input_callbacks_.idle);
  // Run by hand, as the queue would once it has nothing left to do after the last controller. The
  // reset happens here and not in Status(4), which is why the test needs the saved callback.
  EXPECT_EQ(input_callbacks_.idle(), InputOutcome::Applied);
  EXPECT_EQ(devices_->log.Count("reset_display"), 1u);
  Status(1, "C-2");
  // The same move as before now lands on display 0. Without the reset the new controller would be
  // steering a display other than the one its picture shows.
  EXPECT_EQ(runtime_->ApplyRemoteInput("C-2", move), InputOutcome::Applied);
  EXPECT_EQ(devices_->log.Count("mouse flag=0 x=0.500 y=0.500 display=0"), 1u);
  EXPECT_EQ(devices_->log.Count("mouse "), 2u);
}

// The server peer's announcement messages reach the receiver the runtime
// was handed, with the catalog change's reset read as a strict boolean.
TEST_F(GuiRuntimeTest, AnnouncementMessagesReachTheReceiverItWasHanded) {
  // Logs both kinds of message into one list, so the final comparison covers their order as well
  // as their content. The runtime keeps only a pointer to this local object, so it has to be taken
  // back before the test ends.
  struct Receiver : AnnouncementReceiver {
    std::vector<std::string> calls;
    void HandleAnnouncementsReply(const nlohmann::json& message) override {
      calls.push_back("reply " + message.value("request_id", ""));
    }
    void OnAnnouncementsChanged(bool reset_pages) override {
      calls.push_back(std::string("changed ") + (reset_pages ? "reset" : "keep"));
    }
  } receiver;
  const auto signal = [&](const std::string& text) { OnSignalMessage(text.data(), text.size(), handler_.get()); };
  signal(R"({"type":"announcements","request_id":"early"})");  // no receiver yet: dropped
  runtime_->SetAnnouncementReceiver(&receiver);
  signal(R"({"type":"announcements","request_id":"r1","local_catalog":true,"items":[]})");
  signal(R"({"type":"announcements_changed","reset_pages":true})");
  // A missing reset_pages and the string "true" both read as false; only the JSON value true
  // resets the pages. The next two messages, one with an unknown type and one that isn't JSON, add
  // no call, which leaves four.
  signal(R"({"type":"announcements_changed"})");
  signal(R"({"type":"announcements_changed","reset_pages":"true"})");
  signal(R"({"type":"announcement","request_id":"r2"})");
  signal("not json");
  EXPECT_EQ(receiver.calls,
            (std::vector<std::string>{"reply r1", "changed reset", "changed keep", "changed keep"}));
  // Cleared before the receiver goes: nothing more reaches it.
  runtime_->SetAnnouncementReceiver(nullptr);
  signal(R"({"type":"announcements_changed","reset_pages":true})");
  EXPECT_EQ(receiver.calls.size(), 4u);
  // Nor while only direct IP connections are allowed.
  runtime_->SetAnnouncementReceiver(&receiver);
  // With direct IP connections only, signalling messages are ignored even though a receiver is
  // registered. The count stays at the four calls from before.
  ASSERT_EQ(config_->SetIpDirect(true, true), 0);
  signal(R"({"type":"announcements_changed","reset_pages":true})");
  EXPECT_EQ(receiver.calls.size(), 4u);
  runtime_->SetAnnouncementReceiver(nullptr);
}

TEST_F(GuiRuntimeTest, AClosedGateTurnsCallbacksIntoNoOps) {
  Status(1, "C-1");
  // Closes the handler's gate and waits for callbacks already inside. From here on, callbacks that
  // carry this handler return without touching the runtime, which a teardown relies on before it
  // frees anything they use.
  handler_->gate.CloseAndWait();
  Data("C-1", "data", Mouse(0));
  Status(5, "C-1");
  EXPECT_EQ(queue_log_.Count("enqueue"), 0u);
  EXPECT_EQ(runtime_->ActiveControllers(), std::vector<std::string>{"C-1"});  // the close changed nothing
}

TEST_F(GuiRuntimeTest, CallbackInsideTheGateHoldsOffThePeerClose) {
  // A close task waits for a callback that is inside the handler's gate.
  testing::HeldCallback callback(handler_->gate);
  ASSERT_TRUE(Eventually([&] { return callback.inside(); }));
  std::shared_future<void> done = runtime_->QueueIdPeerClose(nullptr, handler_, "123456789");
  // The close is still waiting after 100 ms, and the next line shows the gate already turns
  // newcomers away. It shuts first and waits afterwards; the other way round, a steady stream of
  // callbacks could hold the close off for ever.
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(handler_->gate.Enter().entered());
  callback.Release();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  // A finished close stays on the list until the session clean-up reaps it. The finished task and
  // the list entry are two different things, and the tick clears the second.
  EXPECT_EQ(runtime_->PendingPeerCloseCount(), 1u);
  runtime_->HandleSessionCleanup();
  EXPECT_EQ(runtime_->PendingPeerCloseCount(), 0u);
}

TEST_F(GuiRuntimeTest, HostInformationOfAControllerAndOfThisHost) {
  Status(1, "C-1");
  // The first argument picks the side: false announces this machine as a host, true as a
  // controller. The trust version and cursor image support go out only in the controller's form.
  const std::string announced = runtime_->BuildHostInformation(false, {});
  RemoteAction read;
  ASSERT_TRUE(ParseRemoteAction(read, announced));
  EXPECT_EQ(read.host_info.host_name, "unit-host");
  EXPECT_EQ(read.host_info.platform, 3u);
  EXPECT_EQ(read.host_info.app_version, "1.7.9");
  EXPECT_FALSE(read.host_info.supports_cursor_image);
  EXPECT_EQ(announced.find("device_trust_version"), std::string::npos);
  EXPECT_NE(announced.find(R"("supports_web_file_browser":true)"), std::string::npos);
  // Read from the devices at each build, not fixed when the runtime starts. Once the double
  // reports a pen, the very next announcement says so.
  EXPECT_NE(announced.find(R"("supports_native_pen":false)"), std::string::npos) << announced;
  devices_->pen = true;  // the injector found a pen
  EXPECT_NE(runtime_->BuildHostInformation(false, {}).find(R"("supports_native_pen":true)"), std::string::npos);
  const std::string as_controller = runtime_->BuildHostInformation(true, {{"1|A", 1920, 1080, 0, 0, false}});
  EXPECT_NE(as_controller.find(R"("device_trust_version":1)"), std::string::npos);
  EXPECT_NE(as_controller.find(R"("supports_cursor_image":true)"), std::string::npos);
  EXPECT_NE(as_controller.find(R"("preferred_display_resolutions":[{"display_key":"1|A","height":1080,"width":1920}])"),
            std::string::npos)
      << as_controller;
  // A controller's host information is filed under its key.
  Data("C-1", "control_data", as_controller);
  EXPECT_EQ(runtime_->ActiveControllers(), std::vector<std::string>{"C-1"});
}

// The automatic privacy screen of a connection waits for the controller's
// capability; a controller without it restores the screen and silences the
// commands of the others; commands pass the next tick.
TEST_F(GuiRuntimeTest, PrivacyFollowsTheControllersCapabilitiesAndCommands) {
  // The setting has to be on before the controller connects, since the automatic screen is started
  // from the connection.
  ASSERT_EQ(config_->SetPrivacyScreen(true), 0);
  Status(0, "C-1");
  Data("C-1", "control_data", HostInfo(true));  // reported while connecting: kept
  EXPECT_TRUE(privacy_->Take().empty());
  Status(1, "C-1");
  // The capability arrived at status 0 and did nothing then. Reaching status 1 is what turns the
  // screen on, using the answer already on file.
  EXPECT_EQ(privacy_->Take(), (std::vector<std::string>{"enable_on_connection"}));

  Data("C-1", "control_data", PrivacyCommand(1, true));
  Data("C-1", "control_data", PrivacyCommand(2, false));
  Data("C-1", "control_data", PrivacyCommand(7, false));
  EXPECT_TRUE(privacy_->Take().empty()) << "commands wait for the tick";
  runtime_->HandlePrivacy();
  // Flag 1 carries its input block through to the call, flag 2 becomes a restore, and flag 7
  // leaves no trace. The order of arrival is kept.
  EXPECT_EQ(privacy_->Take(), (std::vector<std::string>{"enable block=1 force=0", "restore"}));
  EXPECT_FALSE(privacy_->ended.load());

  // A second controller that lacks the privacy screen.
  Status(1, "C-2");
  Data("C-2", "control_data", HostInfo(false));
  EXPECT_EQ(privacy_->Take(), (std::vector<std::string>{"restore", "restore"}));
  // C-1 itself is capable, but its command is dropped while C-2 is connected: the screen is
  // allowed only if each connected controller supports it. The tick then ends the connection's
  // privacy instead of running commands.
  Data("C-1", "control_data", PrivacyCommand(1, false));
  Data("C-2", "control_data", PrivacyCommand(2, false));  // not capable: dropped
  runtime_->HandlePrivacy();
  EXPECT_TRUE(privacy_->Take().empty());
  EXPECT_TRUE(privacy_->ended.load());

  // Once it left, the first controller's commands count again.
  Status(3, "C-2");
  // Throws away whatever the departure caused, so that the next expectation covers the new command
  // alone. The flag needs its own reset, because Take() leaves it as it is.
  privacy_->Take();
  privacy_->ended = false;
  Data("C-1", "control_data", PrivacyCommand(1, false));
  runtime_->HandlePrivacy();
  EXPECT_EQ(privacy_->Take(), (std::vector<std::string>{"enable block=0 force=0"}));
  EXPECT_FALSE(privacy_->ended.load());
}

// Every tick hands the cover its texts in the UI language and the mode and
// unlock settings; the system language is the one detected for the process.
TEST_F(GuiRuntimeTest, PrivacyCoverTextsFollowTheLanguageAndTheSettings) {
  // Mode 0 shows the cover with text, 1 a black screen, and 2 turns the displays off. The last row
  // works out its language at run time, because the answer depends on the machine that runs the
  // test.
  struct Row {
    const char* name;
    int32_t language;
    int32_t mode;
    bool unlock_allowed;
    int32_t shown_language;
  } rows[] = {
      {"english cover", kLanguageEnglish, 0, true, kLanguageEnglish},
      {"german black", kLanguageGerman, 1, true, kLanguageGerman},
      {"chinese displays off, locked", kLanguageSimplifiedChinese, 2, false, kLanguageSimplifiedChinese},
      {"system language", kFollowSystemLanguage, 0, true, ResolveLanguage(kFollowSystemLanguage)},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(config_->SetLanguage(row.language), 0) << row.name;
    ASSERT_EQ(config_->SetPrivacyScreenMode(row.mode), 0) << row.name;
    ASSERT_EQ(config_->SetPrivacyLocalUnlockAllowed(row.unlock_allowed), 0) << row.name;
    // The settings are changed first and picked up by this one tick. There is no separate notice
    // to the privacy screen when a setting changes.
    runtime_->HandlePrivacy();
    const PrivacyScreenText text = privacy_->Text();
    EXPECT_EQ(text.unlock_hint, LocalizeText("privacy_screen_unlock_hint", row.shown_language)) << row.name;
    EXPECT_EQ(text.locked_text, LocalizeText("privacy_screen_locked_hint", row.shown_language)) << row.name;
    // Needed next to the comparisons above: if a text were missing, both sides could be empty and
    // still be equal.
    EXPECT_FALSE(text.unlock_hint.empty()) << row.name;
    EXPECT_EQ(text.allow_local_unlock, row.unlock_allowed) << row.name;
    EXPECT_EQ(text.black_screen, row.mode == 1) << row.name;
    EXPECT_EQ(text.display_off, row.mode == 2) << row.name;
  }
  ASSERT_EQ(config_->SetLanguage(kLanguageEnglish), 0);
  runtime_->HandlePrivacy();
  // Pins one text literally. The loop compares the runtime with LocalizeText(), so a mix-up inside
  // the table would pass there; this line and the next catch a wrong or an untranslated entry.
  EXPECT_EQ(privacy_->Text().unlock_hint, "Press the shortcut to turn off the privacy screen");
  EXPECT_NE(privacy_->Text().unlock_hint, LocalizeText("privacy_screen_unlock_hint", kLanguageGerman));
}

// Turning on again after a local unlock saves the setting and hands the
// cover its locked text before the screen comes back.
TEST_F(GuiRuntimeTest, RelockAfterALocalUnlockShowsTheLockedCover) {
  ASSERT_EQ(config_->SetPrivacyLocalUnlockAllowed(true), 0);
  Status(1, "C-1");
  Data("C-1", "control_data", HostInfo(true));
  runtime_->HandlePrivacy();
  EXPECT_TRUE(privacy_->Text().allow_local_unlock);
  // Clears the log before the command, and the next line shows the change flag starts out unset.
  // Both expectations further down then describe the relock and nothing earlier.
  privacy_->Take();
  EXPECT_FALSE(runtime_->TakePrivacySettingsChanged());
  Data("C-1", "control_data", PrivacyCommand(3, false));
  runtime_->HandlePrivacy();
  // Flag 3 blocks local input although the command says false, and it forces the screen on.
  EXPECT_EQ(privacy_->Take(), (std::vector<std::string>{"enable block=1 force=1"}));
  // This is the proof of order: the double noted the text it held when Enable() ran, and that text
  // already forbade unlocking. Enabled first, the cover would still offer the shortcut for a
  // moment.
  EXPECT_FALSE(privacy_->unlock_allowed_at_enable.load());
  EXPECT_FALSE(config_->IsPrivacyLocalUnlockAllowed());
  EXPECT_FALSE(privacy_->Text().allow_local_unlock);
  // The settings pages are told once.
  EXPECT_TRUE(runtime_->TakePrivacySettingsChanged());
  EXPECT_FALSE(runtime_->TakePrivacySettingsChanged());
}

// Each invalid row differs from a valid request in a single point. In version 2 both sizes may be
// 0, but 3840x0 with just one zero is refused, as is 1x1. The version must be a JSON integer, so
// 1.0 fails although it equals 1.
TEST_F(GuiRuntimeTest, PreviewRequestsAreCheckedAndMoveForwardOnly) {
  struct Row {
    const char* name;
    std::string text;
    bool valid;
  } rows[] = {
      {"v1", R"({"type":"larvion_preview","version":1,"request_id":1,"fps":15,"quality":2,"frame_rate":60,"preference":2})", true},
      {"v2 1x1", R"({"type":"larvion_preview","version":2,"request_id":1,"fps":15,"quality":2,"frame_rate":60,"preference":2,"width":1,"height":1})", false},
      {"v2 0x0", R"({"type":"larvion_preview","version":2,"request_id":1,"fps":15,"quality":2,"frame_rate":60,"preference":2,"width":0,"height":0})", true},
      {"v2 3840x0", R"({"type":"larvion_preview","version":2,"request_id":1,"fps":15,"quality":2,"frame_rate":60,"preference":2,"width":3840,"height":0})", false},
      {"bitrate too high", R"({"type":"larvion_preview","version":1,"request_id":1,"fps":15,"quality":2,"frame_rate":60,"preference":2,"max_bitrate_bps":100000001})", false},
      {"audio yes", R"({"type":"larvion_preview","version":1,"request_id":1,"fps":15,"quality":2,"frame_rate":60,"preference":2,"audio":"yes"})", false},
      {"request 0", R"({"type":"larvion_preview","version":1,"request_id":0,"fps":15,"quality":2,"frame_rate":60,"preference":2})", false},
      {"fps 30", R"({"type":"larvion_preview","version":1,"request_id":1,"fps":30,"quality":2,"frame_rate":60,"preference":2})", false},
      {"version 1.0", R"({"type":"larvion_preview","version":1.0,"request_id":1,"fps":15,"quality":2,"frame_rate":60,"preference":2})", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(GuiRuntime::ParsePreviewRequest(nlohmann::json::parse(row.text)).has_value(), row.valid) << row.name;
  }
  GuiRuntime::PreviewRequest request;
  // The largest 32-bit number. Going from it to 1 is a step of 2 in unsigned arithmetic
  // (4294967295, 0, 1), so 1 counts as newer. A plain greater-than would refuse the controller's
  // requests from here on.
  request.request_id = 4294967295u;
  request.fps = 15;
  request.frame_rate = 60;
  EXPECT_TRUE(runtime_->RecordPreviewRequest("C-1", request));
  EXPECT_FALSE(runtime_->RecordPreviewRequest("C-1", request));  // a repeat
  request.request_id = 1;  // wraps around: newer
  EXPECT_TRUE(runtime_->RecordPreviewRequest("C-1", request));
  request.audio = true;
  request.request_id = 2;
  EXPECT_TRUE(runtime_->RecordPreviewRequest("C-1", request));
  EXPECT_TRUE(runtime_->AnyControllerWantsAudio({"C-1"}));
  // Forgetting clears the request together with its number, so a controller that comes back may
  // start counting from 1 again.
  runtime_->ForgetStreamRequests("C-1");
  EXPECT_FALSE(runtime_->FindPreviewRequest("C-1").has_value());
}

// What the host's capture devices read of the runtime: the controllers
// table and each controller's stream requests, with the hub preview pacing
// of its last request.
TEST_F(GuiRuntimeTest, TheCaptureSideSeesTheControllersAndTheirStreamRequests) {
  // Seen through the interface the capture devices use, so the test can call only what they can.
  SessionDeviceRuntime& seen = *runtime_;
  Status(1, "C-1");
  Status(0, "C-2");
  EXPECT_EQ(seen.ActiveControllers(), std::vector<std::string>{"C-1"});
  EXPECT_TRUE(seen.IsActiveController("C-1"));
  EXPECT_FALSE(seen.IsActiveController("C-2"));
  {
    // The methods ending in Locked don't take the lock themselves; the caller holds it while
    // reading. The block ends it before the calls below, which look at the same tables.
    auto lock = seen.LockControllersShared();
    // The value is the last status. C-2 is in the table with 0 while still connecting, which is
    // why being listed isn't the same as being active.
    EXPECT_EQ(seen.ControllersLocked(), (std::map<std::string, int>{{"C-1", 1}, {"C-2", 0}}));
    EXPECT_TRUE(seen.DisplayWindowRequestsLocked().empty());
  }
  EXPECT_FALSE(seen.HubPreviewFps("C-1"));
  EXPECT_FALSE(seen.RequestedFrameRate("C-1"));
  EXPECT_TRUE(seen.PacePreviewFrame("C-1", 5, "Display1")) << "no preview request: every frame";

  const struct {
    int fps;
    int64_t interval_ns;
  } rows[] = {{1, 1'000'000'000}, {8, 125'000'000}};
  uint32_t request_id = 0;
  for (const auto& row : rows) {
    GuiRuntime::PreviewRequest request;
    // Counts up because RecordPreviewRequest() refuses a number that isn't newer than the last.
    // With a fixed number the second row would keep the first row's pace.
    request.request_id = ++request_id;
    request.fps = row.fps;
    request.frame_rate = 30;
    ASSERT_TRUE(runtime_->RecordPreviewRequest("C-1", request));
    EXPECT_EQ(seen.HubPreviewFps("C-1"), row.fps);
    EXPECT_EQ(seen.RequestedFrameRate("C-1"), 30);
    // Spreads the rows out in time: 10 s for 1 fps and 80 s for 8 fps. The second row starts well
    // after the first row's last frame at 11 s, so its opening frame is due whatever went before.
    const int64_t start = 10'000'000'000LL * row.fps;
    EXPECT_TRUE(seen.PacePreviewFrame("C-1", start, "Display1")) << row.fps;
    // At 8 fps the interval is 1 s / 8 = 125,000,000 ns. One nanosecond short of it the frame is
    // held back, and exactly on it, two lines down, it goes. The refused frame doesn't restart the
    // interval.
    EXPECT_FALSE(seen.PacePreviewFrame("C-1", start + row.interval_ns - 1, "Display1")) << row.fps;
    EXPECT_TRUE(seen.PacePreviewFrame("C-1", start + 1, "Display2")) << "each stream keeps its own pace";
    EXPECT_TRUE(seen.PacePreviewFrame("C-1", start + row.interval_ns, "Display1")) << row.fps;
  }
  runtime_->ForgetStreamRequests("C-1");
  EXPECT_FALSE(seen.HubPreviewFps("C-1"));
  EXPECT_TRUE(seen.HasHostingPeer() == false) << "no server peer was made";
}

// The microphone runtime's view of this runtime.
TEST_F(GuiRuntimeTest, ServesTheMicrophoneRuntime) {
  MicrophoneRuntimeServices& microphone = runtime_->microphone_services();
  // The JSON library writes object keys in alphabetical order, so a comparison with the whole
  // string is stable.
  EXPECT_EQ(microphone.SerializeRemoteAction({kMicrophoneRequestType, 3, 1}),
            R"({"microphone":{"request_id":3,"state":1},"type":18})");
  // Null because this fixture makes no server peer. The microphone side has to cope with that.
  EXPECT_EQ(microphone.FindPeerHandler("C-1"), nullptr);
  EXPECT_FALSE(microphone.IsActiveController("C-1"));
  Status(1, "C-1");
  EXPECT_TRUE(microphone.IsActiveController("C-1"));
  Status(5, "C-1");
  EXPECT_FALSE(microphone.IsActiveController("C-1"));
}

TEST_F(GuiRuntimeTest, QuitWithoutPeersDrainsAtOnce) {
  // Nothing is being closed, so the first question already gets a yes, without a wait for the
  // deadline.
  runtime_->BeginShutdown();
  EXPECT_TRUE(runtime_->ShutdownDrained());
}

TEST_F(GuiRuntimeTest, QuitDrainAbandonsAPeerCloseThatNeverEndsAfterItsDeadline) {
  // Blocks the peer close for the rest of the test: the callback isn't released before the runtime
  // is gone, so the drain can end only by giving up.
  testing::HeldCallback callback(handler_->gate);
  ASSERT_TRUE(Eventually([&] { return callback.inside(); }));
  runtime_->QueueIdPeerClose(nullptr, handler_, "123456789");
  // Taken before BeginShutdown(), so the measured time can't come out shorter than the runtime's
  // own deadline.
  const auto begun = std::chrono::steady_clock::now();
  runtime_->BeginShutdown();
  EXPECT_FALSE(runtime_->ShutdownDrained());
  ASSERT_TRUE(Eventually([&] { return runtime_->ShutdownDrained(); }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, GuiRuntime::kShutdownDrainDeadline);
  // Destroying the runtime does not wait for the abandoned close either.
  auto destroyed = std::async(std::launch::async, [&] { runtime_.reset(); });
  EXPECT_EQ(destroyed.wait_for(5s), std::future_status::ready);
}

TEST_F(GuiRuntimeTest, ConnectingWithoutAProbeAnswerMakesNoSession) {
  ASSERT_EQ(config_->SetLanguage(kLanguageEnglish), 0);  // whatever the machine's locale
  // Not logged in: the probe cannot be sent and the connect is refused with a text.
  EXPECT_EQ(runtime_->ConnectTo("123456789", "hostpw", false, false, false), -1);
  EXPECT_EQ(runtime_->ErrorText(), "Not connected to signal server. Check network or self-hosted settings.");
  EXPECT_FALSE(runtime_->ProbeActive());
  // A refused connect must not leave a session entry, or the window would show a device it isn't
  // connected to.
  EXPECT_EQ(runtime_->FindRemoteSession("123456789"), nullptr);
  // With skip-probe set but no server peer, nothing is made either.
  EXPECT_EQ(runtime_->ConnectTo("123456789", "hostpw", false, true, false), -1);
  EXPECT_EQ(runtime_->FindRemoteSession("123456789"), nullptr);
}

// The runtime's own texts take the language the windows resolve, "follow
// the system" included, and reach the window once.
TEST_F(GuiRuntimeTest, ConnectErrorsTakeTheWindowsLanguage) {
  // The last row asks for the expected text through the same language resolution the windows use,
  // because a fixed string would hold on machines of one language only.
  const struct {
    int32_t setting;
    std::string text;
  } cases[] = {
      {kLanguageGerman, "Nicht mit dem Server verbunden"},
      {kLanguageSimplifiedChinese, "本机尚未连接到信令服务器，请检查网络或自托管服务器设置"},
      {kLanguageEnglish, "Not connected to signal server. Check network or self-hosted settings."},
      {kFollowSystemLanguage, runtime::NotLoggedInText(ResolveLanguage(kFollowSystemLanguage))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    ASSERT_EQ(config_->SetLanguage(c.setting), 0);
    EXPECT_EQ(runtime_->ConnectTo("123456789", "hostpw", false, false, false), -1);
    EXPECT_EQ(runtime_->TakeError(), c.text);
    // Taking the error empties it. The second call returns nothing, so the window can ask on each
    // tick without showing the same message again.
    EXPECT_EQ(runtime_->TakeError(), std::nullopt);
  }
}

// The signalling states a refused connection can leave the server peer in.
bool IsRefusedSignalStatus(int32_t status) { return status == 2 || status == 3 || status == 4; }

// A real server peer whose signalling server (loopback port 1) refuses:
// sessions get peers of their own, but nothing logs in.
class GuiRuntimePeerTest : public GuiRuntimeTest {
 protected:
  void SetUp() override {
    GuiRuntimeTest::SetUp();
    ASSERT_EQ(config_->SetSignalServer("wss://127.0.0.1:1", ConfigCenter::kDefaultSignalServerPort), 0);
    ASSERT_EQ(config_->SetEnableSelfHosted(true), 0);
    ASSERT_EQ(config_->SetVideoEncodeFormat(3), 0);
    // These tests compare error texts word for word, so the language mustn't depend on the
    // machine.
    ASSERT_EQ(config_->SetLanguage(kLanguageEnglish), 0);
    runtime_->SetLogDirectory(dir_.Path() / "logs");
  }
};

TEST_F(GuiRuntimePeerTest, SessionsJoinOnlyWithAPasswordAndReconnectAfterTheirCleanup) {
  // The settings manager here is inert: self-hosted without a stored identity.
  ASSERT_EQ(runtime_->CreateConnectionPeer(), 0);
  // Not logged in: either not told yet, or already told of the refusal
  // (the peer's first connect can fail before this line runs).
  const int32_t status = runtime_->SignalStatus();
  EXPECT_TRUE(status == 0 || IsRefusedSignalStatus(status)) << status;
  EXPECT_FALSE(runtime_->SignalLoggedIn());

  // A null password still makes a session with its own peer, but it is marked as needing a
  // password and no join is prepared. The window can then show the session and ask.
  ASSERT_EQ(runtime_->ConnectTo("123456789", nullptr, false, true, false), 0);
  std::shared_ptr<GuiRuntime::RemoteSession> first = runtime_->FindRemoteSession("123456789");
  ASSERT_TRUE(first);
  EXPECT_NE(first->peer.load(), nullptr);
  // Nothing follows the prefix because this machine has no device ID yet without a login or a
  // stored identity.
  EXPECT_EQ(first->user_id, "C-");
  EXPECT_EQ(first->device_key, R"(["signal","127.0.0.1",1,"123456789"])");
  {
    std::lock_guard lock(first->credential.lock);
    EXPECT_TRUE(first->credential.password_required);
  }
  EXPECT_FALSE(first->join_retry);

  ASSERT_EQ(runtime_->ConnectTo("123456789", "abcdefgh", true, true, false), 0);
  // The second connect fills in the waiting session instead of replacing it. The password is cut
  // to six characters, "abcdefgh" to "abcdef".
  EXPECT_EQ(runtime_->FindRemoteSession("123456789"), first);
  EXPECT_EQ(first->password, "abcdef");
  {
    std::lock_guard lock(first->credential.lock);
    EXPECT_FALSE(first->credential.password_required);
    EXPECT_TRUE(first->credential.password_present);
  }

  runtime_->CloseRemoteSession(first);
  EXPECT_TRUE(first->closing.load());
  EXPECT_EQ(first->peer.load(), nullptr);
  EXPECT_EQ(first->status.load(), 5);
  // Closing takes the peer from the session at once, while the clean-up behind it is still
  // pending. The session stays findable in the meantime, and new connects to the device have to
  // wait.
  EXPECT_TRUE(runtime_->CleanupPending("123456789"));
  runtime_->CloseRemoteSession(first);  // a second close does nothing

  // A connect while the clean-up runs is queued and replayed when it is
  // reaped; the replay asks for presence first, which cannot go out here.
  ASSERT_EQ(runtime_->ConnectTo("123456789", "zyxwvu", false, true, false), 0);
  EXPECT_EQ(runtime_->FindRemoteSession("123456789"), first);
  ASSERT_TRUE(Eventually([&] {
    runtime_->HandleSessionCleanup();
    return !runtime_->CleanupPending("123456789");
  }));
  // Evidence that the replay took place. Nothing else in the loop tries to connect, so the text
  // can only come from the replayed attempt failing its presence question.
  EXPECT_EQ(runtime_->ErrorText(), "Not connected to signal server. Check network or self-hosted settings.");
  EXPECT_EQ(runtime_->FindRemoteSession("123456789"), first);

  // The closed session has no peer: the next connect replaces it.
  ASSERT_EQ(runtime_->ConnectTo("123456789", "zyxwvu", false, true, false), 0);
  std::shared_ptr<GuiRuntime::RemoteSession> second = runtime_->FindRemoteSession("123456789");
  ASSERT_TRUE(second);
  // The test still holds the first session, so the new one can't have been given the same address
  // and the comparison means something.
  EXPECT_NE(second, first);
  EXPECT_NE(second->peer.load(), nullptr);
  EXPECT_EQ(second->password, "zyxwvu");

  runtime_->BeginShutdown();
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return runtime_->ShutdownDrained(); }, 10s));
  // Quicker than the deadline: the closes really finished and were reaped, and weren't abandoned.
  // The next line confirms that none is left.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, GuiRuntime::kShutdownDrainDeadline);
  EXPECT_EQ(runtime_->PendingPeerCloseCount(), 0u);
  EXPECT_TRUE(second->closing.load());
}

// IP direct only forgets what waited for ID connections: a connect queued
// behind a closing peer is not made once the clean-up is reaped, and this
// device's password change ends with its recovery flags, its counter kept.
TEST_F(GuiRuntimePeerTest, ForgettingTheIdConnectStateDropsTheQueuedConnectAndThePasswordChange) {
  ASSERT_EQ(runtime_->CreateConnectionPeer(), 0);
  ASSERT_EQ(runtime_->ConnectTo("123456789", "abcdef", false, true, false), 0);
  const std::shared_ptr<GuiRuntime::RemoteSession> session = runtime_->FindRemoteSession("123456789");
  ASSERT_TRUE(session);
  runtime_->CloseRemoteSession(session);
  // Made while the close is pending, so it goes into the queue. The next line checks that, since
  // otherwise there would be nothing to forget.
  ASSERT_EQ(runtime_->ConnectTo("123456789", "zyxwvu", false, true, false), 0);
  ASSERT_EQ(runtime_->PendingConnectDevices(), std::vector<std::string>{"123456789"});
  {
    // Sets up a password change in mid-recovery by hand. The lock is held for this block alone and
    // is free again when ForgetIdConnectState() is called.
    std::lock_guard lock(runtime_->password_change_lock());
    PasswordChangeState& change = runtime_->password_change();
    change.in_flight = change.outcome_ready = true;
    change.counter = 3;
    change.request_id = "1-2-3";
    change.new_password = "qwerty";
    change.credential_recovery = true;
    change.recovery_step = CredentialRecoveryStep::kResend;
  }

  runtime_->ForgetIdConnectState();
  EXPECT_TRUE(runtime_->PendingConnectDevices().empty());
  {
    std::lock_guard lock(runtime_->password_change_lock());
    const PasswordChangeState& change = runtime_->password_change();
    EXPECT_FALSE(change.in_flight || change.outcome_ready || change.credential_recovery ||
                 change.login_with_pending_credential);
    EXPECT_EQ(change.recovery_step, CredentialRecoveryStep::kNone);
    EXPECT_EQ(change.request_id, "");
    EXPECT_EQ(change.new_password, "");
    // The counter survives on purpose of the rule above the test: the 3 set earlier is still there
    // while the request it belonged to is gone.
    EXPECT_EQ(change.counter, 3u);
  }
  // A replayed connect would have asked for presence, which fails here with a text.
  ASSERT_TRUE(Eventually([&] {
    runtime_->HandleSessionCleanup();
    return !runtime_->CleanupPending("123456789");
  }));
  // An empty text is the proof here. In the test before, the replay of a queued connect left an
  // error, so none means that no replay was made.
  EXPECT_EQ(runtime_->ErrorText(), "");
  runtime_->BeginShutdown();
  ASSERT_TRUE(Eventually([&] { return runtime_->ShutdownDrained(); }, 10s));
}

// Without a stored identity the server peer has no ID until it logs in:
// its refused connection is still what the window is told, not
// "connecting" for ever.
TEST_F(GuiRuntimePeerTest, AServerPeerWithNoIdYetReportsItsRefusedConnection) {
  // States the starting point: no ID, so the report can't depend on one.
  ASSERT_EQ(runtime_->LocalDeviceId(), "");
  ASSERT_EQ(runtime_->CreateConnectionPeer(), 0);
  int32_t status = 0;
  // The refusal arrives from the peer's own threads, hence the wait. The condition keeps the last
  // status read, so the check below sees the very value that ended the loop.
  EXPECT_TRUE(testing::WaitUntil(20s, [&] {
    status = runtime_->SignalStatus();
    return status != 0;
  }, 10ms)) << "the refused connection was never recorded";
  EXPECT_TRUE(IsRefusedSignalStatus(status)) << status;
  EXPECT_FALSE(runtime_->SignalLoggedIn());
}

// The clipboard switch of a device reaches each of its sessions and the
// clipboard controller, and no other device's session.
TEST_F(GuiRuntimePeerTest, TheDeviceClipboardSwitchReachesOnlyThatDevicesSessions) {
  ASSERT_EQ(runtime_->CreateConnectionPeer(), 0);
  ASSERT_EQ(runtime_->ConnectTo("123456789", "abcdef", false, true, false), 0);
  ASSERT_EQ(runtime_->ConnectTo("987654321", "abcdef", false, true, false), 0);
  const std::shared_ptr<GuiRuntime::RemoteSession> first = runtime_->FindRemoteSession("123456789");
  const std::shared_ptr<GuiRuntime::RemoteSession> second = runtime_->FindRemoteSession("987654321");
  ASSERT_TRUE(first && second);
  // The switch goes by device key and not by session, so it reaches whatever sessions share that
  // key. The second session, with a different key, keeps its default of allowed.
  runtime_->SetDeviceClipboard(first->device_key, false);
  EXPECT_FALSE(first->clipboard_allowed.load());
  EXPECT_TRUE(second->clipboard_allowed.load());
  runtime_->SetDeviceClipboard(first->device_key, true);
  EXPECT_TRUE(first->clipboard_allowed.load());
  EXPECT_EQ(clipboard_->log.Lines(),
            (std::vector<std::string>{"device " + first->device_key + " off", "device " + first->device_key + " on"}));
  runtime_->BeginShutdown();
  ASSERT_TRUE(Eventually([&] { return runtime_->ShutdownDrained(); }, 10s));
}

// The keyboard capture composes text only for a focused window whose host
// takes text, and under group control only when every live host does.
TEST_F(GuiRuntimePeerTest, TypedTextIsComposedOnlyForHostsThatTakeText) {
  ASSERT_EQ(runtime_->CreateConnectionPeer(), 0);
  ASSERT_EQ(runtime_->ConnectTo("123456789", "abcdef", false, true, false), 0);
  ASSERT_EQ(runtime_->ConnectTo("987654321", "abcdef", false, true, false), 0);
  const std::shared_ptr<GuiRuntime::RemoteSession> first = runtime_->FindRemoteSession("123456789");
  const std::shared_ptr<GuiRuntime::RemoteSession> second = runtime_->FindRemoteSession("987654321");
  ASSERT_TRUE(first && second && first->peer.load() && second->peer.load());
  // Set by hand, because with a signalling server that refuses, neither session would get to
  // connected. Sessions that aren't live don't count in the group rule.
  first->status.store(1);
  second->status.store(1);
  // Outside group control the focused host alone decides: in the second row the other host takes
  // text and the answer is still no. Focus and an active keyboard target are both required,
  // whatever the hosts can do.
  struct Case {
    const char* name;
    bool focused, target_active, first_text, second_text, group;
    bool expected;
  };
  const Case cases[] = {
      {"the focused host takes text", true, true, true, false, false, true},
      {"the focused host does not", true, true, false, true, false, false},
      {"no window holds the keyboard", false, true, true, true, false, false},
      {"a view-only target", true, false, true, true, false, false},
      {"group control, every host takes text", true, true, true, true, true, true},
      {"group control, one host does not", true, true, true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    first->text_input_enabled.store(c.first_text);
    second->text_input_enabled.store(c.second_text);
    runtime_->stream_window_focused = c.focused;
    runtime_->keyboard_target_active = c.target_active;
    runtime_->SetInputTarget("123456789", true);
    // An empty ID ends group control, so a row without it isn't affected by one that had it.
    runtime_->SetGroupControlTarget(c.group ? "123456789" : "");
    EXPECT_EQ(runtime_->FocusedSessionAcceptsText(), c.expected);
    // FocusedSessionAcceptsText() just answers; the tick is what passes the answer on to the
    // keyboard capture. Both are checked, so the two can't drift apart.
    runtime_->TickSessions();
    EXPECT_EQ(devices_->text_input.load(), c.expected ? 1 : 0);
  }
  runtime_->SetGroupControlTarget("");
  runtime_->BeginShutdown();
  ASSERT_TRUE(Eventually([&] { return runtime_->ShutdownDrained(); }, 10s));
}

TEST(PresenceMessageTest, ListsDevicesOnce) {
  // Merges three sources. "123456789Nabc" and "222222222Y" are cut to their nine digits, "lan-x"
  // and the empty entry have no such ID and drop out, and repeats are merged. Six entries and one
  // extra ID become three devices.
  const nlohmann::json message = GuiRuntime::BuildPresenceMessage(
      "111111111", {"123456789Nabc", "lan-x", "123456789", "222222222Y"}, true, "333333333", {"222222222", ""});
  EXPECT_EQ(message.dump(),
            R"({"devices":["123456789","222222222","333333333"],"subscribe":true,"type":"recent_connections_presence","user_id":"111111111"})");
}

TEST(WheelScalingTest, CoarseNotchesAndRemainders) {
  gui_detail::WheelScaleState state;
  const int64_t t0 = 1'000'000'000;
  // The first event counts as a full notch.
  EXPECT_EQ(GuiRuntime::ScaleWheelDelta(state, true, 100, t0, false, 30), 1);
  EXPECT_EQ(GuiRuntime::ScaleWheelDelta(state, true, 100, t0 + 100'000'000, false, 30), 0);
  EXPECT_EQ(GuiRuntime::ScaleWheelDelta(state, true, 100, t0 + 200'000'000 - 1, false, 30), 1);
  // Not-a-number gives no movement. Let into the remainder, it would make each later sum
  // not-a-number too.
  EXPECT_EQ(GuiRuntime::ScaleWheelDelta(state, true, 100, t0, false, std::nanf("")), 0);
  // Small precise deltas keep their remainder.
  gui_detail::WheelScaleState precise;
  EXPECT_EQ(GuiRuntime::ScaleWheelDelta(precise, true, 100, t0, true, 0.3f), 0);
  EXPECT_EQ(GuiRuntime::ScaleWheelDelta(precise, true, 100, t0 + 1'000'000, true, 0.3f), 1);
}

TEST(KeySwapTest, SwapsModifiersOnlyBetweenReleases) {
  // Remembers for each held key what it was sent as. That memory is what keeps press and release
  // in step.
  gui_detail::KeySwapState state;
  RemoteAction key;
  key.SetType(RemoteActionType::Keyboard);
  key.keyboard.key_value = 91;  // left Command down
  ASSERT_TRUE(GuiRuntime::SwapControlCommand(state, key, true));
  // All three fields change together, since a host may go by the scan code and not by the key
  // value.
  EXPECT_EQ(key.keyboard.key_value, 162u);
  EXPECT_EQ(key.keyboard.scan_code, 29u);
  EXPECT_FALSE(key.keyboard.extended);
  // The setting changes while the key is held: the old mapping stays.
  RemoteAction up;
  up.SetType(RemoteActionType::Keyboard);
  up.keyboard.key_value = 91;
  up.keyboard.flag = 1;
  // The swap is off by now, yet the release still goes out as 162. Sent as 91, it would release a
  // key the host never saw pressed and leave 162 held down.
  ASSERT_TRUE(GuiRuntime::SwapControlCommand(state, up, false));
  EXPECT_EQ(up.keyboard.key_value, 162u);

  RemoteAction keys;
  keys.SetType(RemoteActionType::KeyboardState);
  keys.keyboard_state.keys[0].key_value = 17;
  keys.keyboard_state.keys[1].key_value = 162;
  keys.keyboard_state.count = 2;
  gui_detail::KeySwapState fresh;
  ASSERT_TRUE(GuiRuntime::SwapControlCommand(fresh, keys, true));
  // 17 and 162 both turn into 91, so the list shrinks from two entries to one. Without the merge
  // the same key would be listed twice.
  EXPECT_EQ(keys.keyboard_state.count, 1u);
  EXPECT_EQ(keys.keyboard_state.keys[0].key_value, 91u);
}

// The renderer of a stream window as a session close meets it.
class ClosingRenderer : public VideoRenderer {
 public:
  bool IsAvailable() const override { return true; }
  bool IsAttached() const override { return true; }
  bool SetStreamKey(std::string) override { return false; }
  void ForgetStream(std::string_view key) override { calls.push_back("forget " + std::string(key)); }
  int SubmitFrame(std::string_view, const uint8_t*, size_t, int, int, const VideoFrameTiming&, FrameColour) override {
    return kSubmitAccepted;
  }
  int OfferFrame(std::string_view, const uint8_t*, size_t, int, int, const VideoFrameTiming&, FrameColour) override {
    return kSubmitAccepted;
  }
  int SubmitNativeFrame(std::string_view, const SorvaneNativeVideoFrame&, const VideoFrameTiming&,
                        FrameColour) override {
    return kSubmitAccepted;
  }
  bool CopyLatestFrame(std::string_view key, std::vector<uint8_t>*, int*, int*) override {
    calls.push_back("copy " + std::string(key));
    return false;
  }
  std::vector<std::string> calls;  // main thread
};

// A closed session's frames leave its renderer, after the copy a saved
// preview takes, and its window is asked to draw again.
TEST_F(GuiRuntimeTest, AClosedSessionsFramesLeaveItsRenderer) {
  const struct {
    bool save_previews;
    std::vector<std::string> calls;
  } rows[] = {
      {false, {"forget Display2"}},
      {true, {"copy Display2", "forget Display2"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.save_previews ? "previews saved" : "no previews");
    ASSERT_EQ(config_->SetSaveRemotePreviews(row.save_previews), 0);
    auto renderer = std::make_shared<ClosingRenderer>();
    auto session = std::make_shared<GuiRuntime::RemoteSession>();
    // A different device for each row, so the clean-up of one can't be mistaken for that of the
    // other.
    session->remote_id = row.save_previews ? "123456789" : "987654321";
    // Indexes count from 0 and stream names from 1, so display 1 is the stream "Display2" in the
    // expected calls.
    session->selected_display = 1;
    // Cleared first, so that finding it set afterwards can only be the work of the close.
    session->view_refresh = false;
    {
      std::lock_guard lock(session->renderer_mutex);
      session->renderer = renderer;
    }
    runtime_->CloseRemoteSession(session);
    EXPECT_EQ(renderer->calls, row.calls);
    EXPECT_TRUE(session->view_refresh.load());
    // Waits for the clean-up to be reaped before the next row starts, so no pending close is
    // carried along.
    ASSERT_TRUE(Eventually([&] {
      runtime_->HandleSessionCleanup();
      return !runtime_->CleanupPending(session->remote_id);
    }));
  }
}

// A gallery session whose stream window closed goes on: its window opens
// again on empty statistics and without the frames it showed, while the
// tile keeps its picture and the frame count goes on.
TEST_F(GuiRuntimeTest, ResettingASessionsStatisticsKeepsTheTilesPictureAndTheFrameCount) {
  // A null session is accepted and does nothing, so a caller may pass on a lookup that found
  // nothing.
  runtime_->ResetSessionStatistics(nullptr);
  auto session = std::make_shared<GuiRuntime::RemoteSession>();
  session->remote_id = "123456789";
  SorvaneNetTrafficStats report{};
  report.rtt_ms = 40;
  const char kEncoder[] = "h264";
  // sizeof counts the terminating zero, so the name is copied as a complete C string.
  std::memcpy(report.video_encoder_names, kEncoder, sizeof kEncoder);
  session->net_stats.Update(report);
  session->net_stats.SetCodecStatus("hevc", "Display1");
  session->video_stats.OnFrame(1920, 1080, std::chrono::steady_clock::now());
  const std::shared_ptr<const std::vector<uint8_t>> picture = std::make_shared<std::vector<uint8_t>>(16, uint8_t{7});
  // Watches the shown frame without owning it. It expires once the last owner lets go, which
  // clearing one of the session's pointers wouldn't achieve.
  std::weak_ptr<std::vector<uint8_t>> shown_frame;
  {
    std::lock_guard lock(session->preview_mutex);
    session->preview_image = picture;
    session->preview_timing = VideoLatencyStats::Issue(session->preview_latency, 1, 1'000'000'000);
  }
  {
    std::lock_guard lock(session->video_mutex);
    session->cpu_frame = std::make_shared<std::vector<uint8_t>>(24);
    session->spare_frame = std::make_shared<std::vector<uint8_t>>(24);
    // The same buffer as cpu_frame, so the frame has two owners in the session and the reset has
    // to release both.
    session->latest_frame = session->cpu_frame;
    shown_frame = session->cpu_frame;
    session->latest_frame_size[0] = 4;
    session->latest_frame_size[1] = 4;
    session->frame_width = 4;
    session->frame_height = 4;
    session->frame_bytes = 24;
    session->last_background_copy = std::chrono::steady_clock::now();
    session->frames_received = 7;
    session->latest_frame_timing = VideoLatencyStats::Issue(session->video_latency, 1, 1'000'000'000);
  }
  {
    std::lock_guard lock(session->cursor_lock);
    session->cursor_state.seq = 3;
    session->cursor_state.visible = true;
    session->cursor_state_valid = true;
    session->cursor_presentation.remote_drawn = true;
    session->cursor_images.push_front({42, std::make_shared<CapturedCursorImage>()});
  }

  // Takes the preview, video and cursor locks as it needs them, so the blocks above have each
  // released theirs. A lock still held here could block the call for ever.
  runtime_->ResetSessionStatistics(session);

  const gui_detail::SessionNetworkStats::Snapshot net = session->net_stats.Read();
  // -1 stands for "not measured", which a window can tell from a real round trip of 0 ms.
  EXPECT_DOUBLE_EQ(net.rtt_ms, -1.0);
  EXPECT_FALSE(net.rtt_valid);
  EXPECT_EQ(net.report_time_ms, 0);
  EXPECT_EQ(net.encoder_names, "");
  EXPECT_EQ(net.encoder, "");
  EXPECT_EQ(net.hevc_timeout_stream, "");
  const gui_detail::ReceivedVideoStats::Snapshot video = session->video_stats.Read();
  EXPECT_EQ(video.width, 0u);
  EXPECT_EQ(video.height, 0u);
  EXPECT_FALSE(video.fps_valid);
  {
    std::lock_guard lock(session->preview_mutex);
    // Compares the pointers: it must be the very same picture, not an equal copy. Its timing, on
    // the other hand, is cut loose from the statistics that were just emptied.
    EXPECT_EQ(session->preview_image, picture);
    EXPECT_FALSE(session->preview_timing.stats);
  }
  {
    std::lock_guard lock(session->video_mutex);
    EXPECT_FALSE(session->cpu_frame);
    EXPECT_FALSE(session->spare_frame);
    EXPECT_FALSE(session->latest_frame);
    EXPECT_EQ(session->latest_frame_size[0], 0u);
    EXPECT_EQ(session->latest_frame_size[1], 0u);
    EXPECT_EQ(session->frame_width, 0u);
    EXPECT_EQ(session->frame_height, 0u);
    EXPECT_EQ(session->frame_bytes, 0u);
    // A default time point means "no copy yet", so the reopened window doesn't wait out an
    // interval that began before the reset.
    EXPECT_EQ(session->last_background_copy, std::chrono::steady_clock::time_point{});
    EXPECT_EQ(session->frames_received, 7u);
    EXPECT_FALSE(session->latest_frame_timing.stats);
  }
  EXPECT_TRUE(shown_frame.expired());
  std::lock_guard lock(session->cursor_lock);
  EXPECT_FALSE(session->cursor_state_valid);
  EXPECT_EQ(session->cursor_state.seq, 0u);
  EXPECT_FALSE(session->cursor_state.visible);
  EXPECT_FALSE(session->cursor_presentation.remote_drawn);
  EXPECT_TRUE(session->cursor_images.empty());
}

// Frames of the window or the tile still on their way at the reset give no
// latency sample; frames after it do.
TEST_F(GuiRuntimeTest, ResettingASessionsStatisticsEmptiesBothLatencyWindows) {
  auto session = std::make_shared<GuiRuntime::RemoteSession>();
  const struct {
    const char* name;
    // A reference to the session's own pointer, not a copy, so the row reads whatever the session
    // holds after the reset.
    const std::shared_ptr<VideoLatencyStats>& stats;
  } rows[] = {
      {"stream window", session->video_latency},
      {"gallery tile", session->preview_latency},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const VideoFrameTiming shown = VideoLatencyStats::Issue(row.stats, 1, 1'000'000'000);
    const VideoFrameTiming in_flight = VideoLatencyStats::Issue(row.stats, 1, 1'010'000'000);
    // Issued at 1.000 s and shown at 1.020 s, which gives one sample of 20 ms. It proves that the
    // window really had something to lose.
    row.stats->RecordFrame(shown, 1'020'000'000, FramePresentKind::Rendered);
    ASSERT_EQ(row.stats->LatencyWindow().size(), 1u);
    runtime_->ResetSessionStatistics(session);
    EXPECT_TRUE(row.stats->LatencyWindow().empty());
    // Issued before the reset and shown after it. Without a mark of when it was issued, it would
    // put a sample from the old window into the empty one.
    row.stats->RecordFrame(in_flight, 1'030'000'000, FramePresentKind::Displayed);
    EXPECT_TRUE(row.stats->LatencyWindow().empty());
    // Issued after the reset, so it counts. That rules out the previous check passing merely
    // because recording had stopped altogether.
    row.stats->RecordFrame(VideoLatencyStats::Issue(row.stats, 1, 1'020'000'000), 1'040'000'000,
                           FramePresentKind::Displayed);
    EXPECT_EQ(row.stats->LatencyWindow().size(), 1u);
  }
}

// The announcements came through the server peer's signalling: closing it,
// or finding none to close, forgets them.
TEST_F(GuiRuntimePeerTest, ClosingTheServerPeerForgetsTheAnnouncements) {
  struct Receiver : AnnouncementReceiver {
    void HandleAnnouncementsReply(const nlohmann::json&) override {}
    void OnAnnouncementsChanged(bool) override {}
    // Reset() is the only call this test cares about; the two message handlers are there because
    // the interface demands them.
    void Reset() override { ++resets; }
    std::atomic<int> resets{0};
  } receiver;
  runtime_->SetAnnouncementReceiver(&receiver);
  runtime_->CloseServerPeer();
  EXPECT_EQ(receiver.resets.load(), 1) << "no server peer";
  // No assertion may leave the receiver handed over: the runtime outlives it.
  EXPECT_EQ(runtime_->CreateConnectionPeer(), 0);
  EXPECT_TRUE(runtime_->HasServerPeer());
  runtime_->CloseServerPeer();
  EXPECT_FALSE(runtime_->HasServerPeer());
  EXPECT_EQ(receiver.resets.load(), 2) << "the server peer closed";
  runtime_->SetAnnouncementReceiver(nullptr);
  runtime_->CloseServerPeer();
  EXPECT_EQ(receiver.resets.load(), 2) << "a receiver handed back hears nothing";
  runtime_->BeginShutdown();
  ASSERT_TRUE(Eventually([&] { return runtime_->ShutdownDrained(); }, 10s));
}

// The idle display refresh closes the hosting peer's gate only while no
// callback is inside; the peer it then closes is made anew with an open gate.
TEST_F(GuiRuntimePeerTest, TheIdleDisplayRefreshClosesTheHostingGateOnlyBetweenCallbacks) {
  EXPECT_FALSE(runtime_->CloseHostingGateIfIdle()) << "no hosting peer";
  ASSERT_EQ(runtime_->CreateConnectionPeer(), 0);
  ASSERT_TRUE(runtime_->HasHostingPeer());
  // The hosting peer's handler is found for a controller key that hasn't connected yet, because
  // incoming controllers share that one peer.
  const std::shared_ptr<PeerEventHandler> first = runtime_->FindPeerHandler("C-1");
  ASSERT_NE(first, nullptr);
  {
    testing::HeldCallback callback(first->gate);
    ASSERT_TRUE(Eventually([&] { return callback.inside(); }));
    // Answers at once instead of waiting, unlike CloseAndWait(). The next line is just as
    // important: a refused attempt must leave the gate open, or the controller's callbacks would
    // be lost.
    EXPECT_FALSE(runtime_->CloseHostingGateIfIdle());
    EXPECT_TRUE(first->gate.IsOpen());
  }
  // The library's own callbacks (signalling retries) may be passing through.
  ASSERT_TRUE(Eventually([&] { return runtime_->CloseHostingGateIfIdle(); }));
  EXPECT_FALSE(first->gate.IsOpen());
  EXPECT_FALSE(runtime_->CloseHostingGateIfIdle()) << "already closed";

  // What the refresh does next, and the tick after it.
  runtime_->CloseServerPeer();
  // The old peer has to be reaped before a new one can be made, so each try cleans up first and
  // creates only when no hosting peer is left.
  ASSERT_TRUE(Eventually([&] {
    runtime_->HandleSessionCleanup();
    if (!runtime_->HasHostingPeer()) runtime_->CreateConnectionPeer();
    return runtime_->HasHostingPeer();
  }, 10s));
  const std::shared_ptr<PeerEventHandler> second = runtime_->FindPeerHandler("C-1");
  ASSERT_NE(second, nullptr);
  // Still holding the first handler keeps its address in use, so a different pointer really is a
  // new handler.
  EXPECT_NE(second, first);
  EXPECT_TRUE(second->gate.IsOpen());
  runtime_->BeginShutdown();
  ASSERT_TRUE(Eventually([&] { return runtime_->ShutdownDrained(); }, 10s));
}

// A controller asks for a display size over its control channels only.
TEST_F(GuiRuntimePeerTest, DisplaySizeRequestsAreTakenOnlyFromTheControlChannels) {
  ASSERT_EQ(runtime_->CreateConnectionPeer(), 0);
  const std::shared_ptr<PeerEventHandler> handler = runtime_->FindPeerHandler("C-1");
  ASSERT_NE(handler, nullptr);
  const std::string id = "C-1";
  // Goes through the hosting peer's own handler instead of the fixture's Status(), since the
  // requests below arrive by way of that handler as well.
  OnConnectionStatus(static_cast<SorvaneConnectionStatus>(1), id.data(), id.size(), handler.get());
  ASSERT_TRUE(runtime_->IsActiveController(id));
  RemoteAction request;
  request.SetType(RemoteActionType::DisplayResolutionRequest);
  request.display_resolution = {.display_id = 0, .display_key = "Display 1", .width = 1280, .height = 720,
                                .request_id = 1};
  const std::string text = SerializeRemoteAction(request);
  const struct {
    std::string label;
    // A running total and not a count per row: nothing takes requests out during the loop, so the
    // second accepted channel brings it to 2.
    size_t pending;
  } rows[] = {{"mouse", 0}, {"keyboard", 0}, {"data", 0}, {"control_data", 1}, {"data-stream", 2}};
  for (const auto& row : rows) {
    OnReceiveDataBuffer(text.data(), text.size(), id.data(), id.size(), row.label.data(), row.label.size(),
                        handler.get());
    EXPECT_EQ(runtime_->display_resolutions().PendingRequestCount(), row.pending) << row.label;
  }
  runtime_->BeginShutdown();
  ASSERT_TRUE(Eventually([&] { return runtime_->ShutdownDrained(); }, 10s));
}

// One display at 1280x720 that also offers 1920x1080.
class OneDisplayModes : public runtime::DisplayModeSystem {
 public:
  bool IsOnline(uint32_t display_id) override { return display_id == 1; }
  bool IsActive(uint32_t display_id) override { return display_id == 1; }
  std::optional<std::string> DisplayUuid(uint32_t) override { return "UUID-1"; }
  std::optional<runtime::DisplayMode> CurrentMode(uint32_t) override { return Mode(1280, 720); }
  std::optional<std::vector<runtime::DisplayMode>> AllModes(uint32_t) override {
    return std::vector<runtime::DisplayMode>{Mode(1920, 1080), Mode(1280, 720)};
  }
  // Refuses any change of mode. The tests that use this class read the catalogue or the gate and
  // don't switch sizes.
  bool SetMode(uint32_t, const runtime::DisplayMode&) override { return false; }

 private:
  static runtime::DisplayMode Mode(int32_t width, int32_t height) { return {width, height, width, height, 60.0}; }
};

// Host devices that note, at each interaction update, whether the video gate
// lets one controller's frames go.
class GateProbingDevices : public testing::RecordingSessionDeviceManager {
 public:
  using RecordingSessionDeviceManager::RecordingSessionDeviceManager;
  // The probe has no gate to ask until this is called, so updates requested while the runtime is
  // being set up aren't noted.
  void Watch(GuiRuntime* gate, std::string peer) {
    std::lock_guard lock(mutex_);
    gate_ = gate;
    peer_ = std::move(peer);
  }
  // Asks the gate at the very moment the runtime announces a change. A check after the callback
  // has returned would miss a gap in which frames could already go out.
  void RequestInteractionUpdate() override {
    std::lock_guard lock(mutex_);
    if (gate_) video_allowed_.push_back(gate_->IsVideoAllowed(peer_));
  }
  std::vector<bool> VideoAllowed() {
    std::lock_guard lock(mutex_);
    return video_allowed_;
  }

 private:
  std::mutex mutex_;
  GuiRuntime* gate_ = nullptr;
  std::string peer_;
  std::vector<bool> video_allowed_;
};

// A host with a display catalogue whose devices probe the video gate.
class GuiRuntimeCatalogueTest : public GuiRuntimePeerTest {
 protected:
  void SetUp() override {
    // Before the base SetUp(), which moves display_modes_ into the runtime's services.
    display_modes_ = std::make_unique<OneDisplayModes>();
    GuiRuntimePeerTest::SetUp();
  }
  // Called from the base SetUp(). The pointer is kept with its full type, because devices_ knows
  // the object only as the plain recording double.
  std::unique_ptr<testing::RecordingSessionDeviceManager> MakeDevices() override {
    auto devices = std::make_unique<GateProbingDevices>(host_displays_);
    probe_ = devices.get();
    return devices;
  }
  GateProbingDevices* probe_ = nullptr;
};

// The host information carries this installation's display catalogue
// whichever side announces itself.
TEST_F(GuiRuntimeCatalogueTest, HostInformationCarriesTheDisplayCatalogueEitherWay) {
  const std::vector<DisplayResolutionEntry> catalogue = runtime_->ListDisplayResolutions();
  ASSERT_EQ(catalogue.size(), 1u);
  // The key joins the display's number and its UUID with a bar, "1|UUID-1", so a saved size can be
  // matched to the same screen later.
  EXPECT_EQ(catalogue[0].display_key, "1|UUID-1");
  EXPECT_EQ(catalogue[0].modes.size(), 2u);
  for (const bool as_controller : {false, true}) {
    SCOPED_TRACE(as_controller ? "as a controller" : "as a host");
    RemoteAction read;
    ASSERT_TRUE(ParseRemoteAction(read, runtime_->BuildHostInformation(as_controller, {})));
    // Compared after a full trip through the JSON text, so an entry or a field lost in writing or
    // reading would show.
    EXPECT_EQ(read.display_resolutions, catalogue);
  }
}

// A connecting controller's remembered sizes are awaited before it counts as
// active, so the video gate holds its frames from the first moment. A
// browser remembers none, and its frames go at once.
TEST_F(GuiRuntimeCatalogueTest, AControllersRememberedSizesAreAwaitedBeforeItTurnsActive) {
  ASSERT_EQ(runtime_->CreateConnectionPeer(), 0);
  for (const auto& [id, allowed] : {std::pair<std::string, bool>{"C-1", false}, {"web-4821907736", true}}) {
    SCOPED_TRACE(id);
    const std::shared_ptr<PeerEventHandler> handler = runtime_->FindPeerHandler(id);
    ASSERT_NE(handler, nullptr);
    // Must come before the status callback, since the update to be observed is requested during
    // it.
    probe_->Watch(runtime_.get(), id);
    OnConnectionStatus(static_cast<SorvaneConnectionStatus>(1), id.data(), id.size(), handler.get());
    ASSERT_TRUE(runtime_->IsActiveController(id));
    ASSERT_FALSE(probe_->VideoAllowed().empty());
    // The value at the latest update inside the callback; the next line asks again after it. For
    // C-1 both must say no, because its remembered sizes haven't arrived.
    EXPECT_EQ(probe_->VideoAllowed().back(), allowed);
    EXPECT_EQ(runtime_->IsVideoAllowed(id), allowed);
  }
  runtime_->BeginShutdown();
  ASSERT_TRUE(Eventually([&] { return runtime_->ShutdownDrained(); }, 10s));
}

// The idle display refresh waits while the trust gate holds a controller back.
TEST(IdleDisplayRefreshTest, WaitsForAControllerTheTrustGateHolds) {
  struct HoldingTrust : testing::RecordingControllerTrust {
    bool HasPendingRecords() override { return held.load(); }
    std::atomic<bool> held{false};
  };
  auto trust = std::make_unique<HoldingTrust>();
  // Kept before the move into the services. The runtime owns the object, so the pointer is good
  // until the runtime is destroyed at the end of the test.
  HoldingTrust* gate = trust.get();
  RuntimeServices services;
  services.devices = std::make_unique<testing::RecordingSessionDeviceManager>();
  services.trust = std::move(trust);
  GuiRuntime runtime(std::move(services));
  EXPECT_FALSE(runtime.HasPendingControllerTrust());
  // Flipped behind the runtime's back and seen by the next call. The answer comes from the trust
  // service each time and isn't stored, so the refresh can go ahead as soon as the controller is
  // let through.
  gate->held = true;
  EXPECT_TRUE(runtime.HasPendingControllerTrust());
  gate->held = false;
  EXPECT_FALSE(runtime.HasPendingControllerTrust());
}

}  // namespace
}  // namespace brennvale
