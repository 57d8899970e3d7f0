// The disconnect confirmation, the auto-start and self-hosted server
// dialogs and the system permissions dialog under Xvfb: their focus and
// keys, texts per state and every callback with its arguments. What the main
// window does on their close requests is tested on its root.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gui/ui/app_dialogs_window.h"
#include "gui/ui_runtime/testing/dialog_test_support.h"
#include "gui/ui_runtime/testing/gallery_test_support.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"

namespace brennvale::ui {
namespace {

using namespace testing::dialog_tests;

// The card positions below follow from this size by centring: (640 - 460) / 2 = 90 and (560 - 380)
// / 2 = 90 for the auto-start card, (640 - 360) / 2 = 140 for the self-hosted one. Its button row
// is then clicked at y = 90 + 380 - 48 + 16 = 438. Changing the size or a card means working these
// out again.
constexpr int kWindowW = 640, kWindowH = 560;
// The auto-start card: 460 x 380, centred; its two buttons 48 above its bottom.
constexpr int kAutoX = 90, kAutoY = 90, kAutoButtonY = kAutoY + 380 - 48 + 16;
// The self-hosted card: 360 x 266 (322 with an error), centred.
constexpr int kHostedX = 140;

// The shot has the window's own size, so a position found in it goes straight to ClickAt or
// MovePointer.
Image Shot() { return testing::WaitForSettledScreen(kWindowW, kWindowH); }

// All tests share one window, and its properties outlive each test. SetUp resets the callbacks,
// the content width and the four open flags, but not the texts or the permission flags, so a test
// sets those it relies on and puts back what later tests don't expect.
class AppDialogsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    window_ = testing::ShowDialogWindow<AppDialogsWindow, GalleryStrings>();
    ASSERT_NE(window_, nullptr);
    const UiStrings& ui = window_->global<UiStrings>();
    // The permissions tests tell these microphone texts apart by their first words: "Select", "Run
    // sudo" and "Use the full".
    ui.set_microphone_setup_description("Select Brennvale Microphone in an app on this Mac.");
    ui.set_microphone_restart_description("Run sudo killall coreaudiod in Terminal to load the microphone.");
    ui.set_microphone_package_description("Use the full Brennvale installer to install the virtual microphone.");
    ui.set_permission_migration_failed("Permission migration needs attention.");
  }
  // The window is held by a static pointer, so it is released here rather than when the program
  // exits.
  static void TearDownTestSuite() {
    window_.reset();
    PumpFor(milliseconds(20));
  }
  void SetUp() override {
    ASSERT_NE(window_, nullptr);
    calls_.clear();
    // False makes OK fail in the self-hosted dialog until a test turns it on.
    apply_result_ = false;
    // Each test has its own fixture object while the window lives on, so every handler that
    // captures this must be set again here. A handler left from an earlier test would write to a
    // destroyed calls_.
    window_->on_disconnect_remote_session([this](const SharedString& id) { calls_.push_back("disconnect " + id); });
    window_->on_refresh_autostart_status([this] { calls_.push_back("refresh"); });
    // Host and port are read from the window during the call, so the entry shows what the fields
    // held at that moment. The returned flag decides whether the dialog goes on to ask for
    // closing.
    window_->on_apply_signal_server([this] {
      calls_.push_back("apply " + std::string(window_->get_signal_server_host()) + ":" +
                       std::string(window_->get_signal_server_port()));
      return apply_result_;
    });
    window_->on_reset_signal_server_fields([this] { calls_.push_back("reset"); });
    // Unlike the three close handlers below, this one only records and leaves the dialog open,
    // which lets a test show that the permissions dialog doesn't close itself.
    window_->on_permissions_dialog_closed([this] { calls_.push_back("closed"); });
    window_->on_start_permission_migration([this] { calls_.push_back("migrate"); });
    window_->on_open_accessibility_settings([this] { calls_.push_back("accessibility"); });
    window_->on_open_screen_recording_settings([this] { calls_.push_back("screen"); });
    window_->on_install_virtual_microphone([this] { calls_.push_back("microphone"); });
    // The host's part: each dialog goes once it asks to close.
    window_->on_disconnect_confirm_closed([this] {
      // The request is recorded before the dialog is hidden, so a test that has waited for the
      // hidden state finds the entry in calls_.
      calls_.push_back("close disconnect");
      window_->set_disconnect_confirm_visible(false);
    });
    window_->on_autostart_setup_closed([this] {
      calls_.push_back("close autostart");
      window_->set_autostart_setup_open(false);
    });
    window_->on_self_hosted_dialog_closed([this] {
      calls_.push_back("close self-hosted");
      window_->set_self_hosted_dialog_open(false);
    });
    window_->set_content_width(kWindowW);
    // A test that stopped early may have left a dialog open. White at (5, 5) shows that no
    // backdrop is drawn any more, so the test starts from the bare window.
    window_->set_disconnect_confirm_visible(false);
    window_->set_autostart_setup_open(false);
    window_->set_self_hosted_dialog_open(false);
    window_->set_permissions_attention_needed(false);
    ASSERT_EQ(WaitForPixels({{5, 5, kWhite, "nothing open"}}), "");
  }
  // Parks the pointer in the bottom right corner at (638, 558), so no button starts the next test
  // hovered.
  void TearDown() override { MovePointer(kWindowW - 2, kWindowH - 2); }

