// The prompt dialog and its switch row in a test window that hosts them the
// way the main window hosts its service prompt, driven by real pointer and
// key input under Xvfb and checked on the screen.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "gui/ui/prompt_dialog_window.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"

namespace brennvale::ui {
namespace {

using testing::Box;
using testing::FindColour;
using testing::PumpFor;
using testing::PumpUntil;
using testing::RunXdotool;
using testing::WaitForPixels;

// 560 x 480 window: the card is 480 px wide at x 40, its content column
// 24 px in and 416 px wide; the footer's buttons end 24 px before its right
// edge, the switch at the column's right end.
constexpr int kWindowW = 560, kWindowH = 480;
constexpr int kCardX = 40, kCardW = 480;
constexpr int kColumnX = kCardX + 24, kColumnW = kCardW - 64;
constexpr int kFooterRight = kCardX + kCardW - 24;
constexpr int kSwitchX = kColumnX + kColumnW - 40;
constexpr uint32_t kScrim = 0xB6BAC1;  // #152238 at alpha 0x50 over white

std::string S(int v) { return std::to_string(v); }

class PromptDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(InstalledNodeRuntime(), nullptr);
    window_ = PromptDialogWindow::create();
    ASSERT_NE(window_, nullptr);
    ASSERT_TRUE(testing::ShowAtOrigin(*window_, {5, 5, kScrim, "scrim", 3}));
  }
  static void TearDownTestSuite() {
    window_.reset();
    PumpFor(std::chrono::milliseconds(20));
  }
  void SetUp() override {
    ASSERT_NE(window_, nullptr);
    primary_ = secondary_ = 0;
    window_->on_primary_clicked([this] { ++primary_; });
    window_->on_secondary_clicked([this] { ++secondary_; });
    window_->set_prompt_open(false);
    ASSERT_EQ(WaitForPixels({{5, 5, 0xFFFFFF, "no scrim"}}), "");
    window_->set_host_height(kWindowH);
    window_->set_prompt_title("Install Brennvale Service");
    window_->set_message("Administrator permission is required to control this device while it is locked.");
    window_->set_status_text("");
    window_->set_status_succeeded(false);
    window_->set_busy(false);
    window_->set_show_switch(false);
    window_->set_switch_text("Do not remind again");
    window_->set_switch_checked(false);
    window_->set_primary_text("Install");
    window_->set_secondary_text("Cancel");
    window_->set_prompt_open(true);
    ASSERT_EQ(WaitForPixels({{5, 5, kScrim, "scrim", 3}}), "");
    ASSERT_TRUE(PumpUntil([&] { return window_->get_dialog_height() > 113; }));
  }
  void TearDown() override { RunXdotool({"mousemove", S(kWindowW - 3), S(kWindowH - 3)}); }

  // Clicks the scrim beside the card and waits for it: input sent before has
  // been handled by then.
  static void AwaitEarlierInput() {
    const int before = window_->get_scrim_clicks();
    ASSERT_TRUE(testing::ClickAt(kCardX / 2, kWindowH / 2));
    ASSERT_TRUE(PumpUntil([&] { return window_->get_scrim_clicks() == before + 1; }));
  }
  float Height() const { return window_->get_dialog_height(); }
  int CardY() const { return int((kWindowH - Height()) / 2); }
  // Middle of the footer's button row.
  int FooterMidY() const { return int((kWindowH - Height()) / 2 + Height() - 56 + 16); }
  static Image Shot() { return testing::WaitForSettledScreen(kWindowW, kWindowH); }
  // The switch track: the first row of the switch column in a track colour.
  Box Track() const {
    Box track;
    PumpUntil([&] {
      const Image shot = Shot();
      for (uint32_t colour : {0xCBD5E1u, 0x22C55Eu, 0xE2E8F0u}) {
        track = FindColour(shot, kSwitchX, CardY() + 24, kSwitchX + 40, FooterMidY() - 40, colour, 2, 3);
        if (track.found()) return true;
      }
      return false;
    });
    return track;
  }

  static std::shared_ptr<PromptDialogWindow> window_;
  int primary_ = 0, secondary_ = 0;
};
std::shared_ptr<PromptDialogWindow> PromptDialogTest::window_;

