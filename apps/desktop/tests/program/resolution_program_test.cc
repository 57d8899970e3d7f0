// The built program's resolution chooser as a controller's user works it:
// a host installation streams its 1920x1080 screen, which also offers
// 1600x900 and 1280x720, to a controller installation (each in a box of its
// own); the user opens the stream window's settings panel, finds the host's
// display resolutions offered (read over the controller's accessibility
// bus), opens the chooser and picks 1280 x 720; the host's X screen takes
// that size, the chooser shows it as current, and the network status panel
// shows the stream at the new size.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "gui/ui_runtime/testing/pointer_moves.h"
#include "tests/program/testing/pair_suite.h"
#include "tests/program/testing/screen_elements.h"
#include "tests/program/testing/screen_texts.h"
#include "tests/program/testing/stream_window_pair.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::ProgramSession;
using testing::IsText;
using testing::ScreenElement;

constexpr char kHostId[] = "246813582";
constexpr char kHostPassword[] = "respw";
constexpr int kHostWidth = 1920, kHostHeight = 1080;
constexpr int kPickedWidth = 1280, kPickedHeight = 720;

std::string SizeText(int width, int height) { return std::to_string(width) + " \u00D7 " + std::to_string(height); }

// Modes added to the host's output. The server forgets a mode once the
// client that made it goes (Xvfb offers none beyond its start size), so
// the connection stays open for the whole test.
class AddedModes {
 public:
  ~AddedModes() {
    if (display_) XCloseDisplay(display_);
  }
  std::string Add(const std::string& display_name, const std::vector<std::pair<int, int>>& sizes) {
    display_ = XOpenDisplay(display_name.c_str());
    if (!display_) return "cannot open " + display_name;
    const Window root = DefaultRootWindow(display_);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display_, root);
    if (!resources || resources->noutput < 1) {
      if (resources) XRRFreeScreenResources(resources);
      return "no RandR output on " + display_name;
    }
    const RROutput output = resources->outputs[0];
    XRRFreeScreenResources(resources);
    for (const auto& [width, height] : sizes) {
      std::string name = std::to_string(width) + "x" + std::to_string(height);
      XRRModeInfo info{};
      info.width = unsigned(width);
      info.height = unsigned(height);
      info.hTotal = unsigned(width);
      info.vTotal = unsigned(height);
      info.dotClock = 60ul * unsigned(width) * unsigned(height);
      info.name = name.data();
      info.nameLength = unsigned(name.size());
      const RRMode mode = XRRCreateMode(display_, root, &info);
      if (mode == None) return "no mode " + name;
      XRRAddOutputMode(display_, output, mode);
    }
    XSync(display_, False);
    return {};
  }

 private:
  Display* display_ = nullptr;
};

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
  // The value beside the network status panel's resolution label; empty
  // while the panel shows none.
  std::string StreamSizeShown(const std::vector<ScreenElement>& elements) {
    for (const ScreenElement& label : elements) {
      if (!IsText(label.name, "resolution") || label.role == "combo box") continue;
      for (const ScreenElement& value : elements) {
        if (value.x > label.x + label.width && std::abs(value.cy() - label.cy()) <= 6 &&
            value.name.find("\u00D7") != std::string::npos) {
          return value.name;
        }
      }
    }
    return {};
  }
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

