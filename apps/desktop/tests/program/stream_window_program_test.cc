// The built program's stream window as a controller's user works it, with
// a host installation beside it (each in a box of its own: mount
// namespace, home, Xvfb, session bus); one pair serves every check here.
// The game mouse: switched on in the window's settings and captured by a
// click on the picture, the controller's relative pointer motion moves the
// host's pointer by the motion times the pointer sensitivity set on the
// slider; its clicks and wheel notches reach the host as presses; Escape,
// the focus moving away and closing the window each let go of the pointer.
// Over the picture the host's cursor is the controller's own pointer.
// The scaled pointer: with the slider off 100, the pointer over the picture
// is held and the host's pointer moves by the scaled motion, until it is
// pushed past the picture's edge.
// The windows are drawn again after they were unmapped and mapped, and
// where another client's window lay over them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config_center/config_center.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "testing/wait_until.h"
#include "tests/program/testing/pair_suite.h"
#include "tests/program/testing/stream_window_pair.h"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::InstallationBox;
using testing::ProgramSession;
using ShownWindow = ProgramSession::ShownWindow;
using ui::testing::Box;

constexpr char kHostId[] = "246813579";
constexpr char kHostPassword[] = "gamepw";
constexpr int kHostWidth = 1280, kHostHeight = 720;
constexpr int kTitleBar = testing::kStreamTitleBar;
constexpr int kMoves = 200;

// The host's pointer on its own screen.
struct Point {
  int x = -1, y = -1;
};

struct Pair : testing::SuitePair {
  std::string Start() {
    if (Skipped()) return {};
    Options o = ProgramOptions(kHostId, kHostPassword, "BvGame", false);
    o.host_width = kHostWidth;
    o.host_height = kHostHeight;
    return StreamWindowPair::Start(o);
  }

  Point HostPointer() {
    Point p;
    for (const std::string& line : host_box.Run("xdotool getmouselocation --shell").lines) {
      if (line.rfind("X=", 0) == 0) p.x = std::atoi(line.c_str() + 2);
      if (line.rfind("Y=", 0) == 0) p.y = std::atoi(line.c_str() + 2);
    }
    return p;
  }
  // The last position the host's probe saw its pointer move to.
  Point ProbeMotion() {
    Point p;
    for (const std::string& line : host_box.Lines()) {
      unsigned long detail = 0;
      int x = 0, y = 0;
      if (std::sscanf(line.c_str(), "input motion %lu %d %d", &detail, &x, &y) == 3) p = {x, y};
    }
    return p;
  }
  // How many presses or releases ("press", "release") of an X button the
  // host's probe saw.
  size_t ProbeButtons(const std::string& what, int button) {
    const std::string prefix = "input " + what + " " + std::to_string(button) + " ";
    const std::vector<std::string> lines = host_box.Lines();
    return size_t(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
  }
};

using testing::PointerHeld;

Point LocalPointer() {
  Point p;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return p;
  Window root = 0, child = 0;
  int wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &p.x, &p.y, &wx, &wy, &mask);
  XCloseDisplay(d);
  return p;
}

// The window holding the keyboard focus now, for the failure messages.
unsigned long FocusedWindow() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  XCloseDisplay(d);
  return focus;
}

