// The input watch on an Xvfb the test starts: keys, moves and clicks sent
// as a device would (XTest) are told once per stretch of use.
#include "platform/linux/input/x11_input_activity.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "testing/desktop_services.h"
#include "testing/wait_until.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;

TEST(X11InputActivityTest, ADevicesInputIsToldOncePerStretchOfUse) {
  testing::XvfbServer server;
  std::string error;
  ASSERT_TRUE(server.Start(testing::XvfbServer::Screen(640, 480), &error)) << error;
  std::unique_ptr<Display, int (*)(Display*)> device(XOpenDisplay(server.display().c_str()), XCloseDisplay);
  ASSERT_TRUE(device);
  // One watch whose stretch outlasts the test, one whose stretch is short.
  std::atomic<int> told_long{0}, told_short{0};
  X11InputActivity long_watch(server.display(), [&] { ++told_long; }, std::chrono::hours(1));
  X11InputActivity short_watch(server.display(), [&] { ++told_short; }, 50ms);
  ASSERT_TRUE(long_watch.Start());
  ASSERT_TRUE(short_watch.Start());
  EXPECT_EQ(long_watch.last_input(), X11InputActivity::Clock::time_point());

  const KeyCode shift = XKeysymToKeycode(device.get(), XStringToKeysym("Shift_L"));
  XTestFakeKeyEvent(device.get(), shift, True, CurrentTime);
  XTestFakeKeyEvent(device.get(), shift, False, CurrentTime);
  XSync(device.get(), False);
  ASSERT_TRUE(::brennvale::testing::WaitUntil(5s, [&] { return told_long.load() == 1 && told_short.load() >= 1; }));
  EXPECT_GT(long_watch.last_input(), X11InputActivity::Clock::time_point());

  // After a pause longer than its stretch, the short watch tells again.
  ASSERT_TRUE(::brennvale::testing::WaitUntil(
      5s, [&] { return X11InputActivity::Clock::now() - short_watch.last_input() > 50ms; }));
  const int before = told_short.load();
  for (int x = 10; x < 60; x += 10) XTestFakeMotionEvent(device.get(), -1, x, 20, CurrentTime);
  XTestFakeButtonEvent(device.get(), 1, True, CurrentTime);
  XTestFakeButtonEvent(device.get(), 1, False, CurrentTime);
  XSync(device.get(), False);
  ASSERT_TRUE(::brennvale::testing::WaitUntil(5s, [&] { return told_short.load() > before; }));
  // For the long watch all of it is one stretch.
  EXPECT_EQ(told_long.load(), 1);
}

// A server that goes away ends the watch; the watch then closes its
// connection without waiting on it (the program's shutdown after the
// display's loss goes through here).
TEST(X11InputActivityTest, AServerGoneEndsTheWatchAndItClosesAtOnce) {
  testing::XvfbServer server;
  std::string error;
  ASSERT_TRUE(server.Start(testing::XvfbServer::Screen(640, 480), &error)) << error;
  auto watch = std::make_unique<X11InputActivity>(server.display(), [] {});
  ASSERT_TRUE(watch->Start());
  server.Stop();
  std::promise<void> closed;
  std::future<void> done = closed.get_future();
  std::thread([&watch, &closed] {
    watch.reset();
    closed.set_value();
  }).detach();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the watch's close waits on a server gone";
}

}  // namespace
}  // namespace brennvale
