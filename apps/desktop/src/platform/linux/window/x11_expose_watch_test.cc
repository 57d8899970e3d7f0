// The expose watch on an Xvfb of the test's own, under openbox: the areas
// this process's windows lose are told, other clients' windows are not.
#include <gtest/gtest.h>
// After gtest: Xlib's None macro would break it.
#include "platform/linux/window/x11_expose_watch.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/window/x11_window_helpers.h"
#include "testing/desktop_services.h"
#include "testing/wait_until.h"

namespace brennvale::platform {
namespace {

using namespace std::chrono_literals;

constexpr char kOpenboxConfig[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc"></openbox_config>
)";

class X11ExposeWatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    x_ = new testing::XvfbServer;
    ASSERT_TRUE(x_->Start(testing::XvfbServer::Screen(1024, 768), &error)) << error;
    wm_ = new testing::OpenboxWindowManager;
    ASSERT_TRUE(wm_->Start(x_->display(), kOpenboxConfig, &error)) << error;
  }
  static void TearDownTestSuite() {
    delete wm_;
    delete x_;
  }
  void SetUp() override {
    d_ = XOpenDisplay(x_->display().c_str());
    ASSERT_NE(d_, nullptr);
  }
  void TearDown() override {
    for (const Window w : made_) XDestroyWindow(d_, w);
    if (d_) XCloseDisplay(d_);
  }
  // A top-level window naming `pid` as its process, mapped, and framed by
  // the window manager.
  Window Make(long pid, int x, int y, int w, int h) {
    const Window win = XCreateSimpleWindow(d_, DefaultRootWindow(d_), x, y, w, h, 0, 0, 0xffffff);
    made_.push_back(win);
    XChangeProperty(d_, win, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapWindow(d_, win);
    XSync(d_, False);
    EXPECT_TRUE(testing::WaitUntil(10s, [&] { return TopLevelOf(d_, win) != win; }, 10ms)) << "framed";
    return win;
  }
  // What the watch tells until `until` holds of it (or 5 s passed).
  std::vector<X11ExposeWatch::Exposed> TakeUntil(X11ExposeWatch& watch,
                                                 const std::function<bool(const std::vector<X11ExposeWatch::Exposed>&)>& until) {
    std::vector<X11ExposeWatch::Exposed> all;
    testing::WaitUntil(5s, [&] {
      for (const X11ExposeWatch::Exposed& e : watch.Take()) all.push_back(e);
      return until(all);
    }, 5ms);
    return all;
  }
  // As the server has it: the window manager may have had its say.
  std::pair<int, int> Size(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(d_, w, &a);
    return {a.width, a.height};
  }
  static bool Has(const std::vector<X11ExposeWatch::Exposed>& all, Window w) {
    for (const X11ExposeWatch::Exposed& e : all)
      if (e.window == w) return true;
    return false;
  }
  // Map and unmap round trips on the test's own connection, so that what the
  // watch has not been told by then was not sent.
  void Settle() {
    XSync(d_, False);
    Window probe = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XDestroyWindow(d_, probe);
    XSync(d_, False);
  }

  static testing::XvfbServer* x_;
  static testing::OpenboxWindowManager* wm_;
  Display* d_ = nullptr;
  std::vector<Window> made_;
};

testing::XvfbServer* X11ExposeWatchTest::x_ = nullptr;
testing::OpenboxWindowManager* X11ExposeWatchTest::wm_ = nullptr;

TEST_F(X11ExposeWatchTest, AWindowMappedAgainIsToldWholeAndOnlyOwnWindowsAre) {
  const Window before = Make(getpid(), 20, 20, 300, 200);  // made before the watch
  auto watch = X11ExposeWatch::Open(x_->display());
  ASSERT_NE(watch, nullptr);
  const Window mine = Make(getpid(), 400, 20, 320, 240);
  const Window other = Make(getpid() + 100000, 400, 300, 320, 240);
  Settle();
  watch->Take();  // whatever the first maps brought

  for (const Window w : {before, mine, other}) {
    XUnmapWindow(d_, w);
    XMapWindow(d_, w);
  }
  Settle();
  const auto told = TakeUntil(*watch, [&](const auto& all) { return Has(all, before) && Has(all, mine); });
  EXPECT_FALSE(Has(told, other)) << "another process's window";
  for (const X11ExposeWatch::Exposed& e : told) {
    SCOPED_TRACE(e.window);
    const auto [width, height] = Size(e.window);
    EXPECT_EQ(e.window_width, width);
    EXPECT_EQ(e.window_height, height);
    EXPECT_EQ(e.x, 0);
    EXPECT_EQ(e.y, 0);
    EXPECT_EQ(e.width, width) << "the whole window, once";
    EXPECT_EQ(e.height, height);
  }
  Settle();
  EXPECT_TRUE(watch->Take().empty()) << "nothing more without a change";
}

TEST_F(X11ExposeWatchTest, AWindowUncoveredIsToldTheAreaThatWasCoveredAtItsNewSize) {
  auto watch = X11ExposeWatch::Open(x_->display());
  ASSERT_NE(watch, nullptr);
  const Window mine = Make(getpid(), 100, 100, 400, 300);
  Settle();
  watch->Take();  // learns of the window
  // Resized once watched: the watch follows.
  XResizeWindow(d_, mine, 500, 320);
  ASSERT_TRUE(testing::WaitUntil(5s, [&] { return Size(mine) == std::pair(500, 320); }, 10ms));
  int rx = 0, ry = 0;
  Window child = 0;
  XTranslateCoordinates(d_, mine, DefaultRootWindow(d_), 0, 0, &rx, &ry, &child);
  // Another client's small window over its middle, then gone.
  XSetWindowAttributes over{};
  over.override_redirect = True;
  const Window cover = XCreateWindow(d_, DefaultRootWindow(d_), rx + 50, ry + 60, 80, 40, 0, CopyFromParent,
                                     InputOutput, CopyFromParent, CWOverrideRedirect, &over);
  XMapRaised(d_, cover);
  Settle();
  watch->Take();
  XDestroyWindow(d_, cover);
  Settle();
  const auto told = TakeUntil(*watch, [&](const auto& all) { return Has(all, mine); });
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].window_width, 500);
  EXPECT_EQ(told[0].window_height, 320);
  EXPECT_EQ(told[0].x, 50);
  EXPECT_EQ(told[0].y, 60);
  EXPECT_EQ(told[0].width, 80);
  EXPECT_EQ(told[0].height, 40);
}

