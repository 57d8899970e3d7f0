// The shared widgets' interaction rules, driven by real pointer and key
// input under Xvfb and read back through the generated classes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "gui/ui/widget_gallery_window.h"
#include "gui/ui_runtime/motion_preference.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"

namespace brennvale::ui {
namespace {

using testing::PixelProbe;
using testing::PumpFor;
using testing::PumpUntil;
using testing::RunXdotool;
using testing::WaitForPixels;

// Right of every widget: the window's own background.
constexpr PixelProbe kBackground{470, 150, 0xF8FAFC, "window background"};

// Window at the origin: screen and window coordinates are the same.
class WidgetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(InstalledNodeRuntime(), nullptr);
    window_ = WidgetGalleryWindow::create();
    ASSERT_NE(window_, nullptr);
    window_->on_sensitivity_committed([this](float v) { committed_.push_back(v); });
    ASSERT_TRUE(testing::ShowAtOrigin(*window_, kBackground));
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
  // A click on the slider; its release commits, so the value is final then.
  float PressSliderAt(int x) {
    const size_t before = committed_.size();
    EXPECT_TRUE(RunXdotool({"mousemove", S(x), "180", "click", "1"}));
    EXPECT_TRUE(PumpUntil([&] { return committed_.size() == before + 1; })) << "no commit for the click at " << x;
    if (committed_.size() > before) {
      EXPECT_EQ(committed_.back(), window_->get_sensitivity());
    }
    return window_->get_sensitivity();
  }

  // Input arrives in order: once a click on the title bar's drag area is
  // reported, everything sent before it has been handled.
  void SyncInput() {
    int released = 0;
    window_->on_window_drag([&](int phase, float, float) { released += phase == 0 ? 1 : 0; });
    ASSERT_TRUE(testing::ClickAt(200, 16));
    ASSERT_TRUE(PumpUntil([&] { return released == 1; })) << "the title bar click never arrived";
    window_->on_window_drag([](int, float, float) {});
  }

  std::shared_ptr<WidgetGalleryWindow> window_;
  std::vector<float> committed_;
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
  // Moving without a press reports nothing: the press that follows is the
  // first thing reported.
  phases.clear();
  ASSERT_TRUE(RunXdotool({"mousemove", "150", "20", "mousemove", "160", "20"}));
  ASSERT_TRUE(RunXdotool({"mousedown", "1", "mouseup", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return !phases.empty() && phases.back() == 0; }));
  EXPECT_EQ(phases.front(), 1);
  EXPECT_EQ(last_x, 160);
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
  // The disc left of the minimize button's new place is bar background now.
  EXPECT_EQ(WaitForPixels({{372, 10, 0xF6F5F4, "title bar where the minimize button was"}}), "");
  ASSERT_TRUE(testing::ClickAt(418, 16));
  ASSERT_TRUE(PumpUntil([&] { return minimize == 2; }));
  ASSERT_TRUE(RunXdotool({"mousemove", "200", "16", "click", "--repeat", "2", "--delay", "60", "1"}));
  // Input arrives in order: once the next click is through, so is the double click.
  ASSERT_TRUE(testing::ClickAt(418, 16));
  ASSERT_TRUE(PumpUntil([&] { return minimize == 3; }));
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
  EXPECT_EQ(committed_.size(), std::size(rows));
  EXPECT_EQ(window_->global<UiStrings>().get_connect(), "Connect");
}

TEST_F(WidgetsTest, SliderDragHasAThresholdAndKeepsTheGrabOffset) {
  window_->set_sensitivity(250);
  // 3 px right of the knob's centre: on the knob, and a grab offset to see.
  const int knob = TrackToScreen(ValueToTrack(250));
  const int press = knob + 3;
  ASSERT_TRUE(RunXdotool({"mousemove", S(press), "180", "mousedown", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_slider_grab_offset() > 1; })) << "the press never arrived";
  EXPECT_EQ(window_->get_sensitivity(), 250) << "a press on the knob keeps the value";
  ASSERT_TRUE(RunXdotool({"mousemove", S(press + 2), "180"}));
  PumpFor(std::chrono::milliseconds(40));
  EXPECT_EQ(window_->get_sensitivity(), 250) << "2 px is below the drag threshold";
  EXPECT_FALSE(window_->get_slider_dragging());
  // The same pointer going on past the threshold does drag.
  ASSERT_TRUE(RunXdotool({"mousemove", S(press + 30), "180"}));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_slider_dragging(); }));
  // 30 px on a 270 px track spanning 490 percent, from the knob's centre:
  // the knob keeps its distance to the pointer.
  const float expected = std::round(10 + (ValueToTrack(250) + 30) * 490.0 / 270.0);
  EXPECT_NEAR(window_->get_sensitivity(), expected, 1.0f);
  ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return !committed_.empty(); }));
  EXPECT_EQ(committed_.back(), window_->get_sensitivity());
  // A release also commits when nothing changed.
  EXPECT_EQ(PressSliderAt(TrackToScreen(ValueToTrack(200))), 200);
  EXPECT_EQ(PressSliderAt(TrackToScreen(ValueToTrack(200))), 200);
  EXPECT_EQ(committed_, (std::vector<float>{committed_.front(), 200, 200}));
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
  EXPECT_EQ(WaitForPixels({{30, 112, 0xF1F5F9, "disabled chip"}, {130, 112, 0xF1F5F9, "disabled selected chip"}}), "");
  ASSERT_TRUE(testing::ClickAt(64, 119));
  SyncInput();
  EXPECT_EQ(chosen.size(), 2u) << "a disabled row reports nothing";
  // Enabled again, the same click reports.
  window_->set_quality_enabled(true);
  EXPECT_EQ(WaitForPixels({{130, 112, 0x2563EB, "selected chip"}}), "");
  ASSERT_TRUE(testing::ClickAt(64, 119));
  ASSERT_TRUE(PumpUntil([&] { return chosen.size() >= 3; }));
  EXPECT_EQ(chosen, (std::vector<int>{2, 1, 0}));
}

