// The device group dialog hosted as the main window hosts it, under Xvfb:
// real clicks and typing, the callbacks' exact arguments, colours read off
// the screen at the positions the layout gives.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gui/ui/device_group_dialog_window.h"
#include "gui/ui_runtime/testing/english_gallery_texts.h"
#include "gui/ui_runtime/testing/gallery_test_support.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"

namespace brennvale::ui {
namespace {

using std::chrono::milliseconds;
using testing::Box;
using testing::FindColour;
using testing::MovePointer;
using testing::Over;
using testing::PumpFor;
using testing::PumpUntil;
using testing::WaitForPixels;

constexpr int kWindowW = 640, kWindowH = 560;
constexpr uint32_t kWhite = 0xffffff;
// The dialog's translucent backdrop blended over the white page. One pixel outside the card, such
// as (5, 5), therefore tells an open dialog (this colour) from a closed one (white).
constexpr uint32_t kBackdrop = Over(0x00000040, kWhite);
constexpr uint32_t kListBackground = 0xfbfcfd;
constexpr uint32_t kSelectedRow = 0xdbeafe;
using Call = std::pair<std::string, std::string>;

Image Shot() { return testing::WaitForSettledScreen(kWindowW, kWindowH); }

// One window serves the whole suite, and SetUp brings it back to a known state before each test.
// The static helpers work out click and probe points from the live card height, content width, row
// count and scroll offset, so they must be called again after any of these changes.
class DeviceGroupDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the Node runtime there is no real window to click on or read pixels from.
    ASSERT_NE(InstalledNodeRuntime(), nullptr);
    window_ = DeviceGroupDialogWindow::create();
    ASSERT_NE(window_, nullptr);
    window_->global<GalleryStrings>().set_texts(
        std::vector<SharedString>(testing::kEnglishGalleryTexts.begin(), testing::kEnglishGalleryTexts.end()));
    // The wait is for the backdrop, not white, because a new window already shows the dialog.
    ASSERT_TRUE(testing::ShowAtOrigin(*window_, {5, 5, kBackdrop, "backdrop"}));
  }
  static void TearDownTestSuite() {
    window_.reset();
    PumpFor(milliseconds(20));
  }
  // The handlers capture this fixture object, which lives for one test, while the window outlives
  // it, so they are registered again each time.
  void SetUp() override {
    actions_.clear();
    requests_.clear();
    creates_.clear();
    create_result_ = false;
    window_->on_device_group_dialog_action(
        [this](const SharedString& a, const SharedString& b) { actions_.emplace_back(std::string(a), std::string(b)); });
    window_->on_group_request(
        [this](const SharedString& a, const SharedString& b) { requests_.emplace_back(std::string(a), std::string(b)); });
    // The answer is read when the callback runs, so a test can switch from refusing to accepting
    // between two saves.
    window_->on_create_device_group([this](const SharedString& name) {
      creates_.emplace_back(name);
      return create_result_;
    });
    // Closed first so that Open's wait for the backdrop cannot be met by the previous test's
    // dialog.
    Close();
    window_->set_content_width(kWindowW);
    window_->set_device_group_dialog_device_name("Studio Mac");
    window_->set_device_group_dialog_device_detail("ID  123456789");
    window_->set_device_group_dialog_error_text("");
    window_->set_device_group_dialog_name("");
    window_->set_group_selected(false);
    window_->set_remove_confirm_visible(false);
    Open({{"", true}, {"Office", false}, {"Lab", true}});
  }
  // Parks the pointer in the top right corner, off the card, so that no row starts the next test
  // in its hover colour.
  void TearDown() override { MovePointer(kWindowW - 2, 2); }

