// The production capture backend against Xvfb: while a controller is active
// the X screen saver is really suspended and comes back once it leaves; the
// automatic virtual display setting reaches the X server as a monitor of
// its own, or fails and says so once where the server has no room for one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/testing/log_capture.h"
#include "host/testing/recording_session_device_runtime.h"
#include "platform/linux/screen_capturer/headless_display.h"
#include "platform/linux/screen_capturer/testing/fake_logind.h"
#include "platform/linux/screen_capturer/x11_connection.h"
#include "runtime_wiring/wired_types.h"
#include "testing/desktop_services.h"
#include "testing/scoped_env.h"
#include "testing/wait_until.h"

// Xlib's macros would clash with gtest's names.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>

namespace brennvale {
namespace {

using namespace std::chrono_literals;

constexpr char kController[] = "C-1";

// No media library peer serves the controller here: frames go nowhere.
class NoPeerRuntime : public testing::RecordingSessionDeviceRuntime {
 public:
  int WithControllerPeer(const std::string&, const std::function<int(SorvanePeer*, const std::string&)>&,
                         bool) override {
    return -1;
  }
};

struct Monitor {
  std::string name;
  int x, y, width, height;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

class CaptureBackendX11Test : public ::testing::Test {
 protected:
  void Start(int width, int height) {
    std::string error;
    ASSERT_TRUE(server_.Start(testing::XvfbServer::Screen(width, height), &error)) << error;
    display_env_ = std::make_unique<testing::ScopedEnv>("DISPLAY", server_.display());
    observer_ = X11Connection::Open(server_.display());
    ASSERT_TRUE(observer_);
  }
  void MakeBackend() { capture_ = runtime_wiring::MakeX11CaptureBackend(runtime_, nullptr); }
  void TearDown() override {
    if (capture_) capture_->Shutdown();
    capture_.reset();
  }

  Display* x() { return observer_->display(); }

  // What another client of the server sees.
  std::vector<Monitor> Monitors() {
    std::vector<Monitor> out;
    int count = 0;
    XRRMonitorInfo* list = XRRGetMonitors(x(), DefaultRootWindow(x()), True, &count);
    for (int i = 0; list && i < count; ++i) {
      char* name = XGetAtomName(x(), list[i].name);
      out.push_back({name ? name : "", list[i].x, list[i].y, list[i].width, list[i].height});
      if (name) XFree(name);
    }
    if (list) XRRFreeMonitors(list);
    return out;
  }
  bool VirtualDisplayListed() {
    const auto monitors = Monitors();
    return std::any_of(monitors.begin(), monitors.end(),
                       [](const Monitor& m) { return m.name == kVirtualDisplayName; });
  }
  // The server's one output shows only the left 1280 pixels of the screen,
  // as a monitor narrower than the screen does.
  void ShowOnlyTheLeftOfTheScreen() {
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(x(), DefaultRootWindow(x()));
    ASSERT_TRUE(resources && resources->noutput > 0);
    XRRMonitorInfo* monitor = XRRAllocateMonitor(x(), 1);
    monitor->name = XInternAtom(x(), "left", False);
    monitor->width = 1280;
    monitor->height = DisplayHeight(x(), DefaultScreen(x()));
    monitor->mwidth = 300;
    monitor->mheight = 250;
    monitor->outputs[0] = resources->outputs[0];
    XRRSetMonitor(x(), DefaultRootWindow(x()), monitor);
    XRRFreeMonitors(monitor);
    XRRFreeScreenResources(resources);
    ASSERT_EQ(observer_->TakeError(), 0);
  }

  int SaverState() {
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    XScreenSaverQueryInfo(x(), DefaultRootWindow(x()), info);
    const int state = info->state;
    XFree(info);
    return state;
  }
  // Resets the idle time, then ticks the backend every 50 ms until the
  // saver comes on or `window` passes.
  int SaverAfterIdle(std::chrono::milliseconds window) {
    XResetScreenSaver(x());
    XSync(x(), False);
    int state = ScreenSaverOff;
    testing::WaitUntil(
        window,
        [&] {
          capture_->UpdateInteractions();
          state = SaverState();
          return state == ScreenSaverOn;
        },
        50ms);
    return state;
  }

