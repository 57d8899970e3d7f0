// The X11 screen capturer against a real Xvfb that each test starts.
#include "platform/linux/screen_capturer/screen_capturer_x11.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "capture/privacy_controller.h"
#include "capture/privacy_cover_snapshot.h"
#include "platform/linux/screen_capturer/screen_capturer_x11_impl.h"
#include "platform/linux/screen_capturer/testing/x11_test_support.h"
#include "rtc/sorvane.h"
#include "testing/desktop_services.h"
#include "testing/process_stats.h"
#include "testing/wait_until.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace brennvale {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A private X server of the given size from the shared starter.
std::unique_ptr<testing::XvfbServer> StartServer(int width, int height) {
  auto server = std::make_unique<testing::XvfbServer>();
  testing::XvfbServer::Options options;
  options.width = width;
  options.height = height;
  std::string error;
  if (!server->Start(options, &error)) {
    ADD_FAILURE() << "Xvfb: " << error;
    return nullptr;
  }
  return server;
}

struct Delivery {
  bool marker = false;
  int size = 0, width = 0, height = 0;
  std::string stream_id;
  int64_t number = -1;  // the painted frame number, -1 when none
  Clock::time_point at;
};

// Records what a capturer delivers and reads the painted numbers.
class Recorder {
 public:
  ScreenFrameCallback Callback() {
    return [this](const uint8_t* data, int size, int width, int height, const char* stream_id,
                  const SorvaneNativeVideoFrame* native) {
      Delivery d;
      d.at = Clock::now();
      d.marker = size == -1;
      d.size = size;
      d.width = width;
      d.height = height;
      d.stream_id = stream_id ? stream_id : "(null)";
      EXPECT_EQ(data, nullptr);
      if (!d.marker) {
        EXPECT_NE(native, nullptr);
        const std::vector<uint8_t> bytes = testing::CopyFrame(native);
        EXPECT_EQ(bytes.size(), static_cast<size_t>(size));
        if (!bytes.empty()) d.number = testing::ReadFrameNumber(bytes.data(), width, width, height);
      } else {
        EXPECT_EQ(native, nullptr);
        EXPECT_STREQ(stream_id, "");
      }
      if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
      std::lock_guard lock(mutex_);
      deliveries_.push_back(d);
      changed_.notify_all();
    };
  }

  // Waits until `done` holds for the deliveries; false after the timeout.
  bool WaitFor(const std::function<bool(const std::vector<Delivery>&)>& done, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(deliveries_); });
  }
  std::vector<Delivery> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(deliveries_, {});
  }
  size_t Count() {
    std::lock_guard lock(mutex_);
    return deliveries_.size();
  }
  std::atomic<int> delay_ms_{0};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivery> deliveries_;
};

size_t Frames(const std::vector<Delivery>& ds, const std::string& stream = {}, int64_t min_number = -2) {
  size_t n = 0;
  for (const Delivery& d : ds) {
    if (!d.marker && (stream.empty() || d.stream_id == stream) && d.number > min_number) ++n;
  }
  return n;
}

// Waits for `count` frames and gives the time from the first to the last of
// them: a rate read off the frames' own arrival times, not a fixed window.
std::optional<Clock::duration> SpanOfFrames(Recorder& recorder, size_t count, std::chrono::milliseconds timeout) {
  recorder.Take();
  if (!recorder.WaitFor([&](const auto& ds) { return Frames(ds) >= count; }, timeout)) return std::nullopt;
  std::vector<Clock::time_point> times;
  for (const Delivery& d : recorder.Take()) {
    if (!d.marker) times.push_back(d.at);
  }
  return times[count - 1] - times.front();
}

// Paints numbered frames at about 30 per second on a thread of its own.
class PaintLoop {
 public:
  PaintLoop(const std::string& display, int x, int y, int width, int height)
      : painter_(display, x, y, width, height), thread_([this] {
          while (!stop_) {
            painter_.Paint(++number_);
            std::this_thread::sleep_for(33ms);
          }
        }) {}
  ~PaintLoop() {
    stop_ = true;
    thread_.join();
  }
  uint32_t number() const { return number_; }

 private:
  testing::PatternPainter painter_;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> number_{0};
  std::thread thread_;
};

class RecordingPrivacy : public PrivacyController {
 public:
  void OnCaptureChanged(bool running) override { changes.fetch_add(1); }
  void Fail(const std::string& reason) override {
    std::lock_guard lock(mutex);
    failures.push_back(reason);
  }
  void NotifyCaptureRecovering() override { recovering.fetch_add(1); }
  std::atomic<int> changes{0};
  std::atomic<int> recovering{0};
  std::mutex mutex;
  std::vector<std::string> failures;
};

