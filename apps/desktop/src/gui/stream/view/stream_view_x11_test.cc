// The keyboard predicate over real X windows on an Xvfb the test starts:
// keys are captured only while this process's stream window is focused and
// the pointer lies on it with no other window above. A stream window's X
// window is found by its title among this process's shown windows.
#include "gui/stream/view/stream_view_x11.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "testing/desktop_services.h"
#include "tests/program/testing/x_request_recorder.h"
#include "testing/wait_until.h"

namespace brennvale::app {
namespace {

class X11StreamViewPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(x_.Start(testing::XvfbServer::Screen(1280, 800), &error)) << error;
    d_ = XOpenDisplay(x_.display().c_str());
    ASSERT_NE(d_, nullptr);
    top_ = Make(100, 50, 800, 600, getpid());
    view_ = XCreateSimpleWindow(d_, top_, 0, 0, 800, 600, 0, 0, 0);
    XMapWindow(d_, view_);
    floating_ = Make(500, 300, 200, 200, 1);  // another application's, above
    foreign_ = Make(1000, 650, 200, 100, 1);
    XSync(d_, False);
    platform_ = std::make_unique<X11StreamViewPlatform>(x_.display(), nullptr, nullptr);
    ASSERT_TRUE(platform_->Open());
  }
  void TearDown() override {
    platform_.reset();
    if (d_) XCloseDisplay(d_);
  }
  Window Make(int x, int y, int w, int h, unsigned long pid, const char* title = nullptr, bool map = true) {
    const Window win = XCreateSimpleWindow(d_, DefaultRootWindow(d_), x, y, w, h, 0, 0, 0);
    XChangeProperty(d_, win, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    if (title) {
      XChangeProperty(d_, win, XInternAtom(d_, "_NET_WM_NAME", False), XInternAtom(d_, "UTF8_STRING", False), 8,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(title), int(std::strlen(title)));
    }
    if (map) XMapWindow(d_, win);
    return win;
  }
  void Focus(Window w) {
    XSetInputFocus(d_, w, RevertToNone, CurrentTime);
    XSync(d_, False);
  }
  void Pointer(int x, int y) {
    XWarpPointer(d_, None, DefaultRootWindow(d_), 0, 0, 0, 0, x, y);
    XSync(d_, False);
  }
  // A stream window of the toolkit's as the platform looks its X window
  // up: by title and size.
  static auto StreamWindowTitled(const char* title, int width, int height) {
    auto window = ui::StreamWindow::create();
    window->set_window_title(title);
    window->window().set_size(width, height);
    return window;
  }
  testing::XvfbServer x_;
  Display* d_ = nullptr;
  Window top_ = 0, view_ = 0, floating_ = 0, foreign_ = 0;
  std::unique_ptr<X11StreamViewPlatform> platform_;
};

TEST_F(X11StreamViewPlatformTest, KeysStayLocalUnlessTheFocusedStreamWindowIsOnTopUnderThePointer) {
  const std::function<bool()> predicate = StreamKeyboardTarget(*platform_, view_);
  struct Row {
    const char* name;
    Window focus;
    int x, y;
    bool captured;
  } rows[] = {
      {"focused, pointer on the stream window", view_, 300, 200, true},
      {"focus on its top-level window", top_, 300, 200, true},
      {"pointer outside the frame", view_, 1000, 200, false},
      {"pointer just past the far edge", view_, 900, 200, false},
      {"a floating window covers the point", view_, 550, 350, false},
      {"another application's window focused", foreign_, 300, 200, false},
  };
  for (const Row& r : rows) {
    Focus(r.focus);
    Pointer(r.x, r.y);
    EXPECT_EQ(predicate(), r.captured) << r.name;
  }
}

// Asked again while the focus stays where it was, as on every tick of a
// still stream window, the platform only reads who has the focus: whether
// that window is this process's, and whether it lies above the view, was
// walked the first time.
TEST_F(X11StreamViewPlatformTest, AskingAgainWithTheFocusUnmovedReadsOnlyTheFocus) {
  testing::XRequestRecorder recorder;
  ASSERT_EQ(recorder.Open(x_.display().c_str()), "");
  const auto until_marker = [&] { return recorder.UntilMarker(d_); };
  const auto platform_requests = [&] { return recorder.TotalExcept(d_); };
  Focus(top_);
  Pointer(300, 200);
  EXPECT_TRUE(platform_->ApplicationActive());
  EXPECT_TRUE(platform_->IsKeyWindow(view_));
  ASSERT_TRUE(until_marker());
  recorder.Clear();
  EXPECT_TRUE(platform_->ApplicationActive());
  EXPECT_TRUE(platform_->IsKeyWindow(view_));
  ASSERT_TRUE(until_marker());
  EXPECT_EQ(platform_requests(), 2) << "one focus read each";
  // Both questions at once, as a tick asks them, read the focus once.
  recorder.Clear();
  EXPECT_TRUE(platform_->ActiveKeyWindow(view_));
  ASSERT_TRUE(until_marker());
  EXPECT_EQ(platform_requests(), 1);

  // The focus moved: the new focus window's answers are walked afresh.
  Focus(foreign_);
  ASSERT_TRUE(until_marker());
  recorder.Clear();
  EXPECT_FALSE(platform_->ApplicationActive());
  EXPECT_FALSE(platform_->IsKeyWindow(view_));
  EXPECT_FALSE(platform_->ActiveKeyWindow(view_));
  ASSERT_TRUE(until_marker());
  EXPECT_GT(platform_requests(), 2);
}

TEST_F(X11StreamViewPlatformTest, FrameAndPointerInScreenCoordinates) {
  const std::optional<ScreenRect> frame = platform_->WindowFrame(view_);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->x, 100);
  EXPECT_EQ(frame->y, 50);
  EXPECT_EQ(frame->width, 800);
  EXPECT_EQ(frame->height, 600);
  Pointer(123, 456);
  const std::optional<ScreenPoint> p = platform_->PointerLocation();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x, 123);
  EXPECT_EQ(p->y, 456);
}

