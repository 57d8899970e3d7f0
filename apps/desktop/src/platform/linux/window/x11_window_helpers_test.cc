// Window and pointer helpers and the game mouse's relative capture on an
// Xvfb the test starts; pointer motion comes from XTest.
#include <gtest/gtest.h>

#include "platform/linux/window/x11_relative_mouse_capture.h"
#include "platform/linux/window/x11_window_helpers.h"

#include <X11/Xatom.h>
#include <cmath>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include "testing/desktop_services.h"
#include "testing/wait_until.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;

// Gives each test a server of its own with two top-level windows side by side: top_ covers root x
// 100 to 899 and is filled by view_, other_ covers x 1000 to 1199. Tests start with top_ focused
// and the pointer at root (300, 300), which is (200, 250) in the view.
class X11HelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(x_.Start(testing::XvfbServer::Screen(1280, 800), &error)) << error;
    d_ = XOpenDisplay(x_.display().c_str());
    ASSERT_NE(d_, nullptr);
    top_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 100, 50, 800, 600, 0, 0, 0);
    view_ = XCreateSimpleWindow(d_, top_, 0, 0, 800, 600, 0, 0, 0);
    other_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 1000, 0, 200, 200, 0, 0, 0);
    // The child is mapped before its parent and becomes viewable together with it.
    XMapWindow(d_, view_);
    XMapWindow(d_, top_);
    XMapWindow(d_, other_);
    XSync(d_, False);
    Focus(top_);
    Pointer(300, 300);
  }
  void TearDown() override {
    // TearDown also runs after SetUp has stopped at a failed assertion, and d_ is null if the
    // server did not start. x_ is destroyed later, so the connection closes first.
    if (d_) XCloseDisplay(d_);
  }
  void Focus(Window w) {
    XSetInputFocus(d_, w, RevertToNone, CurrentTime);
    // Returns once the server has handled the request, so an X error shows here and not in a later
    // call.
    XSync(d_, False);
  }
  void Pointer(int x, int y) {
    XWarpPointer(d_, None, DefaultRootWindow(d_), 0, 0, 0, 0, x, y);
    XSync(d_, False);
  }
  std::pair<float, float> InView() {
    // Starting at -1 keeps a failed call from looking like a point in the view.
    float x = -1, y = -1;
    EXPECT_TRUE(MousePointInView(d_, view_, &x, &y));
    return {x, y};
  }
  std::pair<int, int> OnRoot() {
    Window root = 0, child = 0;
    int x = -1, y = -1, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }

  testing::XvfbServer x_;
  Display* d_ = nullptr;
  Window top_ = 0, view_ = 0, other_ = 0;
};

TEST_F(X11HelpersTest, FocusPointerAndViewCoordinates) {
  EXPECT_TRUE(IsStreamWindowFocused(d_, view_));
  EXPECT_TRUE(IsPointerOverStreamWindow(d_, view_));
  EXPECT_EQ(InView(), std::make_pair(200.0f, 250.0f));
  Pointer(150, 50);  // the top edge
  EXPECT_EQ(InView(), std::make_pair(50.0f, 0.0f));
  // Over other_, beyond the view's right edge at root x 900.
  Pointer(1100, 100);
  float x, y;
  EXPECT_FALSE(MousePointInView(d_, view_, &x, &y));
  EXPECT_FALSE(IsPointerOverStreamWindow(d_, view_));
  Focus(other_);
  EXPECT_FALSE(IsStreamWindowFocused(d_, view_));
}

// Without a window manager the focus stays PointerRoot: the keys go to the
// top-level window under the pointer, which is then the focused one.
TEST_F(X11HelpersTest, WhileTheFocusFollowsThePointerTheWindowUnderItHasTheKeys) {
  // KeyboardFocusWindow has to treat both values alike: the PointerRoot marker and the root window
  // set as the focus by its id.
  for (const Window follow : {Window(PointerRoot), DefaultRootWindow(d_)}) {
    Focus(follow);
    Pointer(300, 300);
    EXPECT_EQ(KeyboardFocusWindow(d_), top_);
    EXPECT_TRUE(IsStreamWindowFocused(d_, view_));
    EXPECT_TRUE(IsPointerOverStreamWindow(d_, view_));
    Pointer(1100, 100);
    EXPECT_EQ(KeyboardFocusWindow(d_), other_);
    EXPECT_FALSE(IsStreamWindowFocused(d_, view_));
    Pointer(1250, 700);  // over no window
    EXPECT_EQ(KeyboardFocusWindow(d_), Window(0));
    EXPECT_FALSE(IsStreamWindowFocused(d_, view_));
  }
}