TEST_F(PromptDialogTest, FooterButtonsFireTheirCallbacks) {
  EXPECT_FLOAT_EQ(Height(), window_->get_dialog_natural_height()) << "a short message is not capped";
  EXPECT_FLOAT_EQ(window_->get_dialog_width(), 480);
  const int y = FooterMidY();
  // Both labels are short: two 80 px buttons 8 px apart at the right end.
  Image shot;
  EXPECT_EQ(WaitForPixels({{kFooterRight - 6, y, 0x2563EB, "primary button"},
                           {kFooterRight - 80 - 8 - 6, y, 0xFFFFFF, "secondary button"},
                           {kFooterRight - 80 - 4, y, 0xF8FAFC, "gap between the buttons"},
                           {kFooterRight - 2 * 80 - 8 - 12, y, 0xF8FAFC, "card left of the buttons"},
                           {kCardX + 200, CardY() + int(Height()) - 73, 0xE5E9F0, "divider above the footer", 20}},
                          &shot),
            "");
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
    EXPECT_TRUE(testing::WritePng(shot, std::string(dir) + "/prompt_dialog.png"));
  }
  ASSERT_TRUE(RunXdotool({"mousemove", S(kFooterRight - 40), S(y)}));
  EXPECT_EQ(WaitForPixels({{kFooterRight - 6, y, 0x1D4ED8, "hovered primary"}}), "");
  ASSERT_TRUE(testing::ClickAt(kFooterRight - 40, y));
  ASSERT_TRUE(PumpUntil([&] { return primary_ == 1; }));
  ASSERT_TRUE(testing::ClickAt(kFooterRight - 80 - 8 - 40, y));
  ASSERT_TRUE(PumpUntil([&] { return secondary_ == 1; }));
  EXPECT_EQ(primary_, 1);
  // The card swallows clicks; the host closes it, not the dialog.
  ASSERT_TRUE(testing::ClickAt(kCardX + 20, CardY() + 10));
  ASSERT_TRUE(testing::ClickAt(kFooterRight - 40, y));
  ASSERT_TRUE(PumpUntil([&] { return primary_ == 2; }));
  EXPECT_TRUE(window_->get_prompt_open());
}

TEST_F(PromptDialogTest, ButtonsSizeToTheirLabelsAndTheSecondaryIsOptional) {
  window_->set_secondary_text("");
  const int y = FooterMidY();
  EXPECT_EQ(WaitForPixels({{kFooterRight - 80 - 8 - 40, y, 0xF8FAFC, "no secondary button"},
                           {kFooterRight - 6, y, 0x2563EB, "primary at the right end"}}),
            "");
  // A one-letter label keeps 80 px; a long one widens the button.
  window_->set_primary_text("K");
  Box button;
  ASSERT_TRUE(PumpUntil([&] {
    button = FindColour(Shot(), kCardX, y - 2, kFooterRight + 4, y + 2, 0x2563EB);
    return button.found() && button.right - button.left + 1 >= 78 && button.right - button.left + 1 <= 81;
  })) << "width " << button.right - button.left + 1;
  window_->set_primary_text("Install the background service for every user of this device");
  ASSERT_TRUE(PumpUntil([&] {
    button = FindColour(Shot(), kCardX, y - 2, kFooterRight + 4, y + 2, 0x2563EB);
    return button.found() && button.right - button.left + 1 > 200;
  }));
  EXPECT_NEAR(button.right, kFooterRight - 1, 1) << "still at the right end";
  ASSERT_TRUE(testing::ClickAt(button.left + 10, y));
  ASSERT_TRUE(PumpUntil([&] { return primary_ == 1; }));
}

TEST_F(PromptDialogTest, BusyGreysTheButtonsAndBlocksThem) {
  window_->set_busy(true);
  const int y = FooterMidY();
  EXPECT_EQ(WaitForPixels({{kFooterRight - 6, y, 0xF1F5F9, "busy primary"},
                           {kFooterRight - 80 - 8 - 6, y, 0xF1F5F9, "busy secondary"}}),
            "");
  ASSERT_TRUE(testing::ClickAt(kFooterRight - 80 - 8 - 40, y));
  ASSERT_TRUE(testing::ClickAt(kFooterRight - 40, y));
  EXPECT_EQ(WaitForPixels({{kFooterRight - 6, y, 0xF1F5F9, "no hover while busy"}}), "");
  AwaitEarlierInput();
  EXPECT_EQ(primary_ + secondary_, 0);
  window_->set_busy(false);
  EXPECT_EQ(WaitForPixels({{kFooterRight - 80 - 8 - 6, y, 0xFFFFFF, "secondary enabled again"}}), "");
  ASSERT_TRUE(testing::ClickAt(kFooterRight - 80 - 8 - 40, y));
  ASSERT_TRUE(PumpUntil([&] { return secondary_ == 1; }));
  EXPECT_EQ(primary_, 0);
}

