// The main window's dialogs in a test window, driven by real pointer and key
// input under Xvfb: what each shows and which requests it makes. What the
// main window does with the requests is tested on its root.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "gui/ui/main_dialogs_window.h"
#include "gui/ui_runtime/testing/gallery_test_support.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "gui/ui_runtime/testing/window_suite.h"

namespace brennvale::ui {
namespace {

using testing::FindColour;
using testing::MovePointer;
using testing::Over;
using testing::PumpUntil;
using testing::WaitForPixels;

constexpr int kWindowW = 600, kWindowH = 420;
constexpr uint32_t kPage = 0xF8FAFC;
// The page colour as it looks through a dialog's backdrop. Tests sample it at (5, 5), which lies
// outside the cards: the widest is 380, so in a 600 wide window it starts at x = 110.
constexpr uint32_t kSmallBackdrop = Over(0x00000042, kPage);

// One window serves a whole suite, and SetUp puts back the properties the tests change most. A
// property that is not in that list keeps its value from test to test, so a test that sets one has
// to restore it or set it before relying on it.
class MainDialogsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    window_ = testing::ShowNewWindow<MainDialogsWindow>({5, 5, kPage, "page"}, [](MainDialogsWindow& w) {
      w.global<GalleryStrings>().set_texts(testing::EnglishGalleryTexts());
    });
    ASSERT_NE(window_, nullptr);
  }
  static void TearDownTestSuite() { testing::CloseWindow(window_); }
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on with a null
    // window.
    ASSERT_NE(window_, nullptr);
    // Some tests narrow the content area, and the coordinate helpers count on this size.
    window_->set_content_width(kWindowW);
    window_->set_content_height(kWindowH);
    // Three dialogs have no visible flag of their own: a non-empty device id, notice text or peer
    // is what shows them, so emptying the string closes them.
    window_->set_password_edit_device_id("");
    window_->set_notice_text("");
    window_->set_pairing_required_peer("");
    window_->set_larvion_mode(false);
    window_->set_remove_confirm_visible(false);
    window_->set_change_password_dialog_visible(false);
    window_->set_group_selected(false);
    window_->set_connection_alias_dialog_visible(false);
    window_->global<GalleryStrings>().set_language(1);
    // Waits until the page colour is back, so that a later wait for the backdrop cannot be met by
    // the dialog of the test before.
    ASSERT_EQ(WaitForPixels({{5, 5, kPage, "no backdrop"}}), "");
  }
  // Parks the pointer in the far corner, so the next dialog does not open with a button already
  // hovered.
  void TearDown() override { MovePointer(kWindowW - 3, kWindowH - 3); }

  static std::shared_ptr<MainDialogsWindow> window_;
};
std::shared_ptr<MainDialogsWindow> MainDialogsTest::window_;

// --- Device password dialog ---------------------------------------------

class DevicePasswordDialogTest : public MainDialogsTest {
 protected:
  void SetUp() override {
    MainDialogsTest::SetUp();
    // The handlers count and do nothing else. The dialog therefore stays open after a request, and
    // one test can ask several times. They are set in every SetUp because gtest makes a new
    // fixture object for each test and they capture this.
    window_->on_password_edit_saved([this] { ++saves_; });
    window_->on_password_edit_cancelled([this] { ++cancels_; });
  }
  void Open(bool lock_screen, const char* id = "123456789") {
    window_->set_password_edit_lock_screen(lock_screen);
    window_->set_password_edit_title("Studio Mac");
    window_->set_password_edit_text("");
    window_->set_password_edit_error_text("");
    // The id is set last because it opens the dialog; title, text and mode are in place by then.
    window_->set_password_edit_device_id(id);
    ASSERT_EQ(WaitForPixels({{5, 5, kSmallBackdrop, "backdrop", 3}}), "");
    // The coordinate helpers read the card's reported size, so nothing may be clicked before the
    // layout has produced a real height.
    ASSERT_TRUE(PumpUntil([&] { return window_->get_password_card_height() > 150; }));
    // This spot is on the card but on neither the field nor a button, so taking the window focus
    // leaves no control hovered.
    ASSERT_TRUE(MovePointer(CardX() + 30, CardY() + 5));
    ASSERT_TRUE(testing::FocusWindowUnderPointer());
  }
  int CardW() const { return int(window_->get_password_card_width()); }
  int CardH() const { return int(window_->get_password_card_height()); }
  // Uses the current content width, since a test may narrow it; the height stays at kWindowH
  // throughout, so CardY takes the constant.
  int CardX() const { return (int(window_->get_content_width()) - CardW()) / 2; }
  int CardY() const { return (kWindowH - CardH()) / 2; }
  // Buttons: 72 wide, 8 apart, packed right, 20 in from the card's edges.
  int ButtonsY() const { return CardY() + CardH() - 20 - 16; }
  // The centre of the right-hand button. For a 380 card in a 600 window CardX is 110, so Save lies
  // at 110 + 380 - 20 - 36 = 434 and Cancel 80 further left at 354.
  int SaveX() const { return CardX() + CardW() - 20 - 36; }
  int CancelX() const { return SaveX() - 72 - 8; }
  // The field: 30 high just above the button row (with no error line).
  int FieldY() const { return CardY() + CardH() - 20 - 32 - 12 - 15; }