  static void Close() {
    window_->set_device_group_dialog_visible(false);
    ASSERT_EQ(WaitForPixels({{5, 5, kWhite, "no dialog"}}), "");
  }
  // Keeps the model in options_ because the geometry helpers count its rows and a test may change
  // a row in place.
  void Open(std::vector<DeviceGroupOption> options) {
    options_ = std::make_shared<VectorModel<DeviceGroupOption>>(std::move(options));
    window_->set_device_group_options(options_);
    window_->set_device_group_dialog_visible(true);
    ASSERT_EQ(WaitForPixels({{5, 5, kBackdrop, "backdrop"}}), "");
    // The vertical helpers start from the card height, so no position is usable until the layout
    // has reported one.
    ASSERT_TRUE(PumpUntil([] { return window_->get_card_height() > 0; }));
  }
  // At most 360 px, with 20 px kept free on each side in a narrow window: a content width of 640
  // gives 360, one of 300 gives 260.
  static int CardW() { return std::min(int(window_->get_content_width()) - 40, 360); }
  static int CardX() { return (int(window_->get_content_width()) - CardW()) / 2; }
  // The card is centred, so it moves up as it grows: height 306 puts its top at 127, height 338 at
  // 111.
  static int CardY() { return int((kWindowH - window_->get_card_height()) / 2); }
  static int Inner() { return CardW() - 36; }
  // Between one and five rows of 32 px plus 2 px of border: no rows give 34, three give 98, twelve
  // give 162.
  static int ListH() {
    const int n = int(options_->RowCount());
    return std::min(std::max(n, 1), 5) * 32 + 2;
  }
  // Past five rows the list scrolls and its rows give up 14 px of width: 308 instead of 322 in a
  // 360 px card.
  static int RowW() { return Inner() - 2 - (options_->RowCount() > 5 ? 14 : 0); }
  static int RowX() { return CardX() + 18 + 1 + (Inner() - 2 - RowW()) / 2; }
  // The viewport offset is zero or negative, so rows scrolled up get smaller positions. The result
  // is the row's top edge; callers add 16 for its middle.
  static int RowY(int i) { return CardY() + 95 + 1 + 32 * i + int(window_->get_list_viewport_y()); }
  static int FieldY() { return CardY() + 95 + ListH() + 12 + 15; }
  // Measured up from the card's bottom edge, so it stays right when an error line makes the card
  // taller.
  static int ButtonsY() { return CardY() + int(window_->get_card_height()) - 46 + 14; }
  static int SaveX() { return CardX() + 18 + Inner() - 44; }
  static int CancelX() { return CardX() + 18 + Inner() - 170 + 36; }
  // The two glyph buttons take the last 56 px of a row, 28 px each; the point lies 13 px into its
  // button.
  static int RenameX() { return RowX() + RowW() - 56 + 13; }
  static int DeleteX() { return RowX() + RowW() - 28 + 13; }

  static std::shared_ptr<DeviceGroupDialogWindow> window_;
  static std::shared_ptr<VectorModel<DeviceGroupOption>> options_;
  std::vector<Call> actions_, requests_;
  std::vector<std::string> creates_;
  bool create_result_ = false;
};
std::shared_ptr<DeviceGroupDialogWindow> DeviceGroupDialogTest::window_;
std::shared_ptr<VectorModel<DeviceGroupOption>> DeviceGroupDialogTest::options_;

TEST_F(DeviceGroupDialogTest, RowsToggleRenameAndDeleteWithTheirNames) {
  // Three rows make a 98 px list; the other parts of the card take 208 px.
  EXPECT_FLOAT_EQ(window_->get_card_height(), 98 + 208);
  Image shot{kWindowW, kWindowH, {}};
  // The probes sit 4 px under a row's top edge and well right of its start, clear of these short
  // labels.
  EXPECT_EQ(WaitForPixels({{RowX() + 200, RowY(0) + 4, kSelectedRow, "Ungrouped chosen"},
                           {RowX() + 200, RowY(1) + 4, kListBackground, "Office not chosen"},
                           {RowX() + 200, RowY(2) + 4, kSelectedRow, "Lab chosen"},
                           {CardX() + 5, CardY() + 60, kWhite, "card"}},
                          &shot),
            "");
  // The picture is written only when the variable names a directory; the checks are the same
  // without it.
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
    EXPECT_TRUE(testing::WritePng(shot, std::string(dir) + "/device_group_dialog.png"));
  }
  // A click on the row, on its check box, and where row 0 would have its
  // rename button: each a toggle with the row's name.
  ASSERT_TRUE(testing::ClickAt(RowX() + 150, RowY(1) + 16));
  ASSERT_TRUE(testing::ClickAt(RowX() + 19, RowY(2) + 16));
  ASSERT_TRUE(testing::ClickAt(RenameX(), RowY(0) + 16));
  ASSERT_TRUE(PumpUntil([&] { return actions_.size() == 3; }));
  EXPECT_EQ(actions_, (std::vector<Call>{{"toggle", "Office"}, {"toggle", "Lab"}, {"toggle", ""}}));
  // The glyph buttons raise only their own callbacks.
  ASSERT_TRUE(testing::ClickAt(RenameX(), RowY(1) + 16));
  ASSERT_TRUE(testing::ClickAt(DeleteX(), RowY(2) + 16));
  ASSERT_TRUE(PumpUntil([&] { return requests_.size() == 2; }));
  EXPECT_EQ(requests_, (std::vector<Call>{{"rename", "Office"}, {"delete", "Lab"}}));
  EXPECT_EQ(actions_.size(), 3u);
  // Hovering the delete button turns it red; the rows follow the model.
  ASSERT_TRUE(MovePointer(DeleteX(), RowY(1) + 16));
  // Three pixels into the button from its left edge, beside the glyph rather than on it.
  EXPECT_EQ(WaitForPixels({{DeleteX() - 10, RowY(1) + 6, 0xf04438, "delete hovered"}}), "");
  ASSERT_TRUE(MovePointer(RowX() + 150, RowY(1) + 16));
  EXPECT_EQ(WaitForPixels({{RowX() + 200, RowY(1) + 4, 0xe2e8f0, "hovered row"}}), "");
  // The click on Office above left its row unchosen, since the handler only recorded it. The row's
  // look changes once the model does.
  options_->set_row_data(1, {"Office", true});
  EXPECT_EQ(WaitForPixels({{RowX() + 200, RowY(1) + 4, 0xbfdbfe, "hovered chosen row"}}), "");
  EXPECT_TRUE(window_->get_device_group_dialog_visible());
}