TEST_F(WidgetsTest, TextFieldForwardsEditsAndReturn) {
  std::vector<std::string> edits, accepted;
  window_->on_field_edited([&](const SharedString& t) { edits.push_back(t); });
  window_->on_field_accepted([&](const SharedString& t) { accepted.push_back(t); });
  window_->set_field_text("preset");
  EXPECT_TRUE(edits.empty()) << "a write from the embedder is no edit";
  window_->set_field_text("");
  ASSERT_TRUE(testing::ClickAt(116, 59));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_field_focused(); }));
  ASSERT_TRUE(testing::TypeText("ab"));
  ASSERT_TRUE(PumpUntil([&] { return edits.size() == 2; }));
  EXPECT_EQ(edits, (std::vector<std::string>{"a", "ab"})) << "typed edits only, none for the embedder's writes";
  ASSERT_TRUE(RunXdotool({"key", "Return"}));
  ASSERT_TRUE(PumpUntil([&] { return accepted.size() == 1; }));
  EXPECT_EQ(accepted[0], "ab");
  EXPECT_EQ(window_->get_field_text(), "ab");
}

TEST_F(WidgetsTest, TooltipSizesItselfToItsText) {
  window_->set_tooltip_text("Copy");
  const float short_width = window_->get_tooltip_width();
  const float one_line = window_->get_tooltip_height();
  EXPECT_GT(short_width, 16);
  EXPECT_LT(short_width, 80);
  EXPECT_GT(one_line, 12);
  window_->set_tooltip_text("Copy the pairing information of this device and paste it on the other desktop");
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
  SyncInput();
  EXPECT_EQ(requested.size(), 1u) << "no request while no separate window is available";
  // Available again, the same click reports.
  window_->set_separate_window_available(true);
  ASSERT_TRUE(testing::ClickAt(449, 314));
  ASSERT_TRUE(PumpUntil([&] { return requested.size() >= 2; }));
  EXPECT_EQ(requested, (std::vector<int>{1, 1}));
  ASSERT_TRUE(RunXdotool({"mousemove", "300", "390"}));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_popout_hover_index() == -1; }));
  // Another tab's button took the hover over: leaving keeps its index.
  ASSERT_TRUE(RunXdotool({"mousemove", "449", "314"}));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_popout_hover_index() == 1; }));
  window_->set_popout_hover_index(0);
  // Leave onto the fingerprint toggle: its hover shows the leave is through.
  const Color marker = Color::FromRgb(0x10, 0x20, 0x30);
  window_->set_toggle_hover_background(marker);
  ASSERT_TRUE(RunXdotool({"mousemove", S(232 + static_cast<int>(window_->get_toggle_width() / 2)), "264"}));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_toggle_background() == marker; }));
  EXPECT_EQ(window_->get_popout_hover_index(), 0);
}

