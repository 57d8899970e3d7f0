// The privacy screen's X11 layer against a real Xvfb: covers over every
// monitor, the physical devices floated while XTest input still reaches a
// client, the display guard as a child process, and everything coming back
// when the application or the guard is killed. Xvfb's own devices send no
// events, so local keys reach the layer through HandleLocalKey.

// Google Test before Xlib, whose macros (None, Bool) it would trip on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/linux/privacy/x11_privacy_backend.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/privacy_cover_snapshot.h"
#include "logging/app_logger.h"
#include "platform/linux/input/testing/x11_probe_window.h"
#include "platform/linux/privacy/display_guard_process.h"
#include "platform/linux/privacy/x11_display_off.h"
#include "platform/linux/screen_capturer/screen_capturer_x11.h"
#include "platform/linux/screen_capturer/testing/x11_test_support.h"
#include "privacy/privacy_controller.h"
#include "testing/desktop_services.h"
#include "testing/wait_until.h"

// Runs the X11 privacy backend and its display guard against a fresh Xvfb for each test, and
// checks the results over a separate X connection, so what counts is the server's state and not
// what the backend reports. Most tests follow one path: enable, acknowledge the published cover
// revision, poll until ready, break or change something, then recover and look at devices, covers
// and displays again. The cover snapshot is shared by the whole process: the backend publishes
// into it, and either the test or a real capturer marks its revision applied. Deadlines are tested
// on a stepped clock, the guard's socket protocol by starting the guard by hand, and killed or
// stopped applications through a separate host process.
extern char** environ;

namespace brennvale {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Another process's effects give no notice; they are polled for.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound = 10s) {
  // The condition is run again every 10 ms, so it may have side effects such as polling the
  // backend, but it must cope with being repeated. Inside this namespace testing:: is the
  // project's own helper namespace; Google Test is reached as ::testing::.
  return testing::WaitUntil(bound, condition, 10ms);
}

// A copy of the fields needed from XIDeviceInfo, so the result outlives the list that Xlib frees.
// use is the XInput2 role, for example XISlaveKeyboard while attached to a master and
// XIFloatingSlave while floated.
struct Device {
  int id;
  std::string name;
  int use;
};

// One cover as the server sees it. The covers are found as children of the root window, so x and y
// are root coordinates and can be compared directly with monitor positions. viewable is false for
// a window that exists but is not mapped.
struct CoverSeen {
  Window window;
  int x, y, width, height;
  bool viewable;
  bool override_redirect;
};

// The locals of a test body, the backend among them, are destroyed before TearDown runs, and xvfb_
// goes last with the fixture object. Backends therefore still have a live server when their
// destructors release the grabs, the covers and the guard.
class X11PrivacyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test binaries that run at the same time from sharing, and at the end
    // deleting, each other's logs.
    logs_ = std::filesystem::temp_directory_path() / ("bv-privacy-logs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(logs_);
    InitLogger(logs_.string(), "privacy-test");
    ::setenv("BV_PRIVACY_LOG_DIR", logs_.c_str(), 1);
  }
  // The error files that HeldPrivacyScreen writes lie in this directory too, so they can be read
  // only until the suite ends.
  static void TearDownTestSuite() { std::filesystem::remove_all(logs_); }

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(xvfb_.Start(&error)) << error;
    // BackendOptions leaves display_name empty, which means $DISPLAY, so the environment has to
    // name this server before a backend is made. Child processes started with this environment
    // then find the same server.
    xvfb_.Export();
    // This connection stays for the whole test, so the server never resets.
    observer_ = XOpenDisplay(xvfb_.display().c_str());
    // A fatal failure in SetUp skips the test body, but Google Test still calls TearDown; that is
    // why TearDown checks observer_ before closing it.
    ASSERT_NE(observer_, nullptr);
    int event_base = 0;
    int error_base = 0;
    ASSERT_TRUE(XQueryExtension(observer_, "XInputExtension", &xi_opcode_, &event_base, &error_base));
    // An XInput2 client has to announce its version before it makes other XInput2 requests, and
    // Devices() makes them on this connection. The call overwrites both numbers with what the
    // server answers.
    int major = 2;
    int minor = 2;
    XIQueryVersion(observer_, &major, &minor);
  }
  // The cover snapshot belongs to the process and not to the server, so it would carry this test's
  // window ids into the next test if it were not cleared here.
  void TearDown() override {
    if (observer_) XCloseDisplay(observer_);
    ClearPrivacyCovers();
  }

  // Asks the server anew on each call, since grabs and hotplug change the roles. XIAllDevices
  // lists masters, attached slaves and floating slaves alike, which lets the callers judge from
  // use alone.
  std::vector<Device> Devices() {
    std::vector<Device> devices;
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(observer_, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) devices.push_back({info[i].deviceid, info[i].name, info[i].use});
    XIFreeDeviceInfo(info);
    return devices;
  }
  // Xvfb's own mouse and keyboard float; XTest's devices stay attached.
  bool LocalInputFloated() {
    int physical = 0;
    for (const Device& device : Devices()) {
      const bool xtest = device.name.find("XTEST") != std::string::npos;
      // Master devices cannot float, so they say nothing about the lock and must not be counted as
      // physical ones.
      if (device.use == XIMasterPointer || device.use == XIMasterKeyboard) continue;
      if (xtest && device.use == XIFloatingSlave) return false;
      if (!xtest) {
        ++physical;
        if (device.use != XIFloatingSlave) return false;
      }
    }
    // Without this count a server that lists no physical device would pass as locked. Two is the
    // pointer and the keyboard: with both floated the count is 2 and the result true, with only
    // one of them listed it is false.
    return physical >= 2;
  }
  // This is not the negation of LocalInputFloated: with the mouse floated and the keyboard
  // attached both return false. Tests of a release must wait for this one, which needs every
  // device back, the XTest devices included.
  bool LocalInputAttached() {
    for (const Device& device : Devices()) {
      if (device.use == XIFloatingSlave) return false;
    }
    return true;
  }
  // Finds the covers by their window name, mapped or not, so a test can tell a cover that was
  // created from one that shows. XQueryTree returns the children in stacking order, not by
  // monitor, so callers that compare positions have to sort first.
  std::vector<CoverSeen> Covers() {
    std::vector<CoverSeen> covers;
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    XSync(observer_, False);
    if (!XQueryTree(observer_, DefaultRootWindow(observer_), &root_return, &parent, &children, &count)) return covers;
    for (unsigned i = 0; i < count; ++i) {
      char* name = nullptr;
      if (!XFetchName(observer_, children[i], &name) || name == nullptr) continue;
      // The comparison has to be done before the name is freed; the check further down then works
      // on the stored result, and the name is released for windows that are no covers as well.
      const bool cover = std::string(name) == kPrivacyCoverWindowName;
      XFree(name);
      XWindowAttributes attributes;
      if (!cover || !XGetWindowAttributes(observer_, children[i], &attributes)) continue;
      covers.push_back({children[i], attributes.x, attributes.y, attributes.width, attributes.height,
                        attributes.map_state == IsViewable, attributes.override_redirect == True});
    }
    if (children) XFree(children);
    return covers;
  }
  // Compared with Covers().size(), this separates the two stages of enabling: before the capture
  // acknowledges, two monitors give 2 covers and 0 viewable ones.
  int ViewableCovers() {
    int viewable = 0;
    for (const CoverSeen& cover : Covers()) viewable += cover.viewable ? 1 : 0;
    return viewable;
  }
  std::vector<std::string> MonitorNames() {
    std::vector<std::string> names;
    int count = 0;
    // False asks for inactive monitors as well, so a virtual monitor that was left behind is found
    // even when the server does not count it as active.
    XRRMonitorInfo* monitors = XRRGetMonitors(observer_, DefaultRootWindow(observer_), False, &count);
    for (int i = 0; i < count; ++i) {
      char* name = XGetAtomName(observer_, monitors[i].name);
      names.emplace_back(name ? name : "");
      if (name) XFree(name);
    }
    if (monitors) XRRFreeMonitors(monitors);
    return names;
  }
  // A failed listing is recorded by EXPECT_TRUE and fails the test even when this runs inside a
  // WaitUntil condition that succeeds on a later try.
  size_t ActiveCrtcs() {
    std::vector<X11DisplayConfig> active;
    EXPECT_TRUE(ListActiveDisplays(observer_, active));
    return active.size();
  }
  // Both halves are needed: the CRTC can be on again while the virtual monitor still exists. The 1
  // is the single CRTC of this Xvfb; the monitors that tests add by name split the screen but
  // switch on no further CRTC.
  bool DisplaysBack() {
    const std::vector<std::string> names = MonitorNames();
    return ActiveCrtcs() == 1 && std::find(names.begin(), names.end(), kPrivacyMonitorName) == names.end();
  }
  // The comparison is with the whole list, so one physical monitor left beside the virtual one
  // makes it false.
  bool DisplaysIsolated() {
    return ActiveCrtcs() == 0 && MonitorNames() == std::vector<std::string>{kPrivacyMonitorName};
  }
  // Plays the capture engine: acknowledges every published revision.
  // The first message the backend's poll reports; empty when none comes.
  static std::string NextPollMessage(X11PrivacyBackend& backend) {
    std::string message;
    // Only the message of each poll is kept. A ready state or an unlock request that arrives
    // during this wait is dropped, so this helper suits tests that expect the protection to break.
    WaitUntil([&] {
      message = backend.Poll().message;
      return !message.empty();
    });
    return message;
  }
  // Each round acknowledges the newest revision before polling, because the backend may publish a
  // further one when its set of covers changes. 400 rounds of up to 25 ms give about 10 s. On
  // failure message holds the backend's reason or "never ready"; on success it is left as it was.
  static bool PollUntilReady(X11PrivacyBackend& backend, std::string* message) {
    for (int i = 0; i < 400; ++i) {
      MarkPrivacyCoverRevisionApplied(GetPrivacyCoverSnapshot().revision);
      const PrivacyPollResult result = backend.Poll();
      if (!result.message.empty()) {
        *message = result.message;
        return false;
      }
      if (result.ready) return true;
      backend.Wait(25);
    }
    *message = "never ready";
    return false;
  }
  // Displays off with local input locked, up and acknowledged.
  static void EnableDisplaysOff(X11PrivacyBackend& backend) {
    // The fatal assertions below return only from this helper, not from the test. Callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE, otherwise the test would go on without a privacy screen.
    PrivacyScreenText text;
    text.display_off = true;
    std::string error;
    ASSERT_TRUE(backend.Enable(true, text, error)) << error;
    ASSERT_TRUE(PollUntilReady(backend, &error)) << error;
  }
  // An empty guard_executable means the process's own executable, which here would start the test
  // binary as the guard. Every backend in these tests therefore names the privacy test host.
  X11PrivacyBackend::Options BackendOptions() {
    X11PrivacyBackend::Options options;
    options.guard_executable = BV_PRIVACY_TEST_HOST;
    return options;
  }

  static std::filesystem::path logs_;
  // The server is a member and not shared by the suite, so device states, monitors and windows
  // left by a failed test cannot reach the next one.
  testing::XvfbServer xvfb_;
  Display* observer_ = nullptr;
  int xi_opcode_ = 0;
};

