// The stream window's privacy button and notice on the real window root
// under Xvfb: the session's privacy state written by the window pass, real
// clicks on the button and on the notice's "Lock" sent to the host as
// privacy commands, and the host's answers shown. The window sits at the
// screen's origin, 800 x 482 with a 32 px title bar, so window and screen
// coordinates agree.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "gui/stream/stream_window_privacy_sync.h"
#include "gui/stream/view/stream_view_bridges.h"
#include "gui/stream/view/testing/stream_window_node_fixture.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "i18n/language.h"
#include "runtime/remote_session.h"

namespace brennvale::app {
namespace {

using std::chrono::milliseconds;
using ui::testing::ClickAt;
using ui::testing::PumpFor;
using ui::testing::PumpUntil;
using ui::testing::RunXdotool;
using ui::testing::WaitForPixels;

constexpr int kWidth = 800, kHeight = 482, kTop = 32;
// The bar docked left at the top: the privacy button right of view-only.
constexpr int kPrivacyX = 43 + 32 + 15, kButtonY = kTop + 4 + 15;
// The button's face a little off its glyph, without and with the disabled look.
constexpr int kFaceX = 43 + 32 + 4;
constexpr uint32_t kFace = 0xEEF2F7, kDisabledFace = 0xF1F5F9;
// The notice's "Lock" button, ready and not.
constexpr uint32_t kLockReady = 0x2563EB, kLockGrey = 0xCBD5E1;

class StreamPrivacyNodeTest : public testing::StreamWindowNodeTest {
 protected:
  StreamPrivacyNodeTest() : StreamWindowNodeTest(kWidth, kHeight) {}

