// The gallery's glyph button and check box in a test window under Xvfb:
// real pointer input, colours read off the screen.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "gui/ui/gallery_parts_window.h"
#include "gui/ui_runtime/testing/gallery_test_support.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"

namespace brennvale::ui {
namespace {

using std::chrono::milliseconds;
using testing::Over;
using testing::PixelProbe;
using testing::PumpFor;
using testing::PumpUntil;
using testing::RunXdotool;
using testing::WaitForPixels;

constexpr uint32_t kStrip = 0x4a4e55;
constexpr uint32_t kWhite = 0xffffff;
constexpr uint32_t kBubble = 0x22252be8;

class GalleryPartsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(InstalledNodeRuntime(), nullptr);
    window_ = GalleryPartsWindow::create();
    ASSERT_NE(window_, nullptr);
    ASSERT_TRUE(testing::ShowAtOrigin(*window_, {85, 55, kStrip, "dark strip"}));
  }
  static void TearDownTestSuite() {
    window_.reset();
    PumpFor(milliseconds(20));
  }
  void TearDown() override {
    RunXdotool({"mouseup", "1"});
    RunXdotool({"mousemove", "470", "350"});
    PumpUntil([] { return !window_->get_toolbar_hovered() && !window_->get_box_hovered(); });
  }
  static bool Hover(int x, int y) { return RunXdotool({"mousemove", std::to_string(x), std::to_string(y)}); }
  static std::shared_ptr<GalleryPartsWindow> window_;
};
std::shared_ptr<GalleryPartsWindow> GalleryPartsTest::window_;

// The toolbar button sits at (100, 60), 26 x 23, on the dark strip.
TEST_F(GalleryPartsTest, GlyphButtonHoverColourAndHintPlacement) {
  int clicks = 0;
  window_->on_toolbar_clicked([&] { ++clicks; });
  EXPECT_EQ(window_->get_toolbar_width(), 26);
  EXPECT_EQ(WaitForPixels({{102, 71, kStrip, "idle: transparent over the strip"}, {110, 40, kWhite, "no bubble"}}), "");

  struct Case {
    const char* hint;
    PixelProbe bubble_or_white;  // a pixel the bubble covers, or white when none shows
    PixelProbe beside;           // a pixel on the far side of the bubble
  } cases[] = {
      // Wider than the button: right edges aligned, the bubble grows left,
      // its lower edge 3 px above the button (y 33..57).
      {"Remove from Larvion", {124, 40, Over(kBubble, kWhite), "long hint bubble"}, {128, 40, kWhite, "right of it"}},
      // Narrower: left edges aligned.
      {"Go", {101, 40, Over(kBubble, kWhite), "short hint bubble"}, {97, 40, kWhite, "left of it"}},
      {"", {110, 40, kWhite, "empty hint: no bubble"}, {124, 40, kWhite, "none anywhere"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hint);
    window_->set_toolbar_hint(c.hint);
    ASSERT_TRUE(Hover(113, 71));
    ASSERT_TRUE(PumpUntil([] { return window_->get_toolbar_hovered(); }));
    EXPECT_EQ(WaitForPixels({{102, 71, Over(0xffffff2e, kStrip), "hovered background", 3}, c.bubble_or_white, c.beside}), "");
  }
  // The long hint's left edge lies left of the button.
  window_->set_toolbar_hint("Remove from Larvion");
  EXPECT_EQ(WaitForPixels({{92, 40, Over(kBubble, kWhite), "bubble reaches left of the button"}}), "");

  ASSERT_TRUE(RunXdotool({"mousedown", "1"}));
  EXPECT_EQ(WaitForPixels({{102, 71, Over(0x598cf273, kStrip), "pressed background", 3}}), "");
  ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return clicks == 1; }));
  window_->set_toolbar_hint("Rename");
}

// The row delete button at (300, 60), 24 x 26: red under the pointer,
// its hint below it.
TEST_F(GalleryPartsTest, RowButtonColoursAndHintBelow) {
  int clicks = 0;
  window_->on_row_clicked([&] { ++clicks; });
  EXPECT_EQ(WaitForPixels({{302, 73, kWhite, "idle: transparent"}}), "");
  ASSERT_TRUE(Hover(312, 73));
  EXPECT_EQ(WaitForPixels({{302, 73, 0xf04438, "hovered red"}, {312, 100, kWhite, "no hint: no bubble"}}), "");
  window_->set_row_hint("Delete group");
  // 29 px below the button's top: y 89..113, right edges aligned at 324.
  EXPECT_EQ(WaitForPixels({{322, 100, Over(kBubble, kWhite), "bubble below"}, {326, 100, kWhite, "right of it"}}), "");
  ASSERT_TRUE(RunXdotool({"mousedown", "1"}));
  EXPECT_EQ(WaitForPixels({{302, 73, 0xd92d20, "pressed red"}}), "");
  ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return clicks == 1; }));
  window_->set_row_hint("");
}