  // Name and ID are set before the dialog shows. It returns only once Cancel has the focus,
  // because the callers' next key press depends on which button holds it.
  void OpenDisconnect() {
    window_->set_disconnect_confirm_device_name("Studio Mac");
    window_->set_disconnect_confirm_remote_id("123 456 789");
    window_->set_disconnect_confirm_visible(true);
    ASSERT_EQ(WaitForPixels({{5, 5, kConfirmDim, "backdrop"}}), "");
    ASSERT_TRUE(PumpUntil([&] { return window_->get_disconnect_cancel_focused(); })) << "Cancel has the keys";
  }
  // The right edge of a Box is inclusive, so right - left + 1 counts the white columns. The width
  // checks use + 3 with a tolerance of 2: for a card of 420, from 416 to 420 white columns pass.
  static Box WhiteCard(const Image& shot) { return FindColour(shot, 0, 0, kWindowW, kWindowH, kWhite, 0, 300); }
  // The permission rows' white cards in the dialog's card, top to bottom.
  static std::vector<std::pair<int, int>> PermissionRows(const Image& shot, const Box& card) {
    std::vector<std::pair<int, int>> rows;
    // Walks down one pixel column, 33 to the right of the card's left edge, and collects its white
    // runs. The column has to miss the rows' texts and icons, since one pixel of another colour
    // would split a row in two.
    for (int y = card.top, start = -1; y <= card.bottom; ++y) {
      const bool white = testing::PixelAt(shot, card.left + 33, y) == kWhite;
      if (white && start < 0) start = y;
      if (!white && start >= 0) {
        // White runs shorter than 60 are not rows. Both ends of a pair are inclusive: white from y
        // = 200 to 266 ends at y = 267, measures 67 and is stored as (200, 266). A run counts only
        // once another colour ends it.
        if (y - start >= 60) rows.emplace_back(start, y - 1);
        start = -1;
      }
    }
    return rows;
  }

  static std::shared_ptr<AppDialogsWindow> window_;
  std::vector<std::string> calls_;
  bool apply_result_ = false;
};
std::shared_ptr<AppDialogsWindow> AppDialogsTest::window_;