TEST(ScreenCapturerX11Test, WithoutAnEngineEveryOperationAnswersSafely) {
  ScreenCapturerX11 capturer(":1999");  // no server there
  EXPECT_EQ(capturer.Init(30, nullptr), -1);
  EXPECT_EQ(capturer.Start(false), -1);
  Recorder recorder;
  EXPECT_EQ(capturer.Init(30, recorder.Callback()), -1);  // cannot reach a server
  EXPECT_EQ(capturer.engine(), nullptr);
  EXPECT_TRUE(capturer.GetDisplayInfoList().empty());
  EXPECT_EQ(capturer.SwitchTo(0), -1);
  EXPECT_EQ(capturer.ResetToInitialMonitor(), -1);
  EXPECT_FALSE(capturer.RefreshIdleDisplays([](size_t) { return true; }));
  EXPECT_EQ(capturer.ReservedOperationA(1), 0);
  EXPECT_EQ(capturer.ReservedOperationB(1), 0);
  EXPECT_EQ(capturer.ReservedOperationC(), 0);
  EXPECT_EQ(capturer.Stop(), 0);
  EXPECT_EQ(capturer.Destroy(), 0);
}

TEST(ScreenCapturerX11Test, DeliversNumberedFramesAfterOneRestartMarker) {
  auto server = StartServer(640, 360);
  ASSERT_TRUE(server);
  PaintLoop paint(server->display(), 0, 0, 640, 360);
  Recorder recorder;
  ScreenCapturerX11 capturer(server->display());
  ASSERT_EQ(capturer.Init(30, recorder.Callback()), 0);
  const std::vector<DisplayInfo> displays = capturer.GetDisplayInfoList();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].name, "screen");
  EXPECT_TRUE(displays[0].is_main);
  EXPECT_EQ(displays[0].width, 640);
  EXPECT_EQ(displays[0].height, 360);
  EXPECT_NE(displays[0].display_id, 0u);

  ASSERT_EQ(capturer.Start(false), 0);
  EXPECT_EQ(capturer.Start(false), 0);  // already running
  ASSERT_TRUE(recorder.WaitFor([](const auto& ds) { return Frames(ds, "", 0) >= 30; }, 20s));
  ASSERT_EQ(capturer.Stop(), 0);
  const std::vector<Delivery> ds = recorder.Take();
  ASSERT_FALSE(ds.empty());
  EXPECT_TRUE(ds.front().marker) << "the first call is the restart marker";
  int64_t previous = -1;
  Clock::time_point previous_at;
  for (size_t i = 1; i < ds.size(); ++i) {
    const Delivery& d = ds[i];
    ASSERT_FALSE(d.marker) << "one marker only, at " << i;
    EXPECT_EQ(d.stream_id, "Display1");
    EXPECT_EQ(d.width, 640);
    EXPECT_EQ(d.height, 360);
    EXPECT_EQ(d.size, 640 * 360 * 3 / 2);
    if (d.number < 0) continue;  // the painter's window was not up yet
    EXPECT_GE(d.number, previous) << "frame numbers go backwards at " << i;
    // The same picture again only as the static-screen repeat, a second on.
    if (d.number == previous) {
      std::string around;
      for (size_t j = (i > 4 ? i - 4 : 1); j < std::min(ds.size(), i + 3); ++j) {
        around += std::to_string(ds[j].number) + "@" +
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(ds[j].at - ds[0].at).count()) + " ";
      }
      EXPECT_GE(d.at - previous_at, 900ms) << "repeat of " << d.number << " around: " << around;
    }
    previous = d.number;
    previous_at = d.at;
  }
  // No frame follows a stop.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(recorder.Count(), 0u);
}

TEST(ScreenCapturerX11Test, StaticScreenRepeatsTheLastFrameOncePerSecond) {
  auto server = StartServer(640, 360);
  ASSERT_TRUE(server);
  Recorder recorder;
  ScreenCapturerX11 capturer(server->display());
  ASSERT_EQ(capturer.Init(30, recorder.Callback()), 0);
  ASSERT_EQ(capturer.Start(false), 0);
  ASSERT_TRUE(recorder.WaitFor([](const auto& ds) { return Frames(ds) >= 4; }, 10s));
  const std::vector<Delivery> ds = recorder.Take();
  std::vector<Clock::time_point> times;
  for (const Delivery& d : ds) {
    if (!d.marker) times.push_back(d.at);
  }
  for (size_t i = 1; i < times.size(); ++i) {
    const auto gap = times[i] - times[i - 1];
    EXPECT_GE(gap, 900ms) << i;
    EXPECT_LE(gap, 2500ms) << i;
  }
}