bool FocusWindow(unsigned long window) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XSetInputFocus(d, Window(window), RevertToParent, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

class StreamWindowProgramTest : public testing::PairSuite<Pair> {
 protected:

  ProgramSession& controller() { return pair_->controller; }
  ShownWindow& stream() { return pair_->stream; }
  std::string Logs() { return pair_->Logs(); }

  ui::Image Shot() { return pair_->Shot(); }

  // Opens the control bar unless it is open, then the settings panel.
  void OpenSettings(Box* game_switch) {
    const std::string e = pair_->OpenSettings(game_switch);
    if (!e.empty()) SaveShot("no_game_switch");
    ASSERT_EQ(e, "");
  }

  // The pointer sensitivity slider (the first track below the switch) set
  // at a tick, which the slider snaps to; waits until it is stored.
  void SetSensitivity(const Box& game_switch, int percent) {
    const ui::Image shot = Shot();
    const Box track = testing::FirstBlock(shot, stream().x, game_switch.bottom + 1, stream().x + std::min(stream().width, 800),
                                 stream().y + stream().height, testing::kSliderTrack, 30, 1000, 3);
    ASSERT_TRUE(track.found()) << "no sensitivity slider";
    const double width = track.right - track.left + 1;
    const int x = track.left + int((percent - 10) * width / 490 + 0.5), y = track.cy();
    ASSERT_TRUE(ui::testing::MovePointer(x, y));
    ASSERT_TRUE(ui::testing::ClickAt(x, y));
    const auto stored = [&] {
      ConfigCenter config(pair_->controller.home() / ".cache" / "Tolvaren" / "config.ini");
      config.Load();
      return config.GetMouseSensitivity() == percent;
    };
    const bool done = controller().WaitWhileTicking(stored, 10s);
    if (!done) SaveShot("sensitivity_not_stored");
    ASSERT_TRUE(done) << percent << " at " << x << "," << y << " on a track " << track.left << "-" << track.right
                      << "\n" << ProgramSession::ReadFile(pair_->controller.home() / ".cache" / "Tolvaren" / "config.ini")
                      << controller().Log();
  }

  // Game mode on from the settings panel, then a click on the picture takes
  // the pointer (a window manager would give the clicked window the focus;
  // here the test does).
  void Capture(int sensitivity) {
    Box game_switch;
    ASSERT_NO_FATAL_FAILURE(OpenSettings(&game_switch));
    if (sensitivity > 0) {
      ASSERT_NO_FATAL_FAILURE(SetSensitivity(game_switch, sensitivity));
    }
    const std::string e = pair_->TakeGameMouse(game_switch);
    if (!e.empty()) SaveShot("pointer_not_captured");
    ASSERT_EQ(e, "");
  }

  // After a release: nobody holds the pointer and it goes where it is moved.
  void ExpectPointerFree() {
    EXPECT_TRUE(controller().WaitWhileTicking([] { return !PointerHeld(); }, 10s)) << Logs();
    for (const Point target : {Point{3, 3}, Point{ProgramSession::kScreenWidth - 4, ProgramSession::kScreenHeight - 4}}) {
      ASSERT_TRUE(ui::testing::MovePointer(target.x, target.y));
      EXPECT_TRUE(controller().WaitWhileTicking([&] {
        const Point at = LocalPointer();
        return at.x == target.x && at.y == target.y;
      }, 5s)) << LocalPointer().x << "," << LocalPointer().y;
    }
  }

  void SaveShot(const std::string& name) {
    if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) ui::testing::WritePng(Shot(), std::string(dir) + "/" + name + ".png");
  }

};


// The stream window is titled after the product, the host's name and its
// ID, and opens centred on the screen of the main window.
TEST_F(StreamWindowProgramTest, TheStreamWindowIsTitledAfterTheHostAndOpensCentredOnTheScreen) {
  std::string title;
  ASSERT_EQ(testing::RunCommand({"xdotool", "getwindowname", stream().id}, &title), 0);
  while (!title.empty() && (title.back() == '\n' || title.back() == '\r')) title.pop_back();
  std::string host_name;
  for (const std::string& line : pair_->host_box.Run("hostname").lines) {
    if (!line.empty()) host_name = line;
  }
  ASSERT_FALSE(host_name.empty());
  EXPECT_EQ(title, "Tolvaren \u2014 " + host_name + " (246 813 579)");
  ASSERT_GT(stream().width, 0);
  EXPECT_NEAR(stream().x, (ProgramSession::kScreenWidth - stream().width) / 2, 1);
  EXPECT_NEAR(stream().y, (ProgramSession::kScreenHeight - stream().height) / 2, 1);
  std::printf("stream window \"%s\" at %d,%d, %dx%d\n", title.c_str(), stream().x, stream().y, stream().width,
              stream().height);
}

