// The gallery's network status dialog, settings card, switch rows and note
// text in a test window under Xvfb: real pointer and key input, colours
// read off the screen at the positions the layout gives.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "gui/ui/gallery_dialogs_window.h"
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
using testing::RunXdotool;
using testing::WaitForPixels;

constexpr int kWindowW = 800, kWindowH = 640;
constexpr uint32_t kWhite = 0xffffff;
constexpr uint32_t kNetworkBackdrop = Over(0x00000042, kWhite);

Image Shot() { return testing::WaitForSettledScreen(kWindowW, kWindowH); }
// An empty grab of the whole window, for WaitForPixels to fill.
Image Whole() { return Image{kWindowW, kWindowH, {}}; }
// Writes nothing unless the variable names a directory. A failed write marks the test as failed
// but lets it go on, since EXPECT does not return.
void SaveShot(const Image& shot, const char* name) {
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
    EXPECT_TRUE(testing::WritePng(shot, std::string(dir) + "/" + name));
  }
}

// Builds a line whose other texts are the same for every device, so that tests differ in the four
// parameters alone. Without endpoints both address fields stay empty, which is what keeps the
// endpoint card from showing on hover in the scrolling test.
GalleryNetworkDevice Device(const std::string& name, bool known, bool encrypted, bool endpoints) {
  GalleryNetworkDevice d;
  d.name = name;
  d.id_text = "123 456 789";
  d.route = "Direct";
  d.encryption_known = known;
  d.encrypted = encrypted;
  d.latency = "12 ms";
  d.down_rate = "4.2 Mbps";
  d.up_rate = "120 kbps";
  d.loss = "0.3%";
  d.resolution = "1920 × 1080";
  d.fps = "60 FPS";
  d.encoder = "H.264 hardware";
  d.decoder = "H.264 software";
  if (endpoints) {
    d.local_endpoint = "192.168.1.20:50000";
    d.remote_endpoint = "192.168.1.30:40000";
  }
  return d;
}

// gtest treats each derived fixture as a suite of its own and runs the two static functions for
// it, so the network, settings and switch tests each get a fresh window through the same static
// pointer. Within one suite the window is shared, and the derived SetUp resets the page and its
// state before a test.
class GalleryDialogsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(InstalledNodeRuntime(), nullptr);
    window_ = GalleryDialogsWindow::create();
    ASSERT_NE(window_, nullptr);
    window_->global<GalleryStrings>().set_texts(
        std::vector<SharedString>(testing::kEnglishGalleryTexts.begin(), testing::kEnglishGalleryTexts.end()));
    window_->set_page(0);
    ASSERT_TRUE(testing::ShowAtOrigin(*window_, {5, 45, kNetworkBackdrop, "backdrop"}));
  }
  static void TearDownTestSuite() {
    window_.reset();
    PumpFor(milliseconds(20));
  }
  // Parks the pointer in the top right corner so that no badge, name or row starts the next test
  // hovered.
  void TearDown() override { MovePointer(kWindowW - 2, 2); }

  // A click on the window behind everything, awaited: input sent before
  // it has been handled by then.
  static void AwaitEarlierInput(int x, int y) {
    // The count is read before the click, so the wait needs just one more. The point must be one
    // that nothing covers: a click held back by an open list would leave the count as it was and
    // the wait would fail.
    const int before = window_->get_behind_clicks();
    ASSERT_TRUE(testing::ClickAt(x, y));
    ASSERT_TRUE(PumpUntil([&] { return window_->get_behind_clicks() == before + 1; }));
  }

  static std::shared_ptr<GalleryDialogsWindow> window_;
};
std::shared_ptr<GalleryDialogsWindow> GalleryDialogsTest::window_;

// ---- Device network status dialog ----