// The window's warp moves the pointer only while its window is key, the
// pointer is on it and nothing lies above it there; the point is in the
// toolkit's units, `scale` pixels each.
TEST_F(X11StreamViewPlatformTest, ThePointerIsWarpedOnlyInsideTheFocusedFrontmostView) {
  struct Row {
    const char* name;
    Window focus;
    int x, y;
    float to_x, to_y, scale;
    bool warped;
  } rows[] = {
      {"focused, pointer on the view", view_, 300, 200, 40, 30, 1, true},
      {"at two pixels a unit", view_, 300, 200, 40, 30, 2, true},
      {"another application's window focused", foreign_, 300, 200, 40, 30, 1, false},
      {"pointer outside the view", view_, 1000, 200, 40, 30, 1, false},
      {"a floating window above the pointer", view_, 550, 350, 40, 30, 1, false},
  };
  for (const Row& r : rows) {
    Focus(r.focus);
    Pointer(r.x, r.y);
    EXPECT_EQ(platform_->WarpPointer(view_, r.to_x, r.to_y, r.scale), r.warped) << r.name;
    const std::optional<ScreenPoint> p = platform_->PointerLocation();
    ASSERT_TRUE(p) << r.name;
    EXPECT_EQ(p->x, r.warped ? 100 + r.to_x * r.scale : r.x) << r.name;
    EXPECT_EQ(p->y, r.warped ? 50 + r.to_y * r.scale : r.y) << r.name;
  }
  EXPECT_FALSE(platform_->WarpPointer(0, 40, 30, 1));
}