TEST(ScreenCapturerX11Test, TwoMonitorsGiveTwoStableSlotsThatSurviveAThird) {
  auto server = StartServer(1280, 720);
  ASSERT_TRUE(server);
  testing::RandrMonitors randr(server->display());
  ASSERT_TRUE(randr.Set("left", 0, 0, 640, 360, false, true));
  ASSERT_TRUE(randr.Set("right", 640, 0, 640, 360));
  PaintLoop paint(server->display(), 640, 0, 640, 360);
  Recorder recorder;
  ScreenCapturerX11 capturer(server->display());
  ASSERT_EQ(capturer.Init(30, recorder.Callback()), 0);
  std::vector<DisplayInfo> displays = capturer.GetDisplayInfoList();
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[0].name, "screen");
  EXPECT_EQ(displays[1].name, "right");
  EXPECT_TRUE(displays[0].is_main);  // no primary: the first one
  EXPECT_EQ(displays[1].left, 640);
  EXPECT_EQ(displays[1].right, 1280);
  EXPECT_EQ(capturer.SwitchTo(2), -1);
  EXPECT_EQ(capturer.SwitchTo(-1), -1);
  ASSERT_EQ(capturer.SwitchTo(1), 0);
  ASSERT_EQ(capturer.Start(false), 0);
  ASSERT_TRUE(recorder.WaitFor([](const auto& ds) { return Frames(ds, "Display2", 0) >= 5; }, 15s));
  EXPECT_EQ(Frames(recorder.Take(), "Display1"), 0u);
  ASSERT_EQ(capturer.Stop(), 0);

  // A third monitor, primary so the server lists it first: the two keep
  // their slots and it takes the next one.
  ASSERT_TRUE(randr.Set("middle", 0, 360, 640, 360, true));
  EXPECT_FALSE(capturer.RefreshIdleDisplays([](size_t) { return true; }));  // not settled yet
  size_t accepted = 0;
  const auto deadline = Clock::now() + 10s;
  bool refreshed = false;
  while (!refreshed && Clock::now() < deadline) {
    refreshed = capturer.RefreshIdleDisplays([&](size_t count) {
      accepted = count;
      return true;
    });
    if (!refreshed) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(accepted, 3u);
  const std::vector<DisplayInfo> after = capturer.GetDisplayInfoList();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].display_id, displays[0].display_id);
  EXPECT_EQ(after[1].display_id, displays[1].display_id);
  EXPECT_EQ(after[2].name, "middle");
  EXPECT_TRUE(after[2].is_main);
  // Refused by the acceptance callable: nothing changes and it is asked again.
  ASSERT_TRUE(randr.Remove("middle"));
  bool asked = false;
  const auto deadline2 = Clock::now() + 10s;
  while (!asked && Clock::now() < deadline2) {
    EXPECT_FALSE(capturer.RefreshIdleDisplays([&](size_t) {
      asked = true;
      return false;
    }));
    if (!asked) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(asked);
  EXPECT_EQ(capturer.GetDisplayInfoList().size(), 3u);
}

// The server lists the primary monitor first: a display that becomes primary
// while another leaves must not slide into the freed slot.
TEST(ScreenCapturerX11Test, ADisplayListedBeforeItsSlotKeepsItWhenAnotherIsReplaced) {
  auto server = StartServer(1280, 720);
  ASSERT_TRUE(server);
  testing::RandrMonitors randr(server->display());
  ASSERT_TRUE(randr.Set("base", 0, 0, 640, 360, false, true));
  ASSERT_TRUE(randr.Set("gone", 640, 0, 640, 360));
  ASSERT_TRUE(randr.Set("kept", 0, 360, 640, 360));
  Recorder recorder;
  ScreenCapturerX11 capturer(server->display());
  ASSERT_EQ(capturer.Init(30, recorder.Callback()), 0);
  const std::vector<DisplayInfo> before = capturer.GetDisplayInfoList();
  ASSERT_EQ(before.size(), 3u);
  ASSERT_EQ(before[1].name, "gone");
  ASSERT_EQ(before[2].name, "kept");

  ASSERT_TRUE(randr.Remove("gone"));
  ASSERT_TRUE(randr.Set("kept", 0, 360, 640, 360, true));
  ASSERT_TRUE(randr.Set("fresh", 640, 360, 640, 360));
  const auto accept = [](size_t) { return true; };
  ASSERT_TRUE(testing::WaitUntil(10s, [&] { return capturer.RefreshIdleDisplays(accept); }, 50ms));
  const std::vector<DisplayInfo> after = capturer.GetDisplayInfoList();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].display_id, before[0].display_id);
  EXPECT_EQ(after[1].name, "fresh");
  EXPECT_EQ(after[2].display_id, before[2].display_id);
  EXPECT_EQ(after[2].name, "kept");
  EXPECT_TRUE(after[2].is_main);
}

// Without a capture its threads sleep: the monitors are listed again on the
// server's word that the screens changed, a RandR 1.5 monitor too.
TEST(ScreenCapturerX11Test, AnIdleCapturerWakesNoThreadAndStillFollowsTheMonitors) {
  auto server = StartServer(1280, 720);
  ASSERT_TRUE(server);
  testing::RandrMonitors randr(server->display());
  ASSERT_TRUE(randr.Set("base", 0, 0, 1280, 720, true, true));
  const std::set<pid_t> before = testing::OwnThreads();
  Recorder recorder;
  ScreenCapturerX11 capturer(server->display());
  ASSERT_EQ(capturer.Init(30, recorder.Callback()), 0);
  ASSERT_EQ(capturer.GetDisplayInfoList().size(), 1u);
  const std::vector<pid_t> threads = testing::ThreadsSince(before);
  ASSERT_FALSE(threads.empty());
  const auto wakeups = [&] { return testing::WakeupsOf(threads); };
  // The timers it had woke it about five times a second.
  const long long start = testing::WakeupsOnceStill(threads);
  EXPECT_FALSE(testing::WaitUntil(2500ms, [&] { return wakeups() > start + 3; }, 50ms))
      << wakeups() - start << " wake-ups";

  ASSERT_TRUE(randr.Set("second", 640, 0, 640, 720));
  const auto accept = [](size_t) { return true; };
  ASSERT_TRUE(testing::WaitUntil(10s, [&] { return capturer.RefreshIdleDisplays(accept); }, 50ms));
  EXPECT_EQ(capturer.GetDisplayInfoList().size(), 2u);
}

