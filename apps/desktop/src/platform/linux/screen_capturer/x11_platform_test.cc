// The headless virtual display and the power assertions against Xvfb.
#include <gtest/gtest.h>

#include "audio/testing/log_capture.h"
#include "platform/linux/screen_capturer/headless_display.h"
#include "platform/linux/screen_capturer/testing/fake_logind.h"
#include "platform/linux/screen_capturer/x11_connection.h"
#include "platform/linux/screen_capturer/x11_monitors.h"
#include "platform/linux/screen_capturer/x11_power_assertions.h"
#include "testing/desktop_services.h"
#include "testing/scoped_env.h"
#include "testing/wait_until.h"

#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace brennvale {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

class X11PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(1280, 720); }
  void Start(int width, int height) {
    server_.Stop();
    std::string error;
    ASSERT_TRUE(server_.Start(testing::XvfbServer::Screen(width, height), &error)) << error;
  }
  // A 3200x1080 screen whose one output shows only its left 1280 pixels:
  // screen space that no monitor shows.
  void StartWithFreeScreenSpace() {
    ASSERT_NO_FATAL_FAILURE(Start(3200, 1080));
    auto connection = X11Connection::Open(server_.display());
    ASSERT_TRUE(connection);
    Display* x = connection->display();
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(x, DefaultRootWindow(x));
    ASSERT_TRUE(resources && resources->noutput > 0);
    XRRMonitorInfo* monitor = XRRAllocateMonitor(x, 1);
    monitor->name = XInternAtom(x, "left", False);
    monitor->width = 1280;
    monitor->height = 1080;
    monitor->mwidth = 300;
    monitor->mheight = 250;
    monitor->outputs[0] = resources->outputs[0];
    XRRSetMonitor(x, DefaultRootWindow(x), monitor);
    XRRFreeMonitors(monitor);
    XRRFreeScreenResources(resources);
    ASSERT_EQ(connection->TakeError(), 0);
  }

  // A 3200x1080 server whose screen is shrunk to 1280x1080 and shown by a
  // monitor without outputs: a virtual display grows it again.
  void StartWithGrowableScreen() {
    ASSERT_NO_FATAL_FAILURE(Start(3200, 1080));
    auto connection = X11Connection::Open(server_.display());
    ASSERT_TRUE(connection);
    Display* x = connection->display();
    const Window root = DefaultRootWindow(x);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(x, root);
    ASSERT_TRUE(resources);
    for (int i = 0; i < resources->ncrtc; ++i) {
      XRRSetCrtcConfig(x, resources, resources->crtcs[i], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
    }
    XRRFreeScreenResources(resources);
    XRRSetScreenSize(x, root, 1280, 1080, 339, 286);
    ASSERT_NO_FATAL_FAILURE(SetMonitor(*connection, "left", 0, 1280));
    ASSERT_EQ(ScreenWidth(), 1280);
  }
  // A monitor without outputs, which stays after `connection` closes.
  static void SetMonitor(X11Connection& connection, const std::string& name, int x, int width) {
    Display* display = connection.display();
    XRRMonitorInfo* monitor = XRRAllocateMonitor(display, 0);
    monitor->name = XInternAtom(display, name.c_str(), False);
    monitor->x = x;
    monitor->width = width;
    monitor->height = 1080;
    monitor->mwidth = 300;
    monitor->mheight = 250;
    XRRSetMonitor(display, DefaultRootWindow(display), monitor);
    XRRFreeMonitors(monitor);
    ASSERT_EQ(connection.TakeError(), 0) << name;
  }
  int ScreenWidth() {
    auto connection = X11Connection::Open(server_.display());
    return connection ? DisplayWidth(connection->display(), DefaultScreen(connection->display())) : -1;
  }
  std::vector<X11Monitor> Monitors() {
    auto connection = X11Connection::Open(server_.display());
    if (!connection) return {};
    return EnumerateX11Monitors(connection->display()).value_or(std::vector<X11Monitor>{});
  }
  // The monitors that carry our display's name in theirs.
  std::vector<X11Monitor> VirtualMonitors() {
    std::vector<X11Monitor> ours;
    for (const X11Monitor& m : Monitors()) {
      if (m.monitor_name.starts_with(kVirtualDisplayName)) ours.push_back(m);
    }
    return ours;
  }

  std::vector<std::string> MonitorNames() {
    std::vector<std::string> names;
    for (const X11Monitor& m : Monitors()) names.push_back(X11MonitorName(m));
    return names;
  }
  bool VirtualDisplayListed() {
    const auto names = MonitorNames();
    return std::find(names.begin(), names.end(), kVirtualDisplayName) != names.end();
  }

  testing::XvfbServer server_;
};