TEST_F(X11HelpersTest, WarpsAreClampedIntoTheViewAndRefusedOutOfTurn) {
  // Each axis is clamped by itself in the 800 x 600 view: -5 goes to 0 and 10000 to 599, the last
  // row.
  ASSERT_TRUE(WarpPointerInView(d_, view_, -5, 10000, 1));
  EXPECT_EQ(InView(), std::make_pair(0.0f, 599.0f));
  // 400.7 is floored to 400; rounding would give 401.
  ASSERT_TRUE(WarpPointerInView(d_, view_, 400.7f, 10, 1));
  EXPECT_EQ(InView(), std::make_pair(400.0f, 10.0f));
  // Raw: beyond the view, but still on the screen, is fine; off the screen is not.
  ASSERT_TRUE(WarpPointerInViewRaw(d_, view_, 850, 100, 1));
  // The raw warp left the pointer at root (950, 150), outside the view, where every further warp
  // is refused. Put back inside, the next two refusals come from their own arguments.
  Pointer(300, 300);
  EXPECT_FALSE(WarpPointerInViewRaw(d_, view_, 5000, 100, 1));
  EXPECT_FALSE(WarpPointerInView(d_, view_, std::nanf(""), 3, 1));
  Focus(other_);
  EXPECT_FALSE(WarpPointerInView(d_, view_, 10, 10, 1));
  Focus(top_);
  Pointer(1100, 100);  // outside the view
  EXPECT_FALSE(WarpPointerInView(d_, view_, 10, 10, 1));
}

// The toolkit's units are `scale` pixels each; the 800 x 600 pixel view
// is 400 x 300 units at scale 2, and its far edge the last pixel.
TEST_F(X11HelpersTest, WarpsLandOnThePixelsOfTheToolkitsUnits) {
  // Expected root positions are the view's origin plus the floored pixels. At scale 1.5, (100.5,
  // 50) is (150.75, 75), floored to (150, 75), so root (250, 125). The raw row at scale 2 turns
  // (420, 10) into (840, 20), so root (940, 70), 40 pixels past the last column of the view.
  const struct {
    const char* name;
    float scale;
    bool clamped;
    float x, y;
    bool warped;
    int root_x, root_y;  // the view starts at (100, 50)
  } rows[] = {
      {"clamped at scale 1", 1, true, -5, 10000, true, 100, 649},
      {"clamped at scale 2", 2, true, -5, 10000, true, 100, 649},
      {"inside at scale 2", 2, true, 100, 50, true, 300, 150},
      {"inside at scale 1.5", 1.5f, true, 100.5f, 50, true, 250, 125},
      {"raw past the far edge at scale 2", 2, false, 420, 10, true, 940, 70},
      {"no scale", 0, true, 100, 50, false, 300, 300},
  };
  for (const auto& r : rows) {
    // Each row needs the pointer inside the view again, as the raw row leaves it outside. The
    // refused row also expects to find it here, unmoved.
    Pointer(300, 300);
    EXPECT_EQ(r.clamped ? WarpPointerInView(d_, view_, r.x, r.y, r.scale)
                        : WarpPointerInViewRaw(d_, view_, r.x, r.y, r.scale),
              r.warped)
        << r.name;
    EXPECT_EQ(OnRoot(), std::make_pair(r.root_x, r.root_y)) << r.name;
  }
}

// Two monitors of unequal height: the corner below the shorter one is on
// the root window but shows on neither.
TEST_F(X11HelpersTest, ARawWarpMustLandOnAMonitor) {
  // Owned by the caller; `add` borrows its first output, so it is freed only after both monitors
  // are set.
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d_, DefaultRootWindow(d_));
  ASSERT_TRUE(resources && resources->noutput > 0);
  const auto add = [&](const char* name, int x, int width, int height, bool output) {
    XRRMonitorInfo* monitor = XRRAllocateMonitor(d_, output ? 1 : 0);
    monitor->name = XInternAtom(d_, name, False);
    monitor->x = x;
    monitor->width = width;
    monitor->height = height;
    monitor->mwidth = width / 4;
    monitor->mheight = height / 4;
    // An output belongs to one monitor at a time, so only the first monitor names it. Naming it
    // also replaces the monitor the server derives from that output by itself, which leaves two in
    // the list.
    if (output) monitor->outputs[0] = resources->outputs[0];
    XRRSetMonitor(d_, DefaultRootWindow(d_), monitor);
    XRRFreeMonitors(monitor);
  };
  add("tall", 0, 1000, 800, true);
  add("short", 1000, 280, 400, false);
  XRRFreeScreenResources(resources);
  XSync(d_, False);
  int count = 0;
  // Only the count is wanted, so the list is freed as soon as it arrives.
  XRRFreeMonitors(XRRGetMonitors(d_, DefaultRootWindow(d_), True, &count));
  ASSERT_EQ(count, 2);
  // Points are in view coordinates. (850, 500) is root (950, 550) on the tall monitor and (1000,
  // 100) is root (1100, 150) on the short one. (1000, 550) is root (1100, 600), below the short
  // one's 400 rows though the root is 800 high.
  const struct {
    const char* name;
    float x, y;
    bool warped;
  } rows[] = {
      {"on the tall monitor", 850, 500, true},
      {"on the short one", 1000, 100, true},
      {"below the short one", 1000, 550, false},
  };
  for (const auto& r : rows) {
    Pointer(300, 300);
    EXPECT_EQ(WarpPointerInViewRaw(d_, view_, r.x, r.y, 1), r.warped) << r.name;
  }
}