// The display a pass captures for its slot, with the outputs the server has connected.
TEST(ScreenCapturerX11Test, ChoosesTheDisplayOfAPass) {
  const auto monitor = [](const char* name, uint32_t display_id) {
    X11Monitor m;
    m.monitor_name = name;
    m.display_id = display_id;
    return m;
  };
  const std::vector<X11Monitor> monitors = {monitor("left", 11), monitor("mirror", 12)};
  struct Case {
    const char* name;
    std::vector<X11OutputState> outputs;
    uint32_t wanted = 0;
    uint32_t isolated = 0;
    int slot = 0;
    const char* captured = nullptr;  // none
    uint32_t mirror_primary = 0;
  };
  const Case cases[] = {
      {"a listed display itself", {{11, false, 0}, {12, false, 0}}, 12, 0, 0, "mirror", 0},
      {"a mirrored display through its mirror set's primary", {{11, false, 0}, {12, false, 0}, {21, false, 12}}, 21,
       0, 0, "mirror", 12},
      {"a mirrored built-in panel through its primary", {{12, false, 0}, {21, true, 12}}, 21, 0, 0, "mirror", 12},
      {"a connected built-in panel that shows nothing", {{11, false, 0}, {31, true, 0}}, 31, 0, 1, nullptr, 0},
      {"an external display that shows nothing gives way to the slot's place", {{31, false, 0}}, 31, 0, 1, "mirror",
       0},
      {"a panel no longer connected gives way, past the list to the first", {}, 31, 0, 5, "left", 0},
      {"no wanted display", {{11, false, 0}}, 0, 0, 1, "mirror", 0},
      {"the isolated display before the wanted one", {{21, false, 12}}, 21, 11, 1, "left", 0},
      {"an isolated display that is not listed", {{11, false, 0}}, 11, 40, 0, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CaptureMonitorChoice choice = ChooseCaptureMonitor(monitors, c.outputs, c.wanted, c.isolated, c.slot);
    if (c.captured) {
      ASSERT_NE(choice.monitor, nullptr);
      EXPECT_EQ(choice.monitor->monitor_name, c.captured);
    } else {
      EXPECT_EQ(choice.monitor, nullptr);
    }
    EXPECT_EQ(choice.mirror_primary, c.mirror_primary);
  }
}

// Marks the server's only output as a laptop's own panel.
bool MarkOutputAsPanel(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return false;
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
  const bool ok = resources && resources->noutput > 0;
  if (ok) {
    const Atom panel = XInternAtom(display, "Panel", False);
    XRRChangeOutputProperty(display, resources->outputs[0], XInternAtom(display, "ConnectorType", False), XA_ATOM, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(&panel), 1);
  }
  if (resources) XRRFreeScreenResources(resources);
  XSync(display, False);
  XCloseDisplay(display);
  return ok;
}

// Switches the CRTC of the server's only output off, as a closed lid does, or on again; the output stays
// connected.
bool ShowOutput(const std::string& display_name, bool shown) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return false;
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
  bool ok = false;
  if (resources && resources->noutput > 0 && resources->ncrtc > 0) {
    RROutput output = resources->outputs[0];
    if (XRROutputInfo* info = XRRGetOutputInfo(display, resources, output)) {
      if (info->nmode > 0) {
        ok = XRRSetCrtcConfig(display, resources, resources->crtcs[0], CurrentTime, 0, 0,
                              shown ? info->modes[0] : static_cast<RRMode>(None), RR_Rotate_0, shown ? &output : nullptr,
                              shown ? 1 : 0) == Success;
      }
      XRRFreeOutputInfo(info);
    }
  }
  if (resources) XRRFreeScreenResources(resources);
  XSync(display, False);
  XCloseDisplay(display);
  return ok;
}