TEST_F(X11PlatformTest, HeadlessDisplayLifeAndRefreshRate) {
  ASSERT_NO_FATAL_FAILURE(StartWithFreeScreenSpace());
  int64_t now = 100 * kSecond;
  HeadlessDisplay headless(server_.display(), [&] { return now; });
  headless.Update(false, false, 30);
  EXPECT_FALSE(headless.held());

  headless.UpdateNow(true, false, 160);
  ASSERT_TRUE(headless.held());
  EXPECT_TRUE(VirtualDisplayListed());
  EXPECT_EQ(headless.refresh_hz(), 160);
  // A new display is checked again eight seconds after its creation.
  now += 7 * kSecond;
  headless.Update(true, true, 120);
  EXPECT_EQ(headless.refresh_hz(), 160);
  now += kSecond;
  // Listed by the capture under its own name and a recognisable id.
  {
    auto connection = X11Connection::Open(server_.display());
    ASSERT_TRUE(connection);
    bool named = false;
    const std::vector<X11Monitor> monitors = EnumerateX11Monitors(connection->display()).value_or(std::vector<X11Monitor>{});
    for (const X11Monitor& m : monitors) {
      if (VirtualDisplayName(m.display_id) != kVirtualDisplayName) continue;
      named = X11MonitorName(m) == kVirtualDisplayName;
      // Right of the monitor, in the space it leaves free.
      EXPECT_EQ(m.x, 1280);
      EXPECT_EQ(m.width, 1920);
      EXPECT_EQ(m.height, 1080);
    }
    EXPECT_TRUE(named);
  }
  EXPECT_EQ(VirtualDisplayName(12345), "");

  const struct {
    bool streaming;
    int rate;
    int expected_hz;
  } rows[] = {{true, 30, 60}, {true, 120, 120}, {false, 30, 160}};
  for (const auto& row : rows) {
    now += 2 * kSecond;
    headless.Update(true, row.streaming, row.rate);
    EXPECT_EQ(headless.refresh_hz(), row.expected_hz) << row.rate;
    // Checked at most every two seconds.
    headless.Update(true, !row.streaming, 144);
    EXPECT_EQ(headless.refresh_hz(), row.expected_hz) << row.rate;
  }

  // Disabled while streaming: kept; disabled while idle: released.
  headless.Update(false, true, 60);
  EXPECT_TRUE(headless.held());
  now += kSecond / 2;
  headless.Update(false, false, 60);
  EXPECT_FALSE(headless.held());
}

TEST_F(X11PlatformTest, ADisplayReleasedEarlyGoesTwoAndAHalfSecondsAfterItsCreation) {
  ASSERT_NO_FATAL_FAILURE(StartWithFreeScreenSpace());
  int64_t now = 100 * kSecond;
  HeadlessDisplay headless(server_.display(), [&] { return now; });
  headless.UpdateNow(true, false, 60);
  ASSERT_TRUE(headless.held());
  now += kSecond;
  headless.Release();
  EXPECT_FALSE(headless.held());
  EXPECT_EQ(headless.retiring(), 1u);
  EXPECT_TRUE(VirtualDisplayListed());  // still there
  now += kSecond;
  headless.Update(false, false, 60);
  EXPECT_EQ(headless.retiring(), 1u);
  now += kSecond / 2;
  headless.Update(false, false, 60);
  EXPECT_EQ(headless.retiring(), 0u);
  EXPECT_FALSE(VirtualDisplayListed());
}