// 200 moves of one unit: the host's pointer goes 200 x sensitivity / 100
// pixels, for two positions of the slider, and Escape lets go.
TEST_F(StreamWindowProgramTest, TheGameMouseMovesTheHostsPointerByTheScaledMotionUntilEscape) {
  for (const int percent : {200, 300}) {
    SCOPED_TRACE(percent);
    ASSERT_NO_FATAL_FAILURE(Capture(percent));
    const Point before = pair_->HostPointer();
    ASSERT_GE(before.x, 0);
    // Towards the wider side of the host's screen.
    const int direction = before.x < kHostWidth / 2 ? 1 : -1;
    const int expected = before.x + direction * kMoves * percent / 100;
    ASSERT_GT(expected, 0);
    ASSERT_LT(expected, kHostWidth);
    std::vector<std::string> moves;
    for (int i = 0; i < kMoves; ++i) {
      moves.insert(moves.end(), {"mousemove_relative", "--", std::to_string(direction), "0"});
    }
    ASSERT_TRUE(ui::testing::RunXdotool(moves));
    // The probe on the host's screen sees its pointer arrive there.
    EXPECT_TRUE(controller().WaitWhileTicking([&] { return pair_->ProbeMotion().x == expected; }, 20s))
        << "probe at " << pair_->ProbeMotion().x << ", expected " << expected << "\n" << Logs();
    const Point after = pair_->HostPointer();
    // Summed over the moves, within a pixel per move at most.
    EXPECT_NEAR(after.x - before.x, expected - before.x, 1) << kMoves << " moves";
    EXPECT_EQ(after.y, before.y);
    std::printf("game mouse at %d%%: host pointer %d -> %d (expected %d) after %d moves of %d\n", percent, before.x,
                after.x, expected, kMoves, direction);
    EXPECT_TRUE(PointerHeld());

    ASSERT_TRUE(ui::testing::PressKey("Escape"));
    ASSERT_NO_FATAL_FAILURE(ExpectPointerFree());
  }
  // The slider back where the other checks find it (off 100 the pointer
  // over the picture is held); the click on the picture closes the panel.
  Box game_switch;
  ASSERT_NO_FATAL_FAILURE(OpenSettings(&game_switch));
  ASSERT_NO_FATAL_FAILURE(SetSensitivity(game_switch, 100));
  const testing::ProbePicture& p = pair_->picture;
  ASSERT_TRUE(ui::testing::ClickAt(p.X(kHostWidth / 2), p.Y(kHostHeight / 2)));
}

// While the pointer is held the window sees no buttons: a click of the
// left and of the right button and a wheel notch up reach the host as its
// own presses and releases of the same buttons.
TEST_F(StreamWindowProgramTest, TheGameMousesClicksAndWheelReachTheHost) {
  ASSERT_NO_FATAL_FAILURE(Capture(0));
  for (const int button : {1, 3, 4}) {
    SCOPED_TRACE(button);
    const size_t presses = pair_->ProbeButtons("press", button), releases = pair_->ProbeButtons("release", button);
    ASSERT_TRUE(ui::testing::RunXdotool({"click", std::to_string(button)}));
    EXPECT_TRUE(controller().WaitWhileTicking([&] {
      return pair_->ProbeButtons("press", button) > presses && pair_->ProbeButtons("release", button) > releases;
    }, 20s)) << Logs();
    EXPECT_EQ(pair_->ProbeButtons("press", button), presses + 1);
  }
  EXPECT_TRUE(PointerHeld());
  ASSERT_TRUE(ui::testing::PressKey("Escape"));
  ASSERT_NO_FATAL_FAILURE(ExpectPointerFree());
}

TEST_F(StreamWindowProgramTest, TheGameMouseLetsGoWhenTheFocusMovesAway) {
  ASSERT_NO_FATAL_FAILURE(Capture(0));
  ASSERT_TRUE(FocusWindow(std::stoul(pair_->main.id)));
  ASSERT_NO_FATAL_FAILURE(ExpectPointerFree());
  // The window losing the keyboard, or the keyboard target moving with it.
  EXPECT_NE(controller().Log().find(std::string("Game mouse of ") + kHostId + " released: the"), std::string::npos)
      << controller().Log();
}

// The cursor an X server shows now, as XFixes reads it back.
struct ShownCursor {
  int width = 0, height = 0, xhot = -1, yhot = -1;
  std::string name;
  std::vector<unsigned long> pixels;  // ARGB
  // The colour at a fraction of the width, half way down, without alpha.
  uint32_t At(double fx) const {
    if (width <= 0 || height <= 0) return 0;
    return uint32_t(pixels[size_t(height / 2) * size_t(width) + size_t(fx * width)] & 0xFFFFFFul);
  }
};