TEST_F(DeviceGroupDialogTest, TypedNameUnticksUngroupedAndSaveSendsIt) {
  ASSERT_TRUE(testing::ClickAt(CardX() + 100, FieldY()));
  ASSERT_TRUE(testing::TypeText("Studio"));
  ASSERT_TRUE(PumpUntil([] { return window_->get_device_group_dialog_name() == "Studio"; }));
  // The model still marks Ungrouped as chosen; the typed name alone changes how that row is drawn.
  EXPECT_EQ(WaitForPixels({{RowX() + 200, RowY(0) + 4, kListBackground, "Ungrouped no longer shown as chosen"},
                           {RowX() + 200, RowY(2) + 4, kSelectedRow, "Lab still chosen"}}),
            "");
  // Enter: refused, the dialog stays and shows the application's error.
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(PumpUntil([&] { return creates_.size() == 1; }));
  EXPECT_EQ(creates_[0], "Studio");
  window_->set_device_group_dialog_error_text("A group with this name already exists.");
  // The error line adds 32 px, which also shifts the centred card up by 16 px.
  ASSERT_TRUE(PumpUntil([] { return window_->get_card_height() == 98 + 208 + 32; }));
  // Drawn in a frame after the card grew.
  EXPECT_TRUE(PumpUntil([] {
    // Each attempt takes a new picture and searches the 32 px strip below the name field.
    return FindColour(Shot(), CardX() + 18, CardY() + ListH() + 143, CardX() + 18 + Inner(), CardY() + ListH() + 175,
                      0xc53e3e, 60, 1)
        .found();
  }, std::chrono::seconds(10))) << "error line under the field";
  EXPECT_TRUE(window_->get_device_group_dialog_visible());
  // Neither the unticking of Ungrouped nor the refused save reported an action.
  EXPECT_TRUE(actions_.empty());
  // Save, accepted: the host closes with "close".
  create_result_ = true;
  ASSERT_TRUE(testing::ClickAt(SaveX(), ButtonsY()));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_device_group_dialog_visible(); }));
  // The second "Studio" shows that the refused name stayed in the field.
  EXPECT_EQ(creates_, (std::vector<std::string>{"Studio", "Studio"}));
  EXPECT_EQ(actions_, (std::vector<Call>{{"close", ""}}));
}

TEST_F(DeviceGroupDialogTest, DeviceLinesShowTheHostsTexts) {
  // Solid blocks fill whole pixels in the lines' colours.
  window_->set_device_group_dialog_device_name("\u2588\u2588\u2588\u2588");
  window_->set_device_group_dialog_device_detail("\u2588\u2588\u2588\u2588");
  // Searches a 16 px high strip across the card's inner width, y pixels below the card's top.
  const auto line = [](int y, uint32_t colour) {
    return FindColour(Shot(), CardX() + 18, CardY() + y, CardX() + 18 + Inner(), CardY() + y + 16, colour, 3, 3);
  };
  Box name, detail;
  // The boxes are assigned inside the condition so that the last match is still there for the edge
  // checks. The detail line is searched for only once the name line is found.
  ASSERT_TRUE(PumpUntil([&] { return (name = line(47, 0x30343b)).found() && (detail = line(67, 0x858c97)).found(); }));
  EXPECT_LE(name.left, CardX() + 20);
  EXPECT_LE(detail.left, CardX() + 20);
  window_->set_device_group_dialog_device_detail("");
  ASSERT_TRUE(PumpUntil([&] { return !line(67, 0x858c97).found(); }));
  // Emptying the detail leaves the name at the same place in the card.
  EXPECT_TRUE(line(47, 0x30343b).found());
}

TEST_F(DeviceGroupDialogTest, EnterInAnEmptyFieldSavesWithAnEmptyName) {
  ASSERT_TRUE(testing::ClickAt(CardX() + 100, FieldY()));
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(PumpUntil([&] { return creates_.size() == 1; }));
  // The dialog passes an empty name on instead of dropping it, so judging it is left to the
  // callback.
  EXPECT_EQ(creates_[0], "");
}