class NetworkDialogTest : public GalleryDialogsTest {
 protected:
  void SetUp() override {
    window_->set_page(0);
    Close();
    window_->set_top_inset(40);
    window_->set_host_width(kWindowW);
    window_->set_host_height(kWindowH);
  }
  static void Close() {
    window_->set_network_dialog_open(false);
    // (5, 45) lies below the top inset whether that is 0 or 40, so white there means the backdrop
    // is gone in either case.
    ASSERT_EQ(WaitForPixels({{5, 45, kWhite, "no dialog"}}), "");
  }
  void Open(std::vector<GalleryNetworkDevice> devices) {
    window_->set_gallery_network_devices(std::make_shared<VectorModel<GalleryNetworkDevice>>(std::move(devices)));
    window_->set_network_dialog_open(true);
    ASSERT_EQ(WaitForPixels({{5, int(window_->get_top_inset()) + 5, kNetworkBackdrop, "backdrop"}}), "");
    // CardY and LineY are worked out from the card's height; at 0 they would point into the wrong
    // part of the window.
    ASSERT_TRUE(PumpUntil([] { return window_->get_network_card_height() > 0; }));
  }
  int CardX() const { return int((window_->get_host_width() - window_->get_network_card_width()) / 2); }
  int CardY() const {
    // The card is centred in the part below the inset: with 40, 640 and a three-line card of 354
    // px, 40 + (600 - 354) / 2 = 163.
    const float inset = window_->get_top_inset();
    return int(inset + (window_->get_host_height() - inset - window_->get_network_card_height()) / 2);
  }
  int ListX() const { return CardX() + 12; }
  int LineY(int i) const { return CardY() + 108 + 78 * i + int(window_->get_network_viewport_y()); }
  // The route badge of line i: the first run of its colour on the line's second row.
  Box RouteBadge(int i) const {
    Box badge;
    // Takes a new grab on each try, as the lines may not be drawn yet. If the wait runs out the
    // box is returned unfound, so callers check found() before using it. The 290 px limit keeps
    // the search in the first column.
    PumpUntil([&] {
      badge = FindColour(Shot(), ListX(), LineY(i) + 31, ListX() + 290, LineY(i) + 46, 0xedf2f7, 2, 8);
      return badge.found();
    });
    return badge;
  }
};

TEST_F(NetworkDialogTest, LinesHeaderAndBadgesAtTheirPlaces) {
  // The second device passes encrypted as true with known as false and is still expected to get
  // the badge for unknown: the encrypted flag counts just when the state is known.
  Open({Device("Studio Mac", true, true, true), Device("Office PC", false, true, true),
        Device("Lab Linux", true, false, false)});
  EXPECT_FLOAT_EQ(window_->get_network_card_width(), 760);
  EXPECT_FLOAT_EQ(window_->get_network_card_height(), 3 * 78 + 120);
  const int x = CardX(), y = CardY();
  EXPECT_EQ(x, 20);
  const int right = ListX() + 722 - 4;  // near the right end of the lines, above their texts
  Image shot = Whole();
  EXPECT_EQ(WaitForPixels({{x + 100, y - 5, kNetworkBackdrop, "backdrop above the card"},
                           {x + 5, y + 60, kWhite, "card"},
                           {x + 700, y + 80, 0xf3f5f8, "column header"},
                           {right, LineY(0) + 3, kWhite, "line 0 white"},
                           {right, LineY(1) + 3, 0xf8fafc, "line 1 tinted"},
                           {right, LineY(2) + 3, kWhite, "line 2 white"},
                           {right, LineY(1) - 1, 0xe5e9f0, "divider under line 0"},
                           {x + 760 - 80, y + 30, 0xcbd5e1, "close button border", 12}},
                          &shot),
            "");
  SaveShot(shot, "gallery_network_dialog.png");
  // The encryption badge follows the state: encrypted, unknown, unencrypted.
  const uint32_t badges[] = {0xe8f5ec, 0xf0f2f5, 0xfff3df};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Box badge = FindColour(shot, ListX(), LineY(i) + 31, ListX() + 290, LineY(i) + 46, badges[i], 1, 6);
    ASSERT_TRUE(badge.found());
    const Box route = FindColour(shot, ListX(), LineY(i) + 31, ListX() + 290, LineY(i) + 46, 0xedf2f7, 1, 6);
    ASSERT_TRUE(route.found());
    EXPECT_GT(badge.left, route.right) << "route badge, then encryption badge";
    // right is the last pixel of the badge, so a 4 px gap reads as 5: a route badge ending at 100
    // and the next starting at 105 leave 101 to 104 free.
    EXPECT_NEAR(badge.left - route.right, 5, 2) << "4 px apart";
    EXPECT_NEAR(badge.top, LineY(i) + 30, 1);
  }
  // Columns 2 to 4 of the widest dialog: 137.18, 129.96 and 115.52 px, so
  // the down arrow of column 3 starts at 12 + 285.34 + 10 + 137.18 + 10.
  const Box arrow = FindColour(shot, ListX() + 440, LineY(0) + 8, ListX() + 470, LineY(0) + 28, 0x2676b9, 60, 1);
  ASSERT_TRUE(arrow.found());
  // The whole-pixel sum is 454, so the arrow is expected at about x 32 + 454 = 486. The 4 px
  // tolerance takes in the dropped fractions.
  EXPECT_NEAR(arrow.left, ListX() + 12 + 285 + 10 + 137 + 10, 4);
}