ShownCursor CursorShownOn(const std::string& display) {
  ShownCursor shown;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return shown;
  if (XFixesCursorImage* image = XFixesGetCursorImage(d)) {
    shown.width = image->width;
    shown.height = image->height;
    shown.xhot = image->xhot;
    shown.yhot = image->yhot;
    if (image->name) shown.name = image->name;
    shown.pixels.assign(image->pixels, image->pixels + size_t(image->width) * image->height);
    XFree(image);
  }
  XCloseDisplay(d);
  return shown;
}

// The host's cursor (the probe's: left half red, right half blue) is the
// controller's own pointer over the picture, at the picture's scale, while
// the stream window has the focus; the window draws none then. Off the
// picture the toolkit's cursor is back.
TEST_F(StreamWindowProgramTest, TheHostsCursorIsTheNativePointerOverThePicture) {
  ASSERT_TRUE(pair_->host_box.Send("probe_cursor"));
  ASSERT_TRUE(pair_->host_box.WaitForLine("probe cursor ready", 10s)) << pair_->host_box.Output();
  const testing::ProbePicture& p = pair_->picture;
  const std::string display = std::getenv("DISPLAY");
  // With the focus elsewhere the toolkit's own cursor shows over the picture
  // (a visible one: the window leaves the pointer to the native cursor).
  ASSERT_TRUE(FocusWindow(std::stoul(pair_->main.id)));
  const int x = p.X(kHostWidth / 2), y = p.Y(kHostHeight / 2);
  ASSERT_TRUE(ui::testing::MovePointer(x, y));
  // Ours (the host's last cursor, from the test before) may still show
  // until the program sees the focus go.
  ShownCursor toolkit;
  ASSERT_TRUE(controller().WaitWhileTicking([&] {
    toolkit = CursorShownOn(display);
    return toolkit.width > 1 && toolkit.name != "brennvale-stream-cursor";
  }, 10s)) << "'" << toolkit.name << "' " << toolkit.width << "; focus on " << FocusedWindow() << ", main "
             << pair_->main.id << ", stream " << pair_->stream.id << "\n" << Logs();
  // Passing over the picture does not take the keyboard from the main window.
  EXPECT_EQ(FocusedWindow(), std::stoul(pair_->main.id));
  ASSERT_TRUE(ui::testing::FocusWindowUnderPointer());
  ASSERT_TRUE(ui::testing::MovePointer(x + 10, y + 10));
  ShownCursor host, shown;
  ASSERT_TRUE(controller().WaitWhileTicking([&] {
    return (host = CursorShownOn(pair_->host_box.display())).width == 24 && host.At(0.25) == 0xFF0000;
  }, 10s)) << "the host shows " << host.width << " " << std::hex << host.At(0.25);
  const auto hosts = [&] {
    shown = CursorShownOn(display);
    return std::abs(shown.width - int(std::lround(host.width * p.scale_x))) <= 1 && shown.At(0.25) == 0xFF0000 &&
           shown.At(0.75) == 0x0000FF;
  };
  const bool native = controller().WaitWhileTicking(hosts, 10s);
  if (!native) SaveShot("no_native_host_cursor");
  ASSERT_TRUE(native) << shown.width << "x" << shown.height << " '" << shown.name << "' at scale " << p.scale_x
                      << std::hex << " " << shown.At(0.25) << " " << shown.At(0.75) << "\n" << Logs();
  EXPECT_NEAR(shown.xhot, host.xhot * p.scale_x, 1.5);
  EXPECT_NEAR(shown.yhot, host.yhot * p.scale_y, 1.5);
  // The window draws no cursor of its own beside it.
  const ui::Image shot = Shot();
  EXPECT_FALSE(ui::testing::FindColour(shot, x - 60, y - 60, x + 60, y + 60, 0xFF0000, 40, 5).found());

  // The title bar, where the toolkit keeps the cursor it chose over the picture.
  ASSERT_TRUE(ui::testing::MovePointer(stream().x + stream().width / 2, stream().y + kTitleBar / 2));
  ShownCursor back;
  EXPECT_TRUE(controller().WaitWhileTicking([&] {
    back = CursorShownOn(display);
    return back.name == toolkit.name && back.width == toolkit.width && back.xhot == toolkit.xhot &&
           back.pixels == toolkit.pixels;
  }, 10s)) << "'" << back.name << "' " << back.width << " for the toolkit's '" << toolkit.name << "' "
            << toolkit.width;
  std::printf("host cursor %dx%d hot %d,%d shown natively %dx%d hot %d,%d at scale %.3f; off the picture %dx%d '%s'\n",
              host.width, host.height, host.xhot, host.yhot, shown.width, shown.height, shown.xhot, shown.yhot,
              p.scale_x, back.width, back.height, back.name.c_str());
}