std::filesystem::path X11PrivacyTest::logs_;

// Follows cover mode through its full order: covers created and published but unmapped, mapped
// after the acknowledgement, one removed with its monitor, everything undone by Recover. The
// monitors differ in height, so a cover sized from the wrong monitor or from the whole screen is
// caught.
TEST_F(X11PrivacyTest, CoversEveryMonitorOnceTheCaptureLeavesThemOut) {
  testing::RandrMonitors monitors(xvfb_.display());
  ASSERT_TRUE(monitors.ok());
  ASSERT_TRUE(monitors.Set("LEFT", 0, 0, 700, 720, true, true));
  ASSERT_TRUE(monitors.Set("RIGHT", 700, 0, 580, 500));
  X11PrivacyBackend backend(BackendOptions());
  const PrivacyAvailability availability = backend.Availability();
  ASSERT_TRUE(availability.available) << availability.message;
  EXPECT_TRUE(availability.input_block_supported);

  // Revisions go on counting over the tests of one process, so the new one is compared with the
  // value before Enable and not with a fixed number.
  const uint64_t before = GetPrivacyCoverSnapshot().revision;
  std::string error;
  ASSERT_TRUE(backend.Enable(true, PrivacyScreenText{}, error)) << error;
  const PrivacyCoverSnapshot published = GetPrivacyCoverSnapshot();
  EXPECT_GT(published.revision, before);
  ASSERT_EQ(published.cover_window_numbers.size(), 2u);
  // Nothing shows before the capture has taken the covers out.
  EXPECT_EQ(Covers().size(), 2u);
  EXPECT_EQ(ViewableCovers(), 0);
  // This poll has no acknowledgement before it, so ready would mean that the backend did not wait
  // for the capture.
  EXPECT_FALSE(backend.Poll().ready);

  ASSERT_TRUE(PollUntilReady(backend, &error)) << error;
  std::vector<CoverSeen> covers = Covers();
  ASSERT_EQ(covers.size(), 2u);
  // Sorting by x puts LEFT at index 0 and RIGHT at index 1, matching the expected table whatever
  // the stacking order was.
  std::sort(covers.begin(), covers.end(), [](const CoverSeen& a, const CoverSeen& b) { return a.x < b.x; });
  const int expected[2][4] = {{0, 0, 700, 720}, {700, 0, 580, 500}};
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(covers[i].viewable);
    EXPECT_TRUE(covers[i].override_redirect);
    EXPECT_EQ((std::vector<int>{covers[i].x, covers[i].y, covers[i].width, covers[i].height}),
              (std::vector<int>{expected[i][0], expected[i][1], expected[i][2], expected[i][3]}));
    // The order of the published ids is not part of the check: each has to be one of the two
    // windows. The cast is needed because the snapshot holds 32-bit signed numbers while Window is
    // an unsigned long.
    EXPECT_EQ(published.cover_window_numbers[i] == static_cast<int32_t>(covers[0].window) ||
                  published.cover_window_numbers[i] == static_cast<int32_t>(covers[1].window),
              true);
  }
  EXPECT_TRUE(IsPrivacyCursorActive());
  EXPECT_TRUE(LocalInputFloated());

  // A monitor that goes away loses its cover, and the set is republished.
  ASSERT_TRUE(monitors.Remove("RIGHT"));
  // The backend follows monitor changes while it is polled, so the condition has to poll, not just
  // look. It also acknowledges the republished set each time, as a running capture would.
  ASSERT_TRUE(WaitUntil([&] {
    MarkPrivacyCoverRevisionApplied(GetPrivacyCoverSnapshot().revision);
    const PrivacyPollResult result = backend.Poll();
    EXPECT_EQ(result.message, "");
    return Covers().size() == 1;
  }));

  // The checks that follow cover each thing Enable took: the windows, the device grabs, the cursor
  // and the published ids.
  backend.Recover();
  EXPECT_TRUE(backend.IsRecovered());
  EXPECT_TRUE(Covers().empty());
  EXPECT_TRUE(LocalInputAttached());
  EXPECT_FALSE(IsPrivacyCursorActive());
  EXPECT_TRUE(GetPrivacyCoverSnapshot().cover_window_numbers.empty());
}

// Polls a backend on a clock of the test's own: every poll first moves it on.
class SteppedBackend {
 public:
  // Starts at the real steady time instead of zero, so the clock is on the same scale as the
  // settle deadlines in the snapshot, which the tests compare with now_ns().
  explicit SteppedBackend(X11PrivacyBackend::Options options) : now_ns_(Clock::now().time_since_epoch().count()) {
    // The lambda keeps a pointer to this object, so the object must stay where it is; the atomic
    // member already rules out copying and moving it.
    options.now_ns = [this] { return now_ns_.load(); };
    backend_ = std::make_unique<X11PrivacyBackend>(std::move(options));
  }
  X11PrivacyBackend& backend() { return *backend_; }
  int64_t now_ns() const { return now_ns_.load(); }
  // Jumps to an absolute time without polling. Tests use it to land just short of a deadline and
  // then cross it with a small PollAfter step.
  void SetNow(int64_t now_ns) { now_ns_ = now_ns; }
  // Plays the capture engine when `acknowledge` is set.
  PrivacyPollResult PollAfter(std::chrono::milliseconds step, bool acknowledge = true) {
    // The order matters: the clock moves first so that this poll sees the new time, and the
    // acknowledgement comes before the poll so that the same poll can act on it.
    now_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(step).count();
    if (acknowledge) MarkPrivacyCoverRevisionApplied(GetPrivacyCoverSnapshot().revision);
    return backend_->Poll();
  }
  // Covers 50 steps of 100 ms, that is 5 s on the stepped clock, without sleeping. An error
  // message fails the test at once but does not end the loop.
  bool PollUntilReady() {
    for (int i = 0; i < 50; ++i) {
      const PrivacyPollResult result = PollAfter(100ms);
      EXPECT_EQ(result.message, "");
      if (result.ready) return true;
    }
    return false;
  }

 private:
  // Declared before backend_, so it is destroyed after it: the backend may read the clock until
  // its own destructor has finished. It is atomic so that a read from another thread is well
  // defined.
  std::atomic<int64_t> now_ns_;
  std::unique_ptr<X11PrivacyBackend> backend_;
};