TEST_F(PromptDialogTest, KeysDoNotOperateTheDialog) {
  // The buttons take no focus: Return, space and Escape reach nothing.
  ASSERT_TRUE(RunXdotool({"mousemove", S(kCardX + 20), S(CardY() + 10)}));
  ASSERT_TRUE(testing::FocusWindowUnderPointer());
  for (const char* key : {"Return", "space", "Escape", "Tab", "Return", "Tab", "space"}) ASSERT_TRUE(testing::PressKey(key));
  AwaitEarlierInput();
  EXPECT_EQ(primary_ + secondary_, 0);
  EXPECT_TRUE(window_->get_prompt_open());
  ASSERT_TRUE(testing::ClickAt(kFooterRight - 40, FooterMidY()));
  ASSERT_TRUE(PumpUntil([&] { return primary_ == 1; }));
}

TEST_F(PromptDialogTest, StatusLineColourFollowsTheState) {
  const float without = window_->get_dialog_natural_height();
  struct Case {
    bool succeeded, busy;
    uint32_t colour;
    const char* what;
  } cases[] = {{false, false, 0xDC2626, "failure red"},
               {false, true, 0x64748B, "busy grey"},
               {true, true, 0x22C55E, "success stays green while busy"},
               {true, false, 0x22C55E, "success green"}};
  // Solid blocks, so the line's colour fills whole pixels.
  window_->set_status_text("\u2588\u2588\u2588\u2588\u2588\u2588");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window_->set_status_succeeded(c.succeeded);
    window_->set_busy(c.busy);
    Box line;
    ASSERT_TRUE(PumpUntil([&] {
      line = FindColour(Shot(), kColumnX, CardY() + 24, kColumnX + kColumnW, FooterMidY() - 30, c.colour);
      return line.found();
    }));
    EXPECT_LT(line.left, kColumnX + 3) << "at the column's left edge";
  }
  // One line under a 16 px gap.
  EXPECT_GT(window_->get_dialog_natural_height() - without, 16 + 12);
  window_->set_status_text("");
  ASSERT_TRUE(PumpUntil([&] { return window_->get_dialog_natural_height() == without; }));
}

TEST_F(PromptDialogTest, LongMessageScrollsInsideTheHeightLimit) {
  std::string message;
  for (int i = 0; i < 40; ++i) message += "Line " + std::to_string(i) + "\n";
  window_->set_message(message);
  ASSERT_TRUE(PumpUntil([&] { return Height() == kWindowH - 32; }));
  EXPECT_GT(window_->get_dialog_natural_height(), kWindowH - 32);
  EXPECT_EQ(CardY(), 16);
  const int y = FooterMidY();
  EXPECT_EQ(WaitForPixels({{kFooterRight - 6, y, 0x2563EB, "footer at the bottom"},
                           {kCardX + 200, 16 + kWindowH - 32 - 73, 0xE5E9F0, "divider", 20}}),
            "");
  // Wheel over the card's footer does not reach the list behind the overlay;
  // over the scrim it does.
  ASSERT_TRUE(RunXdotool({"mousemove", S(kCardX + 60), S(y)}));
  ASSERT_TRUE(RunXdotool({"click", "--repeat", "3", "5"}));
  AwaitEarlierInput();
  EXPECT_EQ(window_->get_behind_viewport_y(), 0) << "the card keeps the wheel";
  // The same wheel over the scrim reaches the list behind it.
  ASSERT_TRUE(RunXdotool({"click", "--repeat", "3", "5"}));
  AwaitEarlierInput();
  EXPECT_LT(window_->get_behind_viewport_y(), 0);
  // The message scrolls under the wheel: the title leaves the top.
  const auto title_shown = [&] {
    return FindColour(Shot(), kColumnX + 100, CardY() + 26, kColumnX + 240, CardY() + 46, 0x111827, 40, 1).found();
  };
  ASSERT_TRUE(title_shown());
  ASSERT_TRUE(RunXdotool({"mousemove", S(kColumnX + 100), S(CardY() + 150)}));
  ASSERT_TRUE(RunXdotool({"click", "--repeat", "3", "5"}));
  ASSERT_TRUE(PumpUntil([&] { return !title_shown(); }));
}