TEST_F(NetworkDialogTest, EscapeBackdropAndCloseButtonAskToClose) {
  // The window keeps counting from test to test and nothing here resets it, so the checks are
  // relative to this start.
  const int before = window_->get_network_close_requests();
  // Close button.
  Open({Device("Studio Mac", true, true, true)});
  ASSERT_TRUE(testing::ClickAt(CardX() + 760 - 50, CardY() + 30));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_network_close_requests() == before + 1; }));
  // The request leaves the open flag alone, which is why the test has to call Close() itself
  // before opening again.
  EXPECT_TRUE(window_->get_network_dialog_open()) << "the dialog only asks";
  Close();
  // Backdrop; a click inside the card first does nothing.
  Open({Device("Studio Mac", true, true, true)});
  ASSERT_TRUE(testing::ClickAt(CardX() + 300, CardY() + 60));
  ASSERT_TRUE(testing::ClickAt(10, 50));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_network_close_requests() == before + 2; }));
  Close();
  // Escape, after other keys that are swallowed.
  Open({});
  // Key presses go to the window with focus, and focus is given to the one under the pointer, so
  // the pointer has to be over the card first.
  ASSERT_TRUE(MovePointer(CardX() + 300, CardY() + 60));
  ASSERT_TRUE(testing::FocusWindowUnderPointer());
  for (const char* key : {"a", "Return", "space"}) ASSERT_TRUE(testing::PressKey(key));
  ASSERT_TRUE(testing::PressKey("Escape"));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_network_close_requests() == before + 3; }));
  EXPECT_TRUE(window_->get_network_dialog_open());
}

TEST_F(NetworkDialogTest, EmptyListShowsTheEmptyStateAndCountZero) {
  Open({});
  // 276 is 2 x 78 + 120: the empty state is given the height of two lines, so the card does not
  // change size when a first device arrives.
  EXPECT_FLOAT_EQ(window_->get_network_card_height(), 276);
  const int x = CardX(), y = CardY();
  // The statement's text colour, centred in the list area (y 108 .. H - 12).
  const Image shot = Shot();
  const Box statement = FindColour(shot, x + 12, y + 108, x + 748, y + 264, 0x596878, 8, 1);
  ASSERT_TRUE(statement.found());
  EXPECT_NEAR(statement.cx(), x + 380, 6) << "centred";
  // The list area is 276 - 120 = 156 px high, so the text is expected around y + 108 + 78 - 10 = y
  // + 176.
  EXPECT_NEAR(statement.cy(), y + 108 + (276 - 120) / 2 - 10, 8) << "above the middle of the list area";
  EXPECT_TRUE(FindColour(shot, x + 700, y + 80, x + 740, y + 100, 0xf3f5f8).found()) << "header stays";
  // Row 77 is the last of the first line's 78 px, where its divider would be; the same pixel is
  // checked again once a device is in the list.
  EXPECT_EQ(testing::PixelAt(shot, x + 700, y + 108 + 77), kWhite) << "no line";
  SaveShot(shot, "gallery_network_dialog_empty.png");
  // Filling the model replaces the empty state with lines.
  window_->set_gallery_network_devices(std::make_shared<VectorModel<GalleryNetworkDevice>>(
      std::vector<GalleryNetworkDevice>{Device("Studio Mac", true, true, true)}));
  EXPECT_EQ(WaitForPixels({{x + 700, y + 108 + 77, 0xe5e9f0, "line 0's divider"}}), "");
  // The search's right and bottom ends are exclusive while a Box holds its last pixel, hence the +
  // 1 to cover the same area.
  EXPECT_FALSE(FindColour(Shot(), statement.left, statement.top, statement.right + 1, statement.bottom + 1, 0x596878, 8, 1)
                   .found())
      << "empty state gone";
  EXPECT_FLOAT_EQ(window_->get_network_card_height(), 276) << "one line: as high as for two";
}

TEST_F(NetworkDialogTest, CardHeightFollowsTheCountAndTheWindow) {
  // Up to two lines the height stays at 276, then grows by 78 a line: 3 give 354 and 6 give 588.
  // Nine would need 822 but stop at 588, and with an inset of 40 the limit drops to 568, 32 px
  // less than the 600 left below it.
  struct Case {
    int count;
    float inset;
    float height;
  } cases[] = {{0, 0, 276}, {2, 0, 276}, {3, 0, 354}, {6, 0, 588}, {9, 0, 588}, {9, 40, 568}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    // Closing between cases makes the backdrop wait in Open() answer for the new case; the
    // backdrop of the last one could satisfy it at once.
    Close();
    window_->set_top_inset(c.inset);
    Open(std::vector<GalleryNetworkDevice>(c.count, Device("Device", true, true, false)));
    EXPECT_TRUE(PumpUntil([&] { return window_->get_network_card_height() == c.height; }))
        << window_->get_network_card_height();
  }
  // A narrow host: the Close button keeps its 20 px right margin.
  Close();
  // 400 - 32 = 368, so the card starts at 16. The button's last column is 16 + 368 - 21 = 363, and
  // 374 lies within the 20 px margin that follows.
  window_->set_host_width(400);
  Open({Device("Studio Mac", true, true, true)});
  ASSERT_TRUE(PumpUntil([] { return window_->get_network_card_width() == 368; }));
  EXPECT_EQ(WaitForPixels({{CardX() + 368 - 21, CardY() + 30, 0xcbd5e1, "close button's right border", 12},
                           {CardX() + 368 - 10, CardY() + 30, kWhite, "margin right of it"}}),
            "");
}