// A display change may leave the covers and the monitors apart for 3 s
// (here a monitor reaching past the screen, as between the steps of a
// reconfiguration); a topology that matches again starts the count anew.
TEST_F(X11PrivacyTest, CoverTopologySettlesWithinThreeSecondsOfADisplayChange) {
  constexpr char kUnsettled[] = "Privacy cover topology did not settle after a display change";
  testing::RandrMonitors monitors(xvfb_.display());
  ASSERT_TRUE(monitors.ok());
  ASSERT_TRUE(monitors.Set("LEFT", 0, 0, 640, 720, true, true));
  ASSERT_TRUE(monitors.Set("RIGHT", 640, 0, 640, 720));
  SteppedBackend stepped(BackendOptions());
  X11PrivacyBackend& backend = stepped.backend();
  std::string error;
  ASSERT_TRUE(backend.Enable(true, PrivacyScreenText{}, error)) << error;
  ASSERT_TRUE(stepped.PollUntilReady());
  ASSERT_EQ(ViewableCovers(), 2);

  const uint64_t revision = GetPrivacyCoverSnapshot().revision;
  // The monitor now spans x 1000 to 1640 on a screen 1280 wide, so its cover cannot match a valid
  // screen layout however it is placed.
  ASSERT_TRUE(monitors.Set("RIGHT", 1000, 0, 640, 720));
  PrivacyPollResult result = stepped.PollAfter(100ms);
  EXPECT_EQ(result.message, "");
  EXPECT_FALSE(result.ready) << "not in place while the topology is unsettled";
  EXPECT_EQ(GetPrivacyCoverSnapshot().revision, revision) << "a moved monitor keeps its cover";
  // The mismatch was first seen at the previous poll, so this one is 2.8 s into it, still below
  // the 3 s limit. The next poll, at 2.9 s, finds the monitor back in place.
  EXPECT_EQ(stepped.PollAfter(2800ms).message, "");
  // Back on the screen before the 3 s are up.
  ASSERT_TRUE(monitors.Set("RIGHT", 640, 0, 640, 720));
  result = stepped.PollAfter(100ms);
  EXPECT_EQ(result.message, "");
  EXPECT_TRUE(result.ready);

  ASSERT_TRUE(monitors.Set("RIGHT", 1000, 0, 640, 720));
  // This poll starts the second count. The next one is 2.8 s into it and the last 3.1 s, past the
  // limit. Had the first mismatch still counted, the 2.8 s poll would already have reported about
  // 5.8 s.
  EXPECT_EQ(stepped.PollAfter(100ms).message, "");
  EXPECT_EQ(stepped.PollAfter(2800ms).message, "") << "the earlier mismatch does not count";
  EXPECT_EQ(stepped.PollAfter(300ms).message, kUnsettled);
  // Covers follow the monitor even while unsettled.
  std::vector<CoverSeen> covers = Covers();
  ASSERT_EQ(covers.size(), 2u);
  EXPECT_TRUE(std::any_of(covers.begin(), covers.end(), [](const CoverSeen& c) { return c.x == 1000 && c.viewable; }));
  // A reported error does not undo anything by itself as far as this test relies on it; Recover
  // must still work from the unsettled state and return the devices.
  backend.Recover();
  EXPECT_TRUE(backend.IsRecovered());
  EXPECT_TRUE(LocalInputAttached());
}

// A monitor added while the covers show gets a shown cover at once and a
// new revision; a capture that does not take it out by the revision's settle
// deadline ends the privacy screen.
TEST_F(X11PrivacyTest, AddedMonitorIsCoveredAtOnceAndMustBeLeftOutByItsDeadline) {
  testing::RandrMonitors monitors(xvfb_.display());
  ASSERT_TRUE(monitors.ok());
  ASSERT_TRUE(monitors.Set("LEFT", 0, 0, 640, 720, true, true));
  SteppedBackend stepped(BackendOptions());
  X11PrivacyBackend& backend = stepped.backend();
  std::string error;
  ASSERT_TRUE(backend.Enable(true, PrivacyScreenText{}, error)) << error;
  ASSERT_TRUE(stepped.PollUntilReady());
  const uint64_t shown_revision = GetPrivacyCoverSnapshot().revision;

  ASSERT_TRUE(monitors.Set("RIGHT", 640, 0, 640, 720));
  // Polls without acknowledging, so the snapshot keeps the new revision unapplied and its settle
  // deadline stays in force for the steps below.
  EXPECT_EQ(stepped.PollAfter(100ms, false).message, "");
  const PrivacyCoverSnapshot snapshot = GetPrivacyCoverSnapshot();
  // Exactly one more: the added monitor must lead to a single publication that already holds both
  // windows, not to one for each cover.
  EXPECT_EQ(snapshot.revision, shown_revision + 1);
  EXPECT_EQ(snapshot.cover_window_numbers.size(), 2u);
  EXPECT_EQ(ViewableCovers(), 2) << "the new monitor is never shown uncovered";
  // Makes sure that the jump below goes forward in time. If the deadline were already near, the
  // clock would be set back and the polls after it would prove nothing.
  ASSERT_LT(stepped.now_ns() + 100'000'000, snapshot.settle_deadline_ns);
  // The clock goes to 100 ms before the deadline. The 1 ms step polls 99 ms before it, which must
  // still be quiet; the 200 ms step polls 101 ms after it and must report the capture.
  stepped.SetNow(snapshot.settle_deadline_ns - 100'000'000);
  EXPECT_EQ(stepped.PollAfter(1ms, false).message, "");
  EXPECT_EQ(stepped.PollAfter(200ms, false).message, "X11 capture did not update the privacy cover filter");
  backend.Recover();
  EXPECT_TRUE(Covers().empty());
}

// Controllers show these as the reason of the privacy status; they name
// what X11 has or lacks, since the macOS facilities would be false here.
TEST_F(X11PrivacyTest, TextsReportedToControllersNameX11) {
  struct Row {
    const char* constant;
    const char* text;
  };
  // The texts are written out again on purpose: comparing each constant with itself would let a
  // changed wording through, while this table fails until both places agree.
  const Row rows[] = {
      {kX11PrivacyNoDisplay, "No X11 display for the privacy screen"},
      {kX11PrivacyAvailable, "X11 privacy screen available (XInput2)"},
      {kX11PrivacyAvailableWithoutInputLock, "X11 privacy screen available; XInput 2.2 missing, local input stays"},
      {kX11PrivacyNeedsXFixes, "XFixes 4 is needed to hide the local cursor"},
      {kX11PrivacyNeedsRandr, "RandR 1.5 is needed to switch the displays off"},
      {kX11PrivacyCannotLockInput, "Cannot lock out local input on X11"},
      {kX11PrivacyDisplayNotCaptured, "X11 capture could not capture the privacy display"},
      {kX11PrivacyCoverFilterNotUpdated, "X11 capture did not update the privacy cover filter"},
  };
  for (const Row& row : rows) EXPECT_STREQ(row.constant, row.text);

  X11PrivacyBackend backend(BackendOptions());
  // The availability text is the same for both modes on this server, since Xvfb has the RandR
  // version that switching the displays off needs.
  for (bool display_off : {false, true}) {
    const PrivacyAvailability availability = backend.Availability(display_off);
    EXPECT_TRUE(availability.available) << display_off;
    EXPECT_EQ(availability.message, "X11 privacy screen available (XInput2)") << display_off;
  }

  X11PrivacyBackend::Options nowhere = BackendOptions();
  // No server listens on this display number, so opening it fails. Both Availability and a direct
  // Enable have to give the same reason, as Enable cannot rely on its caller having asked first.
  nowhere.display_name = ":65000";
  X11PrivacyBackend without_display(nowhere);
  const PrivacyAvailability availability = without_display.Availability();
  EXPECT_FALSE(availability.available);
  EXPECT_EQ(availability.message, "No X11 display for the privacy screen");
  std::string error;
  EXPECT_FALSE(without_display.Enable(true, PrivacyScreenText{}, error));
  EXPECT_EQ(error, "No X11 display for the privacy screen");
}

