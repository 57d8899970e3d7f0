// The stream window's leaf components (label/value row, endpoint card,
// scrolling label, pointer arrow, display tabs) in a test window under
// Xvfb, read through the generated classes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "gui/ui/stream_parts_window.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"

namespace brennvale::ui {
namespace {

using testing::PumpFor;
using testing::PumpUntil;
using testing::RunXdotool;

uint32_t PixelAt(const Image& shot, int x, int y) {
  const uint8_t* p = &shot.rgba[(size_t(y) * shot.width + x) * 4];
  return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

class StreamPartsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(InstalledNodeRuntime(), nullptr);
    window_ = StreamPartsWindow::create();
    ASSERT_NE(window_, nullptr);
    // The row's grey background beside the arrow shows the window is drawn.
    ASSERT_TRUE(testing::ShowAtOrigin(*window_, {440, 240, 0x808080, "background"}));
  }
  static void TearDownTestSuite() {
    window_.reset();
    PumpFor(std::chrono::milliseconds(20));
  }
  void TearDown() override { RunXdotool({"mousemove", "470", "350"}); }
  static std::shared_ptr<StreamPartsWindow> window_;
};
std::shared_ptr<StreamPartsWindow> StreamPartsTest::window_;

TEST_F(StreamPartsTest, InfoRowHeightFollowsTheValueAndItsWrap) {
  const std::string long_value = "fe80::1234:5678:9abc:def0%eth0 port 50000 via relay";
  struct Row {
    std::string value;
    int wrap;  // 0 no-wrap, 1 word-wrap, 2 char-wrap
    bool taller;
  } rows[] = {{"", 0, false}, {"10.0.0.2", 0, false}, {long_value, 0, false}, {long_value, 1, true}, {long_value, 2, true}};
  window_->set_row_width(200);
  window_->set_row_label_width(80);
  for (const Row& row : rows) {
    window_->set_row_value(row.value);
    window_->set_row_wrap(row.wrap);
    SCOPED_TRACE(row.value + " wrap " + std::to_string(row.wrap));
    if (row.taller) {
      EXPECT_GT(window_->get_row_height(), 16) << "the value takes more lines";
    } else {
      EXPECT_GE(window_->get_row_height(), 16);
      EXPECT_LT(window_->get_row_height(), 24) << "one line";
    }
  }
  window_->set_row_value("x");
  EXPECT_GT(window_->get_row_label_preferred_width(), 20);
  EXPECT_GT(window_->get_row_value_preferred_width(), 0);
  window_->set_row_wrap(0);
}

TEST_F(StreamPartsTest, EndpointCardSizesToItsTextsWithinItsMaximum) {
  window_->set_card_max_width(300);
  window_->set_card_first_value("a");
  window_->set_card_second_value("b");
  EXPECT_EQ(window_->get_card_width(), 160) << "short texts give the 160 px minimum";
  const float short_height = window_->get_card_height();
  EXPECT_GE(short_height, 10 + 16 + 4 + 16 + 10);
  window_->set_card_second_value("[2001:db8::1234:5678:9abc:def0]:50000 → 203.0.113.5:40000");
  EXPECT_EQ(window_->get_card_width(), 300) << "a long value is held at the maximum";
  EXPECT_GT(window_->get_card_height(), short_height) << "and wraps between characters";
  window_->set_card_max_width(120);
  EXPECT_EQ(window_->get_card_width(), 120) << "a maximum below 160 wins";
  window_->set_card_max_width(300);
  window_->set_card_second_value("10.0.0.3:40001");
}

TEST_F(StreamPartsTest, MarqueeStandsStillWhenTheTextFits) {
  window_->set_marquee_width(120);
  window_->set_marquee_text("short");
  window_->set_marquee_align_end(false);
  EXPECT_FALSE(window_->get_marquee_running());
  EXPECT_EQ(window_->get_marquee_text_x(), 0);
  window_->set_marquee_align_end(true);
  EXPECT_FLOAT_EQ(window_->get_marquee_text_x(), 120 - window_->get_marquee_natural_width());
  window_->set_marquee_align_end(false);
  // A collapsed label runs no timer even though its text overflows.
  window_->set_marquee_width(0);
  window_->set_marquee_text("a text far wider than nothing");
  EXPECT_FALSE(window_->get_marquee_running());
}

TEST_F(StreamPartsTest, MarqueeScrollsAPausesAndRestartsOnANewText) {
  window_->set_marquee_width(60);
  window_->set_marquee_text("Hardware HEVC decoder (VA-API, Intel iHD)");
  ASSERT_TRUE(window_->get_marquee_running());
  const float overflow = window_->get_marquee_natural_width() - 60;
  ASSERT_GT(overflow, 0);
  // The first second (phase up to 30) the text rests at its start.
  ASSERT_TRUE(PumpUntil([&] { return window_->get_marquee_offset() > 0; }, std::chrono::milliseconds(4000)));
  if (window_->get_marquee_offset() <= 29) { EXPECT_EQ(window_->get_marquee_text_x(), 0); }
  // Then it moves left, never further than its overflow.
  ASSERT_TRUE(PumpUntil([&] { return window_->get_marquee_text_x() < -3; }, std::chrono::milliseconds(8000)));
  EXPECT_GE(window_->get_marquee_text_x(), -overflow);
  // Setting the same text keeps the phase; a new text starts over.
  const float offset = window_->get_marquee_offset();
  window_->set_marquee_text("Hardware HEVC decoder (VA-API, Intel iHD)");
  PumpFor(std::chrono::milliseconds(50));
  EXPECT_GE(window_->get_marquee_offset(), offset);
  window_->set_marquee_text("Software AV1 decoder (dav1d, eight threads)");
  EXPECT_TRUE(PumpUntil([&] { return window_->get_marquee_offset() < 6 && window_->get_marquee_text_x() == 0; }));
  window_->set_marquee_text("short");
  window_->set_marquee_width(120);
}

TEST_F(StreamPartsTest, PointerShapeGlyphs) {
  struct Row {
    int shape;
    const char* glyph;
  } rows[] = {{2, "?"}, {3, "☞"}, {14, "☞"}, {5, "◷"}, {6, "⊕"}, {7, "Ⅰ"}, {8, "↗"}, {9, "+"}, {10, "✥"},
              {12, "⊘"}, {25, "↔"}, {26, "↕"}, {27, "⤢"}, {28, "⤡"}, {99, "⤡"}};
  for (const Row& row : rows) {
    EXPECT_EQ(window_->global<PointerShapes>().invoke_glyph(row.shape), row.glyph) << "shape " << row.shape;
  }
  struct Badge {
    int shape;
    bool allowed;
    bool shown;
  } badges[] = {{0, true, false}, {1, true, false}, {2, true, true}, {7, false, false}, {40, true, true}};
  for (const Badge& b : badges) {
    window_->set_arrow_shape(b.shape);
    window_->set_arrow_badge_allowed(b.allowed);
    EXPECT_EQ(window_->get_arrow_badge_shown(), b.shown) << "shape " << b.shape;
  }
  window_->set_arrow_shape(0);
  window_->set_arrow_badge_allowed(true);
}

TEST_F(StreamPartsTest, ArrowIsDarkWithAWhiteOutline) {
  window_->set_arrow_shape(0);
  Image shot;
  shot.width = 480;
  shot.height = 360;
  ASSERT_EQ(testing::WaitForPixels({{413, 222, 0x202020, "arrow body"}}, &shot), "");
  ASSERT_EQ(shot.width, 480u);
  // The arrow's origin is at (410, 210): inside its body it is #202020, its
  // tip carries the white stroke, and beside it lies the grey background.
  EXPECT_EQ(PixelAt(shot, 413, 222), 0x202020u);
  EXPECT_EQ(PixelAt(shot, 440, 240), 0x808080u);
  bool white = false;  // the 1 px stroke is anti-aliased: a light pixel at the tip
  for (int y = 209; y < 214; ++y) {
    for (int x = 409; x < 413; ++x) {
      const uint32_t p = PixelAt(shot, x, y);
      white = white || (((p >> 16) & 0xFF) > 0xB0 && ((p >> 8) & 0xFF) > 0xB0 && (p & 0xFF) > 0xB0);
    }
  }
  EXPECT_TRUE(white) << "white stroke at the tip";
}

TEST_F(StreamPartsTest, TabClicksAndOpenInWindow) {
  std::vector<std::pair<int, bool>> activated;
  window_->on_tab_activated([&](int i, bool separately) { activated.emplace_back(i, separately); });
  window_->set_tab_labels(std::vector<SharedString>{"Display 1", "Display 2"});
  PumpFor(std::chrono::milliseconds(50));
  // Two tabs that fit start at the strip's left end (the view begins at x 6);
  // the second one follows the first.
  ASSERT_TRUE(RunXdotool({"mousemove", "10", "18"}));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_hovered_tab() == 0; })) << "hovered " << window_->get_hovered_tab();
  int second_x = 0;
  for (int x = 10; x < 470 && second_x == 0; x += 4) {
    ASSERT_TRUE(RunXdotool({"mousemove", std::to_string(x), "18"}));
    PumpFor(std::chrono::milliseconds(15));
    if (window_->get_hovered_tab() == 1) second_x = x + 10;
  }
  ASSERT_GT(second_x, 0);
  EXPECT_LT(second_x, 240) << "both tabs lie in the strip's left half";
  ASSERT_TRUE(testing::ClickAt(second_x, 18));
  ASSERT_TRUE(PumpUntil([&] { return activated.size() == 1; }));
  EXPECT_EQ(activated[0], std::make_pair(1, false));
  // Its open-in-window button sits at the tab's right end.
  int button_x = 0;
  for (int x = 470; x > 10 && button_x == 0; x -= 2) {
    ASSERT_TRUE(RunXdotool({"mousemove", std::to_string(x), "18"}));
    PumpFor(std::chrono::milliseconds(15));
    if (window_->get_hovered_tab() == 1) button_x = x - 10;
  }
  ASSERT_GT(button_x, 0);
  ASSERT_TRUE(testing::ClickAt(button_x, 18));
  ASSERT_TRUE(PumpUntil([&] { return activated.size() == 2; }));
  EXPECT_EQ(activated[1], std::make_pair(1, true));
  // A single tab has no button: a click on it switches displays only.
  window_->set_tab_labels(std::vector<SharedString>{"Display 1"});
  PumpFor(std::chrono::milliseconds(50));
  ASSERT_TRUE(testing::ClickAt(40, 18));
  ASSERT_TRUE(PumpUntil([&] { return activated.size() == 3; }));
  EXPECT_EQ(activated[2], std::make_pair(0, false));
}