TEST_F(NetworkDialogTest, ManyLinesScrollAndScrollingHidesTheEndpointCard) {
  // Without an inset the card reaches 588 px and starts at y 26; its list shows 468 px, six of the
  // ten lines, so there is something to scroll.
  window_->set_top_inset(0);
  std::vector<GalleryNetworkDevice> devices;
  for (int i = 0; i < 10; ++i) devices.push_back(Device("Device " + std::to_string(i), true, true, i == 2));
  Open(devices);
  EXPECT_FLOAT_EQ(window_->get_network_card_height(), 588);
  // Line 2 has both endpoints: hovering its route badge shows the card
  // above the line's top, over line 1.
  const Box badge = RouteBadge(2);
  ASSERT_TRUE(badge.found());
  const int above = LineY(2) - 3;
  EXPECT_EQ(WaitForPixels({{badge.cx(), above, 0xf8fafc, "line 1 without a card"}}), "");
  ASSERT_TRUE(MovePointer(badge.cx(), badge.cy()));
  ASSERT_TRUE(PumpUntil([] { return window_->get_endpoint_card_index() == 2; }));
  EXPECT_NEAR(window_->get_endpoint_card_anchor_x(), badge.cx() - ListX(), 2);
  Image shot = Whole();
  EXPECT_EQ(WaitForPixels({{badge.cx(), above, kWhite, "endpoint card over line 1"}}, &shot), "");
  SaveShot(shot, "gallery_network_endpoint_card.png");
  // Leaving the badge hides it; a line without endpoints never claims it.
  const Box plain = RouteBadge(3);
  ASSERT_TRUE(plain.found());
  ASSERT_TRUE(MovePointer(plain.cx(), plain.cy()));
  ASSERT_TRUE(PumpUntil([] { return window_->get_endpoint_card_index() == -1; }));
  EXPECT_EQ(WaitForPixels({{badge.cx(), above, 0xf8fafc, "card gone"}}), "");
  // Shown again, then the wheel scrolls the list and the card goes.
  ASSERT_TRUE(MovePointer(badge.cx(), badge.cy()));
  ASSERT_TRUE(PumpUntil([] { return window_->get_endpoint_card_index() == 2; }));
  ASSERT_TRUE(testing::TurnWheel(badge.cx(), badge.cy(), 2));
  ASSERT_TRUE(PumpUntil([] { return window_->get_network_viewport_y() < 0; }));
  ASSERT_TRUE(PumpUntil([] { return window_->get_endpoint_card_index() == -1; }));
  // Scrolled to the end, the last line's bottom meets the list's bottom.
  ASSERT_TRUE(testing::TurnWheel(badge.cx(), badge.cy(), 30));
  // Ten lines take 780 px and the list shows 468, so the offset stops at -312 however far the
  // wheel is turned on.
  ASSERT_TRUE(PumpUntil([] { return window_->get_network_viewport_y() == -(10 * 78 - (588 - 120)); }));
}

TEST_F(NetworkDialogTest, LongNameShowsItsTooltipOnHover) {
  const std::string long_name(80, 'W');
  Open({Device(long_name, true, true, false), Device("Short", true, true, false)});
  const int name_y = LineY(0) + 18;
  const uint32_t bubble = Over(0x30343bf5, kWhite);
  const auto bubble_shown = [&](int line) {
    return FindColour(Shot(), ListX() + 12, LineY(line) + 34, ListX() + 300, LineY(line) + 44, bubble, 8, 20).found();
  };
  ASSERT_FALSE(bubble_shown(0));
  ASSERT_TRUE(MovePointer(ListX() + 100, name_y));
  ASSERT_TRUE(PumpUntil([&] { return bubble_shown(0); }));
  // A name that fits shows none; leaving the long one hides its bubble.
  ASSERT_TRUE(MovePointer(ListX() + 20, LineY(1) + 18));
  ASSERT_TRUE(PumpUntil([&] { return !bubble_shown(0); }));
  EXPECT_FALSE(bubble_shown(1));
}

// ---- Gallery settings card ----

// The card sits at (26, 108), 348 px wide; field i at (162, 136 + 36 i),
// 198 x 28; its list 32 px below the field's top, rows 23 px from 4 px in.
constexpr int kFieldX = 162, kFieldW = 198;
// A field's list spans its row from 12 px in, left of the field, to the field's right edge.
constexpr int kListX = kFieldX - 136 + 12;
int FieldY(int field) { return 136 + 36 * field; }
// Gives the middle of a row: field 0, row 3 is 136 + 36 + 69 + 11 = 252. The tests read the row's
// tint 9 px higher, at 243, which is 2 px into the row.
int OptionY(int field, int row) { return FieldY(field) + 32 + 4 + 23 * row + 11; }