// With the displays off the capture must record the virtual display within
// 7 s of the revision's settle deadline.
TEST_F(X11PrivacyTest, DisplaysOffEndsWhenTheCaptureNeverRecordsThePrivacyDisplay) {
  SteppedBackend stepped(BackendOptions());
  X11PrivacyBackend& backend = stepped.backend();
  PrivacyScreenText text;
  text.display_off = true;
  std::string error;
  ASSERT_TRUE(backend.Enable(true, text, error)) << error;
  // The displays are already off at this point although nothing was acknowledged: in this mode
  // isolation comes with Enable, and the capture is waited for afterwards.
  ASSERT_TRUE(DisplaysIsolated());
  const PrivacyCoverSnapshot snapshot = GetPrivacyCoverSnapshot();
  ASSERT_NE(snapshot.applied_revision, snapshot.revision);
  PrivacyPollResult result = stepped.PollAfter(100ms, false);
  EXPECT_EQ(result.message, "");
  EXPECT_FALSE(result.ready);
  // Sets the clock 1 ms short of the end of the 7 s grace. The poll with step 0 reads 6.999 s
  // after the settle deadline and stays quiet; the step of 2 ms reads 7.001 s and has to end the
  // privacy screen.
  stepped.SetNow(snapshot.settle_deadline_ns + 7'000'000'000 - 1'000'000);
  result = stepped.PollAfter(0ms, false);
  EXPECT_EQ(result.message, "") << "still within the grace";
  EXPECT_FALSE(result.ready);
  EXPECT_EQ(stepped.PollAfter(2ms, false).message, "X11 capture could not capture the privacy display");
  backend.Recover();
  EXPECT_TRUE(backend.IsRecovered());
  EXPECT_TRUE(DisplaysBack());
}

// The cover's texts are drawn in scalable fonts at the cover's sizes: a
// title 29 px high in the bottom-left corner, and a long hint wrapped
// within the 420 px column that also holds the key caps.
TEST_F(X11PrivacyTest, CoverDrawsItsTextsAtTheirSizesAndWrapsTheHint) {
  constexpr int kWidth = 1280;
  constexpr int kHeight = 720;
  X11PrivacyBackend backend(BackendOptions());
  PrivacyScreenText text;
  // No descenders, so the wrapped lines stay apart on the screen.
  text.unlock_hint =
      "To turn the cover off at this machine hold down the four marked buttons below at the same instant";
  std::string error;
  ASSERT_TRUE(backend.Enable(true, text, error)) << error;
  ASSERT_TRUE(PollUntilReady(backend, &error)) << error;
  const std::vector<Window> windows = backend.cover_windows();
  ASSERT_EQ(windows.size(), 1u);

  // Rows that hold bright (text) pixels, and the extent of those pixels,
  // above and below the branding row's top.
  constexpr int kBrandingTop = kHeight - 32 - 60;
  std::vector<bool> bright_rows(kHeight, false);
  int middle_left = kWidth;
  int middle_right = -1;
  int title_top = kHeight;
  int title_bottom = -1;
  int title_left = kWidth;
  // Each attempt starts by resetting its results, since WaitUntil may call it several times and
  // extents from a half-drawn cover must not remain. It succeeds once there is bright text both
  // above and below the branding line.
  const auto read = [&] {
    std::fill(bright_rows.begin(), bright_rows.end(), false);
    middle_left = title_left = kWidth;
    middle_right = title_bottom = -1;
    title_top = kHeight;
    XImage* image = XGetImage(observer_, windows[0], 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        // Takes the strongest of the three 8-bit channels, so coloured text counts like white
        // text. Values up to 100 are treated as background, which also leaves out the faint edges
        // of smoothed glyphs.
        const unsigned long brightest = std::max({(pixel >> 16) & 0xFF, (pixel >> 8) & 0xFF, pixel & 0xFF});
        if (brightest <= 100) continue;
        bright_rows[static_cast<size_t>(y)] = true;
        if (y < kBrandingTop) {
          middle_left = std::min(middle_left, x);
          middle_right = std::max(middle_right, x);
        } else {
          title_top = std::min(title_top, y);
          title_bottom = std::max(title_bottom, y);
          title_left = std::min(title_left, x);
        }
      }
    }
    XDestroyImage(image);
    return middle_right >= 0 && title_bottom >= 0;
  };
  ASSERT_TRUE(WaitUntil(read)) << "the cover shows its texts";
  // A column of 420 px centred on 1280 runs from 430 to 850; with 2 px of tolerance for glyph
  // edges the text may reach from 428 to 852. A hint that was not wrapped would pass these bounds.
  EXPECT_GE(middle_left, (kWidth - 420) / 2 - 2);
  EXPECT_LE(middle_right, (kWidth + 420) / 2 + 2);
  int bands = 0;
  // Counts the changes from a dark row to a bright one, so each line of text is one band however
  // many rows it fills. Two hint lines and the row of key caps give 3, while an unwrapped hint
  // would give 2.
  for (int y = 1; y < kBrandingTop; ++y) {
    if (bright_rows[static_cast<size_t>(y)] && !bright_rows[static_cast<size_t>(y - 1)]) ++bands;
  }
  EXPECT_GE(bands, 3) << "a hint of two lines or more above the caps";
  EXPECT_GE(title_bottom - title_top, 18) << "capitals of a 29 px font";
  EXPECT_GE(title_left, 100 - 2);
  EXPECT_LE(title_bottom, kHeight - 32 + 2);
  backend.Recover();
}

// The whole cover mode with the real capture: the capture leaves the covers
// out and acknowledges them, so the controller turns on by itself; the
// screen is black on every monitor while the frames of each monitor show
// the root and the windows under the covers.
TEST_F(X11PrivacyTest, CoverModeKeepsTheDesktopInTheCapturedFramesAndBlackOnTheScreen) {
  // The three colours differ strongly from each other and from black, so a frame that shows a
  // cover, the wrong monitor or the bare root where a window should be cannot pass for the
  // expected one.
  constexpr uint32_t kRoot = 0x20B040;
  constexpr uint32_t kLeftWindow = 0xE03020;
  constexpr uint32_t kRightWindow = 0x3050E0;
  testing::RandrMonitors monitors(xvfb_.display());
  ASSERT_TRUE(monitors.ok());
  ASSERT_TRUE(monitors.Set("LEFT", 0, 0, 640, 720, true, true));
  ASSERT_TRUE(monitors.Set("RIGHT", 640, 0, 640, 720));
  // Has to be the same colour as kRoot, which the frame checks use for the points outside the two
  // windows.
  ASSERT_EQ(testing::RunCommand({"xsetroot", "-solid", "#20B040"}), 0);
  testing::SolidWindow left(xvfb_.display(), 100, 100, 200, 150, kLeftWindow);
  testing::SolidWindow right(xvfb_.display(), 800, 200, 200, 150, kRightWindow);
  ASSERT_TRUE(left.ok() && right.ok());

  PrivacyScreenController controller(
      [&]() -> std::unique_ptr<PrivacyBackend> { return std::make_unique<X11PrivacyBackend>(BackendOptions()); });
  testing::FrameSampler frames;
  ScreenCapturerX11 capturer(xvfb_.display());
  // The capturer keeps this pointer, so the controller is declared first and outlives it; at the
  // end of the test the capturer is likewise destroyed before the controller is shut down.
  capturer.SetPrivacyController(&controller);
  ASSERT_EQ(capturer.Init(30, frames.Callback()), 0);
  const std::vector<DisplayInfo> displays = capturer.GetDisplayInfoList();
  ASSERT_EQ(displays.size(), 2u);
  // The order of the displays in the list is not assumed. The left monitor is the one whose left
  // edge is 0, and its index decides the stream names and the switch below.
  const int left_slot = displays[0].left == 0 ? 0 : 1;
  ASSERT_EQ(capturer.Start(false), 0);
  // The controller reaches the off state on its own after construction, so the test waits for it
  // rather than enabling at once.
  ASSERT_TRUE(WaitUntil([&] { return controller.GetStatus().state == kPrivacyOff; })) << controller.GetStatus().reason;
  // Enabling needs a running capture, which the first frame shows.
  ASSERT_TRUE(frames.WaitFor([](const testing::SampledFrame&) { return true; }, 10s));
  controller.Enable(true, false);
  ASSERT_TRUE(WaitUntil([&] { return controller.GetStatus().state == kPrivacyOn; }))
      << controller.GetStatus().reason;
  const PrivacyCoverSnapshot snapshot = GetPrivacyCoverSnapshot();
  // Nothing in this test marks revisions as applied, so equality here shows that the real capturer
  // took the covers out and said so.
  EXPECT_EQ(snapshot.applied_revision, snapshot.revision);
  EXPECT_EQ(snapshot.cover_window_numbers.size(), 2u);
  ASSERT_EQ(ViewableCovers(), 2);

  struct Point {
    int root_x, root_y;
    uint32_t desktop;
  };
  // One point of each set lies inside that monitor's window, 200,170 in the left one and 900,270
  // in the right one; the others lie on the root near the monitor's corners.
  const Point left_points[] = {{20, 20, kRoot}, {200, 170, kLeftWindow}, {620, 700, kRoot}};
  const Point right_points[] = {{660, 20, kRoot}, {900, 270, kRightWindow}, {1260, 700, kRoot}};
  // Reads what is on the screen, where the covers must give black at the same points at which the
  // captured frames show the desktop.
  for (const Point& p : left_points) EXPECT_EQ(testing::ScreenPixel(xvfb_.display(), p.root_x, p.root_y), 0u);
  for (const Point& p : right_points) EXPECT_EQ(testing::ScreenPixel(xvfb_.display(), p.root_x, p.root_y), 0u);

  // Builds a condition for one monitor. Frame coordinates start at the monitor's corner, so with
  // origin 640 the root point 900,270 is read at 260,270. The points are held by reference and
  // must outlive the wait; the stream name is copied.
  const auto shows = [](const Point (&points)[3], int origin_x, const std::string& stream) {
    return [&points, origin_x, stream](const testing::SampledFrame& f) {
      if (f.stream_id != stream) return false;
      for (const Point& p : points) {
        if (!NearColour(f.At(p.root_x - origin_x, p.root_y), testing::CapturedColour(p.desktop))) return false;
      }
      return true;
    };
  };
  // Stream names count from 1 while slots count from 0. With the left monitor in slot 0 the names
  // are Display1 and Display2; with it in slot 1 the left is Display2 and the right, as 2 - 1, is
  // Display1.
  const std::string left_stream = "Display" + std::to_string(left_slot + 1);
  const std::string right_stream = "Display" + std::to_string(2 - left_slot);
  EXPECT_TRUE(frames.WaitFor(shows(left_points, 0, left_stream), 10s))
      << frames.Latest().stream_id << " " << frames.Latest().At(20, 20) << " " << frames.Latest().At(200, 170);
  ASSERT_EQ(capturer.SwitchTo(1 - left_slot), 0);
  EXPECT_TRUE(frames.WaitFor(shows(right_points, 640, right_stream), 10s))
      << frames.Latest().stream_id << " " << frames.Latest().At(20, 20) << " " << frames.Latest().At(260, 270);
  // Switching monitors restarts nothing in the privacy screen: it has to stay on, and the right
  // monitor has to stay black on the screen while its frames are being sent.
  EXPECT_EQ(controller.GetStatus().state, kPrivacyOn) << controller.GetStatus().reason;
  for (const Point& p : right_points) EXPECT_EQ(testing::ScreenPixel(xvfb_.display(), p.root_x, p.root_y), 0u);

  controller.Restore();
  ASSERT_TRUE(WaitUntil([&] { return controller.GetStatus().state == kPrivacyOff; }))
      << controller.GetStatus().reason;
  EXPECT_TRUE(Covers().empty());
  // The pixel shows the window again and not just the absence of black, so the cover is really
  // gone from above it.
  EXPECT_EQ(testing::ScreenPixel(xvfb_.display(), 900, 270), kRightWindow);
  capturer.Destroy();
  controller.Shutdown();
}