// A stream window under another one comes to the front: raised where no
// window manager runs, else the window manager is asked to activate the
// view's client window (this process's, not the child the view draws into).
TEST_F(X11StreamViewPlatformTest, ActivatingAViewRaisesItOrAsksTheWindowManager) {
  const ScreenPoint covered{550, 350};
  const Atom active = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
  Display* wm = nullptr;
  for (const bool managed : {false, true}) {
    SCOPED_TRACE(managed ? "a window manager" : "no window manager");
    XRaiseWindow(d_, floating_);
    XSync(d_, False);
    ASSERT_FALSE(platform_->IsTopmostAt(view_, covered));
    if (managed) {
      wm = XOpenDisplay(x_.display().c_str());
      ASSERT_NE(wm, nullptr);
      XSelectInput(wm, DefaultRootWindow(wm), SubstructureRedirectMask);
      XChangeProperty(wm, DefaultRootWindow(wm), XInternAtom(wm, "_NET_SUPPORTING_WM_CHECK", False), XA_WINDOW, 32,
                      PropModeReplace, reinterpret_cast<const unsigned char*>(&foreign_), 1);
      XSync(wm, False);
    }
    platform_->ActivateWindow(view_);
    if (!managed) {
      EXPECT_TRUE(brennvale::testing::WaitUntil(std::chrono::seconds(5),
                                                [&] { return platform_->IsTopmostAt(view_, covered); }));
      continue;
    }
    bool asked = false;
    EXPECT_TRUE(brennvale::testing::WaitUntil(std::chrono::seconds(5), [&] {
      while (XPending(wm)) {
        XEvent e;
        XNextEvent(wm, &e);
        asked = asked || (e.type == ClientMessage && e.xclient.message_type == active && e.xclient.window == top_);
      }
      return asked;
    }));
    EXPECT_FALSE(platform_->IsTopmostAt(view_, covered)) << "the stacking is the window manager's";
  }
  if (wm) XCloseDisplay(wm);
}

TEST_F(X11StreamViewPlatformTest, StreamAndDisplayWindowsAreFoundByTitleAmongThisProcesssShownWindows) {
  const Window small = Make(0, 0, 400, 300, getpid(), "Office PC · 123456789");
  const Window large = Make(0, 0, 640, 480, getpid(), "Office PC · 123456789");
  Make(0, 0, 640, 480, 1, "Home PC · 987654321");        // another application's
  Make(0, 0, 300, 200, getpid(), "Lab · 555555555", false);  // not shown
  XSync(d_, False);
  const struct {
    const char* title;
    int width, height;
    NativeView expected;
  } rows[] = {
      {"Office PC · 123456789", 640, 480, large},
      {"Office PC · 123456789", 400, 300, small},
      {"Home PC · 987654321", 640, 480, 0},
      {"Lab · 555555555", 300, 200, 0},
      {"", 640, 480, 0},
  };
  for (const auto& row : rows) {
    auto window = ui::StreamWindow::create();
    window->set_window_title(row.title);
    window->window().set_size(float(row.width), float(row.height));
    EXPECT_EQ(platform_->NativeViewOf(*window), row.expected) << row.title << " " << row.width;
    EXPECT_FALSE(platform_->WindowGone(*window)) << row.title;
    platform_->PrepareWindowForClose(*window);
  }
  // A detached display's window by its own title.
  const Window display = Make(700, 0, 480, 270, getpid(), "Display 2 — Office PC · 123456789");
  XSync(d_, False);
  auto display_window = ui::DisplayWindow::create();
  display_window->set_window_title("Display 2 — Office PC · 123456789");
  display_window->window().set_size(480, 270);
  EXPECT_EQ(platform_->NativeViewOf(*display_window), display);
  display_window->set_window_title("Display 3 — Office PC · 123456789");
  EXPECT_EQ(platform_->NativeViewOf(*display_window), 0u);
}

