// A notice window shown beside a focused window under openbox on an Xvfb
// the test starts: the hints are on the window before it is mapped again,
// and the keyboard stays with (or comes back to) the focused window.
#include "platform/linux/window/x11_notice_window.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/window/x11_window_helpers.h"
#include "testing/desktop_services.h"
#include "testing/wait_until.h"

namespace brennvale::platform {
namespace {

using namespace std::chrono_literals;

constexpr char kOpenboxConfig[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
</openbox_config>
)";

std::vector<Atom> Atoms(Display* d, Window w, const char* name) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<Atom> out;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 32, False, XA_ATOM, &actual, &format, &count, &after,
                         &data) == Success &&
      data) {
    const long* values = reinterpret_cast<const long*>(data);
    for (unsigned long i = 0; i < count; ++i) out.push_back(Atom(values[i]));
  }
  if (data) XFree(data);
  return out;
}

bool Has(const std::vector<Atom>& atoms, Display* d, const char* name) {
  const Atom a = XInternAtom(d, name, False);
  for (const Atom x : atoms)
    if (x == a) return true;
  return false;
}

bool OnEveryDesktop(Display* d, Window w) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  bool all = false;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_DESKTOP", False), 0, 1, False, XA_CARDINAL, &actual, &format,
                         &count, &after, &data) == Success &&
      data && count == 1) {
    all = (*reinterpret_cast<const long*>(data) & 0xFFFFFFFF) == 0xFFFFFFFF;
  }
  if (data) XFree(data);
  return all;
}

// The hints as a window manager reads them when it maps the window; once
// it manages the window, "sticky" may be kept as the desktop of them all.
std::string MissingHints(Display* d, Window w, bool managed = false) {
  std::string missing;
  XWMHints* hints = XGetWMHints(d, w);
  if (!hints || !(hints->flags & InputHint) || hints->input) missing += " input";
  if (hints) XFree(hints);
  if (!Has(Atoms(d, w, "_NET_WM_WINDOW_TYPE"), d, "_NET_WM_WINDOW_TYPE_NOTIFICATION")) missing += " type";
  const std::vector<Atom> state = Atoms(d, w, "_NET_WM_STATE");
  if (!Has(state, d, "_NET_WM_STATE_ABOVE")) missing += " above";
  if (!Has(state, d, "_NET_WM_STATE_STICKY") && !(managed && OnEveryDesktop(d, w))) missing += " sticky";
  return missing;
}

class X11NoticeWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    x_ = new testing::XvfbServer;
    ASSERT_TRUE(x_->Start(testing::XvfbServer::Screen(1280, 800), &error)) << error;
    setenv("DISPLAY", x_->display().c_str(), 1);
    wm_ = new testing::OpenboxWindowManager;
    ASSERT_TRUE(wm_->Start(x_->display(), kOpenboxConfig, &error)) << error;
  }
  static void TearDownTestSuite() {
    delete wm_;
    delete x_;
  }
  void SetUp() override {
    // The toolkit's connection and windows.
    d_ = XOpenDisplay(x_->display().c_str());
    ASSERT_NE(d_, nullptr);
    stream_ = MakeWindow("Stream", 100, 100, 640, 400, true);
    XMapWindow(d_, stream_);
    XSync(d_, False);
    // Taken in, perhaps without the focus (the window manager's probe may
    // still hold it); then the user gives it the focus (a pager's
    // activation request).
    ASSERT_TRUE(testing::WaitUntil(30s, [&] { return Top(stream_) != stream_; }, 20ms))
        << "openbox frames it (openbox " << (wm_->Running() ? "runs" : "ended") << ")";
    ASSERT_TRUE(testing::WaitUntil(10s, [&] {
      if (FocusedTop() == Top(stream_)) return true;
      Activate(stream_);
      return false;
    }, 100ms)) << "openbox focuses it";
  }
  void TearDown() override {
    if (d_) XCloseDisplay(d_);
  }
  Window MakeWindow(const char* title, int x, int y, int w, int h, bool input) {
    const Window win = XCreateSimpleWindow(d_, DefaultRootWindow(d_), x, y, w, h, 0, 0, 0xffffff);
    XStoreName(d_, win, title);
    const long pid = getpid();
    XChangeProperty(d_, win, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = input;
    XSetWMHints(d_, win, &hints);
    XSelectInput(d_, win, StructureNotifyMask);
    return win;
  }
  Window Top(Window w) { return TopLevelOf(d_, w); }
  void Activate(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager, which the window manager obeys
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d_);
  }
  Window FocusedTop() {
    const Window f = KeyboardFocusWindow(d_);
    return f == 0 || f == PointerRoot ? 0 : Top(f);
  }
  bool Mapped(Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
  }

  static testing::XvfbServer* x_;
  static testing::OpenboxWindowManager* wm_;
  Display* d_ = nullptr;
  Window stream_ = 0;
};
testing::XvfbServer* X11NoticeWindowTest::x_ = nullptr;
testing::OpenboxWindowManager* X11NoticeWindowTest::wm_ = nullptr;

