// The built program detaches the second display of a host with two
// monitors: a host runtime with real X11 capture on an X server of its own,
// whose left monitor shows teal and whose right monitor shows orange. The
// stream window shows the left one with a tab for each; the right tab's
// open-in-window button opens a window of its own that shows the orange
// display, while the stream window keeps showing the teal one; a click on
// that window's picture lands on the host's right monitor, and keys typed
// there reach the host.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gui/ui_runtime/testing/pointer_moves.h"
#include "platform/linux/screen_capturer/testing/x11_test_support.h"
#include "testing/desktop_services.h"
#include "tests/program/testing/host_driver.h"
#include "tests/program/testing/program_session_test.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::ProgramSessionTest;
using ShownWindow = ProgramSessionTest::ShownWindow;

constexpr char kHostId[] = "246813579";
// Far from the program's own colours.
constexpr uint32_t kLeft = 0x20a090, kRight = 0xe08020;
constexpr int kHostWidth = 1280, kHostHeight = 360;
// The stream window's own title bar, which carries the display tabs.
constexpr int kTitleBar = 32;
constexpr uint32_t kTitleBarColour = 0xf6f5f4;
// Colours come back through the video codec.
constexpr int kTolerance = 20;

ui::testing::Box Region(int left, int top, int right, int bottom) {
  ui::testing::Box b;
  b.left = left, b.top = top, b.right = right, b.bottom = bottom;
  return b;
}

// A picture of that colour, at least 120 x 80, in the region.
bool Shows(const ui::Image& shot, const ui::testing::Box& r, uint32_t rgb) {
  if (r.right - r.left < 120 || r.bottom - r.top < 80) return false;
  const ui::testing::Box found = ui::testing::FindColour(shot, r.left, r.top, r.right, r.bottom, rgb, kTolerance, 60);
  return found.found() && found.right - found.left >= 120 && found.bottom - found.top >= 80;
}

// The parts of `outer` that `hole` does not cover.
std::vector<ui::testing::Box> Around(const ui::testing::Box& outer, const ui::testing::Box& hole) {
  return {Region(outer.left, outer.top, outer.right, std::min(outer.bottom, hole.top)),
          Region(outer.left, std::max(outer.top, hole.bottom), outer.right, outer.bottom),
          Region(outer.left, outer.top, std::min(outer.right, hole.left), outer.bottom),
          Region(std::max(outer.left, hole.right), outer.top, outer.right, outer.bottom)};
}

bool ShowsOutside(const ui::Image& shot, const ui::testing::Box& outer, const ui::testing::Box& hole, uint32_t rgb) {
  for (const ui::testing::Box& part : Around(outer, hole)) {
    if (Shows(shot, part, rgb)) return true;
  }
  return false;
}

ui::testing::Box VideoArea(const ShownWindow& w) { return Region(w.x, w.y + kTitleBar, w.x + w.width, w.y + w.height); }
ui::testing::Box Area(const ShownWindow& w) { return Region(w.x, w.y, w.x + w.width, w.y + w.height); }

class DisplayWindowProgramTest : public ProgramSessionTest {
 protected:
  void TearDown() override {
    host_.Stop();
    left_.reset();
    right_.reset();
    monitors_.reset();
    ProgramSessionTest::TearDown();
    host_x_.Stop();
  }

  // The host's X server with its two monitors painted, and the host
  // runtime capturing it, logged in to the rig's signalling server.
  std::string StartHost() {
    testing::XvfbServer::Options x;
    x.width = kHostWidth;
    x.height = kHostHeight;
    std::string error;
    if (!host_x_.Start(x, &error)) return "host Xvfb: " + error;
    monitors_ = std::make_unique<testing::RandrMonitors>(host_x_.display());
    if (!monitors_->ok() || !monitors_->Set("left", 0, 0, kHostWidth / 2, kHostHeight, true, true) ||
        !monitors_->Set("right", kHostWidth / 2, 0, kHostWidth / 2, kHostHeight)) {
      return "host monitors";
    }
    left_ = std::make_unique<testing::SolidWindow>(host_x_.display(), 0, 0, kHostWidth / 2, kHostHeight, kLeft, true);
    right_ = std::make_unique<testing::SolidWindow>(host_x_.display(), kHostWidth / 2, 0, kHostWidth / 2, kHostHeight,
                                                    kRight, true);
    if (!left_->ok() || !right_->ok()) return "host pictures";
    const std::filesystem::path host_home = home() / "host-home";
    std::filesystem::create_directories(host_home);
    if (!host_.Start({BV_SESSION_RUNTIME_DRIVER, "--signal", rig_->ServerUrl(), "--home", host_home.string(),
                      "--seconds", "280", "--role", "host", "--identity", std::string(kHostId) + "@hostpw",
                      "--real-devices", "--display", host_x_.display()},
                     home() / "host.out")) {
      return "starting the host driver";
    }
    if (!WaitWhileTicking([&] { return HostLog().find("signal 1") != std::string::npos; }, 30s)) {
      return "host not logged in\n" + HostLog();
    }
    return {};
  }
  std::string HostLog() const { return host_.Log(); }