// The toolkit is asked about a stream window again only when its X window
// tells of a change: nothing before the window is kept, news once it is,
// and after that news only of what the window system did to that window.
TEST_F(X11StreamViewPlatformTest, AKeptWindowHasNewsOnlyWhenTheWindowSystemChangedIt) {
  using News = StreamViewPlatform::WindowNews;
  const Window own = Make(0, 0, 640, 480, getpid(), "Office PC · 123456789");
  XSync(d_, False);
  auto window = StreamWindowTitled("Office PC · 123456789", 640, 480);
  EXPECT_EQ(platform_->TakeWindowNews(*window), News::kUnwatched);
  ASSERT_EQ(platform_->NativeViewOf(*window), own);
  EXPECT_EQ(platform_->TakeWindowNews(*window), News::kChanged);
  EXPECT_EQ(platform_->TakeWindowNews(*window), News::kUnchanged);

  const Atom net_state = XInternAtom(d_, "_NET_WM_STATE", False);
  const Atom hidden = XInternAtom(d_, "_NET_WM_STATE_HIDDEN", False);
  const struct {
    const char* name;
    std::function<void()> change;
    bool news;
  } rows[] = {
      {"resized", [&] { XResizeWindow(d_, own, 500, 400); }, true},
      {"moved", [&] { XMoveWindow(d_, own, 30, 40); }, true},
      {"marked hidden", [&] {
         XChangeProperty(d_, own, net_state, XA_ATOM, 32, PropModeReplace,
                         reinterpret_cast<const unsigned char*>(&hidden), 1);
       }, true},
      {"another window resized", [&] { XResizeWindow(d_, foreign_, 300, 120); }, false},
      {"unmapped", [&] { XUnmapWindow(d_, own); }, true},
      {"mapped again", [&] { XMapWindow(d_, own); }, true},
  };
  for (const auto& row : rows) {
    row.change();
    XSync(d_, False);
    if (row.news) {
      EXPECT_TRUE(::brennvale::testing::WaitUntil(std::chrono::seconds(5), [&] {
        return platform_->TakeWindowNews(*window) == News::kChanged;
      })) << row.name;
    }
    EXPECT_EQ(platform_->TakeWindowNews(*window), News::kUnchanged) << row.name;
  }

  // Gone, it is no longer watched.
  XDestroyWindow(d_, own);
  XSync(d_, False);
  EXPECT_TRUE(::brennvale::testing::WaitUntil(std::chrono::seconds(5), [&] {
    return platform_->TakeWindowNews(*window) == News::kUnwatched;
  }));
  platform_->PrepareWindowForClose(*window);
}

// For a kept stream window the questions of every tick and key ask the
// server nothing until an event tells of a change: the focus moving, the
// pointer crossing, a window moved or restacked.
TEST_F(X11StreamViewPlatformTest, AKeptWindowsFocusFrameAndStackingAreAskedAgainOnlyAfterAChange) {
  const Window own = Make(50, 50, 600, 400, getpid(), "Lab PC · 987654321");
  XSync(d_, False);
  auto window = StreamWindowTitled("Lab PC · 987654321", 600, 400);
  ASSERT_EQ(platform_->NativeViewOf(*window), own);
  testing::XRequestRecorder recorder;
  ASSERT_EQ(recorder.Open(x_.display().c_str()), "");
  const auto until_marker = [&] { return recorder.UntilMarker(d_); };
  const auto platform_requests = [&] { return recorder.TotalExcept(d_); };
  // Keys for the window: focused, the pointer on it, nothing above it there.
  const auto captured = [&] {
    const std::optional<ScreenRect> frame = platform_->WindowFrame(own);
    const ScreenPoint at{200, 150};
    return platform_->ActiveKeyWindow(own) && platform_->IsKeyWindow(own) && frame &&
           frame->Contains(at) && platform_->IsTopmostAt(own, at);
  };
  const auto becomes = [&](bool want) {
    return ::brennvale::testing::WaitUntil(std::chrono::seconds(5), [&] { return captured() == want; });
  };
  Pointer(200, 150);
  Focus(own);
  ASSERT_TRUE(becomes(true));
  ASSERT_TRUE(until_marker());
  recorder.Clear();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(captured());
  ASSERT_TRUE(until_marker());
  EXPECT_EQ(platform_requests(), 0) << "nothing changed";

  const struct {
    const char* name;
    std::function<void()> change;
    bool captured;
  } rows[] = {
      {"another window focused", [&] { Focus(foreign_); }, false},
      {"focused again", [&] { Focus(own); }, true},
      {"another window raised over the point", [&] {
         XMoveWindow(d_, floating_, 100, 100);
         XRaiseWindow(d_, floating_);
       }, false},
      {"that window moved away", [&] { XMoveWindow(d_, floating_, 900, 100); }, true},
      {"the window moved off the point", [&] { XMoveWindow(d_, own, 300, 300); }, false},
      {"moved back", [&] { XMoveWindow(d_, own, 50, 50); }, true},
      {"the focus follows the pointer, which left", [&] {
         XSetInputFocus(d_, PointerRoot, RevertToNone, CurrentTime);
         Pointer(1100, 700);
       }, false},
      {"the pointer came back", [&] { Pointer(200, 150); }, true},
  };
  for (const auto& row : rows) {
    row.change();
    XSync(d_, False);
    EXPECT_TRUE(becomes(row.captured)) << row.name;
  }
  ASSERT_TRUE(until_marker());
  recorder.Clear();
  EXPECT_TRUE(captured());
  ASSERT_TRUE(until_marker());
  EXPECT_EQ(platform_requests(), 0) << "nothing changed since the last answer";
  platform_->PrepareWindowForClose(*window);
}

