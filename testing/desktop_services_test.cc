// The desktop services start, answer real clients, and leave nothing behind.
#include "testing/desktop_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "testing/wait_until.h"

// Xlib's macros (None, Bool, Status) must come after GoogleTest's templates.
#include <X11/Xlib.h>

namespace brennvale::testing {
namespace {

namespace fs = std::filesystem;

bool Alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

TEST(DesktopServicesTest, XvfbServesClientsAtItsSizeAndStops) {
  XvfbServer xvfb;
  std::string error;
  XvfbServer::Options options;
  options.width = 800;
  options.height = 600;
  ASSERT_TRUE(xvfb.Start(options, &error)) << error;
  ASSERT_FALSE(xvfb.display().empty());
  Display* display = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(display, nullptr);
  EXPECT_EQ(DisplayWidth(display, DefaultScreen(display)), 800);
  EXPECT_EQ(DisplayHeight(display, DefaultScreen(display)), 600);
  XCloseDisplay(display);
  // Stopped: the server is gone (its display number may soon be another
  // test's).
  const pid_t pid = xvfb.pid();
  xvfb.Stop();
  EXPECT_TRUE(xvfb.display().empty());
  EXPECT_EQ(kill(pid, 0), -1);
  // One that ends at once says why, in Xvfb's words.
  XvfbServer refused;
  options.extra_args = {"-no-such-option"};
  EXPECT_FALSE(refused.Start(options, &error));
  EXPECT_NE(error.find("Xvfb ended before reporting a display"), std::string::npos) << error;
  EXPECT_NE(error.find("-no-such-option"), std::string::npos) << error;
}

// A window mapped as soon as openbox is started is framed: openbox has
// finished starting by then. A second window manager on the same screen
// ends, and says why.
TEST(DesktopServicesTest, OpenboxIsReadyWhenStartedAndASecondOneSaysWhyItEnds) {
  XvfbServer xvfb;
  std::string error;
  ASSERT_TRUE(xvfb.Start(XvfbServer::Screen(640, 480), &error)) << error;
  OpenboxWindowManager openbox;
  ASSERT_TRUE(openbox.Start(xvfb.display(), "", &error)) << error;
  Display* display = XOpenDisplay(xvfb.display().c_str());
  ASSERT_NE(display, nullptr);
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 100, 100, 0, 0, 0);
  XMapWindow(display, window);
  XSync(display, False);
  EXPECT_TRUE(WaitUntil(std::chrono::seconds(10), [&] {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    XQueryTree(display, window, &root, &parent, &children, &count);
    if (children) XFree(children);
    return parent != root;
  }, std::chrono::milliseconds(20)));
  XCloseDisplay(display);