// A host application hiding its pointer (a cursor with nothing drawn)
// leaves none over the picture on the controller: neither the toolkit's
// arrow nor one the window draws. The host's cursor comes back with the
// probe's own.
TEST_F(StreamWindowProgramTest, AHostCursorHiddenOnTheHostShowsNoPointerOverThePicture) {
  const testing::ProbePicture& p = pair_->picture;
  const std::string display = std::getenv("DISPLAY");
  const int x = p.X(kHostWidth / 2), y = p.Y(kHostHeight / 2);
  ASSERT_TRUE(ui::testing::MovePointer(x, y));
  ASSERT_TRUE(ui::testing::FocusWindowUnderPointer());
  ASSERT_TRUE(pair_->host_box.Send("probe_cursor_hidden"));
  ASSERT_TRUE(pair_->host_box.WaitForLine("probe cursor ready", 10s)) << pair_->host_box.Output();
  const auto drawn = [](const ShownCursor& c) {
    return std::any_of(c.pixels.begin(), c.pixels.end(), [](unsigned long px) { return (px >> 24) != 0; });
  };
  ShownCursor host, shown;
  ASSERT_TRUE(controller().WaitWhileTicking([&] {
    host = CursorShownOn(pair_->host_box.display());
    return host.width > 0 && !drawn(host);
  }, 10s)) << "the host shows a pointer";
  const bool hidden = controller().WaitWhileTicking([&] {
    ui::testing::MovePointer(x + 10, y + 10);
    ui::testing::MovePointer(x, y);
    shown = CursorShownOn(display);
    return shown.width > 0 && !drawn(shown);
  }, 10s);
  if (!hidden) SaveShot("hidden_host_cursor_shown");
  EXPECT_TRUE(hidden) << shown.width << "x" << shown.height << " '" << shown.name << "' still drawn\n" << Logs();
  EXPECT_FALSE(ui::testing::FindColour(Shot(), x - 60, y - 60, x + 60, y + 60, 0xFF0000, 40, 5).found());

  ASSERT_TRUE(pair_->host_box.Send("probe_cursor"));
  EXPECT_TRUE(controller().WaitWhileTicking([&] {
    ui::testing::MovePointer(x + 10, y + 10);
    return (shown = CursorShownOn(display)).At(0.25) == 0xFF0000;
  }, 10s)) << "the host's cursor does not come back: " << std::hex << shown.At(0.25);
}