// The local cursor is hidden under the covers, but the controller's picture
// still has the pointer where the mouse is and follows it: the capture
// draws the server's cursor image, which stays the real one while XFixes
// hides it on the screen.
TEST_F(X11PrivacyTest, ControllersPictureKeepsThePointerWhileTheLocalCursorIsHidden) {
  // A white root makes the cursor the one dark thing in the picture, so counting dark pixels is
  // enough to find it.
  ASSERT_EQ(testing::RunCommand({"xsetroot", "-solid", "#FFFFFF"}), 0);
  // Counts pixels of low luma in a square of 41 by 41 around the point, since the cursor's image
  // extends from its hot spot in a direction the test does not assume. The part of the square
  // outside the frame is skipped.
  const auto dark_near = [](const testing::SampledFrame& f, int x, int y) {
    int dark = 0;
    for (int dy = -20; dy <= 20; ++dy) {
      for (int dx = -20; dx <= 20; ++dx) {
        if (x + dx >= 0 && y + dy >= 0 && x + dx < f.width && y + dy < f.height && f.At(x + dx, y + dy).y < 80) {
          ++dark;
        }
      }
    }
    return dark;
  };
  const auto move_pointer = [&](int x, int y) {
    XTestFakeMotionEvent(observer_, DefaultScreen(observer_), x, y, CurrentTime);
    XSync(observer_, False);
  };
  move_pointer(300, 300);

  PrivacyScreenController controller(
      [&]() -> std::unique_ptr<PrivacyBackend> { return std::make_unique<X11PrivacyBackend>(BackendOptions()); });
  testing::FrameSampler frames;
  ScreenCapturerX11 capturer(xvfb_.display());
  capturer.SetPrivacyController(&controller);
  ASSERT_EQ(capturer.Init(30, frames.Callback()), 0);
  ASSERT_EQ(capturer.Start(true), 0);
  ASSERT_TRUE(frames.WaitFor([](const testing::SampledFrame&) { return true; }, 10s));
  ASSERT_TRUE(WaitUntil([&] { return controller.GetStatus().state == kPrivacyOff; })) << controller.GetStatus().reason;
  controller.Enable(true, false);
  ASSERT_TRUE(WaitUntil([&] { return controller.GetStatus().state == kPrivacyOn; }))
      << controller.GetStatus().reason;
  EXPECT_TRUE(IsPrivacyCursorActive());
  EXPECT_EQ(testing::ScreenPixel(xvfb_.display(), 300, 300), 0u);

  EXPECT_TRUE(frames.WaitFor([&](const testing::SampledFrame& f) { return dark_near(f, 300, 300) > 0; }, 10s))
      << "the pointer is in the picture under the covers";
  move_pointer(900, 500);
  // Both conditions have to hold in the same frame: the pointer at its new place and none left at
  // the old one. Separate waits would accept a picture that draws it twice or leaves a stale copy.
  EXPECT_TRUE(frames.WaitFor(
      [&](const testing::SampledFrame& f) { return dark_near(f, 900, 500) > 0 && dark_near(f, 300, 300) == 0; },
      10s))
      << "and follows the mouse";
  EXPECT_EQ(controller.GetStatus().state, kPrivacyOn) << controller.GetStatus().reason;

  controller.Restore();
  ASSERT_TRUE(WaitUntil([&] { return controller.GetStatus().state == kPrivacyOff; }));
  EXPECT_FALSE(IsPrivacyCursorActive());
  capturer.Destroy();
  controller.Shutdown();
}

// Checks the other side of the input lock: with the physical devices floated, a click and a key
// sent through XTest must both arrive. The click needs a cover that lets input through, and the
// key needs the keyboard focus to remain with the application.
TEST_F(X11PrivacyTest, InjectedInputStillReachesApplicationsUnderTheCover) {
  testing::X11ProbeWindow probe;
  ASSERT_TRUE(probe.Start(100, 100, 300, 200));
  X11PrivacyBackend backend(BackendOptions());
  std::string error;
  ASSERT_TRUE(backend.Enable(true, PrivacyScreenText{}, error)) << error;
  ASSERT_TRUE(PollUntilReady(backend, &error)) << error;
  ASSERT_EQ(ViewableCovers(), 1);
  ASSERT_TRUE(LocalInputFloated());

  // The session's input goes through XTest, whose devices stay attached;
  // the cover takes no input, so the click lands on the window below.
  probe.Focus();
  // The point lies inside the probe window, which spans 100 to 400 by 100 to 300, and also under
  // the cover of the whole screen.
  XTestFakeMotionEvent(observer_, DefaultScreen(observer_), 150, 160, CurrentTime);
  XTestFakeButtonEvent(observer_, 1, True, CurrentTime);
  XTestFakeButtonEvent(observer_, 1, False, CurrentTime);
  const KeyCode a = XKeysymToKeycode(observer_, XK_a);
  XTestFakeKeyEvent(observer_, a, True, CurrentTime);
  XTestFakeKeyEvent(observer_, a, False, CurrentTime);
  XSync(observer_, False);
  // The probe gathers events and the condition looks through the whole list each time, so click
  // and key may arrive in separate batches.
  EXPECT_TRUE(probe.WaitFor(
      [](const std::vector<testing::ProbeEvent>& events) {
        bool clicked = false;
        bool typed = false;
        for (const testing::ProbeEvent& event : events) {
          clicked = clicked || (event.type == XI_ButtonPress && event.detail == 1);
          typed = typed || (event.type == XI_KeyPress && event.text == "a");
        }
        return clicked && typed;
      },
      10s));
  EXPECT_EQ(backend.Poll().message, "");
  backend.Recover();
  EXPECT_TRUE(LocalInputAttached());
}

// Disabling and enabling a device ends its grab and attaches it again: the
// local input protection was interrupted and the privacy screen must end.
TEST_F(X11PrivacyTest, DeviceThatLeavesItsGrabInterruptsTheProtection) {
  X11PrivacyBackend backend(BackendOptions());
  std::string error;
  ASSERT_TRUE(backend.Enable(true, PrivacyScreenText{}, error)) << error;
  ASSERT_TRUE(PollUntilReady(backend, &error)) << error;
  ASSERT_TRUE(LocalInputFloated());
  int keyboard = -1;
  // Searches among the floated devices only, so the XTest keyboard, which stays attached, cannot
  // be picked.
  for (const Device& device : Devices()) {
    if (device.use == XIFloatingSlave && device.name.find("keyboard") != std::string::npos) keyboard = device.id;
  }
  ASSERT_GT(keyboard, 0);
  const Atom enabled = XInternAtom(observer_, "Device Enabled", False);
  // The 0 disables the device, which ends the backend's grab; the 1 enables it again and the
  // server attaches it to its master. Each step is synced so that both take effect in this order
  // before the check.
  const unsigned char states[] = {0, 1};
  for (unsigned char value : states) {
    XIChangeProperty(observer_, keyboard, enabled, XA_INTEGER, 8, PropModeReplace, &value, 1);
    XSync(observer_, False);
  }
  ASSERT_FALSE(LocalInputFloated()) << "the keyboard is attached again";
  const std::string message = NextPollMessage(backend);
  EXPECT_EQ(message, "Local input protection interrupted; privacy screen unavailable");
  backend.Recover();
  EXPECT_TRUE(backend.IsRecovered());
  EXPECT_TRUE(LocalInputAttached());
}