class GallerySettingsTest : public GalleryDialogsTest {
 protected:
  void SetUp() override {
    window_->set_page(1);
    window_->set_larvion_resolution_index(0);
    window_->set_larvion_frame_rate_index(0);
    window_->set_larvion_bandwidth_index(3);
    window_->set_larvion_settings_error_text("");
    chosen_.clear();
    window_->on_setting_chosen([this](const SharedString& field, int index) {
      chosen_.emplace_back(std::string(field), index);
    });
    // A list left open by a failed test closes like any other.
    if (window_->get_resolution_popup_open() || window_->get_frame_rate_popup_open() ||
        window_->get_bandwidth_popup_open()) {
      ASSERT_TRUE(testing::ClickAt(700, 500));
    }
    ASSERT_EQ(WaitForPixels({{kFieldX + 3, FieldY(0) + 14, kWhite, "field"}, {5, 45, kWhite, "no dialog"}}), "");
    ASSERT_FALSE(window_->get_resolution_popup_open());
  }
  // Opening takes two waits: the open flag turns true first, while the list may still be
  // unfolding. The tests click and read rows at fixed places, so the helper returns once the
  // bottom border is within 1 px of its final y.
  static void OpenField(int field) {
    ASSERT_TRUE(testing::ClickAt(kFieldX + 60, FieldY(field) + 14));
    ASSERT_TRUE(PumpUntil([&] {
      return field == 0 ? window_->get_resolution_popup_open()
                        : field == 1 ? window_->get_frame_rate_popup_open() : window_->get_bandwidth_popup_open();
    }));
    // Revealed: the list's bottom border lies n x 23 + 7 px below its top
    // (8, 7 and 6 entries).
    const int bottom = FieldY(field) + 32 + (8 - field) * 23 + 7;
    ASSERT_TRUE(PumpUntil([&] {
      const Box frame = FindColour(Shot(), kFieldX + 40, bottom - 30, kFieldX + 60, bottom + 30, 0xe2e8f0, 1, 10);
      return frame.found() && std::abs(frame.bottom - bottom) <= 1;
    }));
  }
  std::vector<std::tuple<std::string, int>> chosen_;
};

TEST_F(GallerySettingsTest, PickingAnEntryWritesTheIndexAndClosesTheList) {
  OpenField(0);
  ASSERT_TRUE(PumpUntil([] { return window_->get_resolution_popup_opacity() == 1; })) << "revealed";
  // The open field: 2 px blue border; "Auto" (row 0) is selected: tinted,
  // with the blue check mark at the row's right end.
  Image shot = Whole();
  EXPECT_EQ(WaitForPixels({{kFieldX, FieldY(0) + 14, 0x2563eb, "open border"},
                           {kFieldX + 1, FieldY(0) + 14, 0x2563eb, "2 px wide"},
                           {kFieldX + 100, OptionY(0, 0) - 9, 0xf8fafc, "selected row"},
                           {kFieldX + 100, OptionY(0, 2) - 9, kWhite, "other row"}},
                          &shot),
            "");
  SaveShot(shot, "gallery_settings_open.png");
  EXPECT_TRUE(FindColour(shot, kFieldX + kFieldW - 24, OptionY(0, 0) - 6, kFieldX + kFieldW - 8, OptionY(0, 0) + 6,
                         0x2563eb, 60, 1)
                  .found())
      << "check mark";
  // Pressing row 3 tints it; releasing picks it.
  ASSERT_TRUE(MovePointer(kFieldX + 100, OptionY(0, 3)));
  // Press and release are sent apart so that the pressed tint stays on the screen long enough to
  // be read; a full click would also close the list.
  ASSERT_TRUE(RunXdotool({"mousedown", "1"}));
  EXPECT_EQ(WaitForPixels({{kFieldX + 100, OptionY(0, 3) - 9, 0xeef2f7, "pressed row"}}), "");
  ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return chosen_.size() == 1; }));
  EXPECT_EQ(chosen_[0], std::make_tuple(std::string("resolution"), 3));
  EXPECT_EQ(window_->get_larvion_resolution_index(), 3);
  ASSERT_TRUE(PumpUntil([] { return !window_->get_resolution_popup_open(); }));
  // The opacity is read without a wait: it must already be 0 by the time the popup counts as
  // closed.
  EXPECT_EQ(window_->get_resolution_popup_opacity(), 0) << "no fade-out after a pick";
  EXPECT_EQ(WaitForPixels({{kFieldX, FieldY(0) + 14, 0xe2e8f0, "closed border", 40}}), "");
}

