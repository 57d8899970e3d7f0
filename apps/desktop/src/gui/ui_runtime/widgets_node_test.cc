// The shared widgets' interaction rules, driven by real pointer and key
// input under Xvfb and read back through the generated classes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gui/ui/widget_gallery_window.h"
#include "gui/ui_runtime/motion_preference.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"

namespace brennvale::ui {
namespace {

using testing::PumpFor;
using testing::PumpUntil;
using testing::RunXdotool;

// Window at the origin: screen and window coordinates are the same.
class WidgetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(InstalledNodeRuntime(), nullptr);
    window_ = WidgetGalleryWindow::create();
    ASSERT_NE(window_, nullptr);
    testing::ShowAtOrigin(*window_);
  }
  void TearDown() override {
    RunXdotool({"mousemove", "470", "390"});  // park the pointer away from the widgets
    window_.reset();
    PumpFor(std::chrono::milliseconds(20));
  }
  static std::string S(int v) { return std::to_string(v); }
  // The slider's track starts 31 px from the left edge of the window.
  static int TrackToScreen(double track_x) { return static_cast<int>(31 + track_x + 0.5); }
  static double ValueToTrack(double v) { return (v - 10) * 270.0 / 490.0; }
  float PressSliderAt(int x) {
    EXPECT_TRUE(RunXdotool({"mousemove", S(x), "180", "click", "1"}));
    PumpFor(std::chrono::milliseconds(60));
    return window_->get_sensitivity();
  }

  std::shared_ptr<WidgetGalleryWindow> window_;
};

TEST_F(WidgetsTest, TitleBarDragReportsPressMovesAndRelease) {
  std::vector<int> phases;
  float last_x = -1;
  window_->on_window_drag([&](int phase, float x, float) {
    phases.push_back(phase);
    last_x = x;
  });
  ASSERT_TRUE(RunXdotool({"mousemove", "100", "16", "mousedown", "1", "mousemove", "110", "16", "mousemove", "125", "18",
                          "mouseup", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return !phases.empty() && phases.back() == 0; }));
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(phases.front(), 1);
  for (size_t i = 1; i + 1 < phases.size(); ++i) EXPECT_EQ(phases[i], 2) << "event " << i;
  EXPECT_EQ(last_x, 125);
  // Moving without a press reports nothing.
  phases.clear();
  ASSERT_TRUE(RunXdotool({"mousemove", "150", "20", "mousemove", "160", "20"}));
  PumpFor(std::chrono::milliseconds(60));
  EXPECT_TRUE(phases.empty());
}

TEST_F(WidgetsTest, TitleBarButtonsAndDoubleClick) {
  int maximize = 0, close = 0, minimize = 0;
  window_->on_maximize_clicked([&] { ++maximize; });
  window_->on_close_clicked([&] { ++close; });
  window_->on_minimize_clicked([&] { ++minimize; });
  ASSERT_TRUE(testing::ClickAt(458, 16));
  ASSERT_TRUE(PumpUntil([&] { return close == 1; }));
  ASSERT_TRUE(testing::ClickAt(378, 16));
  ASSERT_TRUE(PumpUntil([&] { return minimize == 1; }));
  ASSERT_TRUE(testing::ClickAt(418, 16));
  ASSERT_TRUE(PumpUntil([&] { return maximize == 1; }));
  ASSERT_TRUE(RunXdotool({"mousemove", "200", "16", "click", "--repeat", "2", "--delay", "60", "1"}));
  EXPECT_TRUE(PumpUntil([&] { return maximize == 2; }));

  // Not resizable: no maximize button (its place is the minimize button),
  // and a double click on the drag area does nothing.
  window_->set_title_resizable(false);
  PumpFor(std::chrono::milliseconds(30));
  ASSERT_TRUE(testing::ClickAt(418, 16));
  ASSERT_TRUE(PumpUntil([&] { return minimize == 2; }));
  ASSERT_TRUE(RunXdotool({"mousemove", "200", "16", "click", "--repeat", "2", "--delay", "60", "1"}));
  PumpFor(std::chrono::milliseconds(100));
  EXPECT_EQ(maximize, 2);
}

TEST_F(WidgetsTest, SliderPressSnapsToEndsAndTicks) {
  struct Row {
    double track_x;
    float expected;
  } rows[] = {
      {2, 10},                         // within 6 px of the left end
      {268, 500},                      // within 6 px of the right end
      {ValueToTrack(200) + 2, 200},    // near a tick
      {ValueToTrack(400) - 3, 400},    // near another tick
      {ValueToTrack(150), 150},        // elsewhere: the rounded value there
  };
  for (const Row& row : rows) {
    EXPECT_EQ(PressSliderAt(TrackToScreen(row.track_x)), row.expected) << "track x " << row.track_x;
  }
  EXPECT_EQ(window_->global<UiStrings>().get_connect(), "Connect");
}