// Feeds keys straight into the backend and checks which sequences count as the chord. No
// acknowledgement or readiness is needed, since unlocking has to work as soon as Enable has
// succeeded.
TEST_F(X11PrivacyTest, UnlockChordOnTheLocalKeyboard) {
  struct Row {
    const char* name;
    std::vector<std::pair<unsigned long, bool>> keys;
    bool allowed;
    bool unlocks;
  };
  // The rows fix the rules: left and right modifiers are equal, an additional Super does no harm,
  // a modifier must still be held when Escape goes down, and the chord does nothing when local
  // unlocking is not allowed.
  const Row rows[] = {
      {"ctrl alt shift esc",
       {{XK_Control_L, true}, {XK_Alt_L, true}, {XK_Shift_L, true}, {XK_Escape, true}},
       true,
       true},
      {"right-hand modifiers and super",
       {{XK_Control_R, true}, {XK_Alt_R, true}, {XK_Shift_R, true}, {XK_Super_L, true}, {XK_Escape, true}},
       true,
       true},
      {"without shift", {{XK_Control_L, true}, {XK_Alt_L, true}, {XK_Escape, true}}, true, false},
      {"shift released first",
       {{XK_Control_L, true}, {XK_Alt_L, true}, {XK_Shift_L, true}, {XK_Shift_L, false}, {XK_Escape, true}},
       true,
       false},
      {"not allowed",
       {{XK_Control_L, true}, {XK_Alt_L, true}, {XK_Shift_L, true}, {XK_Escape, true}},
       false,
       false},
  };
  for (const Row& row : rows) {
    // A new backend for each row, so that modifiers left pressed by one row are not held in the
    // next; the rows send no releases at their end.
    X11PrivacyBackend backend(BackendOptions());
    PrivacyScreenText text;
    text.allow_local_unlock = row.allowed;
    std::string error;
    ASSERT_TRUE(backend.Enable(true, text, error)) << error;
    for (const auto& [keysym, pressed] : row.keys) backend.HandleLocalKey(keysym, pressed);
    // Reading the request also clears it: the first poll after the chord returns true and the
    // second false. Code that polls must act on the result it gets, as it is not repeated.
    EXPECT_EQ(backend.Poll().local_unlock, row.unlocks) << row.name;
    EXPECT_FALSE(backend.Poll().local_unlock) << row.name << ": reported once";
    backend.Recover();
  }
}

// While local input passes, the unlock chord of a local keyboard still ends
// at the privacy screen, and the host's own injected chord reaches the
// application. XTest can play the Xvfb keyboard itself, whose events are
// then local ones.
TEST_F(X11PrivacyTest, UnlockChordIsKeptFromApplicationsWhileLocalInputPasses) {
  struct Row {
    const char* name;
    bool local;
    bool allowed;
    bool unlocks;
    bool escape_reaches_application;
  };
  const Row rows[] = {
      {"local keyboard", true, true, true, false},
      {"injected by the host", false, true, false, true},
      {"local, unlocking not allowed", true, false, false, true},
  };
  // Looks for an attached slave keyboard, as nothing is floated here, and leaves out the XTest
  // one. Events played through the device found count as those of a physical keyboard.
  int keyboard = -1;
  for (const Device& device : Devices()) {
    if (device.use == XISlaveKeyboard && device.name.find("XTEST") == std::string::npos) keyboard = device.id;
  }
  ASSERT_GT(keyboard, 0);
  XDevice* local_keyboard = XOpenDevice(observer_, static_cast<XID>(keyboard));
  ASSERT_NE(local_keyboard, nullptr);
  testing::X11ProbeWindow probe;
  ASSERT_TRUE(probe.Start(100, 100, 300, 200));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    X11PrivacyBackend backend(BackendOptions());
    PrivacyScreenText text;
    text.allow_local_unlock = row.allowed;
    std::string error;
    // The first argument is false, so local input is not locked out and the backend depends on its
    // passive grab of the unlock key instead of on floated devices.
    ASSERT_TRUE(backend.Enable(false, text, error)) << error;
    probe.Focus();
    // The probe is shared by the rows, so events of the previous row must go; otherwise its final
    // "a" would end the wait at once and its Escape would be counted here.
    probe.Clear();
    const auto key = [&](unsigned long keysym, bool pressed) {
      const unsigned keycode = XKeysymToKeycode(observer_, keysym);
      if (row.local) {
        XTestFakeDeviceKeyEvent(observer_, local_keyboard, keycode, pressed ? True : False, nullptr, 0, CurrentTime);
      } else {
        XTestFakeKeyEvent(observer_, keycode, pressed ? True : False, CurrentTime);
      }
    };
    // Escape has to be last, after its three modifiers are down. The releases go in reverse order,
    // so the modifiers are still held while Escape comes up and no key stays pressed for the next
    // row.
    const unsigned long chord[] = {XK_Control_L, XK_Alt_L, XK_Shift_L, XK_Escape};
    for (unsigned long keysym : chord) key(keysym, true);
    for (auto it = std::rbegin(chord); it != std::rend(chord); ++it) key(*it, false);
    // The "a" after the chord shows that everything before it was delivered.
    key(XK_a, true);
    key(XK_a, false);
    XSync(observer_, False);
    bool unlocked = false;
    bool typed = false;
    // Polling is part of what moves the events along, so it has to happen in every round. That is
    // why the poll stands before the || below: with unlocked first, a true value would skip the
    // call and the keyboard could stay held.
    ASSERT_TRUE(WaitUntil([&] {
      // The grab holds the keyboard until the backend has looked at the press.
      unlocked = backend.Poll().local_unlock || unlocked;
      for (const testing::ProbeEvent& event : probe.Events()) {
        typed = typed || (event.type == XI_KeyPress && event.keysym == XK_a);
      }
      return typed;
    }));
    // One more poll takes up a request that was noticed after the last round, so a late unlock in
    // a row that expects none is also caught.
    unlocked = backend.Poll().local_unlock || unlocked;
    EXPECT_EQ(unlocked, row.unlocks);
    bool escape = false;
    for (const testing::ProbeEvent& event : probe.Events()) {
      escape = escape || (event.type == XI_KeyPress && event.keysym == XK_Escape);
    }
    EXPECT_EQ(escape, row.escape_reaches_application);
    backend.Recover();
    EXPECT_TRUE(backend.IsRecovered());
  }
  XCloseDevice(observer_, local_keyboard);
}

TEST_F(X11PrivacyTest, ControllerTurnsOnAndTheLocalChordEndsIt) {
  // The controller owns the backend; this pointer is borrowed to feed keys and stays valid only
  // while the controller keeps the object. The factory may run on another thread than the test,
  // hence the mutex around each use.
  X11PrivacyBackend* backend = nullptr;
  std::mutex backend_mutex;
  PrivacyScreenController controller([&]() -> std::unique_ptr<PrivacyBackend> {
    auto created = std::make_unique<X11PrivacyBackend>(BackendOptions());
    std::lock_guard lock(backend_mutex);
    backend = created.get();
    return created;
  });
  ASSERT_TRUE(WaitUntil([&] { return controller.GetStatus().state == kPrivacyOff; }));
  // No capturer runs in this test. The controller needs to be told that a capture is active before
  // it lets the privacy screen be enabled.
  controller.OnCaptureChanged(true);
  controller.Enable(true, false);
  ASSERT_TRUE(WaitUntil([&] {
    MarkPrivacyCoverRevisionApplied(GetPrivacyCoverSnapshot().revision);
    return controller.GetStatus().state == kPrivacyOn;
  })) << controller.GetStatus().reason;
  EXPECT_EQ(ViewableCovers(), 1);
  EXPECT_TRUE(LocalInputFloated());
  {
    std::lock_guard lock(backend_mutex);
    // The test does not poll afterwards: the controller's own polling has to pick up the request
    // and carry out the recovery.
    for (unsigned long keysym : {XK_Control_L, XK_Alt_L, XK_Shift_L, XK_Escape}) backend->HandleLocalKey(keysym, true);
  }
  ASSERT_TRUE(WaitUntil([&] { return controller.GetStatus().state == kPrivacyOff; }))
      << controller.GetStatus().reason;
  EXPECT_EQ(controller.GetStatus().local_unlock_revision, 1);
  EXPECT_TRUE(LocalInputAttached());
  EXPECT_TRUE(Covers().empty());
  controller.Shutdown();
}

// Simulates a hung worker by simply not polling. The condition below looks only at the server,
// since any poll would tell the watchdog that the worker is alive. A second Enable then shows that
// a severed connection is replaced and not reused.
TEST_F(X11PrivacyTest, WatchdogReleasesLocalInputWhenTheWorkerHangs) {
  X11PrivacyBackend::Options options = BackendOptions();
  // Short enough for a quick test, yet well above the 25 ms waits in PollUntilReady, so the
  // watchdog does not fire while the screen is still being set up.
  options.watchdog_timeout = 300ms;
  X11PrivacyBackend backend(options);
  std::string error;
  ASSERT_TRUE(backend.Enable(true, PrivacyScreenText{}, error)) << error;
  ASSERT_TRUE(PollUntilReady(backend, &error)) << error;
  ASSERT_TRUE(LocalInputFloated());
  // The worker stops polling: input and display come back regardless.
  EXPECT_TRUE(WaitUntil([&] { return LocalInputAttached() && Covers().empty(); }));
  EXPECT_EQ(backend.Poll().message, "Local input protection interrupted; privacy screen unavailable");
  backend.Recover();
  EXPECT_TRUE(backend.IsRecovered());
  // And the next enable works on a fresh connection.
  ASSERT_TRUE(backend.Enable(true, PrivacyScreenText{}, error)) << error;
  EXPECT_TRUE(LocalInputFloated());
  backend.Recover();
  EXPECT_TRUE(LocalInputAttached());
}

