// The built program's resolution chooser as a controller's user works it:
// a host installation streams to a controller installation (each in a box
// of its own), the user opens the stream window's settings panel, finds the
// host's display resolutions offered (read over the controller's
// accessibility bus), opens the chooser and picks another size; the host's
// X screen takes that size, and the chooser shows it as current.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "gui/ui_runtime/testing/pointer_moves.h"
#include "tests/program/testing/pair_suite.h"
#include "tests/program/testing/screen_elements.h"
#include "tests/program/testing/screen_texts.h"
#include "tests/program/testing/stream_window_pair.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::ProgramSession;
using testing::IsText;
using testing::ScreenElement;

constexpr char kHostId[] = "246813582";
constexpr char kHostPassword[] = "respw";
constexpr int kHostWidth = 1280, kHostHeight = 720;

struct Pair : testing::SuitePair {
  std::string Start() {
    if (Skipped()) return {};
    Options o = ProgramOptions(kHostId, kHostPassword, "BvResolution");
    o.host_width = kHostWidth;
    o.host_height = kHostHeight;
    return StreamWindowPair::Start(o);
  }
};

// The size of an X screen as a fresh client of it sees it; 0 x 0 when the
// display does not open.
struct ScreenSize {
  int width = 0, height = 0;
};
ScreenSize ScreenSizeOf(const std::string& display_name) {
  ScreenSize size;
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return size;
  size.width = DisplayWidth(display, DefaultScreen(display));
  size.height = DisplayHeight(display, DefaultScreen(display));
  XCloseDisplay(display);
  return size;
}

class ResolutionProgramTest : public testing::PairSuite<Pair> {
 protected:
  std::vector<ScreenElement> Elements() { return testing::ScreenElementsOf(pair_->controller_box, BV_ATSPI_LABELS); }
  bool Click(const ScreenElement& e) { return pair_->ClickInStream(e, 6); }
  // The chooser's box, and the value text in it.
  bool FindChooser(const std::vector<ScreenElement>& elements, ScreenElement* box, ScreenElement* value) {
    bool found_box = false;
    for (const ScreenElement& e : elements) {
      if (e.role == "combo box" && IsText(e.name, "resolution")) {
        *box = e;
        found_box = true;
      }
    }
    if (!found_box) return false;
    for (const ScreenElement& e : elements) {
      if (e.role == "combo box" || e.name.find("\u00D7") == std::string::npos) continue;
      if (e.cx() >= box->x && e.cx() <= box->x + box->width && e.cy() >= box->y && e.cy() <= box->y + box->height) {
        *value = e;
        return true;
      }
    }
    return false;
  }
};

TEST_F(ResolutionProgramTest, AnotherSizePickedInTheWindowResizesTheHostsScreen) {
  Pair& p = *pair_;
  ProgramSession& controller = p.controller;
  const ScreenSize before = ScreenSizeOf(p.host_box.display());
  ASSERT_EQ(before.width, kHostWidth);
  ASSERT_EQ(before.height, kHostHeight);
  ui::testing::Box game_switch;
  ASSERT_EQ(p.OpenSettings(&game_switch), "");

  // The host listed its display: the chooser shows the screen's size.
  const std::string current = std::to_string(kHostWidth) + " \u00D7 " + std::to_string(kHostHeight);
  ScreenElement box, value;
  std::vector<ScreenElement> elements;
  const bool offered = controller.WaitWhileTicking(
      [&] {
        elements = Elements();
        return FindChooser(elements, &box, &value) && value.name == current;
      },
      30s);
  ASSERT_TRUE(offered) << testing::ScreenElementsText(elements) << p.Logs();

  ASSERT_TRUE(Click(box));
  // The list's rows: another size than the current one, as a person picks.
  ScreenElement row;
  const bool listed = controller.WaitWhileTicking(
      [&] {
        elements = Elements();
        for (const ScreenElement& e : elements) {
          if (e.role == "list item" && e.name != current && e.name.find("\u00D7") != std::string::npos) {
            row = e;
            return true;
          }
        }
        return false;
      },
      15s);
  ASSERT_TRUE(listed) << testing::ScreenElementsText(elements) << p.Logs();
  int want_w = 0, want_h = 0;
  ASSERT_EQ(std::sscanf(row.name.c_str(), "%d \u00D7 %d", &want_w, &want_h), 2) << row.name;
  ASSERT_TRUE(Click(row));

  // The host's X screen really takes the size.
  ScreenSize after;
  const bool resized = controller.WaitWhileTicking(
      [&] {
        after = ScreenSizeOf(p.host_box.display());
        return after.width == want_w && after.height == want_h;
      },
      30s);
  ASSERT_TRUE(resized) << "host screen " << after.width << "x" << after.height << ", wanted " << row.name << "\n"
                       << p.Logs();

  // The answer reached the controller: the chooser shows the new size as
  // current, and no line says it failed.
  const bool shown = controller.WaitWhileTicking(
      [&] {
        elements = Elements();
        ScreenElement b, v;
        return FindChooser(elements, &b, &v) && v.name == row.name;
      },
      20s);
  EXPECT_TRUE(shown) << testing::ScreenElementsText(elements) << p.Logs();
  for (const ScreenElement& e : elements) EXPECT_FALSE(IsText(e.name, "video_settings_failed")) << e.name;
}

}  // namespace
}  // namespace brennvale
