// The main window's push button under Xvfb: variant colours, the focus
// border and ring that only keyboard focus shows, Return and Space, the
// disabled state and the delayed tooltip.
#include <gtest/gtest.h>

#include <chrono>

#include "gui/ui/card_button_window.h"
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

}  // namespace
}  // namespace brennvale::ui