  int saves_ = 0, cancels_ = 0;
};

TEST_F(DevicePasswordDialogTest, OpensFocusedAndAsksToSaveByButtonAndReturn) {
  Open(/*lock_screen=*/true, "987654321");
  EXPECT_EQ(CardW(), 380);
  // The field has the focus at once: typing goes in.
  ASSERT_TRUE(testing::TypeText("abc123"));
  // Key events reach the window asynchronously, so the text is polled rather than read once.
  ASSERT_TRUE(PumpUntil([&] { return std::string(window_->get_password_edit_text()) == "abc123"; }));
  EXPECT_EQ(WaitForPixels({{SaveX(), ButtonsY(), 0x2563EB, "save enabled"},
                           {CancelX() - 30, ButtonsY(), 0xFFFFFF, "card"},
                           {CancelX(), ButtonsY(), 0xFFFFFF, "cancel"}}),
            "");
  ASSERT_TRUE(testing::ClickAt(SaveX(), ButtonsY()));
  ASSERT_TRUE(PumpUntil([&] { return saves_ == 1; }));
  // Takes the pointer off Save, then the click below puts the focus in the field, where Return has
  // to be pressed to ask for a save.
  ASSERT_TRUE(MovePointer(CardX() + 30, CardY() + 5));
  ASSERT_TRUE(testing::ClickAt(CardX() + 60, FieldY()));
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(PumpUntil([&] { return saves_ == 2; }));
  EXPECT_EQ(std::string(window_->get_password_edit_text()), "abc123") << "the dialog keeps its text for the host";
  EXPECT_EQ(cancels_, 0);
}

TEST_F(DevicePasswordDialogTest, EmptyFieldGreysSaveAndIgnoresIt) {
  Open(false);
  EXPECT_EQ(WaitForPixels({{SaveX(), ButtonsY(), 0xCBD5E1, "save disabled"}}), "");
  // Hovers before clicking, so that the colour check afterwards also covers a pointer resting on
  // the disabled button.
  ASSERT_TRUE(MovePointer(SaveX(), ButtonsY()));
  ASSERT_TRUE(testing::ClickAt(SaveX(), ButtonsY()));
  EXPECT_EQ(WaitForPixels({{SaveX(), ButtonsY(), 0xCBD5E1, "no hover while disabled"}}), "");
  ASSERT_TRUE(MovePointer(CancelX(), ButtonsY()));
  // The pointer moved to Cancel after the click on Save. Once the hover colour shows, that click
  // has been handled too, and the zero counts below mean something.
  EXPECT_EQ(WaitForPixels({{CancelX(), ButtonsY(), 0xF8FAFC, "cancel hovered"}}), "");
  EXPECT_EQ(saves_, 0);
  EXPECT_EQ(cancels_, 0);
}

// The host's reason shows under the field, which turns red; the next
// keystroke takes both away.
TEST_F(DevicePasswordDialogTest, TheErrorLineShowsUntilTheNextKeystroke) {
  Open(false);
  // The height without an error line; the test later expects the card to come back to exactly
  // this.
  const int closed_height = CardH();
  ASSERT_TRUE(testing::TypeText("ab"));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_password_edit_text().size() == 2; }));
  window_->set_password_edit_error_text("The password is too short.");
  // The card has to grow by more than 12, which tells a new line of text from a rounding
  // difference in the layout.
  ASSERT_TRUE(PumpUntil([&] { return CardH() > closed_height + 12; }));
  // Red text under the field and a red border on it.
  const Image shot = testing::WaitForSettledScreen(kWindowW, kWindowH);
  EXPECT_TRUE(
      FindColour(shot, CardX() + 20, CardY(), CardX() + CardW() - 20, CardY() + CardH(), 0xDC2626, 30, 1).found());
  // The next keystroke hides both.
  ASSERT_TRUE(testing::TypeText("c"));
  ASSERT_TRUE(PumpUntil([&] { return CardH() == closed_height; }));
  // No handler touches the error text here, so the dialog itself has emptied the property on the
  // keystroke.
  EXPECT_TRUE(window_->get_password_edit_error_text().empty());
  const Image after = testing::WaitForSettledScreen(kWindowW, kWindowH);
  EXPECT_FALSE(FindColour(after, CardX(), CardY(), CardX() + CardW(), CardY() + CardH(), 0xDC2626, 30, 1).found());
  EXPECT_EQ(std::string(window_->get_password_edit_text()), "abc");
  EXPECT_EQ(saves_, 0);
}

TEST_F(DevicePasswordDialogTest, TypedCharactersAreMasked) {
  Open(false);
  // Narrow and wide letters draw the same dots when masked.
  auto ink_width = [&](const char* text) {
    window_->set_password_edit_text("");
    EXPECT_TRUE(testing::TypeText(text));
    EXPECT_TRUE(PumpUntil([&] { return std::string(window_->get_password_edit_text()) == text; }));
    const Image shot = testing::WaitForSettledScreen(kWindowW, kWindowH);
    const testing::Box ink =
        FindColour(shot, CardX() + 24, FieldY() - 10, CardX() + CardW() - 24, FieldY() + 10, 0x000000, 120, 1);
    return ink.found() ? ink.right - ink.left : -1;
  };
  const int narrow = ink_width("iiiiii");
  const int wide = ink_width("WWWWWW");
  // Rules out -1 for the narrow text, since two failed searches would otherwise agree with each
  // other.
  ASSERT_GT(narrow, 0);
  // Unmasked, six W would be far wider than six i; with a dot for each character the two widths
  // differ by at most rounding.
  EXPECT_NEAR(narrow, wide, 2);
}