TEST_F(AppDialogsTest, DisconnectConfirmationKeysAndTheRemoteIdItShowed) {
  OpenDisconnect();
  Image shot = Shot();
  SaveShot(shot, "disconnect_confirm.png");
  const Box card = WhiteCard(shot);
  EXPECT_NEAR(card.right - card.left + 3, 420, 2);
  // The red is looked for only in the card's lowest 70 pixels, where the buttons are.
  const Box disconnect = FindColour(shot, card.left, card.bottom - 70, card.right, card.bottom, 0xdc2626, 3, 20);
  ASSERT_TRUE(disconnect.found());
  EXPECT_NEAR(disconnect.right - disconnect.left + 1, 112, 1);
  // The button ends 24 pixels inside the card's right edge.
  EXPECT_NEAR(disconnect.right, card.right + 1 - 24, 2);
  // Tab swaps the keys between the two buttons.
  ASSERT_TRUE(MovePointer(20, 20));
  // The pointer rests on the backdrop, away from both buttons, while the window under it takes the
  // key focus for the presses below.
  ASSERT_TRUE(testing::FocusWindowUnderPointer());
  ASSERT_TRUE(testing::PressKey("Tab"));
  // Each key waits for the focus change of the one before, because Return and space act on the
  // button that has the focus.
  ASSERT_TRUE(PumpUntil([&] { return window_->get_disconnect_focused(); }));
  ASSERT_TRUE(testing::PressKey("Tab"));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_disconnect_cancel_focused(); }));
  // Return on Cancel asks to close.
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(PumpUntil([&] { return !window_->get_disconnect_confirm_visible(); }));
  // The single entry also shows that Cancel never reached the disconnect callback.
  EXPECT_EQ(calls_, std::vector<std::string>{"close disconnect"});
  // Disconnect by key and by click asks to close, then hands over the ID it
  // showed.
  calls_.clear();
  OpenDisconnect();
  ASSERT_TRUE(testing::PressKey("Tab"));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_disconnect_focused(); }));
  ASSERT_TRUE(testing::PressKey("space"));
  ASSERT_TRUE(PumpUntil([&] { return calls_.size() == 2; }));
  // The order is part of the check: the close handler has already hidden the dialog when the ID is
  // handed over, so the ID must outlive the closing.
  EXPECT_EQ(calls_, (std::vector<std::string>{"close disconnect", "disconnect 123 456 789"}));
  calls_.clear();
  OpenDisconnect();
  // The button's box comes from the first shot. It still fits because the dialog opens again with
  // the same content width.
  ASSERT_TRUE(testing::ClickAt(disconnect.cx(), disconnect.cy()));
  ASSERT_TRUE(PumpUntil([&] { return calls_.size() == 2; }));
  EXPECT_EQ(calls_[1], "disconnect 123 456 789");
  // Escape closes without a disconnection; a narrow window narrows the card.
  window_->set_content_width(400);
  OpenDisconnect();
  // At a content width of 400 the card is expected to be 40 narrower than the content, not its
  // usual 420.
  EXPECT_NEAR(WhiteCard(Shot()).right - WhiteCard(Shot()).left + 3, 360, 2);
  // Clicks outside the buttons do nothing.
  ASSERT_TRUE(testing::ClickAt(20, 20));
  ASSERT_TRUE(testing::ClickAt(card.left + 10, card.top + 10));
  // A call that must not happen can't be waited for, so the window gets a fixed 100 ms in which a
  // wrong one would show up. The later pumps of 100 ms serve the same purpose.
  PumpFor(milliseconds(100));
  EXPECT_TRUE(window_->get_disconnect_confirm_visible());
  ASSERT_TRUE(testing::PressKey("Escape"));
  ASSERT_TRUE(PumpUntil([&] { return !window_->get_disconnect_confirm_visible(); }));
  // The first two entries are left from the disconnection by click above. Escape adds only the
  // last one.
  EXPECT_EQ(calls_, (std::vector<std::string>{"close disconnect", "disconnect 123 456 789", "close disconnect"}));
}