// Whether a child of this process has ended, without reaping it.
bool ChildEnded(pid_t pid) {
  // WNOWAIT leaves the child to be reaped by the backend, which still needs its exit. With WNOHANG
  // waitid also returns 0 when the child is running, leaving si_pid 0, so the structure is cleared
  // first and the pid compared.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

TEST_F(X11PrivacyTest, WatchdogBringsTheDisplaysBackWhenTheWorkerHangs) {
  X11PrivacyBackend::Options options = BackendOptions();
  options.watchdog_timeout = 300ms;
  X11PrivacyBackend backend(options);
  ASSERT_NO_FATAL_FAILURE(EnableDisplaysOff(backend));
  ASSERT_TRUE(DisplaysIsolated());
  ASSERT_TRUE(LocalInputFloated());
  // Read while the guard runs, because the test still has to find this process after it has ended.
  const pid_t guard = backend.guard_pid();
  // The worker stops polling: the guard sees its socket shut and puts the
  // displays back by itself.
  EXPECT_TRUE(WaitUntil([&] { return LocalInputAttached() && DisplaysBack(); }));
  EXPECT_TRUE(WaitUntil([&] { return ChildEnded(guard); }));
  EXPECT_EQ(backend.Poll().message, "Local input protection interrupted; privacy screen unavailable");
  backend.Recover();
  EXPECT_TRUE(backend.IsRecovered());
  EXPECT_TRUE(DisplaysBack());
}

// A guard that hangs cannot restore anything: stopping it kills it after
// its wait, and the application turns the displays back on itself.
TEST_F(X11PrivacyTest, HungGuardIsKilledAndTheApplicationRestoresTheDisplays) {
  X11PrivacyBackend backend(BackendOptions());
  ASSERT_NO_FATAL_FAILURE(EnableDisplaysOff(backend));
  ASSERT_TRUE(DisplaysIsolated());
  const pid_t guard = backend.guard_pid();
  // A stopped process neither reads its socket nor handles signals other than SIGKILL and SIGCONT,
  // so closing the socket cannot make this guard restore anything.
  ASSERT_EQ(::kill(guard, SIGSTOP), 0);
  const auto started = Clock::now();
  backend.Recover();
  const auto took = Clock::now() - started;
  // The lower bound shows that the guard is not killed at once, since a slow one may still be
  // restoring the displays; the upper bound shows that Recover does not wait for a hung one
  // without end.
  EXPECT_GE(took, 5s) << "the guard was given its time to exit";
  EXPECT_LT(took, 15s);
  EXPECT_TRUE(backend.IsRecovered());
  EXPECT_TRUE(DisplaysBack());
  EXPECT_TRUE(LocalInputAttached());
  // Signal 0 only asks whether the process exists, and that succeeds for a zombie too. Failure
  // therefore means that the guard was reaped as well as killed.
  EXPECT_NE(::kill(guard, 0), 0) << "killed and reaped";
}

// Starts the guard by hand on a socket pair at descriptor 3.
struct ManualGuard {
  pid_t pid = -1;
  int socket = -1;
  // `client`: the marker window the guard may end, 0 for none.
  bool Start(int type, DisplayGuardProcess::Mode mode = DisplayGuardProcess::Mode::kDisplaysOff, Window client = 0) {
    // Both ends are close-on-exec. The duplicate made for the child at descriptor 3 does not
    // inherit that flag, so the guard starts with that one copy and does not hold the test's end
    // open, which would hide the hang-up from it.
    int pair[2];
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
    std::string program = BV_PRIVACY_TEST_HOST;
    std::string option = kDisplayGuardOption;
    char* argv[] = {program.data(), option.data(), nullptr};
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pair[1]);
    // The test has just closed its copy of the guard's end, so once the guard exits the socket
    // reports the end of the stream.
    socket = pair[0];
    // The opening message is two 32-bit words, the mode and then the marker window. Window is an
    // unsigned long on the client side, but X resource ids fit in 32 bits.
    const uint32_t start[2] = {static_cast<uint32_t>(mode), static_cast<uint32_t>(client)};
    // Only a stream socket gets the message; the datagram test expects the guard to refuse its
    // descriptor without one. MSG_NOSIGNAL turns a guard that has already exited into a failed
    // send instead of a SIGPIPE that would end the test binary.
    if (type == SOCK_STREAM && ::send(socket, start, sizeof(start), MSG_NOSIGNAL) != sizeof(start)) return false;
    return spawned == 0;
  }
  // The exit status, or -1 when it did not end within the bound.
  int WaitExit(std::chrono::milliseconds bound) {
    int status = 0;
    if (!WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, bound)) return -1;
    // The child is reaped now and its pid may be given to another process, so the destructor must
    // not signal it. A guard that was ended by a signal also yields -1, the same as one that did
    // not end in time.
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Cleans up after a test that failed halfway. The check for a positive pid is essential: kill
  // with -1 would signal every process the user may signal.
  ~ManualGuard() {
    if (socket >= 0) ::close(socket);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Fixes the guard's protocol in the displays-off mode: after the opening message it answers with
// one 4-byte id once the displays are off, writes no more, and takes the closing of the socket as
// the order to restore and exit with 0.
TEST_F(X11PrivacyTest, GuardWritesTheDisplayIdAndRestoresWhenTheSocketCloses) {
  ASSERT_TRUE(DisplaysBack());
  ManualGuard guard;
  ASSERT_TRUE(guard.Start(SOCK_STREAM));
  pollfd readable{guard.socket, POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 6000), 1) << "the 4-byte id within the application's wait";
  uint32_t display_id = 0;
  ASSERT_EQ(::recv(guard.socket, &display_id, sizeof(display_id), MSG_WAITALL), 4);
  // The id is the atom of the virtual monitor's name, so any client of the same server can look it
  // up independently.
  EXPECT_EQ(display_id, XInternAtom(observer_, kPrivacyMonitorName, False));
  EXPECT_TRUE(DisplaysIsolated());
  // Nothing else is ever written.
  EXPECT_EQ(::poll(&readable, 1, 0), 0);

  ::close(guard.socket);
  // Marks the descriptor as closed, so the destructor does not close a number that may have been
  // reused meanwhile.
  guard.socket = -1;
  EXPECT_EQ(guard.WaitExit(10s), 0);
  EXPECT_TRUE(DisplaysBack());
}

// The guard has to check the kind of its descriptor before it touches the displays, so that
// starting it by accident with something else at descriptor 3 has no effect.
TEST_F(X11PrivacyTest, GuardWithoutAStreamSocketExitsOneAndChangesNothing) {
  ManualGuard guard;
  ASSERT_TRUE(guard.Start(SOCK_DGRAM));
  EXPECT_EQ(guard.WaitExit(10s), 1);
  EXPECT_TRUE(DisplaysBack());
}

// The mode arrives as a plain number from the socket, so a value outside the known ones must be
// refused before any display is switched.
TEST_F(X11PrivacyTest, GuardWithAnUnknownModeExitsOneAndChangesNothing) {
  ManualGuard guard;
  ASSERT_TRUE(guard.Start(SOCK_STREAM, static_cast<DisplayGuardProcess::Mode>(7)));
  EXPECT_EQ(guard.WaitExit(10s), 1);
  EXPECT_TRUE(DisplaysBack());
}

// A silent application is ended only when the marker names the guard's own
// parent: the client of someone else is left alone.
TEST_F(X11PrivacyTest, ASilentGuardLeavesAClientThatIsNotItsParents) {
  Display* other = XOpenDisplay(xvfb_.display().c_str());
  ASSERT_NE(other, nullptr);
  const Window marker = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
  // The guard's parent is this test process, so its pid plus one is certain to name another
  // process.
  const unsigned long someone_else = static_cast<unsigned long>(::getpid()) + 1;
  XChangeProperty(other, marker, XInternAtom(other, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&someone_else), 1);
  // The guard reads the window over a connection of its own, so the window and its property must
  // have reached the server before the guard starts.
  XSync(other, False);
  ManualGuard guard;
  ASSERT_TRUE(guard.Start(SOCK_STREAM, DisplayGuardProcess::Mode::kWatch, marker));
  pollfd readable{guard.socket, POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 6000), 1);
  // Starts at a value other than 0, so the check below proves that a zero was received.
  uint32_t none = 7;
  ASSERT_EQ(::recv(guard.socket, &none, sizeof(none), MSG_WAITALL), 4);
  EXPECT_EQ(none, 0u) << "no virtual display in the watch mode";
  // No heartbeat: after its wait the guard gives up by itself.
  EXPECT_EQ(guard.WaitExit(10s), 0);
  XWindowAttributes attributes;
  // This makes a round trip on the other client's connection. If the guard had ended that client,
  // the connection would be broken and the call could not return its attributes.
  EXPECT_NE(XGetWindowAttributes(other, marker, &attributes), 0) << "the other client lives on";
  XCloseDisplay(other);
}