TEST_F(DevicePasswordDialogTest, EscapeAndCancelAskToCloseButTheBackdropDoesNot) {
  Open(false);
  const int before = window_->get_page_clicks();
  // One click lands on the backdrop and one on the bare card. Neither may count as a page click or
  // as a request to close.
  ASSERT_TRUE(testing::ClickAt(5, 5));
  ASSERT_TRUE(testing::ClickAt(CardX() + 10, CardY() + 10));
  EXPECT_EQ(WaitForPixels({{5, 5, kSmallBackdrop, "still open", 3}}), "");
  EXPECT_EQ(window_->get_page_clicks(), before) << "the backdrop swallows clicks";
  EXPECT_EQ(cancels_, 0);
  ASSERT_TRUE(testing::PressKey("Escape"));
  // The handler leaves the dialog open after Escape, so the Cancel button can still be clicked for
  // the second request.
  ASSERT_TRUE(PumpUntil([&] { return cancels_ == 1; }));
  ASSERT_TRUE(testing::ClickAt(CancelX(), ButtonsY()));
  ASSERT_TRUE(PumpUntil([&] { return cancels_ == 2; }));
  EXPECT_EQ(saves_, 0);
}

TEST_F(DevicePasswordDialogTest, NarrowWindowsGiveANarrowerCard) {
  // The width goes in before Open, whose pointer moves depend on the card's position. A 320 card
  // in 360 starts at x = 20, so the backdrop sample at (5, 5) still misses it.
  window_->set_content_width(360);
  Open(false);
  EXPECT_EQ(CardW(), 320);
  EXPECT_EQ(WaitForPixels({{CardX() + 2, CardY() + CardH() / 2, 0xFFFFFF, "card's left edge"},
                           {CardX() - 3, CardY() + CardH() / 2, kSmallBackdrop, "backdrop beside it", 3}}),
            "");
}

// --- Notice dialog ---------------------------------------------------------

class NoticeDialogTest : public MainDialogsTest {
 protected:
  static void SetUpTestSuite() {
    // The base call comes first because it creates the window whose strings are set here.
    MainDialogsTest::SetUpTestSuite();
    window_->global<TrustStrings>().set_pairing_required(
        "The remote device does not trust this device yet. In Manage trusted devices, copy this device’s pairing "
        "info, add it on the remote device, then reconnect.");
  }
  // These helpers are static, so the captureless lambdas given to PumpUntil can use window_ and
  // the tests need no fixture state.
  static int CardW() { return int(window_->get_notice_card_width()); }
  static int CardH() { return int(window_->get_notice_card_height()); }
  static int CardX() { return (int(window_->get_content_width()) - CardW()) / 2; }
  static int CardY() { return (kWindowH - CardH()) / 2; }
  // The button's centre: it is 32 high and ends 20 above the card's edge, so its top is 52 up. A
  // 150 high card starts at y = 135 and has its button at 135 + 150 - 36 = 249.
  static int ButtonY() { return CardY() + CardH() - 52 + 16; }
  static bool WaitOpen() {
    return WaitForPixels({{5, 5, kSmallBackdrop, "backdrop", 3}}).empty() &&
           PumpUntil([] { return window_->get_notice_card_height() > 100; });
  }
};

TEST_F(NoticeDialogTest, ShortNoticeGetsTheSmallCardAndOneConfirmationClosesIt) {
  window_->set_notice_text("Could not save the connection mode.");
  ASSERT_TRUE(WaitOpen());
  EXPECT_EQ(CardW(), 270);
  EXPECT_EQ(CardH(), 150) << "a short notice keeps the minimum height";
  EXPECT_EQ(window_->get_notice_message_top(), 30);
  // The card starts at x = 165. The samples at 187 and 413 hit the button and the one at 175 hits
  // the card, so the button fills the width but for a margin of between 10 and 22.
  EXPECT_EQ(WaitForPixels({{CardX() + 22, ButtonY(), 0x2563EB, "button's left end"},
                           {CardX() + CardW() - 22, ButtonY(), 0x2563EB, "button's right end"},
                           {CardX() + 10, ButtonY(), 0xFFFFFF, "card beside the button"}}),
            "");
  ASSERT_TRUE(MovePointer(CardX() + 40, ButtonY()));
  EXPECT_EQ(WaitForPixels({{CardX() + 22, ButtonY(), 0x1D4ED8, "hovered"}}), "");
  ASSERT_TRUE(testing::ClickAt(CardX() + 40, ButtonY()));
  // No handler is registered for this: the dialog closes by emptying the notice text itself.
  ASSERT_TRUE(PumpUntil([] { return window_->get_notice_text().empty(); }));
  EXPECT_EQ(WaitForPixels({{5, 5, kPage, "closed"}}), "");
}