// The Windows-style bar takes the theme's background for the window's
// active state and keeps the caption buttons' 138 px free; the plain bar
// keeps its own grey and the whole width whatever the state.
TEST_F(StreamPartsTest, TabsBarStyleFollowsTheActiveWindow) {
  struct Case {
    bool system_style;
    bool active;
    uint32_t edge;
    float visible_width;
  };
  const Case cases[] = {
      {false, true, 0xF6F5F4, 480 - 12},
      {false, false, 0xF6F5F4, 480 - 12},
      {true, true, 0x4C3B2A, 480 - 12 - 138},
      {true, false, 0x2A3B4C, 480 - 12 - 138},
  };
  window_->set_tab_labels(std::vector<SharedString>{"Display 1"});
  for (const Case& c : cases) {
    window_->set_tabs_system_style(c.system_style);
    window_->set_tabs_window_active(c.active);
    // x 2 lies left of the strip's scroll view: the bar's own background.
    EXPECT_EQ(testing::WaitForPixels({{2, 16, c.edge, "bar background"}}), "")
        << "system style " << c.system_style << ", active " << c.active;
    EXPECT_TRUE(PumpUntil([&] { return window_->get_tabs_visible_width() == c.visible_width; }))
        << "visible " << window_->get_tabs_visible_width() << " for system style " << c.system_style;
  }
  window_->set_tabs_system_style(false);
  window_->set_tabs_window_active(true);
}