TEST_F(AppDialogsTest, AutostartMessagesAndRefreshFollowTheState) {
  // State 0 is the one row with Refresh disabled and state 3 the one without instructions. States
  // 4 and 7 expect the same message and flags.
  struct Row {
    int state;
    std::string message;
    bool instructions, refresh_enabled;
  } rows[] = {
      {0, GalleryText(127), true, false}, {1, GalleryText(127), true, true}, {2, GalleryText(127), true, true},
      {3, GalleryText(125), false, true}, {4, GalleryText(126), true, true}, {7, GalleryText(126), true, true},
  };
  window_->set_autostart_setup_open(true);
  ASSERT_EQ(WaitForPixels({{5, 5, kLightDim, "backdrop"}, {kAutoX + 10, kAutoY + 10, kCardGround, "card"}}), "");
  SaveShot(Shot(), "autostart_setup.png");
  for (const Row& row : rows) {
    SCOPED_TRACE("state " + std::to_string(row.state));
    // The dialog stays open through the loop, so each row checks that message, instructions and
    // button follow a change of state on screen, not only at opening.
    window_->set_autostart_state(row.state);
    EXPECT_TRUE(PumpUntil([&] { return window_->get_autostart_message() == row.message; }));
    EXPECT_TRUE(PumpUntil([&] { return window_->get_autostart_instructions_shown() == row.instructions; }));
    // The Refresh button at the card's left, grey while checking.
    EXPECT_EQ(WaitForPixels({{kAutoX + 24 + 6, kAutoButtonY, row.refresh_enabled ? kWhite : 0xf1f5f9, "Refresh"}}),
              "");
    // Emptied for each row, so the count below covers this one click: one refresh when the button
    // is enabled, none when it is grey.
    calls_.clear();
    // The click lands at x = 90 + 24 + 56 = 170, well inside the button whose colour was read at x
    // = 120.
    ASSERT_TRUE(testing::ClickAt(kAutoX + 24 + 56, kAutoButtonY));
    // Moves the pointer off the button, so a hover colour can't get into the next row's pixel
    // check.
    ASSERT_TRUE(MovePointer(kWindowW - 2, kWindowH - 2));
    PumpFor(milliseconds(100));
    EXPECT_EQ(calls_.size(), row.refresh_enabled ? 1u : 0u);
  }
  // The backdrop and the card take the focus and keep the dialog; OK asks
  // to close.
  calls_.clear();
  ASSERT_TRUE(testing::ClickAt(20, 20));
  // The focus arriving shows that the click was handled, so the empty calls_ after it is not just
  // a click still on its way.
  ASSERT_TRUE(PumpUntil([&] { return window_->get_window_key_scope_focused(); }));
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(WaitForPixels({{kAutoX + 460 - 116 + 6, kAutoButtonY, kPrimary, "OK", 3}}), "");
  ASSERT_TRUE(testing::ClickAt(kAutoX + 460 - 116 + 46, kAutoButtonY));
  ASSERT_TRUE(PumpUntil([&] { return !window_->get_autostart_setup_open(); }));
  EXPECT_EQ(calls_, std::vector<std::string>{"close autostart"});
}

