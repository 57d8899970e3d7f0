// The dialog buttons, the compact buttons and the release-note rows in one
// test window, driven by real pointer and key input under Xvfb and checked
// on the screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gui/ui/shared_buttons_window.h"
#include "gui/ui_runtime/testing/gallery_test_support.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "gui/ui_runtime/testing/window_suite.h"

namespace brennvale::ui {
namespace {

using testing::Box;
using testing::FindColour;
using testing::MovePointer;
using testing::PumpUntil;
using testing::RunXdotool;
using testing::WaitForPixels;

constexpr int kWindowW = 640, kWindowH = 400;
constexpr uint32_t kGround = 0xE5E7EB;
// Dialog buttons: 112 x 36 at y 20; the auto-width one 34 high at x 410.
constexpr int kDialogY = 20, kDialogH = 36;
constexpr int kSecondaryX = 20, kPrimaryX = 150, kDestructiveX = 280, kAutoX = 410;
// Compact buttons, 32 high at y 80.
constexpr int kCompactY = 80;
constexpr int kCompactX = 20, kCompactAutoX = 130, kCompactFixedX = 400;
constexpr int kNotesX = 20, kNotesY = 140;

enum Button { kSecondary, kPrimary, kDestructive, kAuto, kCompact, kCompactAuto, kCompactFixed };

class SharedButtonsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    window_ = testing::ShowNewWindow<SharedButtonsWindow>({kWindowW - 5, kWindowH - 5, kGround, "ground"},
                                                     [](SharedButtonsWindow&) {});
    ASSERT_NE(window_, nullptr);
  }
  static void TearDownTestSuite() { testing::CloseWindow(window_); }
  void SetUp() override {
    ASSERT_NE(window_, nullptr);
    window_->set_clicks(std::vector<int>(7, 0));
    window_->set_dialog_enabled(true);
    window_->set_compact_enabled(true);
    window_->set_notes(std::vector<ReleaseNoteBlock>{});
    window_->set_auto_text("Install update");
    window_->set_auto_tooltip("");
    window_->set_compact_auto_text("Refresh status");
    window_->set_compact_fixed_text("Cancel");
    // Park the pointer and take the focus off the buttons.
    ASSERT_TRUE(testing::ClickAt(kWindowW - 5, kWindowH - 5));
    ASSERT_TRUE(PumpUntil([&] { return window_->get_ground_has_focus(); }));
  }
  // Clicks the ground and waits for it: input sent before has been handled.
  // (A click on a disabled button reaches the ground too.)
  static void AwaitEarlierInput() {
    const int before = window_->get_background_clicks();
    ASSERT_TRUE(testing::ClickAt(kWindowW - 5, kWindowH - 5));
    ASSERT_TRUE(PumpUntil([&] {
      return window_->get_background_clicks() > before && window_->get_last_ground_press_x() == kWindowW - 5;
    }));
  }
  static int Clicks(Button which) { return window_->get_clicks()[which]; }
  static bool WaitClicks(Button which, int count) {
    return PumpUntil([&] { return window_->get_clicks()[which] == count; });
  }

  static std::shared_ptr<SharedButtonsWindow> window_;
};
std::shared_ptr<SharedButtonsWindow> SharedButtonsTest::window_;

struct ColourRow {
  const char* what;
  int x, y, w, h;
  Button clicks;
  uint32_t rest, hover, pressed;
  // Border pixel at rest, hovered and pressed; 0 where the button has none.
  uint32_t border_rest, border_hover, border_pressed;
};