TEST_F(WidgetsTest, SliderDragHasAThresholdAndKeepsTheGrabOffset) {
  window_->set_sensitivity(250);
  std::vector<float> committed;
  window_->on_sensitivity_committed([&](float v) { committed.push_back(v); });
  const int knob = TrackToScreen(ValueToTrack(250));
  ASSERT_TRUE(RunXdotool({"mousemove", S(knob), "180", "mousedown", "1"}));
  PumpFor(std::chrono::milliseconds(40));
  EXPECT_EQ(window_->get_sensitivity(), 250) << "a press on the knob keeps the value";
  ASSERT_TRUE(RunXdotool({"mousemove", S(knob + 2), "180"}));
  PumpFor(std::chrono::milliseconds(40));
  EXPECT_EQ(window_->get_sensitivity(), 250) << "2 px is below the drag threshold";
  EXPECT_FALSE(window_->get_slider_dragging());
  ASSERT_TRUE(RunXdotool({"mousemove", S(knob + 30), "180"}));
  PumpFor(std::chrono::milliseconds(40));
  EXPECT_TRUE(window_->get_slider_dragging());
  // 30 px on a 270 px track spanning 490 percent, from the knob's centre.
  const float expected = std::round(10 + (ValueToTrack(250) + (knob + 30 - 31 - ValueToTrack(250)) -
                                          (knob - 31 - ValueToTrack(250))) * 490.0 / 270.0);
  EXPECT_NEAR(window_->get_sensitivity(), expected, 1.0f);
  ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return !committed.empty(); }));
  EXPECT_EQ(committed.back(), window_->get_sensitivity());
  // A release also commits when nothing changed.
  PressSliderAt(TrackToScreen(ValueToTrack(200)));
  PressSliderAt(TrackToScreen(ValueToTrack(200)));
  EXPECT_TRUE(PumpUntil([&] { return committed.size() == 3; }));
}

TEST_F(WidgetsTest, VideoSettingRowReportsChoicesOnlyWhenEnabled) {
  std::vector<int> chosen;
  window_->on_quality_selected([&](int i) { chosen.push_back(i); });
  ASSERT_TRUE(testing::ClickAt(266, 119));
  ASSERT_TRUE(PumpUntil([&] { return chosen.size() == 1; }));
  EXPECT_EQ(chosen[0], 2);
  EXPECT_EQ(window_->get_quality_index(), 1) << "the highlight waits for the embedder";
  ASSERT_TRUE(testing::ClickAt(165, 119));  // the selected chip still reports
  ASSERT_TRUE(PumpUntil([&] { return chosen.size() == 2; }));
  EXPECT_EQ(chosen[1], 1);
  window_->set_quality_enabled(false);
  ASSERT_TRUE(testing::ClickAt(64, 119));
  PumpFor(std::chrono::milliseconds(80));
  EXPECT_EQ(chosen.size(), 2u);
}

TEST_F(WidgetsTest, TextFieldForwardsEditsAndReturn) {
  std::vector<std::string> edits, accepted;
  window_->on_field_edited([&](const SharedString& t) { edits.push_back(t); });
  window_->on_field_accepted([&](const SharedString& t) { accepted.push_back(t); });
  window_->set_field_text("preset");
  PumpFor(std::chrono::milliseconds(20));
  EXPECT_TRUE(edits.empty()) << "a write from the embedder is no edit";
  window_->set_field_text("");
  ASSERT_TRUE(testing::ClickAt(116, 59));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_field_focused(); }));
  ASSERT_TRUE(testing::TypeText("ab"));
  ASSERT_TRUE(PumpUntil([&] { return edits.size() == 2; }));
  EXPECT_EQ(edits, (std::vector<std::string>{"a", "ab"}));
  ASSERT_TRUE(RunXdotool({"key", "Return"}));
  ASSERT_TRUE(PumpUntil([&] { return accepted.size() == 1; }));
  EXPECT_EQ(accepted[0], "ab");
  EXPECT_EQ(window_->get_field_text(), "ab");
}