TEST_F(AppDialogsTest, SelfHostedServerFieldsOkOnlyOnSuccessAndCancelRestores) {
  window_->set_signal_server_host("signal.example.org");
  // The port starts empty, so the typed digits are the whole value the test waits for.
  window_->set_signal_server_port("");
  window_->set_signal_server_error_text("");
  window_->set_self_hosted_dialog_open(true);
  // (560 - 266) / 2 = 147 for the card without an error line. The taller card starts at 119, which
  // is why the OK button is clicked at two different heights.
  const int top = (kWindowH - 266) / 2;
  ASSERT_EQ(WaitForPixels({{5, 5, kLightDim, "backdrop"}, {kHostedX + 10, top + 10, kCardGround, "card"}}), "");
  SaveShot(Shot(), "self_hosted_server.png");
  // Typing in the port field writes the window's property.
  ASSERT_TRUE(testing::ClickAt(kHostedX + 100, top + 144 + 15));
  ASSERT_TRUE(testing::FocusWindowUnderPointer());
  ASSERT_TRUE(testing::TypeText("8443"));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_signal_server_port() == "8443"; }));
  // A failed OK keeps the dialog; the application's error grows the card.
  const int ok_x = kHostedX + 360 - 114 + 46;
  // At y = 147 + 266 - 50 + 16 = 379. The apply handler still answers false here.
  ASSERT_TRUE(testing::ClickAt(ok_x, top + 266 - 50 + 16));
  ASSERT_TRUE(PumpUntil([&] { return calls_.size() == 1; }));
  EXPECT_EQ(calls_[0], "apply signal.example.org:8443");
  // The test plays the application's part here: the error text is set from outside after the
  // failed apply, and the dialog only has to show it.
  window_->set_signal_server_error_text("Enter a port number from 1 to 65535.");
  const int tall_top = (kWindowH - 322) / 2;
  // The pixel is at y = 119 + 4 = 123, above the small card's top at 147, so only the grown card
  // can put its colour there.
  EXPECT_EQ(WaitForPixels({{kHostedX + 10, tall_top + 4, kCardGround, "taller card"}}), "");
  Image shot = Shot();
  EXPECT_TRUE(FindColour(shot, kHostedX + 18, tall_top + 186, kHostedX + 342, tall_top + 234, 0xc53e3e, 40, 1).found())
      << "the red error line";
  EXPECT_TRUE(window_->get_self_hosted_dialog_open());
  // A successful OK asks to close.
  apply_result_ = true;
  ASSERT_TRUE(testing::ClickAt(ok_x, tall_top + 322 - 50 + 16));
  ASSERT_TRUE(PumpUntil([&] { return !window_->get_self_hosted_dialog_open(); }));
  // Only the last entry is compared, because calls_ still holds the applies of both the failed and
  // the successful OK.
  EXPECT_EQ(calls_.back(), "close self-hosted");
  // Cancel restores, then closes whatever the application did.
  calls_.clear();
  // Without the error the card goes back to its small height, and the positions based on top are
  // valid again.
  window_->set_signal_server_error_text("");
  window_->set_self_hosted_dialog_open(true);
  ASSERT_EQ(WaitForPixels({{kHostedX + 10, top + 10, kCardGround, "card again"}}), "");
  shot = Shot();
  // The search stops at x = 140 + 360 - 114 - 9 = 377, short of the OK button at 386, so the white
  // box found is Cancel.
  const Box cancel = FindColour(shot, kHostedX, top + 266 - 50, kHostedX + 360 - 114 - 9, top + 266 - 18, kWhite, 0, 30);
  ASSERT_TRUE(cancel.found());
  EXPECT_GE(cancel.right - cancel.left + 3, 80);
  ASSERT_TRUE(testing::ClickAt(cancel.cx(), cancel.cy()));
  ASSERT_TRUE(PumpUntil([&] { return !window_->get_self_hosted_dialog_open(); }));
  // No apply entry may appear: Cancel asks for the reset first and for closing after it.
  EXPECT_EQ(calls_, (std::vector<std::string>{"reset", "close self-hosted"}));
}

TEST_F(AppDialogsTest, PermissionsCaptionAndMicrophoneTextOverTheFlags) {
  // The close button says "OK" only with both grants and the driver there and nothing unloaded,
  // running or failed; each later row breaks that in one respect. The microphone column holds only
  // the beginning of the expected text: "Run sudo" when the driver isn't loaded, "Use the full"
  // when driver and installer are both absent, otherwise "Select".
  struct Row {
    const char* what;
    bool accessibility, screen, driver, installer, not_loaded, running, failed;
    const char* caption;
    const char* microphone;
  } rows[] = {
      {"all in place", true, true, true, false, false, false, false, "OK", "Select"},
      {"accessibility missing", false, true, true, false, false, false, false, "Later", "Select"},
      {"screen missing", true, false, true, false, false, false, false, "Later", "Select"},
      {"no driver, no installer", true, true, false, false, false, false, false, "Later", "Use the full"},
      {"no driver, installer", true, true, false, true, false, false, false, "Later", "Select"},
      {"driver not loaded", true, true, true, false, true, false, false, "Later", "Run sudo"},
      {"migration running", true, true, true, false, false, true, false, "Later", "Select"},
      {"migration failed", true, true, true, false, false, false, true, "Later", "Select"},
  };
  // Opened once before the loop, so the caption and the text have to follow the flags while the
  // dialog is showing.
  window_->set_permissions_attention_needed(true);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    window_->set_accessibility_granted(row.accessibility);
    window_->set_screen_recording_granted(row.screen);
    window_->set_virtual_microphone_driver_installed(row.driver);
    window_->set_virtual_microphone_installer_available(row.installer);
    window_->set_virtual_microphone_not_loaded(row.not_loaded);
    window_->set_permission_migration_running(row.running);
    window_->set_permission_migration_failed(row.failed);
    EXPECT_TRUE(PumpUntil([&] { return window_->get_permissions_close_caption() == row.caption; }))
        << window_->get_permissions_close_caption();
    EXPECT_TRUE(PumpUntil([&] {
      // True only when the description starts with the expected words, as rfind with position 0
      // can match nowhere else.
      return std::string(window_->get_microphone_description()).rfind(row.microphone, 0) == 0;
    })) << window_->get_microphone_description();
  }
}