// With the game mouse off and the slider at 200, the pointer entering the
// picture is held: 100 moves of one unit move the host's pointer 200 units
// of the picture, and pushing on past its right edge gives the pointer
// back 4 units right of the picture, the host's pointer left at the edge.
TEST_F(StreamWindowProgramTest, TheScaledPointerMovesTheHostsPointerAndLeavesAtThePicturesEdge) {
  constexpr int kPercent = 200, kScaledMoves = 100;
  Box game_switch;
  ASSERT_NO_FATAL_FAILURE(OpenSettings(&game_switch));
  ASSERT_NO_FATAL_FAILURE(SetSensitivity(game_switch, kPercent));
  ASSERT_GE(pair_->ReadFrame(), 0);
  const testing::ProbePicture p = pair_->picture;
  const int x = p.X(kHostWidth / 2), y = p.Y(kHostHeight / 2);
  // The click closes the settings panel. After the game mouse the pointer
  // is the user's until it has left the picture: from the bar beside it
  // back onto it, which takes it.
  ASSERT_TRUE(ui::testing::MovePointer(x, y));
  ASSERT_TRUE(ui::testing::FocusWindowUnderPointer());
  ASSERT_TRUE(ui::testing::ClickAt(x, y));
  ASSERT_GT(p.box.left, stream().x + 4) << "no bar beside the picture";
  const bool held = controller().WaitWhileTicking([&] {
    if (PointerHeld()) return true;
    ui::testing::MovePointer(p.box.left - 4, y);
    ui::testing::MovePointer(x, y);
    return false;
  }, 10s);
  if (!held) SaveShot("scaled_pointer_not_captured");
  ASSERT_TRUE(held) << Logs();
  // The host's pointer starts where the local one entered.
  ASSERT_TRUE(controller().WaitWhileTicking([&] {
    const Point at = pair_->HostPointer();
    return std::abs(at.x - kHostWidth / 2) <= 2 && std::abs(at.y - kHostHeight / 2) <= 2;
  }, 10s)) << pair_->HostPointer().x << "," << pair_->HostPointer().y << "\n" << Logs();
  const Point before = pair_->HostPointer();

  std::vector<std::string> moves;
  for (int i = 0; i < kScaledMoves; ++i) moves.insert(moves.end(), {"mousemove_relative", "--", "1", "0"});
  ASSERT_TRUE(ui::testing::RunXdotool(moves));
  const int expected = before.x + int(std::lround(kScaledMoves * kPercent / 100 / p.scale_x));
  EXPECT_TRUE(controller().WaitWhileTicking([&] { return std::abs(pair_->ProbeMotion().x - expected) <= 1; }, 20s))
      << "probe at " << pair_->ProbeMotion().x << ", expected " << expected << "\n" << Logs();
  const Point after = pair_->HostPointer();
  EXPECT_NEAR(after.x, expected, 2);
  EXPECT_NEAR(after.y, before.y, 1);
  std::printf("scaled pointer at %d%%: host pointer %d -> %d (expected %d) after %d moves\n", kPercent, before.x,
              after.x, expected, kScaledMoves);
  EXPECT_TRUE(PointerHeld());

  // To the edge, then 10 units on (the exit is due at 8).
  const int edge = p.box.right + 1;
  const int to_edge = edge - p.X(after.x);
  moves.clear();
  for (int i = 0; i < (to_edge + 1) / 2 + 5; ++i) moves.insert(moves.end(), {"mousemove_relative", "--", "1", "0"});
  ASSERT_TRUE(ui::testing::RunXdotool(moves));
  EXPECT_TRUE(controller().WaitWhileTicking([] { return !PointerHeld(); }, 10s)) << Logs();
  const Point local = LocalPointer();
  EXPECT_NEAR(local.x, edge + 4, 2) << "picture " << p.box.left << "-" << p.box.right;
  EXPECT_NEAR(local.y, y, 2);
  const Point stopped = pair_->HostPointer();
  EXPECT_GE(stopped.x, kHostWidth - 2);
  EXPECT_NEAR(stopped.y, before.y, 1);
  std::printf("scaled pointer left at %d,%d (picture right edge %d); host pointer %d,%d\n", local.x, local.y, edge,
              stopped.x, stopped.y);

  // Moving on outside the picture leaves the host's pointer at the edge.
  ASSERT_NO_FATAL_FAILURE(ExpectPointerFree());
  EXPECT_EQ(pair_->HostPointer().x, stopped.x);
  // The slider back where the other checks found it.
  ASSERT_NO_FATAL_FAILURE(OpenSettings(&game_switch));
  ASSERT_NO_FATAL_FAILURE(SetSensitivity(game_switch, 100));
  ASSERT_TRUE(ui::testing::ClickAt(x, y));
}

// What a window manager says of a client window's state (ICCCM).
void SetWmState(Display* d, Window window, long state) {
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  const long data[2] = {state, None};
  XChangeProperty(d, window, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(data), 2);
}