// Nine tabs do not fit the 480 px strip: the row scrolls sideways in a view
// narrower than it, the last tab comes into reach at the end, and scrolling
// drops the hover and its tooltip until the pointer enters a tab again.
TEST_F(StreamPartsTest, TabsThatDoNotFitScrollSideways) {
  std::vector<SharedString> labels, titles;
  for (int i = 1; i <= 9; ++i) {
    labels.push_back("Display " + std::to_string(i));
    titles.push_back("Display " + std::to_string(i) + " (Screen " + std::to_string(i) + ")");
  }
  window_->set_tab_titles(titles);
  window_->set_tab_labels(labels);
  ASSERT_TRUE(PumpUntil([&] { return window_->get_tabs_viewport_width() > window_->get_tabs_visible_width(); }))
      << window_->get_tabs_viewport_width() << " in " << window_->get_tabs_visible_width();
  EXPECT_FLOAT_EQ(window_->get_tabs_visible_width(), 480 - 12);
  EXPECT_FLOAT_EQ(window_->get_tabs_viewport_x(), 0);
  // Scrolled to the end, the last tab ends at the view's right edge; y 8 is
  // above the scroll bar, x is left of the tab's open-in-window button.
  window_->set_tabs_viewport_x(window_->get_tabs_visible_width() - window_->get_tabs_viewport_width());
  const int probe_x = 6 + int(window_->get_tabs_visible_width()) - 40;
  ASSERT_TRUE(RunXdotool({"mousemove", std::to_string(probe_x), "8"}));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_hovered_tab() == 8 && window_->get_tab_tooltip_shown(); }))
      << "hovered " << window_->get_hovered_tab();
  // Scrolling back a little leaves the pointer on the same tab, yet the hover goes.
  window_->set_tabs_viewport_x(window_->get_tabs_viewport_x() + 10);
  ASSERT_TRUE(PumpUntil([&] { return window_->get_hovered_tab() == -1 && !window_->get_tab_tooltip_shown(); }));
  // Entering the tab before it hovers again.
  ASSERT_TRUE(RunXdotool({"mousemove", std::to_string(probe_x - 110), "8"}));
  EXPECT_TRUE(PumpUntil([&] { return window_->get_hovered_tab() == 7 && window_->get_tab_tooltip_shown(); }))
      << "hovered " << window_->get_hovered_tab();

  window_->set_tabs_viewport_x(0);
  window_->set_tab_labels(std::vector<SharedString>{"Display 1", "Display 2"});
  window_->set_tab_titles(std::vector<SharedString>{"Display 1 (Main)", "Display 2 (Side)"});
  EXPECT_TRUE(PumpUntil([&] { return window_->get_tabs_viewport_width() < window_->get_tabs_visible_width(); }))
      << "two tabs fit: no scrolling";
  EXPECT_FLOAT_EQ(window_->get_tabs_viewport_x(), 0);
}

}  // namespace
}  // namespace brennvale::ui
