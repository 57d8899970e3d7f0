// The main window's register-device and release-notes dialogs and its
// message panel host in a test window, driven by real pointer and key input
// under Xvfb: what each shows and which requests it makes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "gui/ui/main_hosts_window.h"
#include "gui/ui_runtime/testing/gallery_test_support.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "gui/ui_runtime/testing/window_suite.h"
#include "gui/ui_runtime/vector_model.h"

namespace brennvale::ui {
namespace {

// The window is the content area.
constexpr int kWindowW = 640, kWindowH = 480;
// Both backdrops are mixed over 0xFFFFFF, the page colour that SetUp waits for at (5, 5), so a
// probe at that one point tells an open dialog from a closed one.
constexpr uint32_t kSmallBackdrop = testing::Over(0x00000042, 0xFFFFFF);
constexpr uint32_t kSlateBackdrop = testing::Over(0x15223850, 0xFFFFFF);

// Base fixture of the three hosts. The window is static and outlives each test, while gtest builds
// a new fixture object per test, so whatever a test changes on the window must be put back in
// SetUp.
class MainHostsTest : public testing::SharedWindowTest<MainHostsWindow> {
 protected:
  static void SetUpTestSuite() { Show({5, 5, 0xFFFFFF, "page"}, [](MainHostsWindow&) {}); }
  // Undoes what an earlier test may have left behind, such as a 400 x 300 content area, a scrolled
  // list or a dialog that was never hidden.
  void SetUp() override {
    SharedWindowTest::SetUp();
    window_->set_content_width(kWindowW);
    window_->set_content_height(kWindowH);
    window_->set_register_device_confirm_visible(false);
    window_->set_release_notes_visible(false);
    window_->set_message_panel_visible(false);
    window_->set_release_notes_scroll_y(0);
    // NarrowWindowsKeepAMarginAndLongTextsGrowTheCard replaces this message and the card's height
    // follows it, so the text is set again for each test.
    window_->global<UiStrings>().set_confirm_register_device(
        "Retry with your saved ID or register a new one on this server. After registration, controllers will "
        "need your new ID and password.");
    window_->global<UiStrings>().set_register_device("Register a new device ID");
    signals_.clear();
    closes_ = 0;
    register_closes_ = 0;
    // The handlers capture this, so they are installed afresh for each fixture object and replace
    // those that point to the previous one.
    window_->on_reconnect_signal([this](bool register_new) { signals_.push_back(register_new); });
    // This one only counts and leaves the dialog up, which BothButtonsOnlyReportTheClose relies on
    // for its second click.
    window_->on_release_notes_closed([this] { ++closes_; });
    // The host's part: the dialog goes once it asks to close.
    window_->on_register_device_closed([this] {
      ++register_closes_;
      window_->set_register_device_confirm_visible(false);
    });
    // Waits until the white page is back. Otherwise Open in the next test could take the previous
    // dialog's backdrop for its own.
    ASSERT_EQ(testing::WaitForPixels({{5, 5, 0xFFFFFF, "no backdrop"}}), "");
  }
  // Parks the pointer at (637, 477), off the buttons, because a hovered button changes its face
  // colour and the next test's Open probes for the plain one.
  void TearDown() override { testing::MovePointer(kWindowW - 3, kWindowH - 3); }

