// The session device manager with the real X11 capturer against Xvfb: a
// controller appears, the tick starts capture, and the frames reach the
// media library's send call with their display stream, size and time.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "host/host_platform.h"
#include "host/session_device_manager.h"
#include "host/testing/recording_session_device_runtime.h"
#include "platform/linux/screen_capturer/screen_capturer_x11.h"
#include "platform/linux/screen_capturer/testing/x11_test_support.h"
#include "platform/linux/virtual_microphone_driver.h"
#include "testing/desktop_services.h"

namespace brennvale {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::MediaRecord;

class SessionDeviceManagerX11Test : public ::testing::Test {
 protected:
  void Start(int width, int height) {
    testing::XvfbServer::Options options;
    options.width = width;
    options.height = height;
    std::string error;
    ASSERT_TRUE(server_.Start(options, &error)) << error;
    MediaRecord::Get().Clear();
    MediaRecord::Get().inspect = [](const SorvaneNativeVideoFrame* native) -> int64_t {
      const std::vector<uint8_t> bytes = testing::CopyFrame(native);
      if (bytes.empty()) return -2;
      return testing::ReadFrameNumber(bytes.data(), native->width, native->width, native->height);
    };
    SessionDeviceManager::Dependencies deps;
    const std::string display = server_.display();
    deps.make_capturer = [display] { return std::make_unique<ScreenCapturerX11>(display); };
    deps.make_display_capturer = [display] { return std::make_unique<ScreenCapturerX11>(display); };
    deps.media = MediaRecord::Api();
    manager_ = std::make_unique<SessionDeviceManager>(runtime_, std::move(deps));
  }
  void TearDown() override {
    if (manager_) manager_->Shutdown();
    manager_.reset();
    MediaRecord::Get().inspect = nullptr;
  }
  // Ticks every 16 ms until `done` or the timeout.
  bool TickUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      manager_->UpdateInteractions(false);
      if (done()) return true;
      std::this_thread::sleep_for(16ms);
    }
    return done();
  }
  size_t Sent(const std::string& stream) {
    size_t n = 0;
    for (const auto& f : MediaRecord::Get().frames()) n += f.stream_id == stream && f.inspected >= 0;
    return n;
  }

  testing::XvfbServer server_;
  testing::RecordingSessionDeviceRuntime runtime_;
  std::unique_ptr<SessionDeviceManager> manager_;
};

