// The main window's push button under Xvfb: variant colours, the focus
// border and ring that only keyboard focus shows, Return and Space, the
// disabled state, the delayed tooltip and the fade of the home page's build
// of the button.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "gui/ui/card_button_window.h"
#include "gui/ui_runtime/motion_preference.h"
#include "gui/ui_runtime/testing/dialog_test_support.h"
#include "gui/ui_runtime/testing/gallery_test_support.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "gui/ui_runtime/testing/window_suite.h"

namespace brennvale::ui {
namespace {

using namespace testing::dialog_tests;
using testing::ClickAt;
using testing::FocusWindowUnderPointer;
using testing::PressKey;

class CardButtonTest : public testing::SharedWindowTest<CardButtonWindow> {
 protected:
  static void SetUpTestSuite() { Show({460, 220, 0xffffff, "window"}, [](CardButtonWindow&) {}); }
  void SetUp() override {
    SharedWindowTest::SetUp();
    window_->set_primary_enabled(true);
    window_->set_neutral_clicks(0);
    window_->set_primary_clicks(0);
    window_->set_window_keys("");
    MovePointer(460, 220);
    ASSERT_TRUE(ClickAt(460, 220));
    ASSERT_TRUE(FocusWindowUnderPointer());
  }
};

TEST_F(CardButtonTest, VariantsDrawTheirRestColours) {
  EXPECT_EQ(WaitForPixels({{169, 44, 0x2563eb, "primary"},
                           {320, 55, 0xfef3c7, "amber"},
                           {260, 55, 0xf59e0b, "amber border", 40},
                           {57, 44, 0xffffff, "neutral is transparent"}}),
            "");
}

TEST_F(CardButtonTest, TabShowsTheFocusBorderAndAClickHidesIt) {
  // Tab navigation reaches the button after the window's own focus scope.
  for (int i = 0; i < 4 && !window_->get_neutral_focus_visible(); ++i) {
    ASSERT_TRUE(PressKey("Tab"));
    PumpUntil([&] { return window_->get_neutral_focus_visible(); }, milliseconds(300));
  }
  ASSERT_TRUE(window_->get_neutral_focus_visible());
  EXPECT_EQ(WaitForPixels({{40, 57, 0x2563eb, "2 px focus border", 30}, {43, 57, 0xffffff, "white ring", 30}}), "");
  ASSERT_TRUE(PressKey("Return"));
  ASSERT_TRUE(PressKey("space"));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_neutral_clicks() == 2; }));
  ASSERT_TRUE(PressKey("a"));
  EXPECT_TRUE(PumpUntil([&] { return window_->get_window_keys() == "a"; })) << "other keys go on to the window";
  ASSERT_TRUE(ClickAt(57, 57));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_neutral_clicks() == 3; }));
  EXPECT_FALSE(window_->get_neutral_focus_visible()) << "a click keeps the focus but hides its border";
}

TEST_F(CardButtonTest, ADisabledButtonIsDimmedAndInert) {
  window_->set_primary_enabled(false);
  // #2563EB at 0.45 over white.
  EXPECT_EQ(WaitForPixels({{169, 44, Over(0x2563eb73, 0xffffff), "dimmed primary", 4}}), "");
  ASSERT_TRUE(ClickAt(169, 59));
  PumpFor(milliseconds(100));
  EXPECT_EQ(window_->get_primary_clicks(), 0);
  window_->set_primary_enabled(true);
  ASSERT_TRUE(ClickAt(169, 59));
  EXPECT_TRUE(PumpUntil([&] { return window_->get_primary_clicks() == 1; }));
}

TEST_F(CardButtonTest, TheTooltipWaitsBeforeItShows) {
  ASSERT_TRUE(MovePointer(57, 57));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_neutral_tooltip_shown(); }));
  const auto start = std::chrono::steady_clock::now();
  // The bubble (#24324A) appears below the button after its delay.
  ASSERT_EQ(WaitForPixels({{45, 84, 0x24324a, "tooltip bubble", 6}}), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(350));
  ASSERT_TRUE(MovePointer(460, 220));
  EXPECT_TRUE(PumpUntil([&] { return !window_->get_neutral_tooltip_shown(); }));
}

// Each channel of `c` strictly between those of `from` and `to`.
bool StrictlyBetween(Color c, Color from, Color to) {
  for (int shift : {0, 8, 16}) {
    const int v = (c.argb >> shift) & 0xFF, a = (from.argb >> shift) & 0xFF, b = (to.argb >> shift) & 0xFF;
    if (v <= std::min(a, b) || v >= std::max(a, b)) return false;
  }
  return true;
}

// The home page's button (the connect button's colours) fades its face
// over 120 ms on hover and leave, and jumps under reduced motion.
TEST_F(CardButtonTest, TheHomeButtonFadesItsFaceUnlessMotionIsReduced) {
  const Color idle = Color::FromRgb(0x25, 0x63, 0xeb), hover = Color::FromRgb(0x1d, 0x4e, 0xd8);
  const bool system_choice = ReducedMotion();
  for (bool reduced : {true, false}) {
    SCOPED_TRACE(reduced ? "reduced motion" : "full motion");
    SetReducedMotion(reduced);
    ASSERT_TRUE(PumpUntil([&] { return window_->get_home_face() == idle; }));
    // Sampled every few ms: some sample of a fade lies in between. A starved
    // process can sleep through one fade, so the pointer goes in and out
    // until a sample catches one; a jump never gives one.
    int in_between = 0;
    for (int fade = 0; fade < 10 && (reduced ? fade < 2 : in_between == 0); ++fade) {
      const bool entering = fade % 2 == 0;
      const Color from = entering ? idle : hover, to = entering ? hover : idle;
      ASSERT_TRUE(entering ? MovePointer(89, 149) : MovePointer(460, 220));
      ASSERT_TRUE(PumpUntil([&] {
        const Color c = window_->get_home_face();
        if (StrictlyBetween(c, from, to)) ++in_between;
        return c == to;
      }));
    }
    if (reduced) {
      EXPECT_EQ(in_between, 0);
    } else {
      EXPECT_GT(in_between, 0);
    }
    ASSERT_TRUE(MovePointer(460, 220));
    ASSERT_TRUE(PumpUntil([&] { return window_->get_home_face() == idle; }));
  }
  SetReducedMotion(system_choice);
}

}  // namespace
}  // namespace brennvale::ui