TEST_F(GallerySettingsTest, ClickOutsideClosesWithoutChoosing) {
  OpenField(2);
  // "20 Mbps" (row 3) selected.
  EXPECT_EQ(WaitForPixels({{kFieldX + 100, OptionY(2, 3) - 9, 0xf8fafc, "20 Mbps selected"}}), "");
  const int behind = window_->get_behind_clicks();
  // A click on another field only closes the open list.
  ASSERT_TRUE(testing::ClickAt(kFieldX + 60, FieldY(0) + 14));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_bandwidth_popup_open(); }));
  // And a click far outside it reaches nothing either.
  OpenField(1);
  ASSERT_TRUE(testing::ClickAt(700, 500));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_frame_rate_popup_open(); }));
  // This click lands on the same spot as the one that closed the list. Had that one passed
  // through, the count would be two above the start instead of one.
  AwaitEarlierInput(700, 500);
  EXPECT_EQ(window_->get_behind_clicks(), behind + 1) << "only the control click got through";
  EXPECT_FALSE(window_->get_resolution_popup_open());
  EXPECT_TRUE(chosen_.empty());
  EXPECT_EQ(window_->get_larvion_bandwidth_index(), 3);
  EXPECT_EQ(window_->get_larvion_frame_rate_index(), 0);
  // Positive control: a pick in the same list is reported.
  OpenField(2);
  ASSERT_TRUE(testing::ClickAt(kFieldX + 100, OptionY(2, 5)));
  ASSERT_TRUE(PumpUntil([&] { return chosen_.size() == 1; }));
  EXPECT_EQ(chosen_[0], std::make_tuple(std::string("bandwidth"), 5));
  EXPECT_EQ(window_->get_larvion_bandwidth_index(), 5);
}

TEST_F(GallerySettingsTest, IndexOutsideTheListShowsNothingAndAPickRepairsIt) {
  // The frame rate list has 7 entries, 0 to 6, so 7 is the first index past its end.
  window_->set_larvion_frame_rate_index(7);
  OpenField(1);
  ASSERT_TRUE(PumpUntil([] { return window_->get_frame_rate_popup_open(); }));
  // No row is marked: no check mark anywhere in the list.
  EXPECT_EQ(WaitForPixels({{kFieldX + 100, OptionY(1, 0) - 9, kWhite, "row 0 not selected"}}), "");
  // The search runs from row 0 down to row 6, y 209 to 367, so a mark on any row would be found.
  EXPECT_FALSE(FindColour(Shot(), kFieldX + kFieldW - 24, OptionY(1, 0) - 10, kFieldX + kFieldW - 8, OptionY(1, 6) + 10,
                          0x2563eb, 60, 1)
                   .found());
  ASSERT_TRUE(testing::ClickAt(kFieldX + 100, OptionY(1, 2)));
  ASSERT_TRUE(PumpUntil([&] { return chosen_.size() == 1; }));
  EXPECT_EQ(chosen_[0], std::make_tuple(std::string("frame_rate"), 2));
  EXPECT_EQ(window_->get_larvion_frame_rate_index(), 2);
  // Reopened, the picked row carries the mark.
  OpenField(1);
  EXPECT_EQ(WaitForPixels({{kFieldX + 100, OptionY(1, 2) - 9, 0xf8fafc, "row 2 selected"}}), "");
  ASSERT_TRUE(testing::ClickAt(kFieldX + 100, OptionY(1, 2)));
  ASSERT_TRUE(PumpUntil([&] { return chosen_.size() == 2; })) << "picking the selected entry picks again";
}

TEST_F(GallerySettingsTest, LanguageSwitchRetranslatesTheOpenList) {
  OpenField(0);
  // "Auto" (entry 147, the selected row) becomes solid blocks: its label
  // fills whole pixels in the selected row's blue.
  std::vector<SharedString> texts(testing::kEnglishGalleryTexts.begin(), testing::kEnglishGalleryTexts.end());
  texts[147] = "\u2588\u2588\u2588\u2588";
  const auto blue_label = [] {
    return FindColour(Shot(), kListX + 8, OptionY(0, 0) - 8, kListX + 120, OptionY(0, 0) + 8, 0x1d4ed8, 3, 8).found();
  };
  ASSERT_FALSE(blue_label());
  window_->global<GalleryStrings>().set_texts(texts);
  EXPECT_TRUE(PumpUntil(blue_label));
  // The field's value follows too; the numeric entries stay.
  EXPECT_TRUE(FindColour(Shot(), kFieldX + 8, FieldY(0) + 4, kFieldX + 120, FieldY(0) + 24, 0x202124, 3, 8).found());
  // The text table belongs to the shared window, so the English one has to go back in before the
  // test ends; the open list must follow this change as well.
  window_->global<GalleryStrings>().set_texts(
      std::vector<SharedString>(testing::kEnglishGalleryTexts.begin(), testing::kEnglishGalleryTexts.end()));
  ASSERT_TRUE(PumpUntil([&] { return !blue_label(); }));
  ASSERT_TRUE(testing::ClickAt(700, 500));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_resolution_popup_open(); }));
}