TEST_F(NoticeDialogTest, GeneralNoticeGoesFirstThenThePairingNotice) {
  for (bool hub : {false, true}) {
    SCOPED_TRACE(hub ? "hub window" : "main window");
    window_->set_larvion_mode(hub);
    // The pairing peer is set first and both are set before the wait, so the order of the two
    // dialogs comes from their priority and not from which was asked for first.
    window_->set_pairing_required_peer("123 456 789");
    window_->set_notice_text("Queued notice");
    ASSERT_TRUE(WaitOpen());
    EXPECT_EQ(CardW(), 270);
    ASSERT_TRUE(testing::ClickAt(CardX() + 40, ButtonY()));
    // The widths tell the dialogs apart: 270 is the general notice and 360 the pairing one that
    // takes its place.
    ASSERT_TRUE(PumpUntil([] { return window_->get_notice_card_width() == 360; }));
    EXPECT_TRUE(window_->get_notice_text().empty());
    // Confirming the first notice must leave the second one's peer alone, or the pairing notice
    // would be lost.
    EXPECT_EQ(std::string(window_->get_pairing_required_peer()), "123 456 789");
    if (hub) {
      // The identification above the message, 10 below it.
      EXPECT_GT(window_->get_notice_message_top(), 20 + 15);
    } else {
      EXPECT_EQ(window_->get_notice_message_top(), 20);
    }
    // The pairing card has no minimum: message, 18, button, 20.
    ASSERT_TRUE(PumpUntil([] { return window_->get_notice_card_height() < 300; }));
    // The click position is worked out anew from the pairing card, whose size differs from that of
    // the card clicked before.
    ASSERT_TRUE(testing::ClickAt(CardX() + 40, ButtonY()));
    ASSERT_TRUE(PumpUntil([] { return window_->get_pairing_required_peer().empty(); }));
    // The page has to be clear before the next round, or its wait for the backdrop could be met by
    // this dialog.
    EXPECT_EQ(WaitForPixels({{5, 5, kPage, "closed"}}), "");
  }
}

TEST_F(NoticeDialogTest, EscapeLeavesItOpenAndTheBackdropReturnsTheFocus) {
  window_->set_notice_text("Could not save the connection mode.");
  ASSERT_TRUE(WaitOpen());
  const int clicks = window_->get_page_clicks();
  ASSERT_TRUE(testing::ClickAt(5, 5));
  // A click on the backdrop hands the focus to the page's key scope, which counts the keys it
  // receives.
  ASSERT_TRUE(PumpUntil([] { return window_->get_key_scope_has_focus(); }));
  const int keys = window_->get_key_scope_keys();
  ASSERT_TRUE(testing::PressKey("Escape"));
  // The count going up by one proves that Escape arrived, so the notice still being there is not
  // just a matter of checking too early.
  ASSERT_TRUE(PumpUntil([&] { return window_->get_key_scope_keys() == keys + 1; }));
  EXPECT_FALSE(window_->get_notice_text().empty()) << "Escape closed the notice";
  EXPECT_EQ(window_->get_page_clicks(), clicks);
  // A narrow content area narrows the card.
  window_->set_content_width(280);
  // 280 less 248 leaves 16 on either side of the card.
  ASSERT_TRUE(PumpUntil([] { return window_->get_notice_card_width() == 248; }));
}

// --- Removal confirmation dialog -----------------------------------------

class RemoveConfirmDialogTest : public MainDialogsTest {
 protected:
  void SetUp() override {
    MainDialogsTest::SetUp();
    removed_.clear();
    actions_.clear();
    deletions_.clear();
    delete_verdict_ = true;
    window_->on_remove_recent_device([this](const SharedString& id) { removed_.push_back(std::string(id)); });
    // Joins action and argument into one string, so that a single comparison checks both, as in
    // "remove:111222333".
    window_->on_device_group_action([this](const SharedString& action, const SharedString& argument) {
      actions_.push_back(std::string(action) + ":" + std::string(argument));
    });
    window_->on_delete_device_group([this](const SharedString& name) {
      deletions_.push_back(std::string(name));
      // The verdict is read when the dialog asks, so a test can refuse the first deletion and
      // accept the next. False keeps the dialog open with its error line.
      return delete_verdict_;
    });
    // The host's part: the dialog goes once it asks to close.
    closes_ = 0;
    window_->on_remove_confirm_closed([this] {
      ++closes_;
      window_->set_remove_confirm_visible(false);
    });
  }
  void Open(const char* id, bool from_hub, const char* group = "") {
    window_->set_remove_confirm_device_id(id);
    window_->set_remove_confirm_from_larvion(from_hub);
    // A non-empty group name turns the dialog into a group deletion, even when a device id is set
    // as well; the empty default keeps it on the device.
    window_->set_delete_group_name(group);
    window_->set_remove_confirm_visible(true);
    ASSERT_EQ(WaitForPixels({{5, 5, kSmallBackdrop, "backdrop", 3}}), "");
    // 140 is the height of the plain device card, the lowest form this dialog takes here.
    ASSERT_TRUE(PumpUntil([] { return window_->get_remove_card_height() >= 140; }));
    ASSERT_TRUE(MovePointer(CardX() + 5, CardY() + 5));
    ASSERT_TRUE(testing::FocusWindowUnderPointer());
  }
  static int CardW() { return int(window_->get_remove_card_width()); }
  static int CardH() { return int(window_->get_remove_card_height()); }
  static int CardX() { return (kWindowW - CardW()) / 2; }
  static int CardY() { return (kWindowH - CardH()) / 2; }
  static int ButtonsY() { return CardY() + CardH() - 20 - 16; }
  // Two 88 wide buttons with 8 between them make 184, centred in the card. For a 320 card that is
  // 140 + 68 + 44 = 252, and Cancel follows 96 later at 348. Being centred, they keep these
  // positions at 230 and 360 too.
  static int ConfirmX() { return CardX() + (CardW() - 184) / 2 + 44; }
  static int CancelX() { return ConfirmX() + 96; }

