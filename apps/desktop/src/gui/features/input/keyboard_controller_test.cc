#include "gui/features/input/keyboard_controller.h"

#include <gtest/gtest.h>

#include "gui/features/input/testing/recording_input.h"

namespace brennvale {
namespace {

using testing::InjectedKey;
using testing::RecordingKeyInjector;
using testing::RecordingRemoteInputSender;

struct Fixture {
  uint32_t tick = 1000;
  RecordingRemoteInputSender sender;
  RecordingKeyInjector injector;
  std::vector<std::string> warnings;
  KeyboardController keyboard{[this] { return tick; }, &sender, &injector, {},
                              [this](const std::string& line) { warnings.push_back(line); }};
};

RemoteAction KeyAction(int code, bool down, int scan = 0, bool extended = false) {
  RemoteAction a;
  a.type = RemoteAction::kKeyboard;
  a.key_value = code;
  a.flag = down ? 0 : 1;
  a.scan_code = scan;
  a.extended = extended;
  return a;
}

RemoteAction Heartbeat(int32_t seq, std::vector<PressedKey> keys) {
  RemoteAction a;
  a.type = RemoteAction::kKeyboardState;
  a.state_seq = seq;
  a.pressed_keys = std::move(keys);
  return a;
}

TEST(KeyboardControllerTest, SendKeyFillsScanCodesForExtendedKeys) {
  struct Row {
    int key;
    int scan;
    bool extended;
  };
  const std::vector<Row> rows = {{33, 73, true}, {37, 75, true}, {46, 83, true}, {91, 91, true},
                                 {111, 53, true}, {163, 29, true}, {165, 56, true}, {65, 0, false}};
  for (const Row& row : rows) {
    Fixture f;
    f.keyboard.SendKey(row.key, true, 0, false);
    const auto sent = f.sender.Take();
    ASSERT_EQ(sent.size(), 1u) << row.key;
    EXPECT_EQ(sent[0].type, RemoteAction::kKeyboard);
    EXPECT_EQ(sent[0].scan_code, row.scan) << row.key;
    EXPECT_EQ(sent[0].extended, row.extended) << row.key;
    EXPECT_EQ(sent[0].flag, 0);
  }
}

TEST(KeyboardControllerTest, HeartbeatListsTheFirstThirtyTwoKeysAndWarnsAboutTruncation) {
  Fixture f;
  for (int k = 0; k < 40; ++k) f.keyboard.SendKey(100 + k, true, 1, false);
  f.sender.Take();
  f.keyboard.SendHeartbeat(true);
  auto sent = f.sender.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, RemoteAction::kKeyboardState);
  EXPECT_EQ(sent[0].state_seq, 1);
  ASSERT_EQ(sent[0].pressed_keys.size(), 32u);
  EXPECT_EQ(sent[0].pressed_keys.front().key_value, 100);
  EXPECT_EQ(sent[0].pressed_keys.back().key_value, 131);
  ASSERT_EQ(f.warnings.size(), 1u);
  EXPECT_EQ(f.warnings[0], "Keyboard heartbeat truncated, pressed_keys=40");

  // Unforced heartbeats wait 500 ms.
  f.tick += 499;
  f.keyboard.SendHeartbeat(false);
  EXPECT_TRUE(f.sender.Take().empty());
  f.tick += 1;
  f.keyboard.SendHeartbeat(false);
  sent = f.sender.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].state_seq, 2);
}

TEST(KeyboardControllerTest, CapsLockPressSendsAForcedHeartbeatFirst) {
  Fixture f;
  f.keyboard.SendKey(20, true, 58, false);
  const auto sent = f.sender.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type, RemoteAction::kKeyboardState);
  EXPECT_EQ(sent[1].type, RemoteAction::kKeyboard);
}

TEST(KeyboardControllerTest, ReleaseAllLocalKeysReleasesEachThenHeartbeats) {
  Fixture f;
  f.keyboard.SendKey(13, true, 28, true);
  f.keyboard.SendKey(13, true, 28, false);
  f.keyboard.SendKey(65, true, 30, false);
  EXPECT_TRUE(f.keyboard.HasPressedKeys());
  f.sender.Take();
  f.keyboard.ReleaseAllLocalKeys();
  const auto sent = f.sender.Take();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].key_value, 13);
  EXPECT_FALSE(sent[0].extended);
  EXPECT_EQ(sent[1].key_value, 13);
  EXPECT_TRUE(sent[1].extended) << "Return and keypad Enter are two keys";
  EXPECT_EQ(sent[2].key_value, 65);
  EXPECT_EQ(sent[3].type, RemoteAction::kKeyboardState);
  EXPECT_TRUE(sent[3].pressed_keys.empty());
  EXPECT_FALSE(f.keyboard.HasPressedKeys());
}