// A platform without a virtual microphone leaves its row out: two rows in
// the platform's words, OK once both are there, whatever the driver.
TEST_F(AppDialogsTest, PermissionsWithoutTheMicrophoneRowShowTwoRowsAndThePlatformsWords) {
  window_->set_virtual_microphone_row_visible(false);
  // The driver is left out on purpose. With the microphone row showing, that alone would keep the
  // caption at "Later", so the "OK" further down proves that a hidden row doesn't count.
  window_->set_virtual_microphone_driver_installed(false);
  window_->set_permission_migration_running(false);
  window_->set_permission_migration_failed(false);
  window_->set_accessibility_granted(false);
  window_->set_screen_recording_granted(true);
  window_->set_accessibility_detail_text("No XTEST here");
  window_->set_screen_recording_detail_text("MIT-SHM here");
  window_->set_permissions_hint_text("Start another X server");
  window_->set_permissions_attention_needed(true);
  ASSERT_EQ(WaitForPixels({{5, 5, kModalDim, "backdrop"}}), "");
  EXPECT_TRUE(PumpUntil([&] { return window_->get_permissions_close_caption() == "Later"; }));
  Image shot = Shot();
  SaveShot(shot, "system_permissions_two_rows.png");
  const Box card = FindColour(shot, 0, 0, kWindowW, kWindowH, kCardGround, 0, 300);
  ASSERT_TRUE(card.found());
  EXPECT_EQ(PermissionRows(shot, card).size(), 2u);
  window_->set_accessibility_granted(true);
  EXPECT_TRUE(PumpUntil([&] { return window_->get_permissions_close_caption() == "OK"; }))
      << window_->get_permissions_close_caption();
  // The window is shared, so the row comes back and the platform's texts are emptied; later tests
  // count three rows and expect the dialog's own words.
  window_->set_permissions_attention_needed(false);
  window_->set_virtual_microphone_row_visible(true);
  window_->set_accessibility_detail_text("");
  window_->set_screen_recording_detail_text("");
  window_->set_permissions_hint_text("");
}

