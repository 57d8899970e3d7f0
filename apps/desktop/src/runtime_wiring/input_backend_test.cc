// The wired input backend's keyboard on the toolkit's key path, without an X
// server (so the native capture falls back to the toolkit's key events):
// the production capture backend's tick drives the keyboard controller's
// heartbeat, and a host-side keyboard controller applies what goes out.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "gui/features/input/keyboard_controller.h"
#include "gui/features/input/testing/recording_input.h"
#include "host/interaction_devices.h"
#include "host/testing/recording_session_device_runtime.h"
#include "runtime_wiring/wired_types.h"

namespace brennvale {
namespace remote_input {
// Failure messages show keys as code/scan code.
inline void PrintTo(const PressedKey& key, std::ostream* os) {
  *os << key.key_value << "/" << key.scan_code << (key.extended ? " extended" : "");
}
}  // namespace remote_input
namespace testing {
inline void PrintTo(const InjectedKey& key, std::ostream* os) {
  *os << key.key_code << (key.is_down ? " down " : " up ") << key.scan_code << (key.extended ? " extended" : "");
}
}  // namespace testing
namespace {

using runtime_wiring::WiredAction;

constexpr char kController[] = "C-1";

// The hook fails without an X server: the toolkit's keys are the fallback.
class NoXServer {
 public:
  NoXServer() {
    if (const char* display = std::getenv("DISPLAY")) saved_ = display;
    unsetenv("DISPLAY");
  }
  ~NoXServer() {
    if (saved_) setenv("DISPLAY", saved_->c_str(), 1);
  }

 private:
  std::optional<std::string> saved_;
};

RemoteAction ToInput(const WiredAction& in) {
  RemoteAction out;
  out.type = in.type;
  out.key_value = in.key_value;
  out.scan_code = in.scan_code;
  out.extended = in.extended;
  out.flag = in.flag;
  out.state_seq = in.state_seq;
  for (const auto& key : in.pressed_keys) out.pressed_keys.push_back({key.key_value, key.scan_code, key.extended});
  out.text = in.text;
  return out;
}

class ToolkitKeyboardTest : public ::testing::Test {
 protected:
  ToolkitKeyboardTest() {
    input_->SetLocalKeySink([this](const WiredAction& action) { sent_.push_back(action); });
    runtime_.keyboard_target_active = true;
    runtime_.stream_window_focused = true;
  }
  ~ToolkitKeyboardTest() override {
    capture_->Shutdown();
    input_->SetLocalKeySink(nullptr);
    input_->Shutdown();
  }

  // One main-loop tick 100 ms after the last; what this side sent reaches
  // the host in order, which then runs its own watchdog.
  std::vector<WiredAction> Tick() {
    now_ += 100;
    capture_->UpdateInteractions();
    return Deliver();
  }
  std::vector<WiredAction> Deliver() {
    std::vector<WiredAction> taken = std::exchange(sent_, {});
    for (const WiredAction& action : taken) {
      if (action.type == runtime_wiring::kWiredKeyboard) {
        EXPECT_EQ(host_.ApplyRemoteKey(kController, ToInput(action)), InputOutcome::kApplied);
      } else if (action.type == runtime_wiring::kWiredKeyboardState) {
        EXPECT_EQ(host_.ApplyRemoteKeyboardState(kController, ToInput(action)), InputOutcome::kApplied);
      }
    }
    host_.CheckHeartbeatTimeout();
    return taken;
  }
  std::vector<PressedKey> HostHolds() {
    std::vector<PressedKey> keys;
    for (const auto& [id, key] : host_.RemotePressedKeys(kController)) keys.push_back(key);
    return keys;
  }