// Uses the class without a backend: once Start has returned, the displays are already isolated and
// the id is known, and once Stop has returned they are back, so neither check has to wait.
TEST_F(X11PrivacyTest, DisplayGuardProcessIsolatesAndStops) {
  DisplayGuardProcess guard(BV_PRIVACY_TEST_HOST);
  std::string error;
  ASSERT_TRUE(guard.Start(DisplayGuardProcess::Mode::kDisplaysOff, 0, error)) << error;
  EXPECT_NE(guard.isolated_display(), 0u);
  EXPECT_TRUE(guard.IsIsolated());
  EXPECT_TRUE(DisplaysIsolated());
  const pid_t pid = guard.pid();
  // Signals sent to the application's process group, for example by Ctrl+C in a terminal, then do
  // not reach the guard, which has to outlive the application to restore the displays.
  EXPECT_EQ(::getpgid(pid), pid) << "the guard runs in a process group of its own";
  guard.Stop();
  EXPECT_FALSE(guard.running());
  EXPECT_TRUE(DisplaysBack());
}

// A guard ended by SIGKILL cannot put anything back, so the backend has to notice the loss in a
// poll and turn the displays on itself during Recover.
TEST_F(X11PrivacyTest, KilledGuardIsNoticedAndTheDisplaysComeBack) {
  X11PrivacyBackend backend(BackendOptions());
  ASSERT_TRUE(backend.Availability(true).available);
  ASSERT_NO_FATAL_FAILURE(EnableDisplaysOff(backend));
  EXPECT_EQ(GetPrivacyCoverSnapshot().isolated_display_id, backend.isolated_display());
  ASSERT_TRUE(DisplaysIsolated());
  ASSERT_TRUE(LocalInputFloated());

  ASSERT_EQ(::kill(backend.guard_pid(), SIGKILL), 0);
  const std::string message = NextPollMessage(backend);
  EXPECT_EQ(message, "Physical display isolation was lost");
  backend.Recover();
  EXPECT_TRUE(backend.IsRecovered());
  EXPECT_TRUE(DisplaysBack());
  EXPECT_TRUE(LocalInputAttached());
}

// Gone, or ended and waiting to be reaped.
bool ProcessEnded(pid_t pid) {
  // kill with signal 0 would still find a zombie, so the state is read from /proc instead. A
  // missing file means the process is gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return true;
  // The state letter follows the command name in parentheses, and that name may itself contain
  // spaces and parentheses. In "42 (a) b) Z 1" the last one is the right one, and two characters
  // on stands Z, a process that ended but was not reaped.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The privacy test host holding the privacy screen in the mode given, and
// what it prints.
class HeldPrivacyScreen {
 public:
  ~HeldPrivacyScreen() {
    if (out_ >= 0) ::close(out_);
  }
  // Empty once the host said "ready", else what went wrong.
  std::string Start(const std::filesystem::path& logs, const std::string& mode) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "pipe";
    // The host's errors go to a file and not to a second pipe, which nobody would read during the
    // test and which could fill up and block the host. The mode in the name keeps the two kinds of
    // run apart.
    errors_ = logs / ("host-" + mode + ".err");
    const int error_fd = ::open(errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    testing::ChildProcess::Options options;
    options.stdout_fd = out[1];
    options.stderr_fd = error_fd;
    const bool started = host_.Start({BV_PRIVACY_TEST_HOST, "hold", mode}, options);
    ::close(out[1]);
    ::close(error_fd);
    // The write ends were closed above in this process, so reading reports the end of the output
    // once the host and whatever inherited its output have exited.
    out_ = out[0];
    if (!started) return "cannot start the host";
    // The guard's log lines share the host's output.
    const std::string line = WaitForLine("ready ", 15000);
    if (line.empty()) return output_ + Errors();
    // The line has the form "ready 1234"; skipping the 6 characters of "ready " leaves the guard's
    // pid.
    guard_ = std::atoi(line.c_str() + 6);
    return {};
  }
  // The first line from `prefix` on, waiting up to `bound_ms`; empty when none came.
  std::string WaitForLine(const std::string& prefix, int bound_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(bound_ms);
    for (;;) {
      // Searches everything read so far, and nothing is removed, so a line that came along with an
      // earlier one is still found and a second call with the same prefix returns the same line. A
      // match without a line end yet is incomplete, and reading goes on.
      const size_t at = output_.find(prefix);
      if (at != std::string::npos && output_.find('\n', at) != std::string::npos) {
        return output_.substr(at, output_.find('\n', at) - at);
      }
      // The time left is worked out anew in each round, so other log lines arriving steadily
      // cannot stretch the wait beyond the bound.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd readable{out_, POLLIN, 0};
      if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) != 1) return {};
      char buffer[256];
      const ssize_t n = ::read(out_, buffer, sizeof(buffer));
      if (n <= 0) return {};
      output_.append(buffer, static_cast<size_t>(n));
    }
  }
  std::string Errors() const {
    std::string tail;
    testing::RunCommand({"tail", "-n", "5", errors_.string()}, &tail);
    return tail;
  }
  testing::ChildProcess& host() { return host_; }
  pid_t guard() const { return guard_; }
  const std::string& output() const { return output_; }

 private:
  testing::ChildProcess host_;
  int out_ = -1;
  std::filesystem::path errors_;
  std::string output_;
  pid_t guard_ = -1;
};

// The parameter does double duty: it is passed to the host as its mode and tells the test which
// state to expect before the kill.
class KilledApplicationTest : public X11PrivacyTest, public ::testing::WithParamInterface<const char*> {};

// The application gets no chance to clean up. The server undoes the grabs and covers with its
// connection, while the displays depend on the guard, which is why both kinds of result are
// awaited together.
TEST_P(KilledApplicationTest, LocalInputAndDisplaysComeBack) {
  const bool display_off = std::string(GetParam()) == "display_off";
  HeldPrivacyScreen held;
  ASSERT_EQ(held.Start(logs_, GetParam()), "");
  const pid_t guard = held.guard();
  ASSERT_GT(guard, 0) << "a guard runs with every privacy screen";
  ASSERT_TRUE(LocalInputFloated());
  if (display_off) {
    ASSERT_TRUE(DisplaysIsolated());
  } else {
    ASSERT_EQ(ViewableCovers(), 1);
  }

  ASSERT_EQ(::kill(held.host().pid(), SIGKILL), 0);
  const auto killed = Clock::now();
  // In cover mode the displays were never switched off, so DisplaysBack holds from the start and
  // the wait is really for the devices and covers.
  EXPECT_TRUE(WaitUntil([&] { return LocalInputAttached() && Covers().empty() && DisplaysBack(); }, 5s));
  EXPECT_LT(Clock::now() - killed, 5s);
  // The guard saw its parent go and ended by itself.
  EXPECT_TRUE(WaitUntil([&] { return ::kill(guard, 0) != 0; }, 10s));
}

INSTANTIATE_TEST_SUITE_P(Modes, KilledApplicationTest, ::testing::Values("cover", "display_off"));

// A stopped application (SIGSTOP) runs no thread of its own: its guard
// hears no heartbeat and, after 5 s, ends the application's X client, so
// the server lets go of the local input and takes the covers down, and
// the guard puts the displays back. Continued, the application finds its
// connection gone, lives on and ends its privacy screen.
class StoppedApplicationTest : public X11PrivacyTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(StoppedApplicationTest, TheGuardReleasesLocalInputAndTheApplicationEndsThePrivacyScreenWhenContinued) {
  const bool display_off = std::string(GetParam()) == "display_off";
  HeldPrivacyScreen held;
  ASSERT_EQ(held.Start(logs_, GetParam()), "");
  ASSERT_TRUE(LocalInputFloated());
  ASSERT_TRUE(display_off ? DisplaysIsolated() : ViewableCovers() == 1);

  ASSERT_EQ(::kill(held.host().pid(), SIGSTOP), 0);
  const auto stopped = Clock::now();
  // The wait is longer than the 10 s allowed below, so a late release is still measured and
  // recorded and the failure shows how late it was.
  const bool released = WaitUntil([&] { return LocalInputAttached() && Covers().empty() && DisplaysBack(); }, 12s);
  const auto took = Clock::now() - stopped;
  RecordProperty("released_after_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_TRUE(released);
  // The bound is below the guard's 5 s because its wait counts from the last heartbeat, which may
  // have come some time before the stop.
  EXPECT_GE(took, 4s) << "the guard waits out its heartbeat";
  EXPECT_LE(took, 10s);
  const pid_t guard = held.guard();
  // Its stopped parent cannot reap it yet.
  EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(guard); }, 10s)) << "the guard ended";

  ASSERT_EQ(::kill(held.host().pid(), SIGCONT), 0);
  EXPECT_EQ(held.WaitForLine("privacy broke: ", 10000),
            "privacy broke: Local input protection interrupted; privacy screen unavailable")
      << held.output() << held.Errors();
  EXPECT_EQ(held.WaitForLine("recovered ", 10000), "recovered 1") << held.output() << held.Errors();
  // Xlib's default reaction to a lost connection is to exit the process with an error status.
  // Status 0, together with the lines before it, shows that the application survived the loss and
  // ended normally.
  const int status = held.host().Wait(10s);
  EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not ended by Xlib: " << status;
  EXPECT_TRUE(LocalInputAttached());
  EXPECT_TRUE(DisplaysBack());
}

INSTANTIATE_TEST_SUITE_P(Modes, StoppedApplicationTest, ::testing::Values("cover", "display_off"));

}  // namespace
}  // namespace brennvale