TEST_F(SharedButtonsTest, BodiesAndBordersFollowHoverAndPress) {
  const ColourRow rows[] = {
      {"dialog secondary", kSecondaryX, kDialogY, 112, kDialogH, kSecondary, 0xFFFFFF, 0xF8FAFC, 0xEEF2F7, 0xCBD5E1,
       0x94A3B8, 0x64748B},
      {"dialog primary", kPrimaryX, kDialogY, 112, kDialogH, kPrimary, 0x2563EB, 0x1D4ED8, 0x1E40AF, 0, 0, 0},
      {"dialog destructive", kDestructiveX, kDialogY, 112, kDialogH, kDestructive, 0xDC2626, 0xB42318, 0x912018, 0, 0,
       0},
      {"compact primary", kCompactX, kCompactY, 92, 32, kCompact, 0x2563EB, 0x1D4ED8, 0x1E40AF, 0, 0, 0},
      {"compact secondary", kCompactAutoX, kCompactY, 112, 32, kCompactAuto, 0xFFFFFF, 0xF8FAFC, 0xEEF2F7, 0xCBD5E1,
       0x94A3B8, 0x64748B},
  };
  for (const ColourRow& r : rows) {
    SCOPED_TRACE(r.what);
    // Body pixel left of the label; border pixel on the left edge's middle.
    const int bx = r.x + 5, by = r.y + r.h / 2, ex = r.x, ey = r.y + r.h / 2;
    const uint32_t edge_rest = r.border_rest ? r.border_rest : r.rest;
    const uint32_t edge_hover = r.border_hover ? r.border_hover : r.hover;
    const uint32_t edge_pressed = r.border_pressed ? r.border_pressed : r.pressed;
    EXPECT_EQ(WaitForPixels({{bx, by, r.rest, "rest body"}, {ex, ey, edge_rest, "rest edge", 4}}), "");
    ASSERT_TRUE(MovePointer(r.x + r.w / 2, r.y + r.h / 2));
    EXPECT_EQ(WaitForPixels({{bx, by, r.hover, "hovered body"}, {ex, ey, edge_hover, "hovered edge", 4}}), "");
    ASSERT_TRUE(RunXdotool({"mousedown", "1"}));
    EXPECT_EQ(WaitForPixels({{bx, by, r.pressed, "pressed body"}, {ex, ey, edge_pressed, "pressed edge", 4}}), "");
    ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
    EXPECT_TRUE(WaitClicks(r.clicks, 1)) << "one click on release";
    ASSERT_TRUE(MovePointer(kWindowW - 5, kWindowH - 5));
    EXPECT_EQ(WaitForPixels({{bx, by, r.rest, "rest again"}}), "");
  }
  Image shot = testing::WaitForSettledScreen(kWindowW, kWindowH);
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
    EXPECT_TRUE(testing::WritePng(shot, std::string(dir) + "/shared_buttons.png"));
  }
}

TEST_F(SharedButtonsTest, FocusIndicationShowsAfterTabOnly) {
  ASSERT_TRUE(MovePointer(kWindowW - 5, kWindowH - 5));
  ASSERT_TRUE(testing::FocusWindowUnderPointer());
  // Tab reaches the secondary button first: 2-wide blue border.
  ASSERT_TRUE(testing::PressKey("Tab"));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_secondary_focus_shown(); }));
  EXPECT_EQ(WaitForPixels({{kSecondaryX + 1, kDialogY + 18, 0x2563EB, "focus border", 4}}), "");
  // On to the primary button: blue border, white ring 3 inside the edge.
  ASSERT_TRUE(testing::PressKey("Tab"));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_primary_focus_shown(); }));
  EXPECT_FALSE(window_->get_secondary_focus_shown());
  EXPECT_EQ(WaitForPixels({{kSecondaryX, kDialogY + 18, 0xCBD5E1, "secondary border back", 4},
                           {kPrimaryX + 3, kDialogY + 18, 0xFFFFFF, "inner ring", 40},
                           {kPrimaryX + 6, kDialogY + 18, 0x2563EB, "body inside the ring"}}),
            "");
  // Return and Space each click once and keep the indication.
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(WaitClicks(kPrimary, 1));
  ASSERT_TRUE(testing::PressKey("space"));
  ASSERT_TRUE(WaitClicks(kPrimary, 2));
  AwaitEarlierInput();
  EXPECT_EQ(Clicks(kPrimary), 2);
  // A click focuses without the indication.
  ASSERT_TRUE(testing::ClickAt(kPrimaryX + 56, kDialogY + 18));
  ASSERT_TRUE(WaitClicks(kPrimary, 3));
  EXPECT_TRUE(window_->get_primary_has_focus());
  EXPECT_FALSE(window_->get_primary_focus_shown());
  ASSERT_TRUE(MovePointer(kWindowW - 5, kWindowH - 5));
  EXPECT_EQ(WaitForPixels({{kPrimaryX + 3, kDialogY + 18, 0x2563EB, "no ring after a click"}}), "");
  // Return on the clicked button shows it again.
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(WaitClicks(kPrimary, 4));
  EXPECT_TRUE(window_->get_primary_focus_shown());
  // Other keys are not taken.
  ASSERT_TRUE(testing::PressKey("a"));
  AwaitEarlierInput();
  EXPECT_EQ(Clicks(kPrimary), 4);
}