TEST_F(X11HelpersTest, FullscreenIsReadFromTheWindowState) {
  EXPECT_FALSE(IsWindowFullscreen(d_, view_));
  const Atom state = XInternAtom(d_, "_NET_WM_STATE", False);
  // The fullscreen atom comes second, so a reader that looks at the first entry alone would miss
  // it.
  Atom atoms[] = {XInternAtom(d_, "_NET_WM_STATE_ABOVE", False), XInternAtom(d_, "_NET_WM_STATE_FULLSCREEN", False)};
  // Set on top_ while the question is about view_, so the helper has to climb to the top-level
  // window to see it.
  XChangeProperty(d_, top_, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(atoms), 2);
  XSync(d_, False);
  EXPECT_TRUE(IsWindowFullscreen(d_, view_));
}

TEST_F(X11HelpersTest, RelativeCaptureReportsRawMotionAndReleases) {
  X11RelativeMouseCapture capture(x_.display(), view_);
  EXPECT_FALSE(capture.TakeRelativeMouseMotion().has_value());
  ASSERT_TRUE(capture.SetRelativeMouseCapture(true));
  // A value is due as soon as the capture holds, even before any motion; an empty result stands
  // for no capture.
  ASSERT_TRUE(capture.TakeRelativeMouseMotion().has_value());
  double dx = 0, dy = 0;
  XTestFakeRelativeMotionEvent(d_, 7, -3, CurrentTime);
  XTestFakeRelativeMotionEvent(d_, 5, 1, CurrentTime);
  XSync(d_, False);
  ASSERT_TRUE(testing::WaitUntil(5s, [&] {
    // The two motions may arrive in one take or in several, so the takes are summed until they
    // reach 7 + 5 = 12 and -3 + 1 = -2. This works only if a take hands over what came since the
    // last one.
    auto m = capture.TakeRelativeMouseMotion();
    dx += m->first;
    dy += m->second;
    return dx == 12 && dy == -2;
  }, 5ms)) << dx << "," << dy;
  // The grab keeps the pointer in the window: another client cannot grab it.
  EXPECT_EQ(XGrabPointer(d_, other_, False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime),
            AlreadyGrabbed);
  ASSERT_TRUE(capture.SetRelativeMouseCapture(false));
  EXPECT_FALSE(capture.TakeRelativeMouseMotion().has_value());
  // The same grab that was refused above now succeeds, which shows that the release has reached
  // the server.
  EXPECT_EQ(XGrabPointer(d_, other_, False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime), GrabSuccess);
  XUngrabPointer(d_, CurrentTime);
}

// The grab's buttons in the window's numbering, in order: X's middle and
// right swap places, a wheel notch is one step on its press.
TEST_F(X11HelpersTest, RelativeCaptureReportsTheGrabsButtonsAndWheel) {
  X11RelativeMouseCapture capture(x_.display(), view_);
  XTestFakeButtonEvent(d_, 1, True, CurrentTime);  // before the capture: not the game's
  XTestFakeButtonEvent(d_, 1, False, CurrentTime);
  XSync(d_, False);
  EXPECT_TRUE(capture.TakeButtons().empty());
  ASSERT_TRUE(capture.SetRelativeMouseCapture(true));
  // X reports the wheel as buttons 4 to 7, each with a press and a release like a real button.
  for (const unsigned button : {1u, 2u, 3u, 4u, 5u, 6u, 7u}) {
    XTestFakeButtonEvent(d_, button, True, CurrentTime);
    XTestFakeButtonEvent(d_, button, False, CurrentTime);
  }
  XSync(d_, False);
  // Seven buttons give ten entries: press and release for the three real ones, a single step for
  // each of the four wheel directions.
  const std::vector<CapturedPointerButton> expected = {
      {1, true}, {1, false}, {3, true}, {3, false}, {2, true}, {2, false}, {0, true, false, 0, 60},
      {0, true, false, 0, -60}, {0, true, false, 60, 0}, {0, true, false, -60, 0}};
  std::vector<CapturedPointerButton> taken;
  ASSERT_TRUE(testing::WaitUntil(5s, [&] {
    for (const CapturedPointerButton& b : capture.TakeButtons()) taken.push_back(b);
    // Waiting for at least the expected number lets a surplus entry already taken show in the
    // comparison below rather than as a timeout.
    return taken.size() >= expected.size();
  }, 5ms)) << taken.size();
  EXPECT_EQ(taken, expected);
  ASSERT_TRUE(capture.SetRelativeMouseCapture(false));
  // Pressed after the release of the capture, so it must not be collected any more.
  XTestFakeButtonEvent(d_, 1, True, CurrentTime);
  XTestFakeButtonEvent(d_, 1, False, CurrentTime);
  XSync(d_, False);
  EXPECT_TRUE(capture.TakeButtons().empty());
}

}  // namespace
}  // namespace brennvale