  // The window pass's privacy step, as the program runs it.
  void Sync() {
    const bool view_only = session_->view_only.load();
    SyncStreamWindowPrivacy(window(), ReadStreamPrivacy(*session_, gui_detail::TickMilliseconds()),
                            session_->status.load() == 1, !view_only, view_only, kLanguageEnglish);
  }
  void AnnounceSupport() {
    std::lock_guard lock(session_->privacy_lock);
    session_->host_supports_privacy = true;
  }
  // The host's status as its runtime sends it, taken in by the session.
  void HostSays(int32_t state, bool overlay, uint32_t revision, uint32_t local_unlock_revision = 0) {
    RemoteAction action;
    action.SetType(RemoteActionType::PrivacyStatus);
    action.privacy_status.state = state;
    action.privacy_status.supported = true;
    action.privacy_status.input_block_supported = true;
    action.privacy_status.overlay_active = overlay;
    action.privacy_status.input_blocked = overlay;
    action.privacy_status.revision = revision;
    action.privacy_status.local_unlock_revision = local_unlock_revision;
    session_->ApplyPrivacyStatus(action);
  }
  void OpenBar() {
    ASSERT_TRUE(ClickAt(10, kTop + 19));
    ASSERT_TRUE(PumpUntil([&] { return window().get_control_bar_open() && window().get_control_bar_reveal() >= 1; }));
  }
  void ParkPointer() { RunXdotool({"mousemove", "400", "300"}); }
  // The one command sent since the last call; 0 when none or more.
  int32_t TakeCommand() {
    if (host_.control_sent.size() != 1u) return 0;
    const std::string line = host_.control_sent.back();
    host_.control_sent.clear();
    RemoteAction action;
    if (!ParseRemoteAction(action, line.substr(line.find(' ') + 1)) || !action.Is(RemoteActionType::PrivacyCommand)) {
      ADD_FAILURE() << line;
      return 0;
    }
    EXPECT_TRUE(action.privacy_command.block_local_input);
    return action.privacy_command.flag;
  }
  std::string Tooltip() { return std::string(window().get_privacy_tooltip()); }
  // The notice's "Lock" button, found by its face in the card's right half.
  ui::testing::Box LockButton(uint32_t face) {
    ui::testing::Box box;
    PumpUntil([&] {
      box = ui::testing::FindColour(ui::testing::GrabScreen(kWidth, kHeight), kWidth / 2, kTop, kWidth, kHeight,
                                    face, 2, 40);
      return box.found();
    });
    return box;
  }
};

TEST_F(StreamPrivacyNodeTest, TheButtonTurnsThePrivacyScreenOnAndOffAsTheHostAnswers) {
  Sync();
  EXPECT_FALSE(window().get_privacy_supported()) << "no button before the host offers it";
  EXPECT_EQ(Tooltip(), "Privacy screen");
  AnnounceSupport();
  HostSays(1, false, 7);
  Sync();
  EXPECT_TRUE(window().get_privacy_supported());
  EXPECT_TRUE(window().get_privacy_toggle_enabled());
  EXPECT_TRUE(window().get_privacy_off());
  EXPECT_FALSE(window().get_privacy_engaged());
  EXPECT_EQ(Tooltip(), "Privacy screen: off");
  OpenBar();
  ParkPointer();
  EXPECT_EQ(WaitForPixels({{kFaceX, kButtonY, kFace, "privacy button", 3}}), "");

  ASSERT_TRUE(ClickAt(kPrivacyX, kButtonY));
  ASSERT_TRUE(PumpUntil([&] { return !host_.control_sent.empty(); }));
  EXPECT_EQ(TakeCommand(), 1) << "turn on";
  Sync();
  EXPECT_FALSE(window().get_privacy_toggle_enabled()) << "waits for the answer";
  EXPECT_FALSE(window().get_privacy_command_ready());
  ASSERT_TRUE(ClickAt(kPrivacyX, kButtonY));
  PumpFor(milliseconds(150));
  EXPECT_TRUE(host_.control_sent.empty()) << "a second click while waiting sends nothing";

  HostSays(3, true, 8);
  Sync();
  EXPECT_TRUE(window().get_privacy_engaged());
  EXPECT_FALSE(window().get_privacy_off());
  EXPECT_TRUE(window().get_privacy_toggle_enabled());
  EXPECT_EQ(Tooltip(), "Privacy screen: on");
  ASSERT_TRUE(ClickAt(kPrivacyX, kButtonY));
  ASSERT_TRUE(PumpUntil([&] { return !host_.control_sent.empty(); }));
  EXPECT_EQ(TakeCommand(), 2) << "turn off";
  HostSays(1, false, 9);
  Sync();
  EXPECT_TRUE(window().get_privacy_off());
  EXPECT_EQ(Tooltip(), "Privacy screen: off");
}

TEST_F(StreamPrivacyNodeTest, AnUnansweredCommandMakesTheButtonUnavailable) {
  AnnounceSupport();
  HostSays(1, false, 7);
  {
    std::lock_guard lock(session_->privacy_lock);
    session_->privacy_command_pending = true;
    session_->privacy_command_sent_at = gui_detail::TickMilliseconds() - 15001;
  }
  Sync();
  EXPECT_TRUE(window().get_privacy_unavailable());
  EXPECT_FALSE(window().get_privacy_toggle_enabled());
  EXPECT_EQ(Tooltip(), "Privacy screen: unavailable");
  OpenBar();
  ParkPointer();
  EXPECT_EQ(WaitForPixels({{kFaceX, kButtonY, kDisabledFace, "disabled privacy button", 3}}), "");
  ASSERT_TRUE(ClickAt(kPrivacyX, kButtonY));
  PumpFor(milliseconds(150));
  EXPECT_TRUE(host_.control_sent.empty());
}

TEST_F(StreamPrivacyNodeTest, TheNoticeOfALocalUnlockLocksAgainOrCloses) {
  AnnounceSupport();
  HostSays(3, true, 7, 1);
  HostSays(1, false, 8, 2);  // unlocked with the host's shortcut
  Sync();
  ASSERT_TRUE(window().get_privacy_notice_visible());
  ASSERT_TRUE(window().get_privacy_command_ready());
  const ui::testing::Box lock = LockButton(kLockReady);
  ASSERT_TRUE(lock.found());
  ASSERT_TRUE(ClickAt(lock.cx(), lock.cy()));
  ASSERT_TRUE(PumpUntil([&] { return !host_.control_sent.empty(); }));
  EXPECT_EQ(TakeCommand(), 3) << "lock again";
  Sync();
  EXPECT_FALSE(window().get_privacy_command_ready());
  ParkPointer();
  const ui::testing::Box grey = LockButton(kLockGrey);
  ASSERT_TRUE(grey.found()) << "no second relock while the first is unanswered";
  ASSERT_TRUE(ClickAt(grey.cx(), grey.cy()));
  PumpFor(milliseconds(150));
  EXPECT_TRUE(host_.control_sent.empty());

  // "Confirm", left of "Lock", closes the notice.
  ASSERT_TRUE(ClickAt(grey.cx() - 116, grey.cy()));
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard lock(session_->privacy_lock);
    return !session_->local_unlock_notice;
  }));
  Sync();
  EXPECT_FALSE(window().get_privacy_notice_visible());
  EXPECT_TRUE(host_.control_sent.empty());
  HostSays(1, false, 8, 2);  // the host's repeat of the same status
  Sync();
  EXPECT_FALSE(window().get_privacy_notice_visible()) << "a closed notice stays closed";
}

}  // namespace
}  // namespace brennvale::app