  // One entry per reconnect signal: true for registering a new ID, false for reconnecting with the
  // saved one. Cancel adds nothing.
  std::vector<bool> signals_;
  int closes_ = 0;
  int register_closes_ = 0;
};

// --- Register-device dialog ------------------------------------------------

class RegisterDeviceDialogTest : public MainHostsTest {
 protected:
  // Shows the dialog and returns once it can take input. Hiding it between two calls is the work
  // of the close handler set in SetUp.
  static void Open() {
    window_->set_register_device_confirm_visible(true);
    ASSERT_EQ(testing::WaitForPixels({{5, 5, kSmallBackdrop, "backdrop", 3}}), "");
    // ButtonY takes the height less 160 as the message's height, so the card must be laid out
    // beyond that before a button position means anything.
    ASSERT_TRUE(testing::PumpUntil([] { return window_->get_register_card_height() > 160; }));
    // Cancel takes the focus 1 ms after opening.
    ASSERT_EQ(testing::WaitForPixels({{ButtonX(), ButtonY(0), 0x2563EB, "register face"}}), "");
  }
  // The three 36 px buttons stack under the message, 10 apart.
  static int ButtonX() { return int(window_->get_content_width()) / 2; }
  // The card is centred vertically in kWindowH, not in the current content height, so tests that
  // use this keep the height at 480.
  static int CardY() { return (kWindowH - int(window_->get_register_card_height())) / 2; }
  // Centre of button i, counted from the top: 18 is half a button and 46 a button plus its gap.
  // For a card 260 high the message counts as 100 and CardY() is 110, so button 0 is at 254 and
  // button 2 at 346.
  static int ButtonY(int i) {
    const int message = int(window_->get_register_card_height()) - 160;
    return CardY() + 16 + message + 10 + 18 + 46 * i;
  }
  // The dialog asked to close, once more than before.
  bool Closed() {
    // Call this exactly once for each close a test causes, since every call raises the expected
    // count: the third call waits for register_closes_ to be 3.
    const int expected = ++closes_asked_;
    return testing::PumpUntil([&] { return register_closes_ == expected; });
  }
  // Starts at 0 with each fixture object, in step with register_closes_.
  int closes_asked_ = 0;
};

TEST_F(RegisterDeviceDialogTest, EachButtonAsksToCloseAndReportsItsChoiceOnce) {
  struct Case {
    int button;
    // The whole list expected so far, as signals_ is not cleared between cases: button 1 appends
    // false to the true from button 0, and button 2, Cancel, leaves the list as it was.
    std::vector<bool> signals;
  } cases[] = {{0, {true}}, {1, {true, false}}, {2, {true, false}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    Open();
    ASSERT_TRUE(testing::ClickAt(kWindowW / 2, ButtonY(c.button)));
    // Waiting for the close first means the click has been handled by the time the signals are
    // compared.
    ASSERT_TRUE(Closed());
    EXPECT_EQ(signals_, c.signals);
  }
}

TEST_F(RegisterDeviceDialogTest, CancelHasTheFocusAndTabCyclesTheButtons) {
  // Return right after opening cancels.
  Open();
  // Works only because Open has already waited out the moment in which Cancel takes the focus.
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(Closed());
  EXPECT_TRUE(signals_.empty());
  // Tab from Cancel reaches Register, then Reconnect.
  Open();
  // The first Tab wraps from the last button to the first and the second moves on to button 1, so
  // space sends false.
  ASSERT_TRUE(testing::PressKey("Tab"));
  ASSERT_TRUE(testing::PressKey("Tab"));
  ASSERT_TRUE(testing::PressKey("space"));
  ASSERT_TRUE(Closed());
  EXPECT_EQ(signals_, std::vector<bool>{false});
  // Shift+Tab from Cancel goes to Reconnect, then Register.
  Open();
  // Backwards there is no wrap: button 2 to button 1 to button 0, so Return sends true, which
  // lands after the false from the previous round.
  ASSERT_TRUE(testing::PressKey("shift+Tab"));
  ASSERT_TRUE(testing::PressKey("shift+Tab"));
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(Closed());
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments;
  // the one-element list above needs none.
  EXPECT_EQ(signals_, (std::vector<bool>{false, true}));
  // No key reaches the window while the dialog is open.
  EXPECT_EQ(window_->get_key_scope_keys(), 0);
}

TEST_F(RegisterDeviceDialogTest, EscapeAndTheDimLayerCancelButTheCardDoesNot) {
  Open();
  ASSERT_TRUE(testing::PressKey("Escape"));
  ASSERT_TRUE(Closed());
  Open();
  // 20 px below the card's top is inside the message, above all the buttons, so the click and the
  // wheel turn hit only the card.
  ASSERT_TRUE(testing::ClickAt(kWindowW / 2, CardY() + 20));
  ASSERT_TRUE(testing::TurnWheel(kWindowW / 2, CardY() + 20, 2));
  ASSERT_TRUE(testing::ClickAt(kWindowW / 2, ButtonY(2)));
  ASSERT_TRUE(Closed());
  EXPECT_TRUE(signals_.empty());
  Open();
  // A card 390 wide in a 640 window starts at x = 125, so (10, 10) is on the dim layer.
  ASSERT_TRUE(testing::ClickAt(10, 10));
  ASSERT_TRUE(Closed());
  EXPECT_TRUE(signals_.empty());
}

TEST_F(RegisterDeviceDialogTest, NarrowWindowsKeepAMarginAndLongTextsGrowTheCard) {
  // Set before Open so that the card is laid out narrow from the start; ButtonX follows the
  // content width and probes at 150 here.
  window_->set_content_width(300);
  Open();
  // 300 less 12 px on each side. At 640 the card stops growing at 390, as the wait below shows.
  EXPECT_EQ(window_->get_register_card_width(), 276);
  const float narrow_height = window_->get_register_card_height();
  window_->set_content_width(kWindowW);
  // The width is awaited before the height, because the message can rewrap into fewer lines only
  // once it has more room.
  ASSERT_TRUE(testing::PumpUntil([] { return window_->get_register_card_width() == 390; }));
  ASSERT_TRUE(testing::PumpUntil([&] { return window_->get_register_card_height() < narrow_height; })) << "fewer lines";
  // Baseline for the longer text: the English message at the full card width.
  const float short_height = window_->get_register_card_height();
  // A language change rewrites the message in place; a longer one wraps.
  window_->global<UiStrings>().set_confirm_register_device(
      "Wiederholen Sie den Versuch mit Ihrer gespeicherten ID oder registrieren Sie eine neue auf diesem Server. "
      "Nach der Registrierung benötigen Steuergeräte Ihre neue ID und Ihr Passwort, bevor sie sich verbinden können.");
  // ButtonY is worked out once, when the probe below is built, so the card must have grown before
  // that line runs.
  ASSERT_TRUE(testing::PumpUntil([&] { return window_->get_register_card_height() > short_height; }));
  EXPECT_EQ(testing::WaitForPixels({{kWindowW / 2, ButtonY(0), 0x2563EB, "register under the longer text"}}), "");
  // Cancel is found from the new height too, so this click also shows that the lower buttons moved
  // down with the text.
  ASSERT_TRUE(testing::ClickAt(kWindowW / 2, ButtonY(2)));
  ASSERT_TRUE(Closed());
}

// --- Release-notes dialog -------------------------------------------------

class ReleaseNotesDialogTest : public MainHostsTest {
 protected:
  // The base part runs first, so the dialog is hidden and the plain page is back before this
  // dialog's content is set.
  void SetUp() override {
    MainHostsTest::SetUp();
    window_->set_app_version_text("2.4.1");
    window_->set_about_release_notes(std::make_shared<VectorModel<SharedString>>(std::vector<SharedString>{
        "Faster reconnects after the network changes.", "A new settings page for hub streams."}));
  }
  // The 480 x 416 card at (80, 32); body at (104, 96), 432 wide.
  static constexpr int kCardX = 80, kCardY = 32, kBodyX = 104, kBodyY = 96, kBodyW = 432;
  // The cross is centred at (522, 64), 14 px in from the body's right edge and level with the
  // card's header.
  static constexpr int kCrossX = kBodyX + kBodyW - 14, kCrossY = kCardY + 18 + 14;
  // The body is 416 - 84 = 332 high and ends at y = 428; half of the 32 px button row above that
  // gives 412, and x is 496.
  static constexpr int kCloseX = kBodyX + kBodyW - 40, kCloseY = kBodyY + 416 - 84 - 16;
  // Besides the backdrop it waits for the close button in its plain colour, so the pointer must
  // not rest on that button when this is called.
  static void Open() {
    window_->set_release_notes_visible(true);
    ASSERT_EQ(testing::WaitForPixels({{5, 5, kSlateBackdrop, "backdrop", 3}, {kCloseX, kCloseY - 12, 0x2563EB, "close"}}), "");
  }
};

TEST_F(ReleaseNotesDialogTest, BothButtonsOnlyReportTheClose) {
  Open();
  EXPECT_EQ(window_->get_release_card_width(), 480);
  EXPECT_EQ(window_->get_release_card_height(), 416);
  // Each line starts with its blue dot 8 px down.
  EXPECT_EQ(testing::WaitForPixels({{kBodyX + 12 + 3, kBodyY + 10 + 9, 0x2563EB, "first dot", 40}}), "");
  // Moves without pressing, so that the hover colour is checked before any click.
  ASSERT_TRUE(testing::MovePointer(kCloseX, kCloseY));
  EXPECT_EQ(testing::WaitForPixels({{kCloseX, kCloseY - 12, 0x1D4ED8, "close hovered"}}), "");
  ASSERT_TRUE(testing::ClickAt(kCloseX, kCloseY));
  // Each close is awaited on its own, so a missing report can be laid to the right button.
  ASSERT_TRUE(testing::PumpUntil([this] { return closes_ == 1; }));
  ASSERT_TRUE(testing::ClickAt(kCrossX, kCrossY));
  ASSERT_TRUE(testing::PumpUntil([this] { return closes_ == 2; }));
  // Still shown: only the application hides it. The card ignores clicks;
  // the dim layer hands the focus to the window.
  EXPECT_EQ(testing::WaitForPixels({{kCloseX, kCloseY - 12, 0x1D4ED8, "still shown"}}), "");
  // (280, 40) is on the card but above the body and left of the cross.
  ASSERT_TRUE(testing::ClickAt(kCardX + 200, kCardY + 8));
  ASSERT_TRUE(testing::ClickAt(5, 5));
  ASSERT_TRUE(testing::PumpUntil([] { return window_->get_key_scope_has_focus(); }));
  // A close that should not come cannot be waited for, so a late one gets 100 ms to show up before
  // the count is checked.
  testing::PumpFor(std::chrono::milliseconds(100));
  EXPECT_EQ(closes_, 2);
}

TEST_F(ReleaseNotesDialogTest, ALongListScrollsInsideItsCardAndSmallerAreasKeepTheMargins) {
  std::vector<SharedString> lines;
  // Thirty wrapping lines are far taller than the list, so there is something to scroll.
  for (int i = 0; i < 30; ++i) {
    lines.push_back("Release note line " + std::to_string(i) + " with enough words to wrap onto a second line here.");
  }
  window_->set_about_release_notes(std::make_shared<VectorModel<SharedString>>(lines));
  Open();
  // The list card takes the body less the button row and one gap; it scrolls.
  EXPECT_EQ(window_->get_release_list_height(), 416 - 84 - 12 - 32);
  ASSERT_TRUE(testing::TurnWheel(kBodyX + 100, kBodyY + 100, 3));
  // Scrolling down makes the offset negative; 0 is the top.
  ASSERT_TRUE(testing::PumpUntil([] { return window_->get_release_notes_scroll_y() < 0; }));
  // The offset can also be written from outside, which SetUp uses to start each test at the top.
  window_->set_release_notes_scroll_y(0);
  ASSERT_TRUE(testing::PumpUntil([] { return window_->get_release_notes_scroll_y() == 0; }));
  // Smaller content areas keep 20 px at the sides and 16 above and below.
  window_->set_content_width(400);
  window_->set_content_height(300);
  // 400 - 2 * 20 = 360 and 300 - 2 * 16 = 268. Both are polled together, as the two sizes need not
  // change in the same pass.
  ASSERT_TRUE(testing::PumpUntil(
      [] { return window_->get_release_card_width() == 360 && window_->get_release_card_height() == 268; }));
  // Neither the wheel nor the resizing may count as a close request.
  EXPECT_EQ(closes_, 0);
}

// --- Message panel host ---------------------------------------------------

class MessagePanelHostTest : public MainHostsTest {
 protected:
  void SetUp() override {
    MainHostsTest::SetUp();
    selected_.clear();
    // Only records the request. The window is given no reply, so the tests see just what the panel
    // passes on.
    window_->on_announcement_selected(
        [this](const SharedString& id, const SharedString& rev) { selected_.emplace_back(id, rev); });
    window_->set_announcements(std::make_shared<VectorModel<AnnouncementItem>>(std::vector<AnnouncementItem>{
        {"11", "2", "Maintenance window", "2026-12-01 10:00", false},
        {"12", "1", "New release", "2026-11-20 08:30", true},
    }));
    // The counts are properties of their own and are set by hand to agree with the two items
    // above.
    window_->set_announcement_count(2);
    window_->set_unread_announcement_count(1);
    window_->set_signal_online(true);
  }
  // The 592 x 400 panel at (24, 40); its list rows 74 apart.
  static constexpr int kPanelX = 24, kPanelY = 40;
  // The list's top left corner, at (56, 112).
  static constexpr int kListX = kPanelX + 32, kListY = kPanelY + 72;
  std::vector<std::tuple<std::string, std::string>> selected_;
};

TEST_F(MessagePanelHostTest, DimsTheContentPassesRequestsAndClosesOnlyOnRequest) {
  window_->set_message_panel_visible(true);
  ASSERT_EQ(testing::WaitForPixels({{5, 5, kSlateBackdrop, "backdrop", 3}, {kPanelX + 10, kPanelY + 5, 0xF8FAFC, "panel"}}),
            "");
  EXPECT_EQ(window_->get_message_panel_width(), 592);
  EXPECT_EQ(window_->get_message_panel_height(), 400);
  // One row pitch of 74 plus 30 px lands inside the second row, at (116, 216), which holds item
  // "12".
  ASSERT_TRUE(testing::ClickAt(kListX + 60, kListY + 74 + 30));
  ASSERT_TRUE(testing::PumpUntil([this] { return selected_.size() == 1; }));
  EXPECT_EQ(selected_[0], std::make_tuple(std::string("12"), std::string("1")));
  // The dim layer keeps it open and hands the focus over; its close button
  // closes it.
  ASSERT_TRUE(testing::ClickAt(5, 5));
  // The focus change proves that the click was handled, so the visibility read next is not merely
  // too early.
  ASSERT_TRUE(testing::PumpUntil([] { return window_->get_key_scope_has_focus(); }));
  EXPECT_TRUE(window_->get_message_panel_visible());
  // The close button's centre is 24 + 14 px from the panel's right edge and 18 + 14 below its top,
  // here (578, 72).
  ASSERT_TRUE(testing::ClickAt(kPanelX + 592 - 24 - 14, kPanelY + 18 + 14));
  // No handler in this fixture hides the panel: unlike the two dialogs, it goes without the test's
  // help.
  ASSERT_TRUE(testing::PumpUntil([] { return !window_->get_message_panel_visible(); }));
  // Smaller areas keep their margins.
  window_->set_content_width(500);
  // At 500 x 380 the panel keeps 16 px at the sides and 12 above and below: 500 - 32 = 468 and 380
  // - 24 = 356.
  window_->set_content_height(380);
  window_->set_message_panel_visible(true);
  ASSERT_TRUE(testing::PumpUntil(
      [] { return window_->get_message_panel_width() == 468 && window_->get_message_panel_height() == 356; }));
  // The same offsets as before from the panel's new corner (16, 12), which gives (430, 44).
  ASSERT_TRUE(testing::ClickAt(16 + 468 - 24 - 14, 12 + 18 + 14));
  ASSERT_TRUE(testing::PumpUntil([] { return !window_->get_message_panel_visible(); }));
  // Still the one selection from the row click, so the dim layer and both close clicks selected
  // nothing.
  EXPECT_EQ(selected_.size(), 1u);
}

}  // namespace
}  // namespace brennvale::ui