// A connected built-in panel that shows nothing is not replaced by another display: its passes fail until it
// shows again. Any other display in that state gives way to the display at its slot's place.
TEST(ScreenCapturerX11Test, AConnectedPanelThatShowsNothingIsNotReplacedByAnotherDisplay) {
  for (const bool panel : {true, false}) {
    SCOPED_TRACE(panel ? "built-in panel" : "external display");
    auto server = StartServer(1280, 720);
    ASSERT_TRUE(server);
    testing::RandrMonitors randr(server->display());
    ASSERT_TRUE(randr.SetOutputEdid("Laptop Panel", 7));  // an identity apart from the whole screen's
    ASSERT_TRUE(randr.Set("external", 640, 360, 640, 360));
    if (panel) {
      ASSERT_TRUE(MarkOutputAsPanel(server->display()));
    }
    Recorder recorder;
    ScreenCapturerX11 capturer(server->display());
    ASSERT_EQ(capturer.Init(30, recorder.Callback()), 0);
    const std::vector<DisplayInfo> displays = capturer.GetDisplayInfoList();
    ASSERT_EQ(displays.size(), 2u);
    const auto listed =
        std::find_if(displays.begin(), displays.end(), [](const DisplayInfo& d) { return d.name == "Laptop Panel"; });
    ASSERT_NE(listed, displays.end());
    const int slot = static_cast<int>(listed - displays.begin());
    const std::string stream = "Display" + std::to_string(slot + 1);
    ASSERT_EQ(capturer.SwitchTo(slot), 0);
    std::mutex mutex;
    std::vector<std::string> reasons;
    capturer.engine()->SetRecoveryObserver([&](const std::string& reason, int) {
      std::lock_guard lock(mutex);
      reasons.push_back(reason);
    });
    const auto failed = [&] {
      std::lock_guard lock(mutex);
      return std::find(reasons.begin(), reasons.end(), "Failed to find valid display") != reasons.end();
    };
    const auto frames_of = [&](int width, int height) {
      return [=](const std::vector<Delivery>& ds) {
        return std::any_of(ds.begin(), ds.end(), [&](const Delivery& d) {
          return !d.marker && d.stream_id == stream && d.width == width && d.height == height;
        });
      };
    };

    ASSERT_TRUE(ShowOutput(server->display(), false));
    ASSERT_EQ(capturer.Start(false), 0);
    if (panel) {
      ASSERT_TRUE(testing::WaitUntil(10s, failed, 20ms));
      EXPECT_EQ(Frames(recorder.Take()), 0u);
      ASSERT_TRUE(ShowOutput(server->display(), true));
      EXPECT_TRUE(recorder.WaitFor(frames_of(1280, 720), 20s));
    } else {
      EXPECT_TRUE(recorder.WaitFor(frames_of(640, 360), 10s));
      EXPECT_FALSE(failed());
    }
    capturer.Destroy();
  }
}

TEST(ScreenCapturerX11Test, FollowsAMonitorChangeWhileCapturing) {
  auto server = StartServer(1280, 720);
  ASSERT_TRUE(server);
  testing::RandrMonitors randr(server->display());
  ASSERT_TRUE(randr.Set("main", 0, 0, 640, 360, true, true));
  PaintLoop paint(server->display(), 0, 0, 1280, 720);
  Recorder recorder;
  ScreenCapturerX11 capturer(server->display());
  ASSERT_EQ(capturer.Init(30, recorder.Callback()), 0);
  ASSERT_EQ(capturer.Start(false), 0);
  ASSERT_TRUE(recorder.WaitFor([](const auto& ds) { return Frames(ds) >= 3; }, 15s));
  ASSERT_TRUE(randr.Set("main", 0, 0, 1280, 720, true, true));
  ASSERT_TRUE(recorder.WaitFor(
      [](const auto& ds) {
        return std::count_if(ds.begin(), ds.end(), [](const Delivery& d) { return d.width == 1280 && d.height == 720; }) >= 3;
      },
      15s));
  EXPECT_EQ(capturer.GetDisplayInfoList()[0].width, 1280);
}

// The frame rate limits how often a changing screen is grabbed; a change
// of rate reaches a running capture.
TEST(ScreenCapturerX11Test, FrameRateLimitsGrabsAndFollowsAChange) {
  auto server = StartServer(640, 360);
  ASSERT_TRUE(server);
  PaintLoop paint(server->display(), 0, 0, 640, 360);  // about 30 changes a second
  Recorder recorder;
  ScreenCapturerX11 capturer(server->display());
  ASSERT_EQ(capturer.Init(4, recorder.Callback()), 0);
  ASSERT_EQ(capturer.Start(false), 0);
  ASSERT_TRUE(recorder.WaitFor([](const auto& ds) { return Frames(ds) >= 1; }, 10s));
  // Nine frames at 4 a second span eight intervals of 250 ms; a grab limit
  // that did not hold would fill them at the painter's 30 a second.
  const std::optional<Clock::duration> slow = SpanOfFrames(recorder, 9, 15s);
  ASSERT_TRUE(slow);
  EXPECT_GE(*slow, 1600ms) << "more than 4 frames a second";
  capturer.SetCaptureFrameRate(4);  // unchanged: nothing to do
  capturer.SetCaptureFrameRate(0);  // ignored
  capturer.SetCaptureFrameRate(30);
  // The change takes effect from the next grab: wait for it, then time nine more.
  ASSERT_TRUE(SpanOfFrames(recorder, 2, 10s));
  const std::optional<Clock::duration> fast = SpanOfFrames(recorder, 9, 15s);
  ASSERT_TRUE(fast);
  EXPECT_LE(*fast * 2, *slow) << "the higher rate did not take";
}