// The check box at (20, 150), 21 x 21; (22, 160) is inside, left of the
// check glyph; (20, 160) is on the border.
TEST_F(GalleryPartsTest, CheckBoxColoursByStateAndClicks) {
  window_->set_box_checked(false);
  window_->set_box_enabled(true);
  const auto box = [](uint32_t background, uint32_t border, const char* what) {
    return WaitForPixels({{22, 160, background, what}, {20, 160, border, "border"}});
  };
  EXPECT_EQ(box(0xeef2f7, 0xe2e8f0, "idle unchecked"), "");
  window_->set_box_checked(true);
  EXPECT_EQ(box(0x3564e3, 0xe2e8f0, "idle checked"), "");
  ASSERT_TRUE(Hover(30, 160));
  ASSERT_TRUE(PumpUntil([] { return window_->get_box_hovered(); }));
  EXPECT_EQ(box(0x4574f0, 0x2563eb, "hovered checked"), "");
  window_->set_box_checked(false);
  EXPECT_EQ(box(0xe2e8f0, 0x2563eb, "hovered unchecked, set from outside"), "");

  // A click inverts it; pressed shows the darker colour until the release.
  ASSERT_TRUE(RunXdotool({"click", "1"}));
  ASSERT_TRUE(PumpUntil([] { return window_->get_box_checked(); }));
  ASSERT_TRUE(RunXdotool({"mousedown", "1"}));
  EXPECT_EQ(box(0x254cc0, 0x2563eb, "pressed checked"), "");
  ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_box_checked(); }));
  EXPECT_EQ(box(0xe2e8f0, 0x2563eb, "released over it: hovered unchecked"), "");

  // Disabled: grey, no blue border under the pointer, clicks ignored. The
  // click on the enabled wide box afterwards is the positive control.
  window_->set_box_enabled(false);
  window_->set_box_checked(true);
  EXPECT_EQ(WaitForPixels({{22, 160, 0xf1f5f9, "disabled"}, {20, 160, 0xe2e8f0, "border stays idle"}}), "");
  // Both disabled states share the grey: the check mark tells them apart.
  EXPECT_TRUE(PumpUntil([] {
    return testing::FindColour(testing::GrabScreen(480, 200), 21, 151, 40, 170, 0x8b8f95, 30, 2).found();
  })) << "grey check mark";
  ASSERT_TRUE(RunXdotool({"click", "1"}));
  ASSERT_TRUE(testing::ClickAt(100, 160));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_wide_box_checked(); }));
  EXPECT_TRUE(window_->get_box_checked()) << "the disabled box ignored its click";
  window_->set_box_enabled(true);
  window_->set_box_checked(false);
}

// An enlarged box (80, 140, 40 x 40) keeps its glyph centred.
TEST_F(GalleryPartsTest, CheckGlyphStaysCentredInALargerBox) {
  window_->set_wide_box_checked(true);
  ASSERT_TRUE(Hover(470, 350));
  const Image shot = testing::WaitForSettledScreen(480, 200);
  const testing::Box mark = testing::FindColour(shot, 82, 142, 118, 178, kWhite, 40, 2);
  ASSERT_TRUE(mark.found());
  EXPECT_NEAR(mark.cx(), 100, 2);
  EXPECT_NEAR(mark.cy(), 160, 2);
  EXPECT_EQ(testing::PixelAt(shot, 83, 160), 0x3564e3u);
}


// The three-dot face with compact rows: the menu opens right-aligned under
// the button, the danger row sits below its divider, a disabled row with a
// hint explains itself after 450 ms and cannot be chosen.
TEST_F(GalleryPartsTest, IconMenuDangerRowAndDisabledHint) {
  std::vector<int> activated;
  window_->on_dots_activated([&](int i) { activated.push_back(i); });
  ASSERT_TRUE(testing::ClickAt(414, 234));
  ASSERT_TRUE(PumpUntil([] { return window_->get_dots_open(); }));
  // Menu (268, 252), 160 x 83: rows of 24 from 3 px inside, the danger row
  // 5 px lower, its divider 2 px below row 1.
  EXPECT_EQ(WaitForPixels({{404, 228, 0xdbeafe, "face while open"},
                           {400, 267, 0xe2e8f0, "row 0 highlighted"},
                           {300, 305, 0xe5e9f0, "danger divider", 3},
                           {400, 320, kWhite, "danger row idle"}}),
            "");
  // The disabled row: hovering it highlights nothing, its hint waits 450 ms.
  const auto hovered = std::chrono::steady_clock::now();
  ASSERT_TRUE(Hover(400, 291));
  ASSERT_TRUE(PumpUntil([] { return window_->get_dots_highlighted() == 1; }));
  EXPECT_EQ(WaitForPixels({{330, 311, 0x24324a, "hint below the row"}}), "");
  EXPECT_GE(std::chrono::steady_clock::now() - hovered, milliseconds(450));
  EXPECT_EQ(WaitForPixels({{420, 291, kWhite, "disabled row not highlighted"}}), "");
  ASSERT_TRUE(RunXdotool({"click", "1"}));
  PumpFor(milliseconds(60));
  EXPECT_TRUE(window_->get_dots_open()) << "a disabled row keeps the menu open";
  ASSERT_TRUE(Hover(420, 320));
  EXPECT_EQ(WaitForPixels({{420, 320, 0xfbe0e0, "danger row highlighted"}}), "");
  ASSERT_TRUE(RunXdotool({"click", "1"}));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_dots_open(); }));
  EXPECT_EQ(activated, std::vector<int>{2});
  // From the keyboard: Space opens, Up stays on row 0, Return chooses it.
  ASSERT_TRUE(Hover(414, 234));
  ASSERT_TRUE(testing::FocusWindowUnderPointer());
  ASSERT_TRUE(testing::PressKey("space"));
  ASSERT_TRUE(PumpUntil([] { return window_->get_dots_open(); }));
  ASSERT_TRUE(testing::PressKey("Up"));
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(PumpUntil([&] { return activated.size() == 2; }));
  EXPECT_EQ(activated[1], 0);
  // Escape closes without choosing.
  ASSERT_TRUE(testing::PressKey("Down"));
  ASSERT_TRUE(PumpUntil([] { return window_->get_dots_open(); }));
  ASSERT_TRUE(testing::PressKey("Escape"));
  ASSERT_TRUE(PumpUntil([] { return !window_->get_dots_open(); }));
  EXPECT_EQ(activated.size(), 2u);
}

}  // namespace
}  // namespace brennvale::ui