TEST(KeyboardControllerTest, ReconcileSendsReleasesThenModifierPresses) {
  Fixture f;
  f.keyboard.SendKey(65, true, 30, false);
  f.keyboard.SendKey(160, true, 42, false);
  f.sender.Take();
  PressedKeySet target;
  target[KeyIdOf(162, false)] = {162, 29, false};
  target[KeyIdOf(66, false)] = {66, 48, false};
  f.keyboard.ReconcileLocalKeys(target);
  const auto sent = f.sender.Take();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].key_value, 65);
  EXPECT_EQ(sent[0].flag, 1);
  EXPECT_EQ(sent[1].key_value, 160);
  EXPECT_EQ(sent[1].flag, 1);
  EXPECT_EQ(sent[2].key_value, 162);
  EXPECT_EQ(sent[2].flag, 0);
  EXPECT_EQ(sent[3].key_value, 66);
  EXPECT_EQ(sent[4].type, RemoteAction::kKeyboardState);
}

TEST(KeyboardControllerTest, SlintEventsAddAndDropSyntheticShift) {
  Fixture f;
  f.keyboard.HandleSlintKeyEvent(-1, true, false, "é");
  f.keyboard.HandleSlintKeyEvent(-1, false, false, "é");
  auto sent = f.sender.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, RemoteAction::kText);
  EXPECT_EQ(sent[0].text, "é");

  f.keyboard.HandleSlintKeyEvent(65, true, true, "");
  sent = f.sender.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].key_value, 160);
  EXPECT_EQ(sent[1].key_value, 65);
  f.keyboard.HandleSlintKeyEvent(65, false, false, "");
  sent = f.sender.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].key_value, 160);
  EXPECT_EQ(sent[0].flag, 1);
  EXPECT_EQ(sent[1].key_value, 65);
  EXPECT_FALSE(f.keyboard.HasPressedKeys());
}

TEST(KeyboardControllerTest, EscapePressIsRememberedOnce) {
  Fixture f;
  f.keyboard.SendKey(27, true, 1, false);
  EXPECT_TRUE(f.keyboard.TakeEscapeRequested());
  EXPECT_FALSE(f.keyboard.TakeEscapeRequested());
}

TEST(KeyboardControllerTest, HostAppliesCapsLockOnlyOnChange) {
  Fixture f;
  EXPECT_EQ(f.keyboard.ApplyRemoteKey("p", KeyAction(20, true)), InputOutcome::kApplied);
  EXPECT_EQ(f.keyboard.ApplyRemoteKey("p", KeyAction(20, true)), InputOutcome::kApplied);
  EXPECT_EQ(f.keyboard.ApplyRemoteKey("p", KeyAction(20, false)), InputOutcome::kApplied);
  EXPECT_EQ(f.keyboard.ApplyRemoteKey("p", KeyAction(20, false)), InputOutcome::kApplied);
  const auto keys = f.injector.TakeKeys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], (InjectedKey{20, true, 0, false}));
  EXPECT_EQ(keys[1], (InjectedKey{20, false, 0, false}));
}

TEST(KeyboardControllerTest, FailedInjectionLeavesTheSetsUnchanged) {
  Fixture f;
  f.injector.fail = true;
  EXPECT_EQ(f.keyboard.ApplyRemoteKey("p", KeyAction(65, true)), InputOutcome::kFailed);
  EXPECT_TRUE(f.keyboard.RemotePressedKeys("p").empty());
}

TEST(KeyboardControllerTest, HeartbeatsReconcileAndStaleOnesAreIgnored) {
  Fixture f;
  ASSERT_EQ(f.keyboard.ApplyRemoteKey("p", KeyAction(65, true, 30)), InputOutcome::kApplied);
  f.injector.TakeKeys();

  struct Row {
    int32_t seq;
    std::vector<PressedKey> keys;
    InputOutcome outcome;
    std::vector<InjectedKey> injected;
  };
  const std::vector<Row> rows = {
      // Adds Control and B: Control first, 65 released before.
      {9, {{66, 48, false}, {162, 29, false}}, InputOutcome::kApplied,
       {{65, false, 30, false}, {162, true, 29, false}, {66, true, 48, false}}},
      {7, {}, InputOutcome::kIgnored, {}},
      {9, {}, InputOutcome::kIgnored, {}},
      // Drops B, keeps Control.
      {10, {{162, 29, false}}, InputOutcome::kApplied, {{66, false, 48, false}}},
      // seq 0 is always applied.
      {0, {}, InputOutcome::kApplied, {{162, false, 29, false}}},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(f.keyboard.ApplyRemoteKeyboardState("p", Heartbeat(rows[i].seq, rows[i].keys)), rows[i].outcome)
        << "row " << i;
    EXPECT_EQ(f.injector.TakeKeys(), rows[i].injected) << "row " << i;
  }
}