  std::vector<std::string> removed_, actions_, deletions_;
  bool delete_verdict_ = true;
  int closes_ = 0;
};

TEST_F(RemoveConfirmDialogTest, ConfirmCallsTheRemovalOfItsMode) {
  struct Case {
    const char* what;
    bool from_hub;
    // The third row has a group selected in the hub. Confirming still asks for the device to be
    // removed altogether, with the same "remove" action as the second row.
    int group_index;
  } cases[] = {{"recent connection", false, 0}, {"hub device", true, 0}, {"hub device in a group", true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removed_.clear();
    actions_.clear();
    window_->set_larvion_group_index(c.group_index);
    Open("111222333", c.from_hub);
    EXPECT_EQ(CardW(), 320);
    EXPECT_EQ(CardH(), 140);
    // These points lie 4 inside the outer ends of the two buttons, clear of their labels.
    EXPECT_EQ(WaitForPixels({{ConfirmX() - 40, ButtonsY(), 0x2563EB, "confirm"},
                             {CancelX() + 40, ButtonsY(), 0xFFFFFF, "cancel"}}),
              "");
    ASSERT_TRUE(testing::ClickAt(ConfirmX(), ButtonsY()));
    ASSERT_TRUE(PumpUntil([] { return !window_->get_remove_confirm_visible(); }));
    if (c.from_hub) {
      // Comparing the whole vector also catches a request that was sent twice.
      EXPECT_EQ(actions_, std::vector<std::string>{"remove:111222333"});
      EXPECT_TRUE(removed_.empty());
    } else {
      EXPECT_EQ(removed_, std::vector<std::string>{"111222333"});
      EXPECT_TRUE(actions_.empty());
    }
  }
}

TEST_F(RemoveConfirmDialogTest, RefusedGroupDeletionStaysOpenWithItsErrorLine) {
  delete_verdict_ = false;
  Open("111222333", /*from_hub=*/true, "Office");
  EXPECT_EQ(CardW(), 360);
  EXPECT_EQ(CardH(), 170);
  ASSERT_TRUE(testing::ClickAt(ConfirmX(), ButtonsY()));
  // The error line adds 40 to the 170 high card. That height is awaited because the buttons move
  // with it: their centre goes from y = 259 to 279.
  ASSERT_TRUE(PumpUntil([] { return window_->get_remove_card_height() == 210; }));
  EXPECT_TRUE(window_->get_delete_group_failed());
  EXPECT_TRUE(window_->get_remove_confirm_visible());
  const Image shot = testing::WaitForSettledScreen(kWindowW, kWindowH);
  EXPECT_TRUE(FindColour(shot, CardX(), CardY(), CardX() + CardW(), CardY() + CardH(), 0xC53E3E, 30, 1).found())
      << "error line";
  delete_verdict_ = true;
  // ButtonsY() reads the taller card, so this second click lands on the moved button.
  ASSERT_TRUE(testing::ClickAt(ConfirmX(), ButtonsY()));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_remove_confirm_visible(); }));
  // The refused and the accepted attempt pass the same name, so the refusal did not clear it.
  EXPECT_EQ(deletions_, (std::vector<std::string>{"Office", "Office"}));
  EXPECT_TRUE(actions_.empty()) << "group deletion goes before the hub removal";
  EXPECT_EQ(closes_, 1) << "the refusal asked to close nothing";
}

TEST_F(RemoveConfirmDialogTest, CancelHasTheFocusTabSwapsAndNoKeyGetsPast) {
  Open("111222333", false);
  // Taken once for all three openings below, so that the check at the end covers every key pressed
  // in between.
  const int keys = window_->get_key_scope_keys();
  // Cancel is focused on opening: Return cancels.
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_remove_confirm_visible(); }));
  EXPECT_TRUE(removed_.empty());
  Open("111222333", false);
  // Tab moves to Confirm without a focus indication; Space then confirms.
  ASSERT_TRUE(testing::PressKey("Tab"));
  // A key neither button has a use for; it must not reach the page's key scope behind the dialog.
  ASSERT_TRUE(testing::PressKey("a"));
  // This point is 3 inside Confirm's left edge, where a focus ring would change the colour.
  EXPECT_EQ(WaitForPixels({{ConfirmX() - 41, ButtonsY(), 0x2563EB, "no ring after a programmatic focus"}}), "");
  ASSERT_TRUE(testing::PressKey("space"));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_remove_confirm_visible(); }));
  EXPECT_EQ(removed_, std::vector<std::string>{"111222333"});
  // Escape closes from a focused button.
  Open("111222333", false);
  ASSERT_TRUE(testing::PressKey("Escape"));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_remove_confirm_visible(); }));
  // The earlier removal is still the only one, so Escape closed the dialog without confirming.
  EXPECT_EQ(removed_.size(), 1u);
  EXPECT_EQ(window_->get_key_scope_keys(), keys);
}