// Another client cannot take the pointer: a capture holds it.
bool PointerHeld(Display* d) {
  const int result = XGrabPointer(d, DefaultRootWindow(d), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None,
                                  None, CurrentTime);
  if (result == GrabSuccess) XUngrabPointer(d, CurrentTime);
  XSync(d, False);
  return result == AlreadyGrabbed;
}

// The game mouse's capture: the pointer held, the raw motion of relative
// moves read back, and the release found by window also once another
// client destroyed its X window; the window found stays the one kept
// whatever its title becomes, until it is gone.
TEST_F(X11StreamViewPlatformTest, ACaptureReportsRawMotionAndIsReleasedWhenItsWindowWasDestroyed) {
  const Window view = Make(200, 100, 640, 480, getpid(), "Game PC · 123123123");
  XSync(d_, False);
  auto window = StreamWindowTitled("Game PC · 123123123", 640, 480);
  EXPECT_FALSE(platform_->TakeRelativeMotion(*window)) << "nothing to read before a capture";
  ASSERT_TRUE(platform_->RelativeMotionAvailable(*window));
  Pointer(500, 300);
  ASSERT_TRUE(platform_->SetRelativeMouseCapture(*window, true));
  EXPECT_TRUE(PointerHeld(d_));
  ASSERT_TRUE(platform_->TakeRelativeMotion(*window));
  for (int i = 0; i < 3; ++i) XTestFakeRelativeMotionEvent(d_, 7, -2, CurrentTime);
  XSync(d_, False);
  std::pair<double, double> total{0, 0};
  bool unreadable = false;
  brennvale::testing::WaitUntil(std::chrono::seconds(10), [&] {
    const std::optional<std::pair<double, double>> motion = platform_->TakeRelativeMotion(*window);
    if (!motion) return unreadable = true;
    total.first += motion->first;
    total.second += motion->second;
    return total.first >= 21;
  });
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(total, std::make_pair(21.0, -6.0));

  window->set_window_title("Game PC · renamed");
  EXPECT_EQ(platform_->NativeViewOf(*window), view);
  EXPECT_FALSE(platform_->WindowGone(*window));
  XDestroyWindow(d_, view);
  XSync(d_, False);
  EXPECT_TRUE(brennvale::testing::WaitUntil(std::chrono::seconds(10), [&] { return platform_->WindowGone(*window); }));
  EXPECT_EQ(platform_->NativeViewOf(*window), 0u);
  // Questions about the window that went answer no instead of ending the process.
  EXPECT_FALSE(platform_->IsKeyWindow(view));
  EXPECT_FALSE(platform_->WindowFrame(view));
  EXPECT_FALSE(platform_->WarpPointer(view, 10, 10, 1));
  EXPECT_TRUE(platform_->SetRelativeMouseCapture(*window, false));
  EXPECT_FALSE(PointerHeld(d_));
  EXPECT_FALSE(platform_->TakeRelativeMotion(*window));
}

}  // namespace
}  // namespace brennvale::app