  uint32_t now_ = 10'000;
  NoXServer no_x_;
  std::unique_ptr<runtime_wiring::InputBackend> input_ = runtime_wiring::MakeX11InputBackend([this] { return now_; });
  testing::RecordingSessionDeviceRuntime runtime_;
  std::unique_ptr<runtime_wiring::CaptureBackend> capture_ = runtime_wiring::MakeX11CaptureBackend(
      runtime_, std::shared_ptr<InteractionDevices>(std::shared_ptr<void>(), &input_->interactions()));
  std::vector<WiredAction> sent_;
  testing::RecordingKeyInjector injector_;
  KeyboardController host_{[this] { return now_; }, nullptr, &injector_, {}};
};

std::vector<PressedKey> Listed(const WiredAction& heartbeat) {
  std::vector<PressedKey> keys;
  for (const auto& key : heartbeat.pressed_keys) keys.push_back({key.key_value, key.scan_code, key.extended});
  return keys;
}

// A Shift and an arrow key held through the toolkit's keys stay held on
// the host through 2.5 s of heartbeats, each listing both (the arrow with
// the scan code the controller filled in), and go up only when let go.
TEST_F(ToolkitKeyboardTest, HeldKeysStayDownOnTheHostThroughTheHeartbeats) {
  Tick();
  ASSERT_TRUE(input_->interactions().native_keyboard_capture().load());
  ASSERT_TRUE(input_->interactions().slint_keyboard_fallback().load()) << "the hook cannot start without X";

  input_->SendToolkitKey(160, true, true);
  input_->SendToolkitKey(37, true, true);
  EXPECT_TRUE(input_->IsKeyDown(160));
  EXPECT_TRUE(input_->IsKeyDown(37));
  const std::vector<PressedKey> held{{37, 75, true}, {160, 0, false}};
  const std::vector<testing::InjectedKey> pressed{{160, true, 0, false}, {37, true, 75, true}};
  int heartbeats = 0;
  for (int tick = 0; tick < 25; ++tick) {
    for (const WiredAction& action : Tick()) {
      if (action.type != runtime_wiring::kWiredKeyboardState) continue;
      ++heartbeats;
      EXPECT_EQ(Listed(action), held) << "heartbeat " << heartbeats;
    }
    ASSERT_EQ(HostHolds(), held) << "after " << (tick + 1) * 100 << " ms";
  }
  EXPECT_GE(heartbeats, 5);
  EXPECT_EQ(injector_.TakeKeys(), pressed) << "pressed once, nothing released";

  // Let go: the releases go out at once, and the next heartbeat is empty.
  input_->SendToolkitKey(37, false, true);
  input_->SendToolkitKey(160, false, false);
  Deliver();
  EXPECT_EQ(injector_.TakeKeys(), (std::vector<testing::InjectedKey>{{37, false, 75, true}, {160, false, 0, false}}));
  EXPECT_TRUE(HostHolds().empty());
  bool empty_heartbeat = false;
  for (int tick = 0; tick < 6; ++tick) {
    for (const WiredAction& action : Tick()) {
      if (action.type == runtime_wiring::kWiredKeyboardState) empty_heartbeat = action.pressed_keys.empty();
    }
  }
  EXPECT_TRUE(empty_heartbeat);
  EXPECT_TRUE(injector_.TakeKeys().empty());
}

// Shift held locally for a key that needs it: the controller presses a
// synthetic Shift, which the heartbeat lists while it is down and which
// goes up with the key.
// While Super+F is held in the window the native capture does not start;
// the heartbeat goes on, and the capture starts once the key is up.
TEST_F(ToolkitKeyboardTest, NoNativeCaptureStartsUnderAHeldFullScreenKey) {
  runtime_.fullscreen_key_held = true;
  bool heartbeat = false;
  for (const WiredAction& action : Tick()) heartbeat |= action.type == runtime_wiring::kWiredKeyboardState;
  EXPECT_FALSE(input_->interactions().native_keyboard_capture().load());
  EXPECT_TRUE(heartbeat);
  runtime_.fullscreen_key_held = false;
  Tick();
  EXPECT_TRUE(input_->interactions().native_keyboard_capture().load());
}

TEST_F(ToolkitKeyboardTest, ASyntheticShiftIsHeldForItsKeyAndReleasedWithIt) {
  Tick();
  input_->SendToolkitKey(65, true, true);
  const std::vector<PressedKey> held{{65, 0, false}, {160, 0, false}};
  for (int tick = 0; tick < 6; ++tick) Tick();
  EXPECT_EQ(HostHolds(), held);
  input_->SendToolkitKey(65, false, true);
  Deliver();
  EXPECT_EQ(injector_.TakeKeys(), (std::vector<testing::InjectedKey>{
                                      {160, true, 0, false}, {65, true, 0, false}, {65, false, 0, false}}))
      << "the synthetic Shift stays until Shift is let go locally";
  input_->SyncShiftState(false);
  Deliver();
  EXPECT_EQ(injector_.TakeKeys(), (std::vector<testing::InjectedKey>{{160, false, 0, false}}));
  EXPECT_TRUE(HostHolds().empty());
  EXPECT_FALSE(input_->IsKeyDown(160));
}

// Stopping the mouse injector without waiting answers 1 while the worker of
// the attached queue is inside an action, and goes ahead once the queue is
// detached or done.
TEST(X11InputBackendTest, StoppingTheMouseWithoutWaitingHoldsOffWhileTheQueueWorks) {
  NoXServer no_x;
  std::unique_ptr<runtime_wiring::InputBackend> input = runtime_wiring::MakeX11InputBackend();
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool release = false;
  runtime_wiring::WiredQueueCallbacks callbacks;
  callbacks.apply = [&](const std::string&, const WiredAction&) {
    std::unique_lock lock(mutex);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    return runtime_wiring::WiredOutcome::Applied;
  };
  std::unique_ptr<runtime_wiring::WiredInputQueue> queue = runtime_wiring::MakeWiredInputQueue(std::move(callbacks));
  input->AttachInputQueue(queue.get());
  queue->RegisterPeer(kController);
  EXPECT_EQ(queue->Enqueue(kController, WiredAction{}), 0);
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
  }
  InteractionDevices& devices = input->interactions();
  EXPECT_EQ(devices.StopMouseController(false), 1) << "the worker is inside an action";
  input->AttachInputQueue(nullptr);
  EXPECT_EQ(devices.StopMouseController(false), 0) << "detached";
  input->AttachInputQueue(queue.get());
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  EXPECT_EQ(devices.StopMouseController(true), 0) << "waits for the action";
  EXPECT_EQ(devices.StopMouseController(false), 0) << "idle";
  input->AttachInputQueue(nullptr);
  queue->Shutdown();
  input->Shutdown();
}

// Without an injector (no X server here) contacts are ignored and an empty
// lift applies; neither fails, which would reset the controller.
TEST(X11InputBackendTest, TouchWithoutAnInjectorIsIgnoredRatherThanFailed) {
  NoXServer no_x;
  std::unique_ptr<runtime_wiring::InputBackend> input = runtime_wiring::MakeX11InputBackend();
  WiredAction lift;
  lift.type = runtime_wiring::kWiredTouch;
  lift.display = 0;
  WiredAction down = lift;
  down.contacts.push_back({1, 0, 0.5f, 0.5f});
  const struct {
    const char* name;
    const WiredAction& action;
    runtime_wiring::WiredOutcome expected;
  } rows[] = {
      {"an empty lift", lift, runtime_wiring::WiredOutcome::Applied},
      {"a contact", down, runtime_wiring::WiredOutcome::Ignored},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(static_cast<int>(input->ApplyTouch(kController, row.action, 0)), static_cast<int>(row.expected))
        << row.name;
  }
  input->Shutdown();
}

}  // namespace
}  // namespace brennvale