TEST_F(RemoveConfirmDialogTest, CjkLanguagesNarrowTheCard) {
  window_->global<GalleryStrings>().set_language(4);
  Open("111222333", false);
  EXPECT_EQ(CardW(), 230);
  // Changes the language while the dialog is open: the width has to follow at once, without
  // reopening. The group name below then widens the same card to 360.
  window_->global<GalleryStrings>().set_language(6);
  ASSERT_TRUE(PumpUntil([] { return window_->get_remove_card_width() == 320; }));
  window_->set_delete_group_name("Office");
  ASSERT_TRUE(PumpUntil([] { return window_->get_remove_card_width() == 360; }));
  ASSERT_TRUE(testing::ClickAt(CancelX(), ButtonsY()));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_remove_confirm_visible(); }));
  // Cancel closes the group deletion without asking the host for anything.
  EXPECT_TRUE(deletions_.empty());
}

// --- Change-password and connection-alias dialogs --------------------------

class SmallPromptTest : public MainDialogsTest {
 protected:
  // Both small prompts report their size through the same window properties, so their two fixtures
  // share these helpers.
  static int CardW() { return int(window_->get_small_card_width()); }
  static int CardH() { return int(window_->get_small_card_height()); }
  static int CardX() { return (kWindowW - CardW()) / 2; }
  static int CardY() { return (kWindowH - CardH()) / 2; }
  static void WaitOpen() {
    ASSERT_EQ(WaitForPixels({{5, 5, kSmallBackdrop, "backdrop", 3}}), "");
    ASSERT_TRUE(PumpUntil([] { return window_->get_small_card_height() > 100; }));
    ASSERT_TRUE(MovePointer(CardX() + 5, CardY() + 5));
    ASSERT_TRUE(testing::FocusWindowUnderPointer());
  }
};

class ChangePasswordDialogTest : public SmallPromptTest {
 protected:
  void Open() {
    offered_.clear();
    window_->on_change_password([this](const SharedString& text) {
      offered_.push_back(std::string(text));
      // accept_ is read at the time of the call, so a test can turn a refusal into an acceptance
      // while the dialog is open.
      return accept_;
    });
    window_->set_new_password_text("");
    window_->set_change_password_error_visible(false);
    window_->set_change_password_dialog_visible(true);
    WaitOpen();
  }
  // The two buttons share the 34 px row equally, OK on the left.
  static int ButtonsY() { return CardY() + CardH() - 24 - 17; }
  // The row is the card less 24 on either side, with a gap of 12. For a 320 card each button is
  // (320 - 48 - 12) / 2 = 130 wide and its centre lies 65 in: OK at 140 + 24 + 65 = 229, Cancel at
  // 371.
  static int OkX() { return CardX() + 24 + (CardW() - 48 - 12) / 4; }
  static int CancelX() { return CardX() + CardW() - 24 - (CardW() - 48 - 12) / 4; }

  std::vector<std::string> offered_;
  bool accept_ = false;
};

TEST_F(ChangePasswordDialogTest, RefusalShowsTheErrorUntilAnAcceptedPassword) {
  Open();
  EXPECT_EQ(CardW(), 320);
  // The input has the focus at once and takes at most six characters.
  ASSERT_TRUE(testing::TypeText("abc1234"));
  // Seven characters were typed and the last one was dropped, so the limit cuts the text rather
  // than refusing it.
  ASSERT_TRUE(PumpUntil([] { return std::string(window_->get_new_password_text()) == "abc123"; }));
  const int closed_height = CardH();
  // Return goes first: had it confirmed, the list below would hold the password twice.
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(testing::ClickAt(OkX(), ButtonsY()));
  ASSERT_TRUE(PumpUntil([&] { return CardH() > closed_height + 16; }));
  EXPECT_EQ(offered_, std::vector<std::string>{"abc123"}) << "Return does not confirm";
  EXPECT_TRUE(window_->get_change_password_error_visible());
  const Image shot = testing::WaitForSettledScreen(kWindowW, kWindowH);
  EXPECT_TRUE(FindColour(shot, CardX(), CardY(), CardX() + CardW(), CardY() + CardH(), 0xB42318, 40, 1).found());
  // Editing keeps the line; an accepted password closes and clears.
  ASSERT_TRUE(testing::PressKey("BackSpace"));
  ASSERT_TRUE(PumpUntil([] { return window_->get_new_password_text().size() == 5; }));
  // Unlike the device password dialog, this one keeps its error line while the text is edited.
  EXPECT_TRUE(window_->get_change_password_error_visible());
  accept_ = true;
  ASSERT_TRUE(testing::ClickAt(OkX(), ButtonsY()));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_change_password_dialog_visible(); }));
  EXPECT_EQ(offered_.back(), "abc12");
  // The handler just returns a verdict, so it is the dialog that hides itself and clears both the
  // text and the error.
  EXPECT_TRUE(window_->get_new_password_text().empty());
  EXPECT_FALSE(window_->get_change_password_error_visible());
}