TEST_F(SharedButtonsTest, DisabledDialogButtonsDimAndIgnoreInput) {
  window_->set_dialog_enabled(false);
  const int y = kDialogY + 18;
  EXPECT_EQ(WaitForPixels({{kPrimaryX + 5, y, testing::Over(0x2563EB73, kGround), "dimmed primary"},
                           {kSecondaryX + 5, y, testing::Over(0xFFFFFF73, kGround), "dimmed secondary"},
                           {kSecondaryX, y, testing::Over(0xE2E8F073, kGround), "disabled border", 4}}),
            "");
  ASSERT_TRUE(testing::ClickAt(kPrimaryX + 56, y));
  ASSERT_TRUE(testing::ClickAt(kSecondaryX + 56, y));
  EXPECT_EQ(WaitForPixels({{kPrimaryX + 5, y, testing::Over(0x2563EB73, kGround), "no hover while disabled"}}), "");
  // Tab skips them: the auto-width button is the first that takes it.
  ASSERT_TRUE(MovePointer(kWindowW - 5, kWindowH - 5));
  ASSERT_TRUE(testing::FocusWindowUnderPointer());
  ASSERT_TRUE(testing::PressKey("Tab"));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_auto_has_focus(); }));
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(WaitClicks(kAuto, 1));
  AwaitEarlierInput();
  EXPECT_EQ(Clicks(kPrimary) + Clicks(kSecondary) + Clicks(kDestructive), 0);
  window_->set_dialog_enabled(true);
  ASSERT_TRUE(testing::ClickAt(kPrimaryX + 56, y));
  EXPECT_TRUE(WaitClicks(kPrimary, 1));
}

TEST_F(SharedButtonsTest, TooltipShowsAfterTheDelayUnderTheButton) {
  window_->set_auto_tooltip("Go");
  const int bubble_y = kDialogY + 34 + 6 + 14;
  const auto hovered_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(MovePointer(kAutoX + 40, kDialogY + 17));
  EXPECT_EQ(WaitForPixels({{kAutoX + 4, bubble_y, 0x24324A, "bubble"}}), "");
  EXPECT_GE(std::chrono::steady_clock::now() - hovered_at, std::chrono::milliseconds(450));
  // Narrower than the button: it starts at the button's left edge.
  EXPECT_EQ(WaitForPixels({{kAutoX - 3, bubble_y, kGround, "nothing left of the button"}}), "");
  // Leaving destroys it; coming back starts the delay again.
  ASSERT_TRUE(MovePointer(kWindowW - 5, kWindowH - 5));
  EXPECT_EQ(WaitForPixels({{kAutoX + 4, bubble_y, kGround, "bubble gone"}}), "");
  const auto again_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(MovePointer(kAutoX + 40, kDialogY + 17));
  EXPECT_EQ(WaitForPixels({{kAutoX + 4, bubble_y, 0x24324A, "bubble again"}}), "");
  EXPECT_GE(std::chrono::steady_clock::now() - again_at, std::chrono::milliseconds(450));
  // Wider than the button: its right edge lines up with the button's.
  window_->set_auto_tooltip("Installs the new version now");
  const int right = kAutoX + int(window_->get_auto_width());
  Box bubble;
  ASSERT_TRUE(PumpUntil([&] {
    bubble = FindColour(testing::WaitForSettledScreen(kWindowW, kWindowH), 0, bubble_y + 11, kWindowW, bubble_y + 12,
                        0x24324A);
    return bubble.found() && bubble.left < kAutoX - 10;
  }, std::chrono::seconds(5))) << bubble.left << ".." << bubble.right;
  // Its right end: the edge pixels blend, the ones beside them do not.
  EXPECT_EQ(WaitForPixels({{right - 3, bubble_y, 0x24324A, "bubble's right end"},
                           {right + 1, bubble_y, kGround, "nothing right of the button"}}),
            "");
}

// A primary label is drawn bold, so it is measured bold: the same words make
// a wider primary button, and none of them is elided.
TEST_F(SharedButtonsTest, PrimaryAutoWidthMeasuresTheBoldLabel) {
  window_->set_compact_auto_text("Enregistrer les paramètres");
  ASSERT_TRUE(PumpUntil([&] {
    return window_->get_compact_primary_auto_width() > window_->get_compact_auto_width() &&
           window_->get_compact_auto_width() > 112;
  })) << window_->get_compact_primary_auto_width() << " vs " << window_->get_compact_auto_width();
}