// On X11 the microphone is the sound server's null sink: its row shows in
// the platform's words for each state, counts for the close button, and
// its Install reaches the application.
TEST_F(AppDialogsTest, PermissionsShowTheMicrophoneRowInThePlatformsWordsAndItsInstall) {
  window_->set_virtual_microphone_row_visible(true);
  window_->set_accessibility_granted(true);
  window_->set_screen_recording_granted(true);
  // Driver absent but installer available: the state in which the row offers Install.
  window_->set_virtual_microphone_driver_installed(false);
  window_->set_virtual_microphone_installer_available(true);
  window_->set_virtual_microphone_not_loaded(false);
  window_->set_permission_migration_running(false);
  window_->set_permission_migration_failed(false);
  window_->set_microphone_detail_text("Install adds the microphone to the sound server");
  window_->set_permissions_attention_needed(true);
  ASSERT_EQ(WaitForPixels({{5, 5, kModalDim, "backdrop"}}), "");
  EXPECT_TRUE(PumpUntil([&] { return window_->get_permissions_close_caption() == "Later"; }))
      << window_->get_permissions_close_caption();
  Image shot = Shot();
  SaveShot(shot, "system_permissions_x11.png");
  const Box card = FindColour(shot, 0, 0, kWindowW, kWindowH, kCardGround, 0, 300);
  ASSERT_TRUE(card.found());
  const std::vector<std::pair<int, int>> rows = PermissionRows(shot, card);
  ASSERT_EQ(rows.size(), 3u);
  // Only the microphone's row offers its action: Install.
  const int button_x = card.right + 1 - 20 - 16 - 30;
  // The area ends with the second row, so a button in either granted row would be found here.
  EXPECT_FALSE(FindColour(shot, card.left, card.top, card.right, rows[1].second, kPrimary, 3, 20).found());
  EXPECT_TRUE(FindColour(shot, card.left, rows[2].first, card.right, rows[2].second, kPrimary, 3, 20).found());
  ASSERT_TRUE(testing::ClickAt(button_x, (rows[2].first + rows[2].second) / 2));
  ASSERT_TRUE(PumpUntil([&] { return calls_.size() == 1; }));
  EXPECT_EQ(calls_, std::vector<std::string>{"microphone"});
  // The flags drive the caption while the text comes from the platform. The dialog has to show
  // that text word for word in each state, in place of the descriptions set for the suite.
  struct State {
    const char* what;
    bool installed, not_loaded;
    const char* text;
    const char* caption;
  } states[] = {
      {"set up", true, false, "Select the microphone in an app", "OK"},
      {"not loaded", true, true, "Restart the sound server", "Later"},
      {"absent", false, false, "Install adds the microphone to the sound server", "Later"},
  };
  for (const State& state : states) {
    SCOPED_TRACE(state.what);
    window_->set_virtual_microphone_driver_installed(state.installed);
    window_->set_virtual_microphone_not_loaded(state.not_loaded);
    window_->set_microphone_detail_text(state.text);
    EXPECT_TRUE(PumpUntil([&] { return window_->get_microphone_description() == state.text; }))
        << window_->get_microphone_description();
    EXPECT_TRUE(PumpUntil([&] { return window_->get_permissions_close_caption() == state.caption; }))
        << window_->get_permissions_close_caption();
  }
  window_->set_permissions_attention_needed(false);
  // A detail text left here would replace the built-in microphone descriptions in later tests.
  window_->set_microphone_detail_text("");
}