  testing::XvfbServer server_;
  std::unique_ptr<testing::ScopedEnv> display_env_;
  std::unique_ptr<X11Connection> observer_;
  NoPeerRuntime runtime_;
  std::unique_ptr<runtime_wiring::CaptureBackend> capture_;
};

// Coming on is waited for; staying off needs the saver's second and a margin.
constexpr std::chrono::milliseconds kComesOn{10000};
constexpr std::chrono::milliseconds kStaysOff{2200};

TEST_F(CaptureBackendX11Test, SharingSuspendsTheScreenSaverUntilTheLastControllerLeaves) {
  ASSERT_NO_FATAL_FAILURE(Start(1280, 720));
  // No logind here: the system half fails, and must say so.
  testing::ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/brennvale-test-bus");
  testing::LogCapture log;
  MakeBackend();
  // A one-second saver: it comes on unless suspended.
  XSetScreenSaver(x(), 1, 0, DontPreferBlanking, AllowExposures);
  ASSERT_EQ(SaverAfterIdle(kComesOn), ScreenSaverOn) << "the saver works while nobody shares";

  runtime_.AddController(kController);
  capture_->UpdateInteractions();
  EXPECT_EQ(SaverAfterIdle(kStaysOff), ScreenSaverOff) << "suspended while a controller is active";
  EXPECT_EQ(log.Count("Cannot prevent display idle sleep"), 0);
  EXPECT_EQ(log.Count("Cannot prevent system idle sleep: -3"), 1);
  EXPECT_EQ(log.Count("Requested display and system idle-sleep inhibition"), 0)
      << "nothing holds system idle sleep off, so nothing may claim it";

  runtime_.RemoveController(kController);
  capture_->UpdateInteractions();
  EXPECT_EQ(log.Count("Released screen sharing power inhibitors"), 1);
  EXPECT_EQ(SaverAfterIdle(kComesOn), ScreenSaverOn) << "back once sharing stopped";
}

// With logind there, both idle sleeps are held off, and only then is the
// inhibition reported; its lock goes when the controller leaves.
TEST_F(CaptureBackendX11Test, SharingHoldsLogindsIdleInhibitorUntilTheLastControllerLeaves) {
  ASSERT_NO_FATAL_FAILURE(Start(1280, 720));
  testing::FakeLogind logind;
  ASSERT_TRUE(logind.serving());
  testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", logind.address());
  testing::LogCapture log;
  MakeBackend();
  capture_->UpdateInteractions();
  EXPECT_TRUE(logind.locks().empty()) << "nobody shares yet";

  runtime_.AddController(kController);
  for (int tick = 0; tick < 5; ++tick) capture_->UpdateInteractions();
  ASSERT_EQ(logind.locks().size(), 1u) << "taken once";
  EXPECT_TRUE(logind.Held(0));
  EXPECT_EQ(log.Count("Cannot "), 0);
  EXPECT_EQ(log.Count("Requested display and system idle-sleep inhibition for screen sharing"), 1);

  runtime_.RemoveController(kController);
  capture_->UpdateInteractions();
  EXPECT_FALSE(logind.Held(0));
}

// The setting, switched at once, gives the capture a display of its own in
// screen space no monitor shows; switched off while idle, it goes again.
TEST_F(CaptureBackendX11Test, AutoVirtualDisplayAddsAMonitorOfItsOwnAndRemovesIt) {
  ASSERT_NO_FATAL_FAILURE(Start(3200, 1080));
  ASSERT_NO_FATAL_FAILURE(ShowOnlyTheLeftOfTheScreen());
  MakeBackend();
  EXPECT_FALSE(VirtualDisplayListed()) << "off by default";

  runtime_.auto_virtual_display = true;
  capture_->SetAutoVirtualDisplay(true);
  const std::vector<Monitor> expected{{"left", 0, 0, 1280, 1080}, {kVirtualDisplayName, 1280, 0, 1920, 1080}};
  std::vector<Monitor> monitors = Monitors();
  std::sort(monitors.begin(), monitors.end(), [](const Monitor& a, const Monitor& b) { return a.x < b.x; });
  EXPECT_EQ(monitors, expected);
  ASSERT_EQ(capture_->EnsureScreenCapturer(), 0);
  const std::vector<runtime_wiring::WiredDisplay> displays = capture_->Displays();
  EXPECT_TRUE(std::any_of(displays.begin(), displays.end(), [](const runtime_wiring::WiredDisplay& d) {
    return d.name == kVirtualDisplayName && d.left == 1280 && d.width == 1920 && d.height == 1080;
  })) << "the capture lists it";

  // It stays at least 2.5 s after its creation; idle ticks retire it then.
  runtime_.auto_virtual_display = false;
  capture_->SetAutoVirtualDisplay(false);
  EXPECT_TRUE(testing::WaitUntil(
      10s,
      [&] {
        capture_->UpdateInteractions();
        return !VirtualDisplayListed();
      },
      50ms));
}

// Where every pixel is already on a monitor and the screen cannot grow,
// no second name for the same pixels is made: the setting fails, once.
TEST_F(CaptureBackendX11Test, AutoVirtualDisplayOnAFullScreenThatCannotGrowFailsAndSaysSoOnce) {
  ASSERT_NO_FATAL_FAILURE(Start(1280, 720));
  testing::LogCapture log;
  runtime_.auto_virtual_display = true;
  MakeBackend();  // the setting is on at start
  capture_->SetAutoVirtualDisplay(true);
  capture_->SetAutoVirtualDisplay(true);
  EXPECT_EQ(Monitors(), (std::vector<Monitor>{{"screen", 0, 0, 1280, 720}}));
  EXPECT_EQ(log.Count("Could not create X11 headless virtual display (the X server cannot grow its 1280x720 "
                      "screen to 3200x1080"),
            1);
  EXPECT_EQ(log.Count("Created X11 headless virtual display"), 0);
}

}  // namespace
}  // namespace brennvale