  // Asks the host's X server; `fallback` when it cannot be reached.
  template <typename T, typename Query>
  T AskHostX(T fallback, Query query) const {
    Display* d = XOpenDisplay(host_x_.display().c_str());
    if (!d) return fallback;
    const T answer = query(d);
    XCloseDisplay(d);
    return answer;
  }

  // Where the host's pointer is.
  std::pair<int, int> HostPointer() const {
    return AskHostX(std::pair<int, int>{-1, -1}, [](Display* d) {
      Window root = 0, child = 0;
      int x = 0, y = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask)) return std::pair{-1, -1};
      return std::pair{x, y};
    });
  }

  // Whether the host's keyboard holds the key of that keysym down.
  bool HostKeyDown(KeySym keysym) const {
    return AskHostX(false, [keysym](Display* d) {
      const KeyCode code = XKeysymToKeycode(d, keysym);
      char keys[32] = {};
      XQueryKeymap(d, keys);
      return code != 0 && (keys[code / 8] & (1 << (code % 8))) != 0;
    });
  }

  // The window's geometry as the X server has it now.
  void Refresh(ShownWindow* window) const {
    for (const ShownWindow& w : WindowsOf()) {
      if (w.id == window->id) *window = w;
    }
  }

  // The left edge of the selected (first) tab: the tabs start at the title
  // bar's left end, the selected one shaded. None while the bar is not
  // drawn yet at its left end (the window's first frames).
  static int SelectedTabLeft(const ui::Image& shot, const ShownWindow& stream) {
    const int y = stream.y + kTitleBar - 4;
    if (!ui::testing::Near(ui::testing::PixelAt(shot, stream.x + 1, y), kTitleBarColour, 4)) return -1;
    for (int x = stream.x + 2; x < stream.x + stream.width / 2; ++x) {
      if (!ui::testing::Near(ui::testing::PixelAt(shot, x, y), kTitleBarColour, 4)) return x;
    }
    return -1;
  }

  // The last column of the shaded or tinted run that starts at x on the
  // title bar's tab row: the right edge of the tab there.
  static int TabRight(const ui::Image& shot, const ShownWindow& stream, int x) {
    const int y = stream.y + kTitleBar - 4;
    while (x + 1 < stream.x + stream.width &&
           !ui::testing::Near(ui::testing::PixelAt(shot, x + 1, y), kTitleBarColour, 4))
      ++x;
    return x;
  }

  // What a failed wait saw, short enough to survive a cut log: the
  // window's place, the tab edge, and the colours at the picture's middle
  // and at the title bar's.
  static std::string Seen(const ui::Image& shot, const ShownWindow& w, int tab_left) {
    char text[200];
    const int mx = w.x + w.width / 2, my = w.y + kTitleBar + (w.height - kTitleBar) / 2;
    std::snprintf(text, sizeof text, "window %d,%d %dx%d; tab edge %d; middle %06x; title bar %06x\n", w.x, w.y,
                  w.width, w.height, tab_left, unsigned(ui::testing::PixelAt(shot, mx, my)),
                  unsigned(ui::testing::PixelAt(shot, w.x + 1, w.y + kTitleBar - 4)));
    return text;
  }
  // The host's end of the log, where a stalled picture shows.
  std::string HostLogTail() const { return host_.LogTail(); }

  void SaveShot(const ui::Image& shot, const std::string& name) {
    if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
      EXPECT_TRUE(ui::testing::WritePng(shot, std::string(dir) + "/" + name + ".png"));
    }
  }

  testing::XvfbServer host_x_;
  std::unique_ptr<testing::RandrMonitors> monitors_;
  std::unique_ptr<testing::SolidWindow> left_, right_;
  testing::HostDriver host_;
};