TEST_F(X11NoticeWindowTest, HintedBeforeItIsMappedAgainAndTheKeyboardStays) {
  X11NoticeWindow shower("Brennvale");
  // A window of another title and size is never taken for the notice.
  const Window other = MakeWindow("Brennvale", 0, 0, 360, 132, true);
  Window notice = 0;
  // The first show makes the window, as the toolkit does.
  shower.ShowWithoutActivation(344, 112, [&] {
    notice = MakeWindow("Brennvale", 900, 650, 344, 112, true);
    XMapWindow(d_, notice);
    XSync(d_, False);
  });
  ASSERT_TRUE(testing::WaitUntil(10s, [&] {
    shower.Tick();
    return shower.window() == notice && Mapped(notice);
  }, 10ms));
  EXPECT_NE(shower.window(), other);
  EXPECT_TRUE(testing::WaitUntil(10s, [&] {
    shower.Tick();
    return MissingHints(d_, notice, true).empty();
  }, 10ms)) << "missing:" << MissingHints(d_, notice, true);
  EXPECT_TRUE(testing::WaitUntil(10s, [&] {
    shower.Tick();
    return FocusedTop() == Top(stream_);
  }, 10ms)) << "the keyboard back on the stream window";

  // Hidden, as the toolkit hides it, and the toolkit's hints back.
  XUnmapWindow(d_, notice);
  XSync(d_, False);
  ASSERT_TRUE(testing::WaitUntil(5s, [&] {
    XWindowAttributes a;
    return XGetWindowAttributes(d_, notice, &a) && a.map_state == IsUnmapped;
  }, 10ms));
  XWMHints reset{};
  reset.flags = InputHint;
  reset.input = True;
  XSetWMHints(d_, notice, &reset);
  XDeleteProperty(d_, notice, XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False));
  XSync(d_, False);
  ASSERT_FALSE(MissingHints(d_, notice).empty());

  std::string missing_at_map = "not shown";
  shower.ShowWithoutActivation(344, 112, [&] {
    missing_at_map = MissingHints(d_, notice);
    XMapWindow(d_, notice);
    XSync(d_, False);
  });
  EXPECT_EQ(missing_at_map, "") << "every hint is there while the window is still unmapped";
  ASSERT_TRUE(testing::WaitUntil(10s, [&] { return Mapped(notice); }, 10ms));
  // Once the window manager took the window in (its WM_STATE, set when it
  // manages a window and decides on the focus), the keyboard never went to it.
  const Atom wm_state = XInternAtom(d_, "WM_STATE", False);
  ASSERT_TRUE(
      testing::WaitUntil(10s, [&] { return !WindowProperty(d_, notice, wm_state, wm_state, 2).empty(); }, 10ms));
  for (int i = 0; i < 20; ++i) {
    shower.Tick();
    XSync(d_, False);
    ASSERT_EQ(FocusedTop(), Top(stream_)) << "pass " << i;
  }
}

TEST_F(X11NoticeWindowTest, WithoutADisplayTheShowStillRuns) {
  X11NoticeWindow shower("Brennvale", ":98765");
  int shown = 0;
  shower.ShowWithoutActivation(10, 10, [&] { ++shown; });
  shower.Tick();
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(shower.window(), 0u);
}

}  // namespace
}  // namespace brennvale::platform
