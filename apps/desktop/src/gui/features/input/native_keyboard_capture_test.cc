#include "gui/features/input/native_keyboard_capture.h"

#include <gtest/gtest.h>

#include "gui/features/input/testing/recording_input.h"

namespace brennvale {
namespace {

using testing::RecordingRemoteInputSender;

// A capturer whose events the test delivers by hand.
class ManualCapturer : public KeyboardCapturer {
 public:
  int Hook(KeyEventCallback callback, void* user_data) override {
    ++hooks;
    if (fail_hook) return -1;
    callback_ = callback;
    user_data_ = user_data;
    return 0;
  }
  int Unhook() override {
    ++unhooks;
    callback_ = nullptr;
    return 0;
  }
  int SendKeyboardCommand(int, bool, int, bool) override { return 0; }
  bool IsHookAvailable() override { return available; }
  void Key(int code, bool down, int scan = 0, bool extended = false) {
    if (callback_) callback_(code, down, scan, extended, user_data_);
  }
  void Shortcut() {
    if (function_key_shortcut_callback) function_key_shortcut_callback(user_data_);
  }
  int hooks = 0;
  int unhooks = 0;
  bool fail_hook = false;
  bool available = true;

 private:
  KeyEventCallback callback_ = nullptr;
  void* user_data_ = nullptr;
};

struct Fixture {
  explicit Fixture(bool with_capturer = true) {
    auto owned = std::make_unique<ManualCapturer>();
    capturer = owned.get();
    capture = std::make_unique<NativeKeyboardCapture>(
        with_capturer ? std::move(owned) : nullptr,
        NativeKeyboardCapture::Dependencies{{}, [this] { return blocked; }, &keyboard});
    if (!with_capturer) capturer = nullptr;
  }
  uint32_t tick = 1;
  bool blocked = false;
  RecordingRemoteInputSender sender;
  KeyboardController keyboard{[this] { return tick; }, &sender, nullptr, {}};
  ManualCapturer* capturer = nullptr;
  std::unique_ptr<NativeKeyboardCapture> capture;
};

TEST(NativeKeyboardCaptureTest, DrainSendsKeysAndTextInOrder) {
  Fixture f;
  ASSERT_EQ(f.capture->StartKeyboardCapturer(), 0);
  EXPECT_FALSE(f.capture->slint_keyboard_fallback);
  f.capturer->Key(65, true, 30);
  f.capturer->committed_text_callback("é");
  f.capturer->Key(65, false, 30);
  f.capture->DrainCapturedKeyboardInput();
  const auto sent = f.sender.Take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].key_value, 65);
  EXPECT_EQ(sent[1].text, "é");
  EXPECT_EQ(sent[2].flag, 1);
}

TEST(NativeKeyboardCaptureTest, OverflowReconcilesToTheKeysStillHeld) {
  Fixture f;
  ASSERT_EQ(f.capture->StartKeyboardCapturer(), 0);
  for (int i = 0; i < 300; ++i) {
    f.capturer->Key(65, true, 30);
    f.capturer->Key(65, false, 30);
  }
  f.capturer->Key(13, true, 28, true);   // keypad Enter
  f.capturer->Key(13, true, 28, false);  // Return
  f.capturer->Key(13, false, 28, false);
  f.capture->DrainCapturedKeyboardInput();
  const auto sent = f.sender.Take();
  ASSERT_EQ(sent.size(), 2u) << "no individual events, one press and a heartbeat";
  EXPECT_EQ(sent[0].key_value, 13);
  EXPECT_TRUE(sent[0].extended);
  EXPECT_EQ(sent[0].flag, 0);
  EXPECT_EQ(sent[1].type, RemoteAction::kKeyboardState);
}

TEST(NativeKeyboardCaptureTest, BlockedInputIsDroppedAndStopClearsEverything) {
  Fixture f;
  ASSERT_EQ(f.capture->StartKeyboardCapturer(), 0);
  f.blocked = true;
  f.capturer->Key(65, true);
  f.capture->DrainCapturedKeyboardInput();
  EXPECT_TRUE(f.sender.Take().empty());
  f.blocked = false;
  f.capturer->Key(66, true);
  f.capturer->Shortcut();
  EXPECT_EQ(f.capture->shortcut_requests.load(), 1);
  f.capture->StopKeyboardCapturer();
  EXPECT_EQ(f.capture->shortcut_requests.load(), 0);
  f.capture->DrainCapturedKeyboardInput();
  EXPECT_TRUE(f.sender.Take().empty());
  EXPECT_EQ(f.capturer->unhooks, 1);
}

TEST(NativeKeyboardCaptureTest, FallsBackWithoutACapturerOrWhenHookFails) {
  Fixture none(false);
  EXPECT_EQ(none.capture->StartKeyboardCapturer(), 0);
  EXPECT_TRUE(none.capture->slint_keyboard_fallback);
  EXPECT_FALSE(none.capture->SupportsTextInjection());
  EXPECT_FALSE(none.capture->SendKeyboardCommand(65, true, 0, false));

  Fixture failing;
  failing.capturer->fail_hook = true;
  EXPECT_EQ(failing.capture->StartKeyboardCapturer(), 0);
  EXPECT_TRUE(failing.capture->slint_keyboard_fallback);
  EXPECT_EQ(failing.capturer->unhooks, 1);
}

// With the keyboard grab off the capturer is never hooked, yet it still
// types what a controller sends to this host.
TEST(NativeKeyboardCaptureTest, AnUnavailableHookIsNotTriedAndStillInjects) {
  Fixture f;
  f.capturer->available = false;
  EXPECT_EQ(f.capture->StartKeyboardCapturer(), 0);
  EXPECT_TRUE(f.capture->slint_keyboard_fallback);
  EXPECT_EQ(f.capturer->hooks, 0);
  EXPECT_TRUE(f.capture->SendKeyboardCommand(65, true, 30, false));
}

TEST(NativeKeyboardCaptureTest, BaseCapturerDefaults) {
  ManualCapturer capturer;
  KeyboardCapturer& base = capturer;
  EXPECT_TRUE(base.IsHooked());
  EXPECT_TRUE(base.KeyboardCapturer::IsHookAvailable());
  EXPECT_FALSE(base.SupportsTextInjection());
  EXPECT_EQ(base.SendText("a"), -1);
}

}  // namespace
}  // namespace brennvale