// A source painting at the frame rate is taken as it paints. Its first
// paints come half an interval out of step with the grabs; a grab that
// waited a whole interval after the last would keep them half an interval
// behind every paint from then on.
TEST(ScreenCapturerX11Test, GrabsComeIntoStepWithASourcePaintingAtTheFrameRate) {
  auto server = StartServer(640, 360);
  ASSERT_TRUE(server);
  testing::PatternPainter painter(server->display(), 0, 0, 640, 360);
  ASSERT_TRUE(painter.ok());
  constexpr auto kInterval = 200ms;  // 5 frames a second
  Recorder recorder;
  ScreenCapturerX11 capturer(server->display());
  ASSERT_EQ(capturer.Init(5, recorder.Callback()), 0);
  ASSERT_EQ(capturer.Start(false), 0);
  painter.Paint(1);
  ASSERT_TRUE(recorder.WaitFor([](const auto& ds) { return Frames(ds, {}, 0) >= 1; }, 10s));
  Clock::time_point first_grab;
  for (const Delivery& d : recorder.Take()) {
    if (d.number == 1) first_grab = d.at;
  }
  constexpr uint32_t kLast = 24;
  std::vector<Clock::time_point> painted(kLast + 1);
  auto next = first_grab + kInterval / 2;
  for (uint32_t n = 2; n <= kLast; ++n) {
    std::this_thread::sleep_until(next);  // the source's paint rate, not a wait for an effect
    painter.Paint(n);
    painted[n] = Clock::now();
    next += kInterval;
  }
  ASSERT_TRUE(recorder.WaitFor([](const auto& ds) { return Frames(ds, {}, kLast - 1) >= 1; }, 10s));
  // The last third of the paints: how long each waited for its grab.
  std::vector<Clock::duration> waits;
  for (const Delivery& d : recorder.Take()) {
    if (d.marker || d.number < 2 * int64_t(kLast) / 3 || d.number > kLast) continue;
    waits.push_back(d.at - painted[d.number]);
  }
  ASSERT_GE(waits.size(), 5u);
  std::sort(waits.begin(), waits.end());
  EXPECT_LT(waits[waits.size() / 2], kInterval / 4)
      << "median wait " << std::chrono::duration_cast<std::chrono::milliseconds>(waits[waits.size() / 2]).count()
      << " ms";
}

// A second Init replaces the engine: the old one's stream stops and none of
// its frames arrive after the new Init returned.
TEST(ScreenCapturerX11Test, ASecondInitReplacesTheEngine) {
  auto server = StartServer(640, 360);
  ASSERT_TRUE(server);
  PaintLoop paint(server->display(), 0, 0, 640, 360);
  Recorder first;
  Recorder second;
  ScreenCapturerX11 capturer(server->display());
  ASSERT_EQ(capturer.Init(30, first.Callback()), 0);
  ASSERT_EQ(capturer.Start(false), 0);
  ASSERT_TRUE(first.WaitFor([](const auto& ds) { return Frames(ds) >= 2; }, 10s));
  ASSERT_EQ(capturer.Init(30, second.Callback()), 0);
  const size_t at_replace = first.Count();
  EXPECT_EQ(second.Count(), 0u);  // not started yet
  ASSERT_EQ(capturer.Start(false), 0);
  ASSERT_TRUE(second.WaitFor([](const auto& ds) { return Frames(ds) >= 2; }, 10s));
  EXPECT_EQ(first.Count(), at_replace);
}

// A capture that draws the pointer sends a frame when the pointer moves,
// though nothing on the screen changed, and rests while it does not.
TEST(ScreenCapturerX11Test, ADrawnPointerMovingSendsFrames) {
  auto server = StartServer(640, 360);
  ASSERT_TRUE(server);
  Recorder recorder;
  ScreenCapturerX11 capturer(server->display());
  ASSERT_EQ(capturer.Init(30, recorder.Callback()), 0);
  ASSERT_EQ(capturer.Start(true), 0);
  ASSERT_TRUE(recorder.WaitFor([](const auto& ds) { return Frames(ds) >= 1; }, 10s));
  recorder.Take();
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(Frames(recorder.Take()), 2u);  // the static repeats only
  Display* mover = XOpenDisplay(server->display().c_str());
  ASSERT_NE(mover, nullptr);
  for (int i = 0; i < 10; ++i) {
    XWarpPointer(mover, None, DefaultRootWindow(mover), 0, 0, 0, 0, 100 + 20 * i, 100);
    XFlush(mover);
    // Paced like a hand: each move is a change of its own.
    std::this_thread::sleep_for(100ms);
  }
  XCloseDisplay(mover);
  EXPECT_TRUE(recorder.WaitFor([](const auto& ds) { return Frames(ds) >= 5; }, 10s));
}

// A 5K screen is captured within the 3840 x 2160 pixel budget.
TEST(ScreenCapturerX11Test, ALargeScreenIsCapturedWithinThePixelBudget) {
  auto server = StartServer(5120, 2880);
  ASSERT_TRUE(server);
  Recorder recorder;
  ScreenCapturerX11 capturer(server->display());
  ASSERT_EQ(capturer.Init(30, recorder.Callback()), 0);
  EXPECT_EQ(capturer.GetDisplayInfoList().at(0).width, 5120);
  ASSERT_EQ(capturer.Start(false), 0);
  ASSERT_TRUE(recorder.WaitFor([](const auto& ds) { return Frames(ds) >= 1; }, 30s));
  capturer.Stop();
  for (const Delivery& d : recorder.Take()) {
    if (d.marker) continue;
    EXPECT_EQ(d.width, 3840);
    EXPECT_EQ(d.height, 2160);
    EXPECT_EQ(d.size, 3840 * 2160 * 3 / 2);
  }
}