TEST_F(DeviceGroupDialogTest, OnlyCancelCloses) {
  // The counter belongs to the shared window and may not be zero here, so the test compares
  // against its present value.
  const int behind = window_->get_behind_clicks();
  ASSERT_TRUE(testing::ClickAt(10, 10));                        // backdrop
  ASSERT_TRUE(testing::ClickAt(CardX() + 200, CardY() + 20));  // card
  // Cancel is clicked last: the single "close" found afterwards shows that the two earlier clicks
  // raised no action.
  ASSERT_TRUE(testing::ClickAt(CancelX(), ButtonsY()));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_device_group_dialog_visible(); }));
  EXPECT_EQ(actions_, (std::vector<Call>{{"close", ""}}));
  EXPECT_EQ(window_->get_behind_clicks(), behind) << "the backdrop swallowed the click";
  EXPECT_TRUE(creates_.empty());
}

TEST_F(DeviceGroupDialogTest, NameFieldTakesNoInputWhileAConfirmationIsOpen) {
  // Stands in for an open confirmation.
  window_->set_group_selected(true);
  ASSERT_TRUE(testing::ClickAt(CardX() + 100, FieldY()));
  ASSERT_TRUE(testing::TypeText("x"));
  // The rows stay active: this toggle arrives after the typing.
  ASSERT_TRUE(testing::ClickAt(RowX() + 150, RowY(1) + 16));
  ASSERT_TRUE(PumpUntil([&] { return actions_.size() == 1; }));
  // The toggle has arrived by now, so a keystroke sent before it would have shown up in the name.
  EXPECT_EQ(window_->get_device_group_dialog_name(), "");
  window_->set_group_selected(false);
  ASSERT_TRUE(testing::ClickAt(CardX() + 100, FieldY()));
  ASSERT_TRUE(testing::TypeText("y"));
  // Exactly "y": the field works again, and the earlier "x" was not held back and delivered late.
  ASSERT_TRUE(PumpUntil([] { return window_->get_device_group_dialog_name() == "y"; }));
}

TEST_F(DeviceGroupDialogTest, CardAndListSizesFollowTheRows) {
  struct Case {
    int rows;
    // The list height plus 208: no rows count as one (34 + 208 = 242), and from five rows on it
    // stays at 162 + 208 = 370.
    float height;
  } cases[] = {{0, 242}, {1, 242}, {5, 370}, {6, 370}, {12, 370}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    std::vector<DeviceGroupOption> rows(c.rows, DeviceGroupOption{"Group", false});
    if (c.rows > 0) rows[0].name = "";
    Close();
    Open(rows);
    ASSERT_TRUE(PumpUntil([&] { return window_->get_card_height() == c.height; }));
  }
  // A narrow window: 260 px card.
  Close();
  window_->set_content_width(300);
  Open({{"", true}});
  EXPECT_EQ(WaitForPixels({{CardX() + 2, CardY() + 60, kWhite, "card's left edge at 20"},
                           {CardX() - 3, CardY() + 60, kBackdrop, "backdrop beside it"}}),
            "");
  // (300 - 260) / 2 = 20. The pixels above tie the screen to CardX(); this ties CardX() to the
  // expected number.
  EXPECT_EQ(CardX(), 20);
}

TEST_F(DeviceGroupDialogTest, ManyRowsScrollInsideANarrowerColumn) {
  std::vector<DeviceGroupOption> rows{{"", false}};
  // These rows are chosen so that their colour stands out from the list background at the row's
  // edge.
  for (int i = 1; i < 9; ++i) rows.push_back({"Group " + std::to_string(i), true});
  Close();
  Open(rows);
  // Rows 14 px narrower than the list, centred: 7 px free on each side.
  EXPECT_EQ(RowW(), Inner() - 16);
  EXPECT_EQ(WaitForPixels({{RowX() + 3, RowY(1) + 4, kSelectedRow, "row's left end"},
                           {RowX() - 3, RowY(1) + 4, kListBackground, "free strip left of the rows"}}),
            "");
  ASSERT_TRUE(testing::TurnWheel(RowX() + 150, RowY(2), 20));
  // Nine rows are 288 px high in a 160 px view, so scrolling ends at -128.
  ASSERT_TRUE(PumpUntil([] { return window_->get_list_viewport_y() == -(9 * 32 - 160); }));
  // The last row is now at the list's bottom; a click on it toggles it.
  ASSERT_TRUE(testing::ClickAt(RowX() + 150, RowY(8) + 16));
  // RowY(8) included the scroll offset: 256 - 128 puts the ninth row 128 px down the view, filling
  // its last 32 px.
  ASSERT_TRUE(PumpUntil([&] { return actions_.size() == 1; }));
  EXPECT_EQ(actions_[0], Call("toggle", "Group 8"));
}

}  // namespace
}  // namespace brennvale::ui