TEST_F(SharedButtonsTest, AutoWidthFollowsTheLabelAboveItsMinimum) {
  struct Case {
    const char* text;
    float dialog_min, dialog_max, compact_min, compact_max;
  } cases[] = {{"", 110, 110, 112, 112},
               {"Go", 110, 110, 112, 112},
               {"Install the update and restart now", 180, 400, 180, 400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    window_->set_auto_text(c.text);
    window_->set_compact_auto_text(c.text);
    ASSERT_TRUE(PumpUntil([&] {
      return window_->get_auto_width() >= c.dialog_min && window_->get_auto_width() <= c.dialog_max;
    })) << window_->get_auto_width();
    ASSERT_TRUE(PumpUntil([&] {
      return window_->get_compact_auto_width() >= c.compact_min && window_->get_compact_auto_width() <= c.compact_max;
    })) << window_->get_compact_auto_width();
    // The picture agrees with the reported width.
    Box body;
    ASSERT_TRUE(PumpUntil([&] {
      body = FindColour(testing::WaitForSettledScreen(kWindowW, kWindowH), kAutoX - 2, kDialogY + 3, kWindowW,
                        kDialogY + 6, 0x2563EB);
      return body.found() && std::abs(body.right - body.left + 1 - window_->get_auto_width()) <= 2;
    })) << body.left << ".." << body.right;
  }
}

TEST_F(SharedButtonsTest, CompactButtonDisabledAndElided) {
  window_->set_compact_enabled(false);
  const int y = kCompactY + 16;
  EXPECT_EQ(WaitForPixels({{kCompactAutoX + 5, y, 0xF1F5F9, "disabled body"},
                           {kCompactAutoX, y, 0xE2E8F0, "disabled border", 4}}),
            "");
  // The label is drawn in #98A2B3: some pixel of its box comes close.
  const Image shot = testing::WaitForSettledScreen(kWindowW, kWindowH);
  EXPECT_TRUE(FindColour(shot, kCompactAutoX + 12, kCompactY + 4, kCompactAutoX + 100, kCompactY + 28, 0x98A2B3, 24, 1)
                  .found());
  ASSERT_TRUE(testing::ClickAt(kCompactAutoX + 50, y));
  EXPECT_EQ(WaitForPixels({{kCompactAutoX + 5, y, 0xF1F5F9, "no hover while disabled"}}), "");
  AwaitEarlierInput();
  EXPECT_EQ(Clicks(kCompactAuto), 0);
  window_->set_compact_enabled(true);
  ASSERT_TRUE(testing::ClickAt(kCompactAutoX + 50, y));
  EXPECT_TRUE(WaitClicks(kCompactAuto, 1));
  // A label longer than the fixed 80 px is elided inside the body.
  window_->set_compact_fixed_text("Cancel the self-hosted server settings");
  Image after = testing::WaitForSettledScreen(kWindowW, kWindowH);
  const Box ink = FindColour(after, kCompactFixedX, kCompactY + 2, kWindowW, kCompactY + 30, 0x3C4D63, 60, 1);
  ASSERT_TRUE(ink.found());
  EXPECT_GE(ink.left, kCompactFixedX + 10);
  EXPECT_LE(ink.right, kCompactFixedX + 70);
}

TEST_F(SharedButtonsTest, ReleaseNoteRowsStackWithTheirGaps) {
  auto block = [](const char* text, bool gap) { return ReleaseNoteBlock{{BodyRun{text, ""}}, gap}; };
  window_->set_notes(std::vector<ReleaseNoteBlock>{block("First", false)});
  ASSERT_TRUE(PumpUntil([&] { return window_->get_notes_height() > 10; }));
  const float one = window_->get_notes_height();
  window_->set_notes(std::vector<ReleaseNoteBlock>{block("First", false), block("Second", false)});
  ASSERT_TRUE(PumpUntil([&] { return window_->get_notes_height() > one + 1; }));
  EXPECT_FLOAT_EQ(window_->get_notes_height(), 2 * one) << "rows touch without a gap";
  window_->set_notes(std::vector<ReleaseNoteBlock>{block("First", false), block("Second", true)});
  ASSERT_TRUE(PumpUntil([&] { return window_->get_notes_height() > 2 * one + 1; }));
  EXPECT_FLOAT_EQ(window_->get_notes_height(), 2 * one + 6);
  // A long block wraps at the column's width and grows its row.
  std::string words;
  for (int i = 0; i < 12; ++i) words += "release notes wrap here ";
  window_->set_notes(std::vector<ReleaseNoteBlock>{block(words.c_str(), false)});
  ASSERT_TRUE(PumpUntil([&] { return window_->get_notes_height() > 2 * one; }));
  // The text is dark on the white column.
  const Image shot = testing::WaitForSettledScreen(kWindowW, kWindowH);
  const Box ink = FindColour(shot, kNotesX, kNotesY, kNotesX + 400, kNotesY + 200, 0x111827, 40, 1);
  ASSERT_TRUE(ink.found());
  EXPECT_GT(ink.bottom - ink.top, int(one));
  window_->set_notes(std::vector<ReleaseNoteBlock>{});
  ASSERT_TRUE(PumpUntil([&] { return window_->get_notes_height() == 0; }));
}

TEST_F(SharedButtonsTest, ReleaseNoteLinksAreBlueInsideTheirSentenceAndLongRunsWrapInsideTheRow) {
  constexpr char kNotes[] = "https://brennvale.app/notes";
  window_->set_notes(std::vector<ReleaseNoteBlock>{{{BodyRun{"First", ""}}, false}});
  ASSERT_TRUE(PumpUntil([&] { return window_->get_notes_height() > 10; }));
  const float line = window_->get_notes_height();
  std::string chinese;
  for (int i = 0; i < 6; ++i) chinese += "修复了多显示器上的启动问题";
  std::vector<BodyRun> many;
  for (int i = 0; i < 23; ++i) many.push_back({"w" + std::to_string(i) + " ", ""});
  many.push_back({"end", kNotes});
  const struct Row {
    const char* name;
    std::vector<BodyRun> runs;
    bool one_line;      // the whole block on one line
    bool link_beside;   // the link on the text's line, after it; else below it
  } rows[] = {
      {"a link that fits follows the text on its line",
       {{"Fixed the start-up, see ", ""}, {"the notes", kNotes}, {".", ""}}, true, true},
      {"a link too long for the rest of the line wraps under the text, inside the row",
       {{"Fixed the start-up, see ", ""}, {"BrennvaleReleaseNotesForVersionOnePointEightAndEveryEarlierOneToo", kNotes}},
       false, false},
      {"an unspaced Chinese run wraps inside the row, its link after it",
       {{chinese, ""}, {"说明", kNotes}}, false, false},
      {"the last of the 24 runs a row holds is drawn too", many, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    window_->set_notes(std::vector<ReleaseNoteBlock>{{row.runs, false}});
    Image shot;
    Box link;
    ASSERT_TRUE(PumpUntil([&] {
      shot = testing::WaitForSettledScreen(kWindowW, kWindowH);
      link = FindColour(shot, kNotesX, kNotesY, kNotesX + 415, kNotesY + 240, 0x0000FF, 40, 1);
      return link.found() && (row.one_line ? window_->get_notes_height() == line : window_->get_notes_height() > line);
    })) << "the link in the link colour";
    const Box text = FindColour(shot, kNotesX, kNotesY, kNotesX + 415, kNotesY + 240, 0x111827, 40, 1);
    ASSERT_TRUE(text.found());
    const float height = window_->get_notes_height();
    // Nothing is drawn past the row's 400 px nor below its height: the row
    // is as tall as its text.
    EXPECT_LT(std::max(text.right, link.right), kNotesX + 400);
    EXPECT_LE(std::max(text.bottom, link.bottom), kNotesY + int(height) + 1);
    EXPECT_GT(std::max(text.bottom, link.bottom), kNotesY + int(height) - int(line));
    if (row.one_line) {
      EXPECT_FLOAT_EQ(height, line);
    }
    if (row.link_beside) {
      EXPECT_LT(std::abs(link.bottom - text.bottom), 3) << "on the text's line";
      EXPECT_GT(link.left, text.left + 50) << "after the text";
    } else {
      EXPECT_GT(link.top, text.top + int(line) / 2) << "on a line below the text's first";
      EXPECT_GT(height, 1.5f * line);
    }
  }
  window_->set_notes(std::vector<ReleaseNoteBlock>{});
  ASSERT_TRUE(PumpUntil([&] { return window_->get_notes_height() == 0; }));
}

}  // namespace
}  // namespace brennvale::ui
