// The delayed button tooltip in a test window under Xvfb: its delay, its
// size from the text and its place under the button, read off the screen.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "gui/ui/delayed_tooltip_window.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"

namespace brennvale::ui {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::Box;
using testing::PumpFor;
using testing::PumpUntil;

constexpr uint32_t kBubble = 0x24324a;
constexpr uint32_t kWhite = 0xffffff;
// Two 110 x 34 buttons; a bubble's top is 6 px under its button.
constexpr int kButtonW = 110, kButtonH = 34;
constexpr int kFirstX = 200, kFirstY = 40, kSecondX = 340, kSecondY = 140;

class DelayedTooltipTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(InstalledNodeRuntime(), nullptr);
    window_ = DelayedTooltipWindow::create();
    ASSERT_NE(window_, nullptr);
    ASSERT_TRUE(testing::ShowAtOrigin(*window_, {5, 5, kWhite, "window"}));
  }
  static void TearDownTestSuite() {
    window_.reset();
    PumpFor(milliseconds(20));
  }
  void TearDown() override {
    testing::RunXdotool({"mouseup", "1"});
    testing::MovePointer(470, 230);
    window_->set_first_created(false);
    PumpUntil([] { return !window_->get_second_hovered(); });
  }
  // The first button's bubble lies in y 40..140, the second's below.
  static Box FindBubble(bool first) {
    return testing::FindColour(testing::GrabScreen(480, 240), 0, first ? kFirstY : kSecondY, 480, first ? kSecondY : 240,
                               kBubble, 2, 4);
  }
  // The bubble's box once it is drawn; not found when it never is.
  static Box WaitForBubble(bool first) {
    Box box;
    PumpUntil(
        [&] {
          box = FindBubble(first);
          return box.found();
        },
        milliseconds(3000));
    return box;
  }
  static std::shared_ptr<DelayedTooltipWindow> window_;
};
std::shared_ptr<DelayedTooltipWindow> DelayedTooltipTest::window_;

// Size and place by text: a short one-line text is 28 high at the button's
// left edge; one wider than the button meets its right edge; one wider
// than 240 wraps in a 260-wide box that grows in height.
TEST_F(DelayedTooltipTest, SizeAndPlaceFollowTheText) {
  struct Case {
    const char* text;
    bool wider_than_button;
    bool wraps;
  } cases[] = {
      {"Go", false, false},
      {"Copy the local password now", true, false},
      {"Automatic unlock is not yet supported on this device, try again later", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    window_->set_first_text(c.text);
    window_->set_first_created(true);
    const Box box = WaitForBubble(true);
    ASSERT_TRUE(box.found());
    EXPECT_EQ(box.top, kFirstY + kButtonH + 6);
    const int width = box.right - box.left + 1, height = box.bottom - box.top + 1;
    if (c.wider_than_button) {
      EXPECT_EQ(box.right, kFirstX + kButtonW - 1) << "right edges meet";
      EXPECT_GT(width, kButtonW);
    } else {
      EXPECT_EQ(box.left, kFirstX) << "left edges meet";
      EXPECT_LT(width, kButtonW);
      EXPECT_GT(width, 20);
    }
    if (c.wraps) {
      EXPECT_EQ(width, 260);
      EXPECT_GE(height, 40) << "two lines";
    } else {
      EXPECT_LT(width, 260);
      EXPECT_EQ(height, 28);
    }
    window_->set_first_created(false);
    ASSERT_TRUE(PumpUntil([] { return !FindBubble(true).found(); }));
  }
}

// Nothing shows for the first 450 ms; a tooltip destroyed before then never
// shows; a new creation waits again from the start.
TEST_F(DelayedTooltipTest, ShowsOnlyAfterTheDelay) {
  window_->set_first_text("Go");
  window_->set_first_created(true);
  PumpFor(milliseconds(250));
  window_->set_first_created(false);
  PumpFor(milliseconds(450));
  EXPECT_FALSE(FindBubble(true).found());

  const auto created = steady_clock::now();
  window_->set_first_created(true);
  ASSERT_TRUE(WaitForBubble(true).found());
  EXPECT_GE(steady_clock::now() - created, milliseconds(450));
}

// Hover creates it, a press destroys it at once, the release over the
// button waits 450 ms again.
TEST_F(DelayedTooltipTest, HoverAndPressDriveTheHostsCondition) {
  const auto hovered = steady_clock::now();
  ASSERT_TRUE(testing::MovePointer(kSecondX + 55, kSecondY + 17));
  const Box box = WaitForBubble(false);
  ASSERT_TRUE(box.found());
  EXPECT_GE(steady_clock::now() - hovered, milliseconds(450));
  EXPECT_EQ(box.right, kSecondX + kButtonW - 1);
  EXPECT_EQ(box.top, kSecondY + kButtonH + 6);

  ASSERT_TRUE(testing::RunXdotool({"mousedown", "1"}));
  ASSERT_TRUE(PumpUntil([] { return window_->get_second_pressed(); }));
  EXPECT_EQ(testing::WaitForPixels({{box.left + 4, box.top + 4, kWhite, "gone while pressed"}}), "");
  const auto released = steady_clock::now();
  ASSERT_TRUE(testing::RunXdotool({"mouseup", "1"}));
  ASSERT_TRUE(WaitForBubble(false).found());
  EXPECT_GE(steady_clock::now() - released, milliseconds(450));
}

}  // namespace
}  // namespace brennvale::ui