TEST_F(GallerySettingsTest, ErrorLineShowsUnderTheCard) {
  const auto red = [] { return FindColour(Shot(), 28, 108 + 144, 374, 108 + 176, 0xc53e3e, 60, 1).found(); };
  ASSERT_FALSE(red());
  window_->set_larvion_settings_error_text("Could not save the hub settings.");
  ASSERT_TRUE(PumpUntil(red));
  window_->set_larvion_settings_error_text("");
  ASSERT_TRUE(PumpUntil([&] { return !red(); }));
}

TEST_F(GallerySettingsTest, ReducedMotionRevealsAtOnce) {
  // Set before the list opens, and turned off again at the end because the flag stays in the
  // window the other tests use.
  window_->global<Motion>().set_reduced_motion(true);
  OpenField(0);
  // Without motion the opacity jumps from 0 to 1 when the reveal timer fires.
  ASSERT_TRUE(PumpUntil([] { return window_->get_resolution_popup_opacity() == 1; }));
  ASSERT_TRUE(testing::ClickAt(kFieldX + 100, OptionY(0, 7)));
  ASSERT_TRUE(PumpUntil([&] { return chosen_.size() == 1; }));
  EXPECT_EQ(window_->get_larvion_resolution_index(), 7);
  window_->global<Motion>().set_reduced_motion(false);
}

// ---- Switch rows and the note text ----

// Row 1 at (20, 20), row 2 at (20, 60), the hinted row at (20, 100), all
// 300 px wide: each track at x 268, 7 px down, 40 x 22.
constexpr int kTrackX = 268;
// The tracks are 40 px apart: 27, 67 and 107 for rows 0 to 2. The tests add 11, half of the
// track's 22 px, to hit its middle line.
int TrackY(int row) { return 20 + 40 * row + 7; }

class SwitchRowsTest : public GalleryDialogsTest {
 protected:
  void SetUp() override {
    window_->set_page(2);
    window_->set_first_checked(false);
    window_->set_second_checked(false);
    window_->set_hinted_checked(false);
    window_->set_rows_enabled(true);
    window_->set_rows_divider(true);
    events_.clear();
    hints_.clear();
    // One list takes the events of both rows in the order they are raised, so a test can check the
    // order as well as the names.
    window_->on_row_event([this](const SharedString& what, bool on) { events_.emplace_back(std::string(what), on); });
    window_->on_hint_requested([this](bool hovering, float x, float y) { hints_.emplace_back(hovering, x, y); });
    // This pixel is grey when the switch is off and under the white knob when it is on, so it
    // shows that the reset of a switch left on has been drawn.
    ASSERT_EQ(WaitForPixels({{kTrackX + 30, TrackY(0) + 11, 0xcbd5e1, "first track off"}}), "");
  }
  std::vector<std::tuple<std::string, bool>> events_;
  std::vector<std::tuple<bool, float, float>> hints_;
};

TEST_F(SwitchRowsTest, ClickTogglesBeforeClickedAndMovesTheKnob) {
  Image shot = Whole();
  EXPECT_EQ(WaitForPixels({{kTrackX + 30, TrackY(0) + 11, 0xcbd5e1, "off track right of the knob"},
                           {kTrackX + 11, TrackY(0) + 11, kWhite, "knob at the left"},
                           {100, 20 + 35, 0xe5e9f0, "divider"}},
                          &shot),
            "");
  SaveShot(shot, "gallery_switch_rows.png");
  ASSERT_TRUE(testing::ClickAt(kTrackX + 20, TrackY(0) + 11));
  // Waits for both events, so the order below is checked on a complete pair: the row flips its
  // value first and then reports the click, and both carry the new value.
  ASSERT_TRUE(PumpUntil([&] { return events_.size() == 2; }));
  EXPECT_EQ(events_[0], std::make_tuple(std::string("first toggled"), true));
  EXPECT_EQ(events_[1], std::make_tuple(std::string("first clicked"), true));
  EXPECT_TRUE(window_->get_first_checked());
  // The knob is now read at 29 px instead of 11, the mirrored place on the 40 px track, which
  // leaves the pixel at 8 to the green.
  EXPECT_EQ(WaitForPixels({{kTrackX + 8, TrackY(0) + 11, 0x22c55e, "on track left of the knob"},
                           {kTrackX + 29, TrackY(0) + 11, kWhite, "knob at the right"}}),
            "");
  // Set from outside, the knob moves back the same way.
  window_->set_first_checked(false);
  EXPECT_EQ(WaitForPixels({{kTrackX + 11, TrackY(0) + 11, kWhite, "knob back"},
                           {kTrackX + 30, TrackY(0) + 11, 0xcbd5e1, "off again"}}),
            "");
}