  OpenboxWindowManager second;
  EXPECT_FALSE(second.Start(xvfb.display(), "", &error, std::chrono::seconds(10)));
  EXPECT_NE(error.find("openbox ended"), std::string::npos) << error;
  EXPECT_NE(error.find("openbox said:"), std::string::npos) << error;
  EXPECT_TRUE(openbox.Running());
}

TEST(DesktopServicesTest, PulseAudioHasItsNullSinksAndCleansUp) {
  PulseAudioServer pulse;
  std::string error;
  PulseAudioServer::Options options;
  options.null_sinks = {{"bv_one", "Brennvale Microphone"}, {"bv_two", "Second"}};
  ASSERT_TRUE(pulse.Start(options, &error)) << error;
  std::string sinks;
  ASSERT_EQ(pulse.Pactl({"list", "short", "sinks"}, &sinks), 0);
  EXPECT_NE(sinks.find("bv_one"), std::string::npos) << sinks;
  EXPECT_NE(sinks.find("bv_two"), std::string::npos) << sinks;
  // A description with a space survives the module argument parser whole.
  std::string details;
  ASSERT_EQ(pulse.Pactl({"list", "sinks"}, &details), 0);
  EXPECT_NE(details.find("Description: Brennvale Microphone"), std::string::npos) << details;
  const fs::path directory = pulse.directory();
  pulse.Stop();
  EXPECT_FALSE(fs::exists(directory));
}

TEST(DesktopServicesTest, SecretServiceStoresAndReturnsASecret) {
  SessionBus bus;
  std::string error;
  SessionBus::Options options;
  options.secret_service = true;
  ASSERT_TRUE(bus.Start(options, &error)) << error;
  EXPECT_TRUE(bus.NameHasOwner("org.freedesktop.secrets"));
  EXPECT_FALSE(bus.NameHasOwner("org.example.nobody"));
  // secret-tool is a libsecret client: what it stores, the store's own
  // libsecret calls will find.
  const std::string env = "DBUS_SESSION_BUS_ADDRESS=" + bus.address();
  EXPECT_EQ(RunCommand({"sh", "-c", env + " sh -c 'printf s3cret | secret-tool store --label=t app bv key k'"}), 0);
  std::string secret;
  EXPECT_EQ(RunCommand({"env", env, "secret-tool", "lookup", "app", "bv", "key", "k"}, &secret), 0);
  EXPECT_EQ(secret, "s3cret");
  const fs::path directory = bus.directory();
  bus.Stop();
  EXPECT_FALSE(fs::exists(directory));
  EXPECT_FALSE(bus.NameHasOwner("org.freedesktop.secrets"));
}

// A plain bus activates the machine's services, but never a secret service
// of its own (it would keep a keyring in the real HOME).
TEST(DesktopServicesTest, APlainBusActivatesNoSecretService) {
  SessionBus bus;
  std::string error;
  ASSERT_TRUE(bus.Start(&error)) << error;
  std::string names;
  ASSERT_EQ(RunCommand({"gdbus", "call", "--address", bus.address(), "--dest", "org.freedesktop.DBus", "--object-path",
                        "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListActivatableNames"},
                       &names),
            0);
  EXPECT_THAT(names, ::testing::HasSubstr("'org.a11y.Bus'"));
  EXPECT_THAT(names, ::testing::Not(::testing::HasSubstr("org.freedesktop.secrets")));
  // A libsecret client asking for it is told there is none.
  const std::string env = "DBUS_SESSION_BUS_ADDRESS=" + bus.address();
  EXPECT_NE(RunCommand({"env", env, "secret-tool", "lookup", "app", "bv"}), 0);
  EXPECT_FALSE(bus.NameHasOwner("org.freedesktop.secrets"));
}

// The accessibility bus a session bus starts keeps its socket in the bus's
// own folder: two buses on the same display number never share one.
TEST(DesktopServicesTest, TheAccessibilityBusLivesInTheBussOwnFolder) {
  SessionBus bus;
  std::string error;
  ASSERT_TRUE(bus.Start(&error)) << error;
  std::string address;
  ASSERT_EQ(RunCommand({"gdbus", "call", "--address", bus.address(), "--dest", "org.a11y.Bus", "--object-path",
                        "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"},
                       &address, std::chrono::seconds(20)),
            0);
  EXPECT_THAT(address, ::testing::HasSubstr(bus.directory().string())) << address;
}

TEST(DesktopServicesTest, ChildProcessAndCommandBounds) {
  ChildProcess child;
  ASSERT_TRUE(child.Start({"sleep", "30"}));
  const pid_t pid = child.pid();
  EXPECT_TRUE(Alive(pid));
  EXPECT_FALSE(child.Start({"true"}));  // one child at a time
  EXPECT_EQ(child.Wait(std::chrono::milliseconds(50)), -1);
  child.Stop();
  EXPECT_FALSE(Alive(pid));

  std::string out;
  EXPECT_EQ(RunCommand({"sh", "-c", "echo hi; exit 3"}, &out), 3);
  EXPECT_EQ(out, "hi\n");
  EXPECT_EQ(RunCommand({"sleep", "30"}, nullptr, std::chrono::milliseconds(200)), -1);
  EXPECT_EQ(RunCommand({"no-such-program-here"}), 127);
}

}  // namespace
}  // namespace brennvale::testing