// A small painter thread of numbered frames.
class Painter {
 public:
  Painter(const std::string& display, int x, int y, int w, int h)
      : painter_(display, x, y, w, h), thread_([this] {
          for (uint32_t n = 1; !stop_; ++n) {
            painter_.Paint(n);
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~Painter() {
    stop_ = true;
    thread_.join();
  }

 private:
  testing::PatternPainter painter_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(SessionDeviceManagerX11Test, ACapturedDesktopReachesTheController) {
  Start(640, 360);
  Painter painter(server_.display(), 0, 0, 640, 360);
  manager_->UpdateInteractions(false);  // no controller: nothing starts
  EXPECT_FALSE(manager_->HasScreenCapturer());
  runtime_.AddController("controller-1");
  runtime_.SetRequestedFrameRate("controller-1", 30);
  ASSERT_TRUE(TickUntil([&] { return Sent("Display1") >= 20; }, 20s));
  EXPECT_TRUE(runtime_.screen_capture_running);
  const std::vector<DisplayInfo> displays = manager_->GetDisplays();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_NE(displays[0].display_id, 0u);

  int64_t previous = -1;
  for (const auto& f : MediaRecord::Get().frames()) {
    EXPECT_EQ(f.peer_id, "controller-1");
    EXPECT_EQ(f.stream_id, "Display1");
    EXPECT_EQ(f.width, 640u);
    EXPECT_EQ(f.height, 360u);
    EXPECT_EQ(f.size, 640u * 360 * 3 / 2);
    EXPECT_EQ(f.timestamp_us, MediaRecord::Get().clock_us);
    if (f.inspected < 0) continue;
    // One number may come twice: a paint's damage can wake the capturer
    // before the paint ends, and every captured frame goes on.
    EXPECT_GE(f.inspected, previous) << "painted numbers go back";
    previous = f.inspected;
  }
  // The first frame asked the encoder for a key frame.
  ASSERT_FALSE(MediaRecord::Get().key_frame_requests().empty());
  EXPECT_EQ(MediaRecord::Get().key_frame_requests()[0].second, "Display1");

  // The controller leaves: capture stops and nothing more is sent.
  runtime_.RemoveController("controller-1");
  manager_->UpdateInteractions(false);
  EXPECT_FALSE(runtime_.screen_capture_running);
  const size_t after_stop = MediaRecord::Get().frames().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(MediaRecord::Get().frames().size(), after_stop);
  // The control: a returning controller gets frames again, so the quiet
  // above was the stop and not a stalled painter.
  runtime_.AddController("controller-1");
  EXPECT_TRUE(TickUntil([&] { return MediaRecord::Get().frames().size() > after_stop; }, 20s));
}

TEST_F(SessionDeviceManagerX11Test, TwoMonitorsKeepTheirSlotsWhenAThirdAppears) {
  Start(1280, 720);
  testing::RandrMonitors randr(server_.display());
  ASSERT_TRUE(randr.Set("left", 0, 0, 640, 360, true, true));
  ASSERT_TRUE(randr.Set("right", 640, 0, 640, 360));
  Painter painter(server_.display(), 640, 0, 640, 360);
  ASSERT_EQ(manager_->EnsureScreenCapturer(), 0);
  const std::vector<DisplayInfo> before = manager_->GetDisplays();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(manager_->display_count(), 2u);

  // The second display: its frames go out under Display2.
  runtime_.AddController("c");
  ASSERT_EQ(manager_->SwitchDisplay(1), 0);
  ASSERT_TRUE(TickUntil([&] { return Sent("Display2") >= 5; }, 20s));
  EXPECT_EQ(Sent("Display1"), 0u);
  runtime_.RemoveController("c");
  manager_->UpdateInteractions(false);
  ASSERT_FALSE(runtime_.screen_capture_running);

  // A third monitor while idle, listed first by the server.
  runtime_.hosting_peer = true;
  ASSERT_TRUE(randr.Set("middle", 0, 360, 640, 360));
  ASSERT_TRUE(TickUntil([&] { return manager_->display_count() == 3; }, 15s));
  const std::vector<DisplayInfo> after = manager_->GetDisplays();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].display_id, before[0].display_id);
  EXPECT_EQ(after[1].display_id, before[1].display_id);
  EXPECT_EQ(after[2].name, "middle");
  // The hosting peer is re-created with one video stream per display.
  EXPECT_EQ(runtime_.close_server_peer_calls, 1);
  EXPECT_EQ(runtime_.current_display_index.load(), 0);
}

// On X11 screen recording is an X connection with MIT-SHM and input
// injection one with XTEST; Xvfb offers both, a missing server neither.
TEST_F(SessionDeviceManagerX11Test, PermissionsAreWhatTheXServerOffers) {
  Start(640, 360);
  const char* old = getenv("DISPLAY");
  const std::string saved = old ? old : "";
  server_.Export();
  PermissionRuntime granted(X11PermissionProbes([] { return 1000u; }));
  EXPECT_TRUE(granted.CheckScreenRecordingPermission());
  EXPECT_TRUE(granted.CheckAccessibilityPermission());
  setenv("DISPLAY", ":1999", 1);
  PermissionRuntime denied(X11PermissionProbes([] { return 1000u; }));
  EXPECT_FALSE(denied.CheckScreenRecordingPermission());
  EXPECT_FALSE(denied.accessibility_granted);
  EXPECT_TRUE(denied.permissions_attention_needed);
  if (old) {
    setenv("DISPLAY", saved.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

// The microphone's installer on PulseAudio writes the user's configuration,
// has the server's start read it, and loads the device on the running
// server at once.
TEST(PermissionRuntimePulseTest, TheMicrophoneInstallerConfiguresAndLoadsTheDevice) {
  testing::PulseAudioServer pulse;
  std::string error;
  ASSERT_TRUE(pulse.Start(&error)) << error;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : {"PULSE_SERVER", "HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME"}) {
    const char* value = getenv(name);
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  pulse.Export();
  const std::filesystem::path config_home = pulse.directory() / "config";
  setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);

  PermissionRuntime runtime(X11PermissionProbes([] { return 1000u; }));
  runtime.RefreshMacPermissionStatus(true);
  EXPECT_EQ(runtime.virtual_microphone_state, 0);
  EXPECT_TRUE(runtime.virtual_microphone_installer_available);
  runtime.OpenMacMicrophoneInstaller();
  runtime.permission_attention_forced = true;
  runtime.RefreshMacPermissionStatus(true);
  EXPECT_EQ(runtime.virtual_microphone_state, 2);
  std::ifstream written(config_home / "pulse" / "brennvale-microphone.pa");
  std::stringstream text;
  text << written.rdbuf();
  EXPECT_EQ(text.str(), VirtualMicrophoneConfigText());
  std::string sinks;
  EXPECT_EQ(pulse.Pactl({"list", "short", "sinks"}, &sinks), 0);
  EXPECT_NE(sinks.find(kVirtualMicrophoneDeviceUid), std::string::npos) << sinks;
  const std::string defaults = ".include /etc/pulse/default.pa\n.include " +
                               (config_home / "pulse" / "brennvale-microphone.pa").string() + "\n";
  const auto read_defaults = [&] {
    std::ifstream in(config_home / "pulse" / "default.pa");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(read_defaults(), defaults);
  // Installing again leaves one device and one include.
  runtime.OpenMacMicrophoneInstaller();
  EXPECT_EQ(pulse.Pactl({"list", "short", "sinks"}, &sinks), 0);
  EXPECT_EQ(sinks.find(kVirtualMicrophoneDeviceUid), sinks.rfind(kVirtualMicrophoneDeviceUid)) << sinks;
  EXPECT_EQ(read_defaults(), defaults);

  for (const auto& [name, value] : saved) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
}

}  // namespace
}  // namespace brennvale