TEST_F(WidgetsTest, DeviceRowButtonsReportTheirClicksAndKeepTheirWidth) {
  window_->set_fingerprint_visible(false);
  EXPECT_EQ(window_->get_toggle_label(), "View fingerprint");
  const float width = window_->get_toggle_width();
  EXPECT_GT(width, 24);
  EXPECT_LE(width, 144);
  const int x = 232 + static_cast<int>(width / 2);
  int toggles = 0;
  window_->on_toggle_clicked([&] { ++toggles; });
  ASSERT_TRUE(testing::ClickAt(x, 264));
  ASSERT_TRUE(PumpUntil([&] { return toggles == 1; }));
  EXPECT_FALSE(window_->get_fingerprint_visible()) << "the button only reports";
  window_->set_fingerprint_visible(true);
  EXPECT_EQ(window_->get_toggle_label(), "Hide fingerprint");
  int removed = 0;
  window_->on_remove_clicked([&] { ++removed; });
  ASSERT_TRUE(testing::ClickAt(232 + static_cast<int>(window_->get_toggle_width()) + 4 + 10, 264));
  ASSERT_TRUE(PumpUntil([&] { return removed == 1; }));
  window_->set_remove_label("Remove this device from the list of trusted devices for good");
  EXPECT_EQ(window_->get_remove_width(), 144) << "a long label is elided inside a 144 px button";
  ASSERT_TRUE(testing::ClickAt(x, 264));
  ASSERT_TRUE(PumpUntil([&] { return toggles == 2; }));
  EXPECT_EQ(removed, 1);
  window_->set_fingerprint_visible(false);
  window_->on_toggle_clicked([] {});
  window_->on_remove_clicked([] {});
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
  const Color rest = window_->get_toggle_background();
  for (bool reduced : {true, false}) {
    SCOPED_TRACE(reduced ? "reduced motion" : "full motion");
    SetReducedMotion(reduced);
    ASSERT_EQ(window_->global<Motion>().get_reduced_motion(), reduced);
    window_->set_toggle_hover_background(light);
    ASSERT_TRUE(RunXdotool({"mousemove", S(x), "264"}));
    // The fade-in is over once the drawn colour is the hover colour.
    ASSERT_TRUE(PumpUntil([&] { return window_->get_toggle_background() == light; }));
    window_->set_toggle_hover_background(dark);
    if (reduced) {
      EXPECT_EQ(window_->get_toggle_background(), dark);
    } else {
      // Sampled every few ms over the 120 ms: some sample lies in between.
      // A starved test process can sleep through one fade, so the colour
      // goes back and forth until a sample catches it; a jump never does.
      int in_between = 0;
      Color from = light, to = dark;
      for (int fade = 0; fade < 10 && in_between == 0; ++fade) {
        if (fade > 0) {
          std::swap(from, to);
          window_->set_toggle_hover_background(to);
        }
        EXPECT_TRUE(PumpUntil([&] {
          const Color c = window_->get_toggle_background();
          if (StrictlyBetween(c, from, to)) ++in_between;
          return c == to;
        }));
      }
      EXPECT_GT(in_between, 0);
    }
    ASSERT_TRUE(RunXdotool({"mousemove", "470", "390"}));
    ASSERT_TRUE(PumpUntil([&] { return window_->get_toggle_background() == rest; }));
  }
  SetReducedMotion(system_choice);
}

// Colours of the widgets where they stand in the gallery; each state the
// test sets (a closed or open note, the selected chip, the knob's place)
// shows in one of the pixels.
TEST_F(WidgetsTest, ScreenshotOfTheWidgets) {
  const std::vector<PixelProbe> common = {
      kBackground,
      {20, 8, 0xF6F5F4, "title bar"},
      {452, 10, 0xE6E6E6, "close button disc of an active bar"},
      {40, 31, 0xE5E9F0, "divider along the title bar"},
      {30, 112, 0xFFFFFF, "unselected chip"},
      {40, 170, 0xFFFFFF, "slider box"},
      {218, 179, 0xD3D3D3, "slider track"},
      {20, 250, 0xFFFFFF, "rounded panel, white over the background"},
      {236, 222, 0xFFF4D6, "toast bubble"},
      {19, 313, 0x383C43, "tooltip, #30343B at alpha 245", 3},
  };
  auto with = [&](std::vector<PixelProbe> extra) {
    extra.insert(extra.begin(), common.begin(), common.end());
    return extra;
  };
  Image shot{480, 400, {}};
  EXPECT_EQ(WaitForPixels(with({{130, 112, 0x2563EB, "selected middle chip"},
                                {236, 292, 0xF8FAFC, "no fingerprint note"},
                                {80, 179, 0xFFFFFF, "knob at 100"}}),
                          &shot),
            "");

  window_->set_fingerprint_visible(true);
  window_->set_quality_index(2);
  window_->set_sensitivity(300);
  EXPECT_EQ(WaitForPixels(with({{130, 112, 0xFFFFFF, "middle chip, no longer selected"},
                                {236, 112, 0x2563EB, "selected right chip"},
                                {236, 292, 0xF0F4FA, "fingerprint note"},
                                {80, 179, 0xD3D3D3, "tick at 100 with the knob gone"},
                                {190, 179, 0xFFFFFF, "knob at 300"}}),
                          &shot),
            "");
  ASSERT_EQ(shot.width, 480u);
  if (const char* path = std::getenv("BV_UI_SCREENSHOT")) {
    EXPECT_TRUE(testing::WritePng(shot, (std::filesystem::path(path).parent_path() / "widget_gallery_window.png").string()));
  }
}

}  // namespace
}  // namespace brennvale::ui