TEST_F(AppDialogsTest, PermissionRowsCallTheirActionsAndTheMigrationRules) {
  // Nothing is granted and the installer is available, so all three rows offer a button.
  window_->set_accessibility_granted(false);
  window_->set_screen_recording_granted(false);
  window_->set_virtual_microphone_driver_installed(false);
  window_->set_virtual_microphone_installer_available(true);
  window_->set_virtual_microphone_not_loaded(false);
  window_->set_permission_migration_running(false);
  window_->set_permission_migration_failed(false);
  window_->set_permissions_attention_needed(true);
  ASSERT_EQ(WaitForPixels({{5, 5, kModalDim, "backdrop"}}), "");
  Image shot = Shot();
  SaveShot(shot, "system_permissions.png");
  // The card, 400 wide and centred; its three white row cards.
  const Box card = FindColour(shot, 0, 0, kWindowW, kWindowH, kCardGround, 0, 300);
  ASSERT_TRUE(card.found());
  EXPECT_NEAR(card.right - card.left + 3, 400, 2);
  const std::vector<std::pair<int, int>> rows = PermissionRows(shot, card);
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& r : rows) EXPECT_GE(r.second - r.first + 3, 67) << "at least 68 high";
  // Each action button at its row's right end calls its own callback.
  const int button_x = card.right + 1 - 20 - 16 - 30;
  // The rows run from top to bottom, so the order of the clicks gives the order of the calls
  // expected below.
  for (const auto& r : rows) ASSERT_TRUE(testing::ClickAt(button_x, (r.first + r.second) / 2));
  ASSERT_TRUE(PumpUntil([&] { return calls_.size() == 3; }));
  EXPECT_EQ(calls_, (std::vector<std::string>{"accessibility", "screen", "microphone"}));
  // A running migration dims the two settings buttons but not the installer.
  calls_.clear();
  // The last click left the pointer on the installer's button, where a hover colour could spoil
  // the check.
  ASSERT_TRUE(MovePointer(kWindowW - 2, kWindowH - 2));
  window_->set_permission_migration_running(true);
  EXPECT_EQ(WaitForPixels({{button_x + 24, rows[0].first + 20, kDisabledPrimary, "dimmed row 1", 4},
                           {button_x + 24, rows[2].first + 20, kPrimary, "installer row", 3}}),
            "");
  // All three rows are clicked again, and only the installer's may answer. After its call the
  // extra pump gives the two dimmed buttons time to show a wrong one.
  for (const auto& r : rows) ASSERT_TRUE(testing::ClickAt(button_x, (r.first + r.second) / 2));
  ASSERT_TRUE(PumpUntil([&] { return calls_.size() == 1; }));
  PumpFor(milliseconds(100));
  EXPECT_EQ(calls_, (std::vector<std::string>{"microphone"}));
  // Granted rows show the green badge instead of a button; the hint goes.
  calls_.clear();
  window_->set_permission_migration_running(false);
  window_->set_accessibility_granted(true);
  window_->set_screen_recording_granted(true);
  ASSERT_TRUE(PumpUntil([&] {
    shot = Shot();
    return !FindColour(shot, card.left, card.top, card.right, card.bottom, kPrimary, 3, 20).found() ||
           FindColour(shot, card.left, card.top, card.right, rows[1].second, 0x22c55e, 60, 1).found();
  }));
  EXPECT_TRUE(FindColour(shot, card.left, card.top, card.right, rows[1].second + 10, 0x22c55e, 60, 1).found());
  // A failed migration adds Retry right of the close button; both call out.
  window_->set_permission_migration_failed(true);
  // Declared outside the wait, because the clicks below need the position from the shot that ended
  // it.
  Box retry;
  ASSERT_TRUE(PumpUntil([&] {
    shot = Shot();
    // The card is measured again in each shot: its height, and with it its bottom edge, can change
    // as the hint goes and the failure shows. Its width stays, so the first card's right edge
    // still serves for the check below.
    const Box c = FindColour(shot, 0, 0, kWindowW, kWindowH, kCardGround, 0, 300);
    retry = FindColour(shot, c.left, c.bottom - 60, c.right, c.bottom, kPrimary, 3, 20);
    return retry.found();
  }));
  EXPECT_NEAR(retry.right, card.right + 1 - 20, 3) << "at the right edge of the content";
  EXPECT_GE(retry.right - retry.left + 1, 112);
  ASSERT_TRUE(testing::ClickAt(retry.cx(), retry.cy()));
  ASSERT_TRUE(PumpUntil([&] { return calls_.size() == 1 && calls_[0] == "migrate"; }));
  // Steps 8 over the gap between the buttons and 56 into the close button, half of the 112 that
  // Retry is at least wide.
  ASSERT_TRUE(testing::ClickAt(retry.left - 8 - 56, retry.cy()));
  ASSERT_TRUE(PumpUntil([&] { return calls_.size() == 2 && calls_[1] == "closed"; }));
  EXPECT_TRUE(window_->get_permissions_attention_needed()) << "the application closes it";
  // The backdrop only takes the focus; Escape does not close.
  ASSERT_TRUE(testing::ClickAt(5, 5));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_window_key_scope_focused(); }));
  ASSERT_TRUE(testing::PressKey("Escape"));
  PumpFor(milliseconds(100));
  EXPECT_TRUE(window_->get_permissions_attention_needed());
  // Still the two entries from Retry and the close button, so neither the backdrop nor Escape
  // asked for anything.
  EXPECT_EQ(calls_.size(), 2u);
}

}  // namespace
}  // namespace brennvale::ui