TEST_F(ChangePasswordDialogTest, PendingChangeGreysOkAndCancelCloses) {
  struct Case {
    // The connection mode picks the flag that counts: lan_updating in IP mode, change_pending
    // otherwise. In the second row lan_updating is set outside IP mode and OK stays enabled; in
    // the last change_pending is set in IP mode, with the same result.
    bool ip_mode, lan_updating, change_pending, enabled;
  } cases[] = {{false, false, true, false}, {false, true, false, true}, {true, true, false, false},
               {true, false, true, true}};
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ip_mode << c.lan_updating << c.change_pending);
    window_->set_ip_connection_mode(c.ip_mode);
    window_->set_lan_password_updating(c.lan_updating);
    window_->set_password_change_pending(c.change_pending);
    // 50 left of OK's centre is still on the button, which reaches 65 to either side, and keeps
    // clear of its label.
    EXPECT_EQ(WaitForPixels({{OkX() - 50, ButtonsY(), c.enabled ? 0x2563EBu : 0xCBD5E1u, "OK"}}), "");
  }
  // The last row left OK enabled. Leaving IP mode makes the pending change count, which disables
  // it for the click below.
  window_->set_password_change_pending(true);
  window_->set_ip_connection_mode(false);
  ASSERT_TRUE(testing::ClickAt(OkX(), ButtonsY()));
  ASSERT_TRUE(testing::ClickAt(CardX() + 5, CardY() + 5));
  // The focus moves on the click that follows the one on OK, so by now the disabled button has had
  // its chance to offer something.
  ASSERT_TRUE(PumpUntil([] { return window_->get_key_scope_has_focus(); })) << "a click on the card moves the focus";
  EXPECT_TRUE(offered_.empty());
  ASSERT_TRUE(testing::ClickAt(CancelX(), ButtonsY()));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_change_password_dialog_visible(); }));
  // SetUp does not reset this flag, so it is cleared here for the tests that follow.
  window_->set_password_change_pending(false);
  window_->global<GalleryStrings>().set_language(5);
  Open();
  // The dialog was opened anew in another language and gets a narrower card than the 320 of the
  // test above.
  EXPECT_EQ(CardW(), 260);
}

class ConnectionAliasDialogTest : public SmallPromptTest {
 protected:
  void Open(const char* alias) {
    // Cleared on every opening, so a test that opens twice sees the aliases of the second time
    // alone.
    aliases_.clear();
    window_->on_set_device_alias([this](const SharedString& id, const SharedString& alias) {
      aliases_.push_back(std::string(id) + "=" + std::string(alias));
    });
    window_->set_connection_alias_device_id("123456789");
    window_->set_connection_alias_text(alias);
    window_->set_connection_alias_dialog_visible(true);
    WaitOpen();
  }
  static int FieldY() { return CardY() + 20 + 32 + 14 + 14; }
  // Counts on the fixed card height of 160, which the first test checks, and not on the measured
  // one.
  static int ButtonsY() { return CardY() + 160 - 20 - 16; }

  std::vector<std::string> aliases_;
};

TEST_F(ConnectionAliasDialogTest, ReturnAndOkStoreTheAliasAsTyped) {
  Open("Office Mac");
  EXPECT_EQ(CardW(), 320);
  EXPECT_EQ(CardH(), 160);
  // The field is not focused by itself: typing reaches nothing.
  ASSERT_TRUE(testing::TypeText("x"));
  ASSERT_TRUE(testing::ClickAt(CardX() + 60, FieldY()));
  // The click leaves the caret wherever it landed in the text; End makes sure that the typing is
  // appended.
  ASSERT_TRUE(testing::PressKey("End"));
  ASSERT_TRUE(testing::TypeText(" 2"));
  // The full text is compared, so the "x" typed before the field had the focus would show up here.
  ASSERT_TRUE(PumpUntil([] { return std::string(window_->get_connection_alias_text()) == "Office Mac 2"; }));
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_connection_alias_dialog_visible(); }));
  EXPECT_EQ(aliases_, std::vector<std::string>{"123456789=Office Mac 2"});
  // An empty alias goes through as empty; OK sits left of Cancel.
  Open("");
  // OK is clicked with nothing in the field. The empty alias must be passed on, as the host has no
  // other sign that it was cleared.
  ASSERT_TRUE(testing::ClickAt(CardX() + 120, ButtonsY()));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_connection_alias_dialog_visible(); }));
  EXPECT_EQ(aliases_, std::vector<std::string>{"123456789="});
}

TEST_F(ConnectionAliasDialogTest, CancelClosesWithoutStoringAndCjkNarrowsTheCard) {
  window_->global<GalleryStrings>().set_language(3);
  Open("Office Mac");
  EXPECT_EQ(CardW(), 230);
  EXPECT_EQ(WaitForPixels({{CardX() + 2, CardY() + 80, 0xFFFFFF, "card's edge"},
                           {CardX() - 3, CardY() + 80, kSmallBackdrop, "beside it", 3}}),
            "");
  ASSERT_TRUE(testing::PressKey("Escape"));
  // 40 right of the card's middle falls on Cancel. Neither this click nor the Escape before it may
  // store the alias.
  ASSERT_TRUE(testing::ClickAt(CardX() + CardW() / 2 + 40, ButtonsY()));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_connection_alias_dialog_visible(); }));
  EXPECT_TRUE(aliases_.empty());
}

// --- Rename-group dialog -------------------------------------------------