TEST_F(WidgetsTest, TooltipSizesItselfToItsText) {
  window_->set_tooltip_text("Copy");
  PumpFor(std::chrono::milliseconds(10));
  const float short_width = window_->get_tooltip_width();
  const float one_line = window_->get_tooltip_height();
  EXPECT_GT(short_width, 16);
  EXPECT_LT(short_width, 80);
  EXPECT_GT(one_line, 12);
  window_->set_tooltip_text("Copy the pairing information of this device and paste it on the other desktop");
  PumpFor(std::chrono::milliseconds(10));
  EXPECT_EQ(window_->get_tooltip_width(), 240);
  EXPECT_GT(window_->get_tooltip_height(), one_line) << "a long text wraps and the bubble grows";
}

TEST_F(WidgetsTest, TooltipIsItsTextPlusPaddingUpToTheMaximum) {
  const std::string long_text = "Copy the pairing information of this device and paste it on the other desktop";
  struct Row {
    const char* text;
    bool no_wrap;
  } rows[] = {{"Copy", false}, {"Copy", true}, {"Open in a separate window", false}, {long_text.c_str(), false},
              {long_text.c_str(), true}};
  for (const Row& row : rows) {
    window_->set_tooltip_text(row.text);
    window_->set_tooltip_no_wrap(row.no_wrap);
    const float natural = window_->get_tooltip_text_width();
    const float line = window_->get_tooltip_line_height();
    const bool fits = natural + 16 <= 240;
    SCOPED_TRACE(std::string(row.text) + (row.no_wrap ? " (no-wrap)" : ""));
    EXPECT_EQ(window_->get_tooltip_width(), fits ? natural + 16 : 240);
    if (fits || row.no_wrap) {
      EXPECT_EQ(window_->get_tooltip_height(), line + 12) << "one line";
    } else {
      EXPECT_GE(window_->get_tooltip_height(), 2 * line + 12) << "wrapped onto more lines";
    }
  }
}

TEST_F(WidgetsTest, FingerprintNoteKeepsItsPreferredHeight) {
  for (float width : {240.f, 160.f, 400.f}) {
    window_->set_note_width(width);
    const float text = window_->get_note_text_height();
    EXPECT_EQ(window_->get_note_height(), text + 20) << "width " << width << ": no stretching into the layout's space";
  }
  window_->set_note_width(160);
  const float narrow = window_->get_note_text_height();
  window_->set_note_width(400);
  EXPECT_LT(window_->get_note_text_height(), narrow) << "a wider note needs fewer lines";
}

TEST_F(WidgetsTest, DeviceRowButtonIsItsLabelPlus24UpTo144) {
  for (const char* label : {"Remove", "OK", "Remove this device", "Remove this device from the list of trusted devices"}) {
    window_->set_remove_label(label);
    const float natural = window_->get_remove_natural_width();
    EXPECT_EQ(window_->get_remove_width(), std::min(natural + 24, 144.f)) << label;
  }
}

TEST_F(WidgetsTest, ToastBubbleGrowsWithWrappedText) {
  const float natural = window_->get_toast_natural_width();
  const float height = window_->get_toast_height();
  window_->set_toast_text("Clipboard synced with the remote desktop; files are ready to paste");
  PumpFor(std::chrono::milliseconds(10));
  EXPECT_GT(window_->get_toast_natural_width(), natural);
  EXPECT_GT(window_->get_toast_height(), height);
}

TEST_F(WidgetsTest, PopoutButtonHeightFollowsTheBar) {
  struct Row {
    float bar;
    float expected;
  } rows[] = {{32, 23}, {26, 23}, {20, 17}, {3, 0}, {2, 0}};
  for (const Row& row : rows) {
    window_->set_tab_bar_height(row.bar);
    EXPECT_EQ(window_->get_popout_height(), row.expected) << "bar " << row.bar;
  }
}

TEST_F(WidgetsTest, PopoutButtonHoverAndActivation) {
  std::vector<int> requested;
  window_->on_separate_window_requested([&](int i) { requested.push_back(i); });
  ASSERT_TRUE(RunXdotool({"mousemove", "449", "314"}));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_popout_hover_index() == 1; }));
  EXPECT_EQ(window_->get_tooltip_anchor_x(), 117);  // button centre from the strip's left edge
  ASSERT_TRUE(testing::ClickAt(449, 314));
  ASSERT_TRUE(PumpUntil([&] { return requested.size() == 1; }));
  EXPECT_EQ(requested[0], 1);
  window_->set_separate_window_available(false);
  ASSERT_TRUE(testing::ClickAt(449, 314));
  PumpFor(std::chrono::milliseconds(60));
  EXPECT_EQ(requested.size(), 1u);
  ASSERT_TRUE(RunXdotool({"mousemove", "300", "390"}));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_popout_hover_index() == -1; }));
  // Another tab's button took the hover over: leaving keeps its index.
  ASSERT_TRUE(RunXdotool({"mousemove", "449", "314"}));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_popout_hover_index() == 1; }));
  window_->set_popout_hover_index(0);
  ASSERT_TRUE(RunXdotool({"mousemove", "300", "390"}));
  PumpFor(std::chrono::milliseconds(60));
  EXPECT_EQ(window_->get_popout_hover_index(), 0);
}