TEST_F(X11ExposeWatchTest, AWindowGoneIsForgottenAndALostServerEndsTheTelling) {
  testing::XvfbServer own;
  std::string error;
  ASSERT_TRUE(own.Start(testing::XvfbServer::Screen(640, 480), &error)) << error;
  auto watch = X11ExposeWatch::Open(own.display());
  ASSERT_NE(watch, nullptr);
  Display* d = XOpenDisplay(own.display().c_str());
  ASSERT_NE(d, nullptr);
  const long pid = getpid();
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapWindow(d, w);
  XSync(d, False);
  // Watched once it is told an exposure at all.
  ASSERT_TRUE(testing::WaitUntil(5s, [&] {
    XClearArea(d, w, 0, 0, 0, 0, True);
    XSync(d, False);
    const auto told = watch->Take();
    return told.size() == 1 && told[0].window == w;
  }, 10ms));
  // Exposed, then destroyed before the watch read it: nothing is told.
  XClearArea(d, w, 0, 0, 0, 0, True);
  XDestroyWindow(d, w);
  XSync(d, False);
  EXPECT_TRUE(watch->Take().empty());
  XCloseDisplay(d);
  own.Stop();
  EXPECT_TRUE(testing::WaitUntil(5s, [&] { return watch->Take().empty(); }, 10ms));
}

}  // namespace
}  // namespace brennvale::platform