TEST(KeyboardControllerTest, ModifierFlagsFollowTheHeldKeys) {
  Fixture f;
  EXPECT_EQ(f.keyboard.GetRemoteModifierFlags("p"), 0u);
  f.keyboard.ApplyRemoteKey("p", KeyAction(160, true));
  f.keyboard.ApplyRemoteKey("p", KeyAction(163, true));
  f.keyboard.ApplyRemoteKey("p", KeyAction(91, true));
  EXPECT_EQ(f.keyboard.GetRemoteModifierFlags("p"), 0x20002u | 0x42000u | 0x100008u);
  EXPECT_EQ(f.keyboard.GetRemoteModifierFlags("q"), 0u);
}

TEST(KeyboardControllerTest, WatchdogReleasesASilentControllerAfterTwoAndAHalfSeconds) {
  Fixture f;
  ASSERT_EQ(f.keyboard.ApplyRemoteKeyboardState("p", Heartbeat(1, {{160, 42, false}})), InputOutcome::kApplied);
  // A controller without heartbeats is never timed out.
  ASSERT_EQ(f.keyboard.ApplyRemoteKey("quiet", KeyAction(65, true)), InputOutcome::kApplied);
  f.injector.TakeKeys();
  f.tick += 2500;
  f.keyboard.CheckHeartbeatTimeout();
  EXPECT_TRUE(f.injector.TakeKeys().empty()) << "not more than 2500 ms yet";
  f.tick += 1;
  f.keyboard.CheckHeartbeatTimeout();
  EXPECT_EQ(f.injector.TakeKeys(), (std::vector<InjectedKey>{{160, false, 42, false}}));
  ASSERT_FALSE(f.warnings.empty());
  EXPECT_EQ(f.warnings.back(), "Releasing 1 remote keyboard keys, reason=keyboard_heartbeat_timeout");
  f.tick += 10000;
  f.keyboard.CheckHeartbeatTimeout();
  EXPECT_TRUE(f.injector.TakeKeys().empty());
  EXPECT_EQ(f.keyboard.RemotePressedKeys("quiet").size(), 1u);
}

TEST(KeyboardControllerTest, FailedReleaseAtExitStaysPendingAndIsRetriedEvery250Ms) {
  Fixture f;
  ASSERT_EQ(f.keyboard.ApplyRemoteKey("p", KeyAction(65, true)), InputOutcome::kApplied);
  f.injector.fail = true;
  f.keyboard.ReleaseAllRemotePressedKeys("application_exit");
  EXPECT_EQ(f.keyboard.PendingReleaseCount(), 1u);
  f.keyboard.CheckHeartbeatTimeout();  // first retry, still failing
  f.injector.fail = false;
  f.injector.TakeKeys();
  f.tick += 249;
  f.keyboard.CheckHeartbeatTimeout();
  EXPECT_TRUE(f.injector.TakeKeys().empty());
  f.tick += 1;
  f.keyboard.CheckHeartbeatTimeout();
  EXPECT_EQ(f.injector.TakeKeys(), (std::vector<InjectedKey>{{65, false, 0, false}}));
  EXPECT_EQ(f.keyboard.PendingReleaseCount(), 0u);
}

TEST(KeyboardControllerTest, TextGoesToTheInjectorUnlessRefused) {
  uint32_t tick = 1;
  RecordingKeyInjector injector;
  KeyboardController keyboard([&] { return tick; }, nullptr, &injector,
                              [](const std::string& peer) { return peer != "lan/refused"; });
  EXPECT_EQ(keyboard.ApplyRemoteText("a", "hi"), InputOutcome::kApplied);
  EXPECT_EQ(keyboard.ApplyRemoteText("lan/refused", "no"), InputOutcome::kIgnored);
  injector.fail = true;
  EXPECT_EQ(keyboard.ApplyRemoteText("a", "x"), InputOutcome::kFailed);
  injector.supports_text = false;
  EXPECT_EQ(keyboard.ApplyRemoteText("a", "y"), InputOutcome::kFailed);
  EXPECT_EQ(injector.texts, (std::vector<std::string>{"hi", "x"}));
}

}  // namespace
}  // namespace brennvale