TEST_F(WidgetsTest, DeviceRowButtonsToggleTheFingerprintAndKeepTheirWidth) {
  EXPECT_EQ(window_->get_toggle_label(), "View fingerprint");
  const float width = window_->get_toggle_width();
  EXPECT_GT(width, 24);
  EXPECT_LE(width, 144);
  const int x = 232 + static_cast<int>(width / 2);
  ASSERT_TRUE(testing::ClickAt(x, 264));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_fingerprint_visible(); }));
  EXPECT_EQ(window_->get_toggle_label(), "Hide fingerprint");
  int removed = 0;
  window_->on_remove_clicked([&] { ++removed; });
  ASSERT_TRUE(testing::ClickAt(232 + static_cast<int>(window_->get_toggle_width()) + 4 + 10, 264));
  ASSERT_TRUE(PumpUntil([&] { return removed == 1; }));
  window_->set_remove_label("Remove this device from the list of trusted devices for good");
  PumpFor(std::chrono::milliseconds(10));
  EXPECT_EQ(window_->get_remove_width(), 144) << "a long label is elided inside a 144 px button";
  ASSERT_TRUE(testing::ClickAt(x, 264));
  ASSERT_TRUE(PumpUntil([&] { return !window_->get_fingerprint_visible(); }));
}

// Each channel of a colour strictly between those of two others.
bool StrictlyBetween(Color c, Color from, Color to) {
  for (int shift : {0, 8, 16}) {
    const int v = (c.argb >> shift) & 0xFF;
    const int a = (from.argb >> shift) & 0xFF;
    const int b = (to.argb >> shift) & 0xFF;
    if (a == b || v <= std::min(a, b) || v >= std::max(a, b)) return false;
  }
  return true;
}

TEST_F(WidgetsTest, ColourChangesJumpUnderReducedMotionAndAnimateOtherwise) {
  const Color light = Color::FromRgb(0xF8, 0xFA, 0xFC);
  const Color dark = Color::FromRgb(0x10, 0x20, 0x30);
  const int x = 232 + static_cast<int>(window_->get_toggle_width() / 2);
  const bool system_choice = ReducedMotion();
  for (bool reduced : {true, false}) {
    SCOPED_TRACE(reduced ? "reduced motion" : "full motion");
    SetReducedMotion(reduced);
    ASSERT_EQ(window_->global<Motion>().get_reduced_motion(), reduced);
    window_->set_toggle_hover_background(light);
    ASSERT_TRUE(RunXdotool({"mousemove", S(x), "264"}));
    ASSERT_TRUE(PumpUntil([&] { return window_->get_toggle_background() == light; }));
    PumpFor(std::chrono::milliseconds(150));  // let the hover fade-in finish
    window_->set_toggle_hover_background(dark);
    if (reduced) {
      EXPECT_EQ(window_->get_toggle_background(), dark);
    } else {
      // Sampled every few ms over the 120 ms: some sample lies in between.
      int in_between = 0;
      EXPECT_TRUE(PumpUntil([&] {
        const Color c = window_->get_toggle_background();
        if (StrictlyBetween(c, light, dark)) ++in_between;
        return c == dark;
      }));
      EXPECT_GT(in_between, 0);
    }
    ASSERT_TRUE(RunXdotool({"mousemove", "470", "390"}));
    PumpFor(std::chrono::milliseconds(150));
  }
  SetReducedMotion(system_choice);
}

TEST_F(WidgetsTest, ScreenshotOfTheWidgets) {
  window_->set_fingerprint_visible(true);
  PumpFor(std::chrono::milliseconds(100));
  const Image shot = testing::WaitForDrawnScreen(480, 400);
  ASSERT_EQ(shot.width, 480u);
  EXPECT_GT(testing::DistinctColours(shot), 50u) << "the screen is blank";
  if (const char* path = std::getenv("BV_UI_SCREENSHOT")) {
    EXPECT_TRUE(testing::WritePng(shot, (std::filesystem::path(path).parent_path() / "widget_gallery_window.png").string()));
  }
}

}  // namespace
}  // namespace brennvale::ui