TEST(ScreenCapturerX11Test, RecoversAfterTheXServerIsKilledAndRestarted) {
  auto server = testing::RestartableXvfb::Start(640, 360);
  ASSERT_TRUE(server);
  Recorder recorder;
  ScreenCapturerX11 capturer(server->display_name());
  ASSERT_EQ(capturer.Init(30, recorder.Callback()), 0);
  const uint32_t id_before = capturer.GetDisplayInfoList().at(0).display_id;
  std::mutex mutex;
  std::vector<int> delays;
  std::vector<std::string> reasons;
  capturer.engine()->SetRecoveryObserver([&](const std::string& reason, int delay) {
    std::lock_guard lock(mutex);
    delays.push_back(delay);
    reasons.push_back(reason);
  });
  ASSERT_EQ(capturer.Start(false), 0);
  ASSERT_TRUE(recorder.WaitFor([](const auto& ds) { return Frames(ds) >= 1; }, 10s));

  server->Kill();
  // Down for 1 + 2 + 4 + 5 seconds of retries.
  const auto deadline = Clock::now() + 25s;
  while (Clock::now() < deadline) {
    {
      std::lock_guard lock(mutex);
      if (delays.size() >= 5) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  {
    std::lock_guard lock(mutex);
    ASSERT_GE(delays.size(), 5u);
    EXPECT_EQ(std::vector<int>(delays.begin(), delays.begin() + 5), (std::vector<int>{1, 2, 4, 5, 5}));
    EXPECT_EQ(reasons[0], "X11 capture stopped: X server connection lost");
  }
  recorder.Take();
  ASSERT_TRUE(server->Restart());
  ASSERT_TRUE(recorder.WaitFor([](const auto& ds) { return Frames(ds) >= 1; }, 15s));
  const std::vector<Delivery> ds = recorder.Take();
  EXPECT_TRUE(ds.front().marker);
  EXPECT_EQ(capturer.GetDisplayInfoList().at(0).display_id, id_before);
}

TEST(ScreenCapturerX11Test, AStalledServerTimesOutAndCaptureResumes) {
  auto server = testing::RestartableXvfb::Start(640, 360);
  ASSERT_TRUE(server);
  Recorder recorder;
  ScreenCapturerX11 capturer(server->display_name());
  ASSERT_EQ(capturer.Init(30, recorder.Callback()), 0);
  std::mutex mutex;
  std::vector<std::string> reasons;
  capturer.engine()->SetRecoveryObserver([&](const std::string& reason, int) {
    std::lock_guard lock(mutex);
    reasons.push_back(reason);
  });
  // Let the engine's worker connect before the server stops answering.
  std::this_thread::sleep_for(1500ms);
  server->Pause();
  ASSERT_EQ(capturer.Start(false), 0);
  const auto deadline = Clock::now() + 15s;
  bool timed_out = false;
  while (!timed_out && Clock::now() < deadline) {
    {
      std::lock_guard lock(mutex);
      timed_out = !reasons.empty();
    }
    std::this_thread::sleep_for(100ms);
  }
  server->Resume();
  ASSERT_TRUE(timed_out);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(reasons[0] == "X11 configuration timed out" || reasons[0] == "X11 capture did not deliver its first frame")
        << reasons[0];
  }
  EXPECT_EQ(Frames(recorder.Take()), 0u);
  ASSERT_TRUE(recorder.WaitFor([](const auto& ds) { return Frames(ds) >= 1; }, 20s));
}

TEST(ScreenCapturerX11Test, DestroyWaitsForADeliveryAndNoFrameFollows) {
  auto server = StartServer(640, 360);
  ASSERT_TRUE(server);
  PaintLoop paint(server->display(), 0, 0, 640, 360);
  Recorder recorder;
  recorder.delay_ms_ = 200;
  ScreenCapturerX11 capturer(server->display());
  ASSERT_EQ(capturer.Init(30, recorder.Callback()), 0);
  ASSERT_EQ(capturer.Start(false), 0);
  ASSERT_TRUE(recorder.WaitFor([](const auto& ds) { return Frames(ds) >= 2; }, 10s));
  EXPECT_EQ(capturer.Destroy(), 0);
  const size_t at_destroy = recorder.Count();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(recorder.Count(), at_destroy);
  EXPECT_EQ(capturer.Start(false), -1);  // a destroyed engine never runs again
  // A new Init makes it usable again.
  recorder.delay_ms_ = 0;
  ASSERT_EQ(capturer.Init(30, recorder.Callback()), 0);
  ASSERT_EQ(capturer.Start(false), 0);
  ASSERT_TRUE(recorder.WaitFor([&](const auto& ds) { return ds.size() > at_destroy + 1; }, 10s));
}

bool Settled() {
  const PrivacyCoverSnapshot s = GetPrivacyCoverSnapshot();
  return s.applied_revision == s.revision;
}

bool WaitSettled(std::chrono::milliseconds timeout) {
  return ::brennvale::testing::WaitUntil(timeout, Settled, 20ms);
}

bool BackdropPresent(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return false;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  bool found = false;
  XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name) {
      found = std::string(name) == "Brennvale capture backdrop";
      XFree(name);
    }
  }
  if (children) XFree(children);
  XCloseDisplay(display);
  return found;
}

constexpr uint32_t kRoot = 0x20B040;
constexpr uint32_t kWindow = 0xE03020;
constexpr uint32_t kRepainted = 0x3050E0;
constexpr uint32_t kCover = 0x000000;
constexpr uint32_t kRootChanged = 0xC0C020;