// The toolkit draws only what changed since its last frame, and the X
// server keeps no pixels of a window that was unmapped or covered: the main
// window and the stream window's control bar handle are drawn again once
// they are mapped again (as a window manager's minimise and restore do),
// and where another client's window lay over the main window. A host with
// one display gives the stream window no tabs, and so no title bar to draw.
TEST_F(StreamWindowProgramTest, TheWindowsAreDrawnAgainAfterTheyWereUnmappedOrCovered) {
  struct Area {
    const char* what;
    std::string window;
    int x, y, width, height;
  };
  const ShownWindow& main = pair_->main;
  // Each mapped on top of the other windows. The picture's window stays
  // over the main window: only the main window's rows above the picture
  // are looked at.
  const int main_rows = std::min(main.height, stream().y + testing::kStreamTitleBar - main.y);
  ASSERT_GT(main_rows, 20);
  const Area areas[] = {
      {"stream control bar handle", stream().id, stream().x, stream().y + testing::kStreamTitleBar, 38, 38},
      {"main window", main.id, main.x, main.y, main.width, main_rows},
  };
  const auto black_share = [](const ui::Image& shot, int x, int y, int width, int height) {
    int black = 0;
    for (int row = y; row < y + height; ++row)
      for (int col = x; col < x + width; ++col) black += ui::testing::PixelAt(shot, col, row) == 0;
    return double(black) / (width * height);
  };
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  for (const Area& a : areas) {
    SCOPED_TRACE(a.what);
    const double before = black_share(Shot(), a.x, a.y, a.width, a.height);
    ASSERT_LT(before, 0.5) << "drawn to begin with";
    // A window manager's minimise: the window is marked iconic, then
    // unmapped; restored, it is mapped and marked normal again. Unmapped
    // without the mark, it is a window the window system closed.
    const Window window = std::stoul(a.window);
    SetWmState(d, window, IconicState);
    XUnmapWindow(d, window);
    XSync(d, False);
    XMapRaised(d, window);
    SetWmState(d, window, NormalState);
    XSync(d, False);
    double after = 1;
    const bool drawn = controller().WaitWhileTicking([&] {
      after = black_share(Shot(), a.x, a.y, a.width, a.height);
      return after <= before + 0.02;
    }, 10s);
    if (!drawn) SaveShot(std::string("not_drawn_again_") + a.what);
    EXPECT_TRUE(drawn) << "black share " << after << " against " << before << " before";
  }

  // Another client's window over the main window, then gone.
  const int cw = 200, ch = main_rows - 10;
  const int cx = main.x + main.width / 2 - cw / 2, cy = main.y + 5;
  const double before = black_share(Shot(), cx, cy, cw, ch);
  XSetWindowAttributes over{};
  over.override_redirect = True;
  over.background_pixel = BlackPixel(d, DefaultScreen(d));
  const Window cover = XCreateWindow(d, DefaultRootWindow(d), cx, cy, cw, ch, 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWOverrideRedirect | CWBackPixel, &over);
  XMapRaised(d, cover);
  XSync(d, False);
  ASSERT_TRUE(controller().WaitWhileTicking([&] { return black_share(Shot(), cx, cy, cw, ch) == 1; }, 10s));
  XDestroyWindow(d, cover);
  XSync(d, False);
  double after = 1;
  const bool drawn = controller().WaitWhileTicking([&] {
    after = black_share(Shot(), cx, cy, cw, ch);
    return after <= before + 0.02;
  }, 10s);
  if (!drawn) SaveShot("not_drawn_again_uncovered");
  EXPECT_TRUE(drawn) << "black share " << after << " against " << before << " before";
  // The stream window back on top, as the other checks find it.
  XRaiseWindow(d, std::stoul(stream().id));
  XCloseDisplay(d);
}

TEST_F(StreamWindowProgramTest, TheGameMouseLetsGoWhenTheWindowCloses) {
  ASSERT_NO_FATAL_FAILURE(Capture(0));
  ASSERT_TRUE(ui::testing::SendCloseRequest(std::stoul(stream().id)));
  EXPECT_TRUE(controller().WaitWhileTicking([&] { return controller().WindowsOf().size() == 1; }, 20s))
      << controller().Log();
  ASSERT_NO_FATAL_FAILURE(ExpectPointerFree());
}

}  // namespace
}  // namespace brennvale