// Switched off and on again while the display it retires must still live:
// the new display comes at once beside it, whatever becomes of the old one,
// and stays when the old one goes.
TEST_F(X11PlatformTest, SwitchedOffAndOnWithinTheFirstSecondsTheNewDisplayComesAtOnceAndStays) {
  const struct {
    const char* name;
    bool growable;
    bool retiring_deleted;  // by another client, before the switch goes on
  } rows[] = {
      {"the retiring display still there", false, false},
      {"the retiring display deleted meanwhile", false, true},
      {"a screen grown for the retiring display", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.growable) {
      ASSERT_NO_FATAL_FAILURE(StartWithGrowableScreen());
    } else {
      ASSERT_NO_FATAL_FAILURE(StartWithFreeScreenSpace());
    }
    int64_t now = 100 * kSecond;
    HeadlessDisplay headless(server_.display(), [&] { return now; });
    headless.UpdateNow(true, false, 60);
    ASSERT_TRUE(headless.held());
    EXPECT_EQ(ScreenWidth(), 3200);
    now += kSecond;
    headless.Update(false, false, 60);
    EXPECT_FALSE(headless.held());
    EXPECT_EQ(headless.retiring(), 1u);
    if (row.retiring_deleted) {
      auto connection = X11Connection::Open(server_.display());
      ASSERT_TRUE(connection);
      Display* x = connection->display();
      XRRDeleteMonitor(x, DefaultRootWindow(x), XInternAtom(x, kVirtualDisplayName, False));
      ASSERT_EQ(connection->TakeError(), 0);
      ASSERT_FALSE(VirtualDisplayListed());
    }

    now += kSecond / 2;
    headless.Update(true, false, 60);
    EXPECT_TRUE(headless.held());
    EXPECT_EQ(headless.last_failure(), "");
    EXPECT_TRUE(VirtualDisplayListed());

    // The old one's time is up: it goes, the new one stays where it was.
    now += kSecond;
    headless.Update(true, false, 60);
    EXPECT_EQ(headless.retiring(), 0u);
    EXPECT_TRUE(headless.held());
    std::vector<X11Monitor> ours = VirtualMonitors();
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(X11MonitorName(ours[0]), kVirtualDisplayName);
    EXPECT_EQ(VirtualDisplayName(ours[0].display_id), kVirtualDisplayName);
    EXPECT_EQ(ours[0].x, 1280);
    EXPECT_EQ(ours[0].width, 1920);
    EXPECT_EQ(ScreenWidth(), 3200) << "the screen still shows the new display";
    // Checked again later, it is the one found online: nothing is remade.
    now += 8 * kSecond;
    headless.Update(true, false, 60);
    EXPECT_TRUE(headless.held());
    EXPECT_EQ(headless.retiring(), 0u);
    ASSERT_EQ(VirtualMonitors().size(), 1u);
    EXPECT_EQ(VirtualMonitors()[0].monitor_name, ours[0].monitor_name);

    headless.Update(false, false, 60);
    EXPECT_TRUE(VirtualMonitors().empty());
    EXPECT_EQ(ScreenWidth(), row.growable ? 1280 : 3200);
  }
}

// A run that was killed left its monitors behind: the next start replaces
// them with its own display at its first attempt and leaves the others.
TEST_F(X11PlatformTest, MonitorsOfOursLeftByAKilledRunAreReplacedAtStart) {
  const std::vector<std::vector<std::string>> rows = {
      {kVirtualDisplayName},
      {kVirtualDisplayName, std::string(kVirtualDisplayName) + " 2"},
      {std::string(kVirtualDisplayName) + " 2"},
  };
  for (const auto& stale : rows) {
    SCOPED_TRACE(::testing::PrintToString(stale));
    ASSERT_NO_FATAL_FAILURE(StartWithFreeScreenSpace());
    {
      auto killed_run = X11Connection::Open(server_.display());
      ASSERT_TRUE(killed_run);
      for (const std::string& name : stale) ASSERT_NO_FATAL_FAILURE(SetMonitor(*killed_run, name, 1280, 1920));
    }
    ASSERT_EQ(VirtualMonitors().size(), stale.size());
    int64_t now = 100 * kSecond;
    HeadlessDisplay headless(server_.display(), [&] { return now; });
    headless.UpdateNow(true, false, 60);
    EXPECT_TRUE(headless.held());
    EXPECT_EQ(headless.last_failure(), "");
    ASSERT_EQ(VirtualMonitors().size(), 1u);
    const std::vector<X11Monitor> all = Monitors();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const X11Monitor& m) { return m.monitor_name == "left"; }))
        << "other monitors stay";
    // It is ours: releasing it takes it away.
    now += 3 * kSecond;
    headless.Update(false, false, 60);
    EXPECT_TRUE(VirtualMonitors().empty());
  }
}

TEST_F(X11PlatformTest, HeadlessDisplayWithoutAServerRetriesEightSecondsLater) {
  int64_t now = 100 * kSecond;
  HeadlessDisplay headless(":1999", [&] { return now; });
  headless.UpdateNow(true, false, 60);
  EXPECT_FALSE(headless.held());
  EXPECT_EQ(headless.last_failure(), "no X server");
  now += 7 * kSecond;
  headless.Update(true, false, 60);  // not yet
  EXPECT_FALSE(headless.held());
}

// Every pixel of the screen is on a monitor and the server cannot grow the
// screen: a monitor over the same pixels would be no display of its own, so
// none is made, and the failure is said once however often it is retried.
TEST_F(X11PlatformTest, AFullScreenThatCannotGrowGetsNoVirtualDisplayAndSaysSoOnce) {
  testing::LogCapture log;
  int64_t now = 100 * kSecond;
  HeadlessDisplay headless(server_.display(), [&] { return now; });
  for (int attempt = 0; attempt < 3; ++attempt) {
    headless.Update(true, false, 60);
    EXPECT_FALSE(headless.held());
    now += 8 * kSecond;
  }
  EXPECT_FALSE(VirtualDisplayListed());
  EXPECT_EQ(headless.last_failure(), "the X server cannot grow its 1280x720 screen to 3200x1080 (at most 1280x720)");
  EXPECT_EQ(log.Count("Could not create X11 headless virtual display (the X server cannot grow"), 1);
  // Switched off and on again: said again.
  headless.Update(false, false, 60);
  headless.Update(true, false, 60);
  EXPECT_EQ(log.Count("Could not create X11 headless virtual display"), 2);
}