TEST_F(ResolutionProgramTest, AnotherSizePickedInTheWindowResizesTheHostsScreenAndTheStreamFollows) {
  Pair& p = *pair_;
  ProgramSession& controller = p.controller;
  const ScreenSize before = ScreenSizeOf(p.host_box.display());
  ASSERT_EQ(before.width, kHostWidth);
  ASSERT_EQ(before.height, kHostHeight);
  AddedModes modes;
  ASSERT_EQ(modes.Add(p.host_box.display(), {{1600, 900}, {kPickedWidth, kPickedHeight}}), "");
  ui::testing::Box game_switch;
  ASSERT_EQ(p.OpenSettings(&game_switch), "");

  // The host listed its display: the chooser shows the screen's size.
  const std::string current = SizeText(kHostWidth, kHostHeight);
  const std::string picked = SizeText(kPickedWidth, kPickedHeight);
  ScreenElement box, value;
  std::vector<ScreenElement> elements;
  const bool offered = controller.WaitWhileTicking(
      [&] {
        elements = Elements();
        return FindChooser(elements, &box, &value) && value.name == current;
      },
      30s);
  ASSERT_TRUE(offered) << testing::ScreenElementsText(elements) << p.Logs();

  // The list offers the host's modes, the added sizes among them; the user
  // picks the smaller one. Until the host's answer to the added modes
  // arrives, the list holds the sizes offered before, which the answer
  // replaces, and a row picked then may be gone under the pointer. The
  // list is read when the chooser opens, so a list without them is closed
  // and opened again.
  std::vector<std::string> host_modes = {current, SizeText(1600, 900), picked};
  std::sort(host_modes.begin(), host_modes.end());
  ScreenElement row;
  bool listed = false;
  for (int attempt = 0; attempt < 3 && !listed; ++attempt) {
    ASSERT_TRUE(Click(box));
    listed = controller.WaitWhileTicking(
        [&] {
          // The list itself has no name of its own.
          elements = testing::ScreenElementsOf(pair_->controller_box, std::string(BV_ATSPI_LABELS) + " --unnamed");
          // The list slides open; its rows are read before they are all
          // in sight, so a row counts once the open list holds it whole.
          std::vector<std::string> rows;
          for (const ScreenElement& e : elements) {
            if (e.role != "list item") continue;
            for (const ScreenElement& list : elements) {
              if (list.role == "list box" && e.x >= list.x && e.y >= list.y && e.x + e.width <= list.x + list.width &&
                  e.y + e.height <= list.y + list.height) {
                rows.push_back(e.name);
                if (e.name == picked) row = e;
                break;
              }
            }
          }
          std::sort(rows.begin(), rows.end());
          return rows == host_modes;
        },
        10s);
    if (!listed) {
      ASSERT_TRUE(Click(box));
    }
  }
  ASSERT_TRUE(listed) << testing::ScreenElementsText(elements) << p.Logs();
  ASSERT_TRUE(Click(row));

  // The host's X screen really takes the size.
  ScreenSize after;
  const bool resized = controller.WaitWhileTicking(
      [&] {
        after = ScreenSizeOf(p.host_box.display());
        return after.width == kPickedWidth && after.height == kPickedHeight;
      },
      30s);
  ASSERT_TRUE(resized) << "host screen " << after.width << "x" << after.height << ", wanted " << picked << "\n"
                       << p.Logs();

  // The answer reached the controller: the chooser shows the new size as
  // current, and no line says it failed.
  const bool shown = controller.WaitWhileTicking(
      [&] {
        elements = Elements();
        ScreenElement b, v;
        return FindChooser(elements, &b, &v) && v.name == picked;
      },
      20s);
  EXPECT_TRUE(shown) << testing::ScreenElementsText(elements) << p.Logs();
  for (const ScreenElement& e : elements) EXPECT_FALSE(IsText(e.name, "video_settings_failed")) << e.name;

  // The stream follows: the network status panel gives the pictures' new
  // size.
  ASSERT_EQ(p.ClickNetworkStatusButton(), "");
  std::string stream_size;
  const bool followed = controller.WaitWhileTicking(
      [&] {
        elements = Elements();
        stream_size = StreamSizeShown(elements);
        return stream_size == picked;
      },
      30s);
  EXPECT_TRUE(followed) << "the panel shows \"" << stream_size << "\"\n"
                        << testing::ScreenElementsText(elements) << p.Logs();
}

}  // namespace
}  // namespace brennvale