class RenameGroupDialogTest : public MainDialogsTest {
 protected:
  void SetUp() override {
    MainDialogsTest::SetUp();
    saves_ = cancels_ = 0;
    // As in the device password fixture, the handlers count without closing, so one opening can
    // take several requests.
    window_->on_group_rename_saved([this] { ++saves_; });
    window_->on_group_rename_cancelled([this] { ++cancels_; });
  }
  // As the host opens it: the group's name in the field, no notice.
  void Open(const char* name) {
    // The selected name says which group is meant, the rename text is what the user edits. They
    // start out equal, and a test can empty the first without touching the field.
    window_->set_selected_group_name(name);
    window_->set_group_rename_text(name);
    window_->set_group_notice_text("");
    window_->set_group_selected(true);
    ASSERT_EQ(WaitForPixels({{5, 5, kSmallBackdrop, "backdrop", 3}}), "");
    ASSERT_TRUE(PumpUntil([] { return window_->get_rename_card_height() > 100; }));
    ASSERT_TRUE(MovePointer(CardX() + 5, CardY() + 5));
    ASSERT_TRUE(testing::FocusWindowUnderPointer());
  }
  static int CardH() { return int(window_->get_rename_card_height()); }
  // The card is 360 wide in these tests, so it starts at x = 120 and OK's centre lies at 260; the
  // height is measured because the notice line changes it.
  static int CardX() { return (kWindowW - 360) / 2; }
  static int CardY() { return (kWindowH - CardH()) / 2; }
  static int ButtonsY() { return CardY() + CardH() - 20 - 16; }
  static int OkX() { return CardX() + 140; }

  int saves_ = 0, cancels_ = 0;
};

TEST_F(RenameGroupDialogTest, AsksToSaveByOkAndReturnAndShowsTheHostsNotice) {
  Open("Office");
  // The field starts with the name and has the focus.
  ASSERT_TRUE(testing::PressKey("End"));
  ASSERT_TRUE(testing::TypeText(" 2"));
  ASSERT_TRUE(PumpUntil([] { return std::string(window_->get_group_rename_text()) == "Office 2"; }));
  const int closed_height = CardH();
  ASSERT_TRUE(testing::ClickAt(OkX(), ButtonsY()));
  ASSERT_TRUE(PumpUntil([&] { return saves_ == 1; }));
  // The host's refusal: its notice under the field.
  window_->set_group_notice_text("This name is already taken.");
  // The notice needs a line of its own, so the card has to grow by more than 14.
  ASSERT_TRUE(PumpUntil([&] { return CardH() > closed_height + 14; }));
  const Image shot = testing::WaitForSettledScreen(kWindowW, kWindowH);
  EXPECT_TRUE(FindColour(shot, CardX(), CardY(), CardX() + 360, CardY() + CardH(), 0xC53E3E, 30, 1).found());
  // Editing clears the notice; Return asks again.
  ASSERT_TRUE(testing::ClickAt(CardX() + 100, CardY() + 20 + 18 + 14 + 15));
  ASSERT_TRUE(testing::PressKey("End"));
  ASSERT_TRUE(testing::TypeText("b"));
  // The fixture leaves the notice alone after setting it, so the dialog has cleared it because of
  // the edit.
  ASSERT_TRUE(PumpUntil([] { return window_->get_group_notice_text().empty(); }));
  ASSERT_TRUE(PumpUntil([&] { return CardH() == closed_height; }));
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(PumpUntil([&] { return saves_ == 2; }));
  // The accepted edits add up: neither the refusal nor the cleared notice put the group's old name
  // back.
  EXPECT_EQ(std::string(window_->get_group_rename_text()), "Office 2b");
  EXPECT_EQ(cancels_, 0);
}

// With its group gone (no name) OK rests and the notice stays while typing;
// Escape asks to close.
TEST_F(RenameGroupDialogTest, AVanishedGroupDisablesOkAndEscapeAsksToClose) {
  Open("Office");
  // The group vanishes while the dialog is open. The rename text stays "Office", so it is the
  // missing name and not an empty field that disables OK.
  window_->set_selected_group_name("");
  window_->set_group_notice_text("This group was renamed or deleted. Select a group again.");
  EXPECT_EQ(WaitForPixels({{OkX() - 30, ButtonsY(), 0xCBD5E1, "OK disabled"}}), "");
  // A click on the disabled OK reaches the card, which takes the focus out
  // of the field.
  ASSERT_TRUE(testing::ClickAt(OkX(), ButtonsY()));
  // With the focus off the field this key must go nowhere; the text expected below has the later
  // "x" but no "y".
  ASSERT_TRUE(testing::TypeText("y"));
  ASSERT_TRUE(testing::ClickAt(CardX() + 100, CardY() + 20 + 18 + 14 + 15));
  ASSERT_TRUE(testing::PressKey("End"));
  ASSERT_TRUE(testing::TypeText("x"));
  ASSERT_TRUE(PumpUntil([] { return std::string(window_->get_group_rename_text()) == "Officex"; }));
  // In the test above typing cleared the notice. Without a group it has to stay, since no edit can
  // make the rename possible again.
  EXPECT_FALSE(window_->get_group_notice_text().empty()) << "the notice stays without a group";
  EXPECT_EQ(saves_, 0);
  ASSERT_TRUE(testing::PressKey("Escape"));
  ASSERT_TRUE(PumpUntil([&] { return cancels_ == 1; }));
}

}  // namespace
}  // namespace brennvale::ui