TEST_F(X11PlatformTest, PowerAssertionsSuspendTheScreenSaverUntilReleased) {
  // No logind to hold system idle sleep off.
  testing::ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/brennvale-test-bus");
  X11PowerAssertions power(server_.display());
  auto observer = X11Connection::Open(server_.display());
  ASSERT_TRUE(observer);
  // A one-second screen saver: it comes on unless suspended.
  Display* x = observer->display();
  XSetScreenSaver(x, 1, 0, DontPreferBlanking, AllowExposures);
  const auto saver_state = [&] {
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    XScreenSaverQueryInfo(x, DefaultRootWindow(x), info);
    const int state = info->state;
    XFree(info);
    return state;
  };
  // Resets the idle time and polls until the saver comes on or `window` passes.
  const auto saver_after_idle = [&](std::chrono::milliseconds window) {
    XResetScreenSaver(x);
    XSync(x, False);
    int state = ScreenSaverOff;
    ::brennvale::testing::WaitUntil(
        window,
        [&] {
          state = saver_state();
          return state == ScreenSaverOn;
        },
        std::chrono::milliseconds(50));
    return state;
  };
  // Coming on is waited for; staying off needs the saver's second and a margin.
  constexpr std::chrono::milliseconds kComesOn{10000};
  constexpr std::chrono::milliseconds kStaysOff{2200};
  ASSERT_EQ(saver_after_idle(kComesOn), ScreenSaverOn);
  int error = 0;
  EXPECT_EQ(power.PreventSystemIdleSleep(error), 0u) << "nothing to hold it: a failure, not an id";
  EXPECT_EQ(error, X11PowerAssertions::kNoSystemBus);
  EXPECT_FALSE(power.system_sleep_prevented());
  // Two display holds: the saver stays suspended until the last goes.
  const uint32_t display = power.PreventDisplayIdleSleep(error);
  ASSERT_NE(display, 0u) << error;
  const uint32_t second = power.PreventDisplayIdleSleep(error);
  ASSERT_NE(second, 0u) << error;
  const uint32_t activity = power.DeclareUserActivity(error);
  EXPECT_NE(activity, 0u);
  EXPECT_TRUE(power.display_sleep_prevented());
  EXPECT_EQ(saver_after_idle(kStaysOff), ScreenSaverOff);
  power.Release(display);
  EXPECT_TRUE(power.display_sleep_prevented());
  EXPECT_EQ(saver_after_idle(kStaysOff), ScreenSaverOff);
  power.Release(second);
  power.Release(activity);
  EXPECT_FALSE(power.display_sleep_prevented());
  EXPECT_FALSE(power.system_sleep_prevented());
  EXPECT_EQ(saver_after_idle(kComesOn), ScreenSaverOn);
  // Without a server the display assertion fails and says so.
  X11PowerAssertions none(":1999");
  EXPECT_EQ(none.PreventDisplayIdleSleep(error), 0u);
  EXPECT_NE(error, 0);
}

// System idle sleep is logind's "idle" inhibitor, held by its descriptor
// until the assertion is released.
TEST(X11PowerAssertionsTest, SystemIdleSleepIsHeldByLogindsInhibitorUntilReleased) {
  testing::FakeLogind logind;
  ASSERT_TRUE(logind.serving());
  testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", logind.address());
  X11PowerAssertions power(":1999");
  int error = 0;
  const uint32_t system = power.PreventSystemIdleSleep(error);
  ASSERT_NE(system, 0u) << error;
  EXPECT_TRUE(power.system_sleep_prevented());
  ASSERT_EQ(logind.locks().size(), 1u);
  const testing::FakeLogind::Lock lock = logind.locks()[0];
  EXPECT_EQ(lock.what, "idle");
  EXPECT_EQ(lock.mode, "block");
  EXPECT_EQ(lock.who, "Brennvale");
  EXPECT_TRUE(logind.Held(0));
  power.Release(system);
  EXPECT_FALSE(power.system_sleep_prevented());
  // The bus's own copy of the descriptor may close a moment later.
  EXPECT_TRUE(::brennvale::testing::WaitUntil(std::chrono::seconds(5), [&] { return !logind.Held(0); }));
}

}  // namespace
}  // namespace brennvale