// A cover the capture was told of stays out of its frames: the frames show
// the root and the window under it, also as they change, while the screen
// itself shows the cover; the revision is acknowledged before the cover is
// shown, as the privacy screen does it. Without covers the plain grab
// returns and the redirection goes.
TEST(ScreenCapturerX11Test, LeavesPublishedCoversOutOfItsFramesAndAcknowledgesThem) {
  testing::XvfbServer server;
  testing::XvfbServer::Options options;
  options.width = 640;
  options.height = 360;
  std::string error;
  ASSERT_TRUE(server.Start(options, &error)) << error;
  char colour[16];
  std::snprintf(colour, sizeof(colour), "#%06X", kRoot);
  ASSERT_EQ(testing::RunCommand({"env", "DISPLAY=" + server.display(), "xsetroot", "-solid", colour}), 0);
  testing::SolidWindow window(server.display(), 100, 60, 200, 120, kWindow);
  ASSERT_TRUE(window.ok());

  testing::FrameSampler frames;
  RecordingPrivacy privacy;
  ScreenCapturerX11 capturer(server.display());
  capturer.SetPrivacyController(&privacy);
  ASSERT_EQ(capturer.Init(30, frames.Callback()), 0);
  ASSERT_EQ(capturer.Start(false), 0);
  const auto shows = [](uint32_t at_root, uint32_t at_window) {
    return [=](const testing::SampledFrame& f) {
      return NearColour(f.At(20, 20), testing::CapturedColour(at_root)) &&
             NearColour(f.At(200, 120), testing::CapturedColour(at_window));
    };
  };
  ASSERT_TRUE(frames.WaitFor(shows(kRoot, kWindow), 10s)) << frames.Latest().At(20, 20);
  ASSERT_TRUE(WaitSettled(5s));

  testing::SolidWindow cover(server.display(), 0, 0, 640, 360, kCover, true, false);
  ASSERT_TRUE(cover.ok());
  PublishPrivacyCovers({static_cast<int32_t>(cover.window())}, 0);
  ASSERT_TRUE(WaitSettled(5s));
  EXPECT_TRUE(BackdropPresent(server.display()));
  cover.Map();
  EXPECT_EQ(testing::ScreenPixel(server.display(), 20, 20), kCover);
  EXPECT_EQ(testing::ScreenPixel(server.display(), 200, 120), kCover);
  // Drawing under the cover reaches the frames.
  window.Fill(kRepainted);
  EXPECT_TRUE(frames.WaitFor(shows(kRoot, kRepainted), 10s))
      << frames.Latest().At(20, 20) << " " << frames.Latest().At(200, 120);
  EXPECT_EQ(testing::ScreenPixel(server.display(), 200, 120), kCover);
  // So does a new root colour, which no window's damage tells of.
  std::snprintf(colour, sizeof(colour), "#%06X", kRootChanged);
  ASSERT_EQ(testing::RunCommand({"env", "DISPLAY=" + server.display(), "xsetroot", "-solid", colour}), 0);
  EXPECT_TRUE(frames.WaitFor(shows(kRootChanged, kRepainted), 10s)) << frames.Latest().At(20, 20);
  EXPECT_EQ(testing::ScreenPixel(server.display(), 20, 20), kCover);
  EXPECT_TRUE(privacy.failures.empty());

  ClearPrivacyCovers();
  ASSERT_TRUE(WaitSettled(5s));
  EXPECT_FALSE(BackdropPresent(server.display()));
  // The plain grab shows what the screen shows: the cover.
  window.Fill(kWindow);
  EXPECT_TRUE(frames.WaitFor(shows(kCover, kCover), 10s)) << frames.Latest().At(20, 20);
  capturer.Destroy();
}

// A cover that is no window of the server cannot be left out: the engine
// keeps trying and never acknowledges that revision, so the privacy screen
// never takes the picture for clean; clearing the covers lets it
// acknowledge again.
TEST(ScreenCapturerX11Test, NeverAcknowledgesCoversThatAreNoWindows) {
  auto server = StartServer(640, 360);
  ASSERT_TRUE(server);
  PaintLoop paint(server->display(), 0, 0, 640, 360);
  Recorder recorder;
  RecordingPrivacy privacy;
  ScreenCapturerX11 capturer(server->display());
  capturer.SetPrivacyController(&privacy);  // before Init: reaches the engine
  ASSERT_EQ(capturer.Init(30, recorder.Callback()), 0);
  ASSERT_EQ(capturer.Start(false), 0);
  ASSERT_TRUE(recorder.WaitFor([](const auto& ds) { return Frames(ds) >= 1; }, 10s));
  ASSERT_TRUE(WaitSettled(5s));
  EXPECT_GE(privacy.changes.load(), 1);

  PublishPrivacyCovers({101, 102}, 0);
  recorder.Take();
  // Frames of the running stream go on meanwhile.
  ASSERT_TRUE(recorder.WaitFor([](const auto& ds) { return Frames(ds) >= 10; }, 10s));
  EXPECT_FALSE(Settled());
  ClearPrivacyCovers();
  EXPECT_TRUE(WaitSettled(5s));
}

}  // namespace
}  // namespace brennvale