TEST_F(DisplayWindowProgramTest, TheSecondDisplayOpensInAWindowOfItsOwnBesideTheStreamWindow) {
  if (const std::string why = testing::ConnectSessionRig::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(StartRigAndDesktop(), "");
  ASSERT_EQ(StartHost(), "");
  ASSERT_NO_FATAL_FAILURE(StartProgram("BvDisplayWindow"));
  ShownWindow main, stream;
  ASSERT_NO_FATAL_FAILURE(WaitForMainWindow(&main));
  ASSERT_NO_FATAL_FAILURE(RequestConnection(main, kHostId));
  ui::testing::Box card;
  ASSERT_NO_FATAL_FAILURE(WaitForPromptCard(main, &card));
  ASSERT_NO_FATAL_FAILURE(EnterPassword(main, card, "hostpw"));
  ASSERT_NO_FATAL_FAILURE(WaitForStreamWindow(main, &stream));

  // The host's first display, with a tab strip for both.
  ui::Image shot;
  int tab_left = -1;
  EXPECT_TRUE(WaitWhileTicking([&] {
    // Where the window is once shown: it is placed before.
    Refresh(&stream);
    shot = ui::testing::GrabScreen(kScreenWidth, kScreenHeight);
    tab_left = SelectedTabLeft(shot, stream);
    return Shows(shot, VideoArea(stream), kLeft) && tab_left > stream.x;
  }, 40s)) << Seen(shot, stream, tab_left) << HostLogTail() << Log();
  SaveShot(shot, "display_window_before");
  ASSERT_GT(tab_left, stream.x);
  EXPECT_FALSE(Shows(shot, VideoArea(stream), kRight));

  // The second tab's open-in-window button, a 24-pixel button 3 pixels in
  // from the tab's right edge. The second tab follows the first 4 pixels
  // on and is tinted while the pointer is over it, which shows where it ends.
  const int second_left = TabRight(shot, stream, tab_left) + 1 + 4;
  const int button_y = stream.y + 3 + 14;
  ASSERT_TRUE(ui::testing::MovePointer(second_left + 10, button_y));
  int second_right = -1;
  EXPECT_TRUE(WaitWhileTicking([&] {
    shot = ui::testing::GrabScreen(kScreenWidth, kScreenHeight);
    second_right = TabRight(shot, stream, second_left + 2);
    return second_right > second_left + 40;
  }, 10s)) << "the second tab from " << second_left << " ends at " << second_right;
  SaveShot(shot, "display_window_second_tab");
  ASSERT_GT(second_right, second_left + 40);
  const int button_x = second_right - 15;
  ASSERT_TRUE(ui::testing::MovePointer(button_x - 30, button_y));
  ASSERT_TRUE(ui::testing::MovePointer(button_x, button_y));
  ASSERT_TRUE(ui::testing::ClickAt(button_x, button_y));

  ShownWindow display;
  ASSERT_TRUE(WaitWhileTicking([&] {
    for (const ShownWindow& w : WindowsOf()) {
      if (w.id != main.id && w.id != stream.id) display = w;
    }
    return !display.id.empty();
  }, 20s)) << Log();
  EXPECT_TRUE(WaitWhileTicking([&] { return Log().find("\"displays\":[1]") != std::string::npos; }, 10s)) << Log();

  // The window shows the second display and nothing of the first; the
  // stream window keeps the first. Without a compositor, a part of the new
  // window the toolkit has not drawn yet still shows the stream window
  // that was there.
  EXPECT_TRUE(WaitWhileTicking([&] {
    // The toolkit may still size the new window.
    Refresh(&display);
    Refresh(&stream);
    shot = ui::testing::GrabScreen(kScreenWidth, kScreenHeight);
    return Shows(shot, Area(display), kRight) && !Shows(shot, Area(display), kLeft) &&
           ShowsOutside(shot, VideoArea(stream), Area(display), kLeft) &&
           !ShowsOutside(shot, VideoArea(stream), Area(display), kRight);
  }, 40s)) << Seen(shot, display, -1) << Seen(shot, stream, -1) << HostLogTail() << Log();
  SaveShot(shot, "display_window_after");
  // Drawn as the stream window draws, on a video window of its own.
  EXPECT_NE(Log().find("Display2 of 246813579 draws its video in its own window, above"), std::string::npos) << Log();

  // The window's input goes to its display: the middle of its picture is
  // the middle of the host's right monitor.
  const int cx = display.x + display.width / 2, cy = display.y + display.height / 2;
  ASSERT_TRUE(ui::testing::MovePointer(cx - 20, cy - 20));
  ASSERT_TRUE(ui::testing::ClickAt(cx, cy));
  std::pair<int, int> at;
  EXPECT_TRUE(WaitWhileTicking([&] {
    at = HostPointer();
    return std::abs(at.first - kHostWidth * 3 / 4) <= 8 && std::abs(at.second - kHostHeight / 2) <= 8;
  }, 15s)) << at.first << "," << at.second << "\n" << Log() << HostLog();

  // Keys typed there reach the host: a held arrow key (printable keys go
  // as text) shows in its keymap until it is let go.
  ASSERT_TRUE(ui::testing::FocusWindowUnderPointer());
  // The window takes the keyboard a moment after it takes the focus, and a
  // key pressed before goes nowhere: as a person would, press it again.
  bool held = false;
  for (int attempt = 0; attempt < 5 && !held; ++attempt) {
    ASSERT_TRUE(ui::testing::RunXdotool({"keydown", "Left"}));
    held = WaitWhileTicking([&] { return HostKeyDown(XK_Left); }, 3s);
    if (!held) {
      ASSERT_TRUE(ui::testing::RunXdotool({"keyup", "Left"}));
    }
  }
  EXPECT_TRUE(held) << Log() << HostLogTail();
  ASSERT_TRUE(ui::testing::RunXdotool({"keyup", "Left"}));
  EXPECT_TRUE(WaitWhileTicking([&] { return !HostKeyDown(XK_Left); }, 15s)) << Log() << HostLogTail();

  ASSERT_NO_FATAL_FAILURE(QuitProgram());
}

}  // namespace
}  // namespace brennvale