TEST_F(SwitchRowsTest, WithoutToggleOnClickOnlyClickedIsRaised) {
  ASSERT_TRUE(testing::ClickAt(kTrackX + 20, TrackY(1) + 11));
  ASSERT_TRUE(PumpUntil([&] { return !events_.empty(); }));
  // A second event raised by the same click would have arrived by the time this later click is
  // counted, so the size check below is final.
  AwaitEarlierInput(700, 600);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], std::make_tuple(std::string("second clicked"), false));
  EXPECT_FALSE(window_->get_second_checked());
  // The row shows whatever its setting holds.
  window_->set_second_checked(true);
  EXPECT_EQ(WaitForPixels({{kTrackX + 8, TrackY(1) + 11, 0x22c55e, "on"}}), "");
}

TEST_F(SwitchRowsTest, DisabledRowIgnoresClicksAndGreysOut) {
  // The flag disables the first row but leaves the second usable, which then serves as the control
  // below.
  window_->set_rows_enabled(false);
  window_->set_rows_divider(false);
  EXPECT_EQ(WaitForPixels({{kTrackX + 30, TrackY(0) + 11, 0xe2e8f0, "disabled track"},
                           {100, 20 + 35, kWhite, "no divider"}}),
            "");
  EXPECT_TRUE(FindColour(Shot(), 32, 20, 200, 56, 0x9ba5b3, 50, 1).found()) << "greyed label";
  ASSERT_TRUE(testing::ClickAt(kTrackX + 20, TrackY(0) + 11));
  // The enabled second row answers: the click before has been handled.
  ASSERT_TRUE(testing::ClickAt(kTrackX + 20, TrackY(1) + 11));
  ASSERT_TRUE(PumpUntil([&] { return !events_.empty(); }));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(std::get<0>(events_[0]), "second clicked");
  EXPECT_FALSE(window_->get_first_checked());
  window_->set_first_checked(true);
  EXPECT_EQ(WaitForPixels({{kTrackX + 8, TrackY(0) + 11, 0xe2e8f0, "disabled whatever checked is"}}), "");
}

TEST_F(SwitchRowsTest, HintedRowReportsThePointerInWindowCoordinates) {
  auto& hints = hints_;
  ASSERT_TRUE(MovePointer(150, 118));
  ASSERT_TRUE(PumpUntil([&] { return !hints.empty() && std::get<0>(hints.back()); }));
  // The row starts at (20, 100), so a position within the row would be (130, 18); 150 and 118 show
  // that the window's coordinates are passed on.
  EXPECT_NEAR(std::get<1>(hints.back()), 150, 1);
  EXPECT_NEAR(std::get<2>(hints.back()), 118, 1);
  ASSERT_TRUE(MovePointer(170, 125));
  // One move can bring more than one report, so the wait looks at the latest until it has the new
  // x; y is then read from that same end of the list.
  ASSERT_TRUE(PumpUntil([&] { return std::abs(std::get<1>(hints.back()) - 170) < 1; }));
  EXPECT_NEAR(std::get<2>(hints.back()), 125, 1);
  ASSERT_TRUE(MovePointer(150, 300));
  ASSERT_TRUE(PumpUntil([&] { return !std::get<0>(hints.back()); }));
  // Its switch still toggles.
  ASSERT_TRUE(testing::ClickAt(kTrackX + 20, TrackY(2) + 11));
  ASSERT_TRUE(PumpUntil([] { return window_->get_hinted_checked(); }));
}

TEST_F(SwitchRowsTest, NoteTextWrapsCentredAndAsksForItsHeight) {
  window_->set_note_width(300);
  window_->set_note_text("Short note");
  ASSERT_TRUE(PumpUntil([] { return window_->get_note_height() > 0; }));
  const float one_line = window_->get_note_height();
  const Image shot = Shot();
  SaveShot(shot, "gallery_dialog_note_text.png");
  const Box text = FindColour(shot, 400, 20, 700, 60, 0x30343b, 80, 1);
  ASSERT_TRUE(text.found());
  // The component is 300 px wide from x 400 on, so its middle is 550.
  EXPECT_NEAR((text.left + text.right) / 2.0, 550, 4) << "centred";
  EXPECT_GE(text.top, 30) << "10 px below the component's top";
  const std::string long_text =
      "The device stays in its groups until you remove it; the new group is created when you save the dialog.";
  window_->set_note_text(long_text);
  ASSERT_TRUE(PumpUntil([&] { return window_->get_note_height() > 1.5f * one_line; }));
  // Read at 300 px, before the width is halved; the same text must then need more height.
  const float wide = window_->get_note_height();
  window_->set_note_width(150);
  ASSERT_TRUE(PumpUntil([&] { return window_->get_note_height() > wide; })) << "narrower: more lines";
}

}  // namespace
}  // namespace brennvale::ui
