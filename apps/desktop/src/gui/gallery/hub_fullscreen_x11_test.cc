// The gallery window's full-screen switch against a real X server: a
// window of this process with the gallery's title, first without a window
// manager (the switch refuses), then under openbox, which the test starts.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "gui/gallery/hub_fullscreen.h"
#include "gui/ui_runtime/memory_backend.h"
#include "gui/ui_runtime/window_handle.h"
#include "testing/desktop_services.h"
#include "testing/wait_until.h"
#include "tests/program/testing/private_loopback.h"

// Last: its macros would meet the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using brennvale::testing::RunCommand;
using brennvale::testing::WaitUntil;

constexpr char kTitle[] = "Tolvaren gallery under test";

[[maybe_unused]] const auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new testing::PrivateLoopback);

class HubFullscreenX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(xvfb_.Start(brennvale::testing::XvfbServer::Screen(1280, 800), &error)) << error;
    xvfb_.Export();
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 50, 60, 640, 480, 0, 0, 0);
    const unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_NAME", False),
                    XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(kTitle), int(strlen(kTitle)));
    XMapWindow(display_, window_);
    XSync(display_, False);
    switch_ = MakeX11HubFullscreenSwitch([] { return std::string(kTitle); },
                                         [this] { return ui::WindowHandle(&toolkit_); });
    ASSERT_NE(switch_, nullptr);
  }
  void TearDown() override {
    switch_.reset();
    window_manager_.Stop();
    if (display_) XCloseDisplay(display_);
    xvfb_.Stop();
  }

  void StartOpenbox() {
    std::string error;
    ASSERT_TRUE(window_manager_.Start(xvfb_.display(), R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc"><desktops><number>1</number></desktops></openbox_config>
)", &error)) << error;
  }

  XWindowAttributes Attributes() {
    XWindowAttributes a{};
    XGetWindowAttributes(display_, window_, &a);
    return a;
  }

  brennvale::testing::XvfbServer xvfb_;
  brennvale::testing::OpenboxWindowManager window_manager_;
  Display* display_ = nullptr;
  Window window_ = 0;
  ui::MemoryBackend toolkit_{"MainWindow"};
  std::unique_ptr<HubFullscreenSwitch> switch_;
};

TEST_F(HubFullscreenX11Test, WithoutAWindowManagerTheSwitchRefuses) {
  EXPECT_FALSE(switch_->Switch(true));
  EXPECT_FALSE(switch_->IsFullscreen());
  EXPECT_FALSE(switch_->IsMaximized());
}

TEST_F(HubFullscreenX11Test, UnderOpenboxTheWindowEntersAndLeavesFullScreenAndReportsItsZoom) {
  StartOpenbox();
  ASSERT_TRUE(WaitUntil(20s, [&] {
    return RunCommand({"sh", "-c", "xprop -id " + std::to_string(window_) + " WM_STATE | grep -q Normal"}) == 0;
  }, 50ms)) << "openbox did not manage the window";
  EXPECT_FALSE(switch_->IsFullscreen());

  ASSERT_TRUE(switch_->Switch(true));
  ASSERT_TRUE(WaitUntil(10s, [&] { return switch_->IsFullscreen(); }, 20ms));
  ASSERT_TRUE(WaitUntil(10s, [&] {
    const XWindowAttributes a = Attributes();
    return a.width == 1280 && a.height == 800;
  }, 20ms)) << Attributes().width << "x" << Attributes().height;
  EXPECT_FALSE(switch_->IsMaximized()) << "never while full screen";

  ASSERT_TRUE(switch_->Switch(false));
  ASSERT_TRUE(WaitUntil(10s, [&] { return !switch_->IsFullscreen(); }, 20ms));
  ASSERT_TRUE(WaitUntil(10s, [&] {
    const XWindowAttributes a = Attributes();
    return a.width == 640 && a.height == 480;
  }, 20ms)) << Attributes().width << "x" << Attributes().height;
  EXPECT_FALSE(switch_->IsMaximized());

  // Zoomed by the window manager: the frame fills the usable area.
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window_;
  e.xclient.message_type = XInternAtom(display_, "_NET_WM_STATE", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 1;
  e.xclient.data.l[1] = long(XInternAtom(display_, "_NET_WM_STATE_MAXIMIZED_VERT", False));
  e.xclient.data.l[2] = long(XInternAtom(display_, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
  e.xclient.data.l[3] = 1;
  XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(display_, False);
  EXPECT_TRUE(WaitUntil(10s, [&] { return switch_->IsMaximized(); }, 20ms));
}

}  // namespace
}  // namespace brennvale