TEST_F(PromptDialogTest, SwitchTogglesByClickOnlyOnTheSwitch) {
  window_->set_show_switch(true);
  const Box track = Track();
  ASSERT_TRUE(track.found());
  const int ty = track.top + 11;
  // Unchecked: knob on the left, grey track under its right half.
  Image shot;
  EXPECT_EQ(WaitForPixels({{kSwitchX + 10, ty, 0xFFFFFF, "knob left"}, {kSwitchX + 30, ty, 0xCBD5E1, "grey track"}}, &shot),
            "");
  ASSERT_TRUE(testing::ClickAt(kSwitchX + 20, ty));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_switch_checked(); }));
  EXPECT_EQ(WaitForPixels({{kSwitchX + 10, ty, 0x22C55E, "green track"}, {kSwitchX + 30, ty, 0xFFFFFF, "knob right"}}, &shot),
            "");
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
    EXPECT_TRUE(testing::WritePng(shot, std::string(dir) + "/prompt_dialog_switch.png"));
  }
  // The label takes no clicks, and keys do not reach the switch.
  ASSERT_TRUE(testing::ClickAt(kColumnX + 20, ty));
  ASSERT_TRUE(testing::FocusWindowUnderPointer());
  for (const char* key : {"space", "Return", "Tab", "space"}) ASSERT_TRUE(testing::PressKey(key));
  AwaitEarlierInput();
  EXPECT_TRUE(window_->get_switch_checked());
  ASSERT_TRUE(testing::ClickAt(kSwitchX + 20, ty));
  ASSERT_TRUE(PumpUntil([&] { return !window_->get_switch_checked(); }));
  EXPECT_EQ(WaitForPixels({{kSwitchX + 10, ty, 0xFFFFFF, "knob back left"}}), "");
}

TEST_F(PromptDialogTest, SwitchFollowsTheHostAndSurvivesRemoval) {
  window_->set_show_switch(true);
  const Box track = Track();
  ASSERT_TRUE(track.found());
  const int ty = track.top + 11;
  window_->set_switch_checked(true);
  EXPECT_EQ(WaitForPixels({{kSwitchX + 30, ty, 0xFFFFFF, "knob moved by the host"}, {kSwitchX + 10, ty, 0x22C55E, "green"}}),
            "");
  const float with_switch = window_->get_dialog_natural_height();
  window_->set_show_switch(false);
  ASSERT_TRUE(PumpUntil([&] { return window_->get_dialog_natural_height() == with_switch - 16 - 22; }))
      << "a one-line label gives a 22 px row";
  window_->set_show_switch(true);
  EXPECT_EQ(WaitForPixels({{kSwitchX + 30, ty, 0xFFFFFF, "still checked"}}), "");
  EXPECT_TRUE(window_->get_switch_checked());
  // A label of several lines grows the row; the switch stays at its top.
  // Card and switch are both read off one screenshot, since the card's
  // height probe can trail what is drawn.
  const auto switch_offset = [] {
    const Image shot = Shot();
    const Box card = FindColour(shot, kCardX + 100, 0, kCardX + 200, kWindowH, 0xF8FAFC, 2, 100);
    const Box green = FindColour(shot, kSwitchX, card.top + 24, kSwitchX + 40, kWindowH, 0x22C55E, 2, 3);
    return card.found() && green.found() ? green.top - card.top : -1;
  };
  int row_top = -1;
  ASSERT_TRUE(PumpUntil([&] { return (row_top = switch_offset()) > 0; }));
  const float one_line = window_->get_dialog_natural_height();
  window_->set_switch_text("Do not remind again\nabout the background service\nof this device");
  ASSERT_TRUE(PumpUntil([&] { return window_->get_dialog_natural_height() > one_line + 10; }));
  // The taller card is drawn a little after its height is known: it is
  // drawn once the card's bottom edge has moved down.
  const int bottom_before = int((kWindowH + one_line) / 2);
  ASSERT_TRUE(PumpUntil([&] {
    const Image shot = Shot();
    return FindColour(shot, kCardX + 100, bottom_before + 2, kCardX + 200, kWindowH, 0xF8FAFC, 2, 100).found();
  })) << "the card never grew on screen";
  int offset = 0;
  EXPECT_TRUE(PumpUntil([&] {
    offset = switch_offset();
    return std::abs(offset - row_top) <= 1;
  })) << "switch row at " << offset << ", not " << row_top;
}

TEST_F(PromptDialogTest, BusySwitchIsGreyAndInert) {
  window_->set_show_switch(true);
  window_->set_switch_checked(true);
  const Box track = Track();
  ASSERT_TRUE(track.found());
  const int ty = track.top + 11;
  window_->set_busy(true);
  EXPECT_EQ(WaitForPixels({{kSwitchX + 10, ty, 0xE2E8F0, "busy track"}, {kSwitchX + 30, ty, 0xFFFFFF, "knob stays right"}}),
            "");
  ASSERT_TRUE(testing::ClickAt(kSwitchX + 20, ty));
  AwaitEarlierInput();
  EXPECT_TRUE(window_->get_switch_checked());
  window_->set_busy(false);
  EXPECT_EQ(WaitForPixels({{kSwitchX + 10, ty, 0x22C55E, "enabled again, still checked"}}), "");
  EXPECT_TRUE(window_->get_switch_checked());
  ASSERT_TRUE(testing::ClickAt(kSwitchX + 20, ty));
  ASSERT_TRUE(PumpUntil([&] { return !window_->get_switch_checked(); }));
}

}  // namespace
}  // namespace brennvale::ui
