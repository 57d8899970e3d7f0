// The built program's stream window shows a live session's video: a host
// runtime sends synthetic pictures whose frame number is stamped as bit
// blocks, and the program's screen, read back at the blocks' centres, shows
// the picture of a frame and then of a later one.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/testing/synthetic_picture.h"
#include "config_center/config_center.h"
#include "gui/application/testing/connect_session_rig.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "testing/desktop_services.h"
#include "testing/spawn_process.h"

extern char** environ;

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sorvane::testing::kPictureHeight;
using sorvane::testing::kPictureWidth;

constexpr int kScreenWidth = 1280, kScreenHeight = 800;
// The connect page's ID field and a panel point, relative to the main window.
constexpr int kIdFieldX = 420, kIdFieldY = 96;
constexpr int kPanelX = 225, kPanelY = 300;
constexpr uint32_t kPanel = 0xf5f6f8, kWhite = 0xffffff;
// The picture's background (luma 40, limited range) as the screen shows it.
constexpr uint32_t kPictureDark = 0x1c1c1c;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct ShownWindow {
  std::string id;
  int x = 0, y = 0, width = 0, height = 0;
};

// The program's visible top-level windows with their geometry.
std::vector<ShownWindow> WindowsOf(pid_t pid) {
  std::string ids;
  testing::RunCommand({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid), "--name", "."}, &ids, 10s);
  std::vector<ShownWindow> out;
  std::istringstream in(ids);
  for (std::string id; in >> id;) {
    std::string text;
    testing::RunCommand({"xdotool", "getwindowgeometry", "--shell", id}, &text, 10s);
    const auto field = [&](const std::string& key) {
      const size_t at = text.find("\n" + key + "=");
      return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + key.size() + 2);
    };
    out.push_back({id, field("X"), field("Y"), field("WIDTH"), field("HEIGHT")});
  }
  return out;
}

// The synthetic picture as a stream window shows it: found by its dark
// background inside the window, read back at the picture's own scale (the
// green channel stands in for luma; the picture has no colour).
sorvane::testing::PictureCheck ReadPicture(const ui::Image& shot, const ShownWindow& window) {
  const ui::testing::Box box = ui::testing::FindColour(shot, window.x, window.y, window.x + window.width,
                                                       window.y + window.height, kPictureDark, 6, 24);
  if (!box.found()) return {};
  const double sx = double(box.right - box.left + 1) / kPictureWidth;
  const double sy = double(box.bottom - box.top + 1) / kPictureHeight;
  std::vector<uint8_t> plane(sorvane::testing::SyntheticPictureSize(kPictureWidth, kPictureHeight), 128);
  for (uint32_t y = 0; y < kPictureHeight; ++y) {
    for (uint32_t x = 0; x < kPictureWidth; ++x) {
      const uint32_t rgb = ui::testing::PixelAt(shot, box.left + int((x + 0.5) * sx), box.top + int((y + 0.5) * sy));
      plane[size_t(y) * kPictureWidth + x] = uint8_t((rgb >> 8) & 0xff);
    }
  }
  return sorvane::testing::CheckSyntheticPicture(plane.data(), plane.size(), kPictureWidth, kPictureHeight);
}

class StreamWindowVideoTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (gui_ > 0 && waitpid(gui_, nullptr, WNOHANG) == 0) {
      kill(gui_, SIGKILL);
      waitpid(gui_, nullptr, 0);
    }
    bus_.Stop();
    xvfb_.Stop();
  }

  std::string StartDesktop() {
    std::string error;
    testing::XvfbServer::Options options;
    options.width = kScreenWidth;
    options.height = kScreenHeight;
    if (!xvfb_.Start(options, &error)) return "Xvfb: " + error;
    xvfb_.Export();
    if (!bus_.Start(&error)) return "session bus: " + error;
    bus_.Export();
    return {};
  }

  // The program on the test's display, HOME and signalling server.
  void StartProgram(const std::string& server_url) {
    const fs::path config_path = home_.Path() / ".cache" / "Tolvaren" / "config.ini";
    fs::create_directories(config_path.parent_path());
    ConfigCenter config(config_path);
    config.Load();
    ASSERT_EQ(config.SetSignalServer(server_url, ConfigCenter::kDefaultSignalServerPort), 0);
    ASSERT_EQ(config.SetEnableSelfHosted(true), 0);
    ASSERT_EQ(config.SetVideoEncodeFormat(3), 0);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (v.rfind("HOME=", 0) == 0 || v.rfind("XDG_", 0) == 0 || v.rfind("BRENNVALE_TEST_", 0) == 0) continue;
      env.push_back(v);
    }
    env.push_back("HOME=" + home_.Path().string());
    env.push_back("BRENNVALE_TEST_INSTANCE_NAME=BvStreamVideo" + std::to_string(getpid()));
    gui_ = testing::SpawnWithStderrFile({BRENNVALE_EXE}, std::move(env), (home_.Path() / "gui.err").string());
    ASSERT_GT(gui_, 0);
  }

  std::string Log() const { return ReadFile(home_.Path() / "Library" / "Logs" / "Tolvaren" / "brennvale.log"); }
  std::string Err() const { return ReadFile(home_.Path() / "gui.err"); }

  // The host keeps ticking (and sending pictures) while the test waits; the
  // checks run at most every 200 ms since each one asks the X server.
  bool WaitWhileTicking(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    auto last = Clock::time_point{};
    return rig_.TickUntil(
        [&] {
          if (Clock::now() - last < 200ms) return false;
          last = Clock::now();
          return done();
        },
        limit);
  }

  // One synthetic picture to every active controller, about 30 a second.
  void SendPicture() {
    if (Clock::now() < next_frame_) return;
    next_frame_ = Clock::now() + 33ms;
    sorvane::testing::DrawSyntheticPicture(frame_number_++, kPictureWidth, kPictureHeight, picture_.data());
    for (const std::string& id : rig_.host().ActiveControllers()) {
      rig_.host().WithControllerPeer(
          id,
          [&](SorvanePeer* peer, const std::string& remote) {
            SorvaneVideoFrame frame{};
            frame.data = picture_.data();
            frame.size = picture_.size();
            frame.width = kPictureWidth;
            frame.height = kPictureHeight;
            frame.timestamp_us = SorvaneGetSystemTimeMicros(peer);
            return SorvaneSendVideoFrameToPeer(peer, &frame, "Display1", remote.c_str(), remote.size());
          },
          false);
    }
  }

  // Types the host's ID and password into the main window's connect page.
  void ConnectById(const ShownWindow& main) {
    ASSERT_TRUE(WaitWhileTicking([&] { return Log().find("Connected to signal server") != std::string::npos; }, 30s))
        << Log();
    const auto panel_shown = [&] {
      const ui::Image shot = ui::testing::GrabScreen(kScreenWidth, kScreenHeight);
      return ui::testing::Near(ui::testing::PixelAt(shot, main.x + kPanelX, main.y + kPanelY), kPanel, 2);
    };
    ASSERT_TRUE(WaitWhileTicking(panel_shown)) << Log();
    ASSERT_TRUE(ui::testing::ClickAt(main.x + kIdFieldX, main.y + kIdFieldY));
    ASSERT_TRUE(ui::testing::FocusWindowUnderPointer());
    ASSERT_TRUE(ui::testing::TypeText("123456789"));
    ASSERT_TRUE(ui::testing::PressKey("Return"));
    // The password prompt's card: the one white box left on the dimmed window.
    ui::testing::Box card;
    ASSERT_TRUE(WaitWhileTicking([&] {
      if (panel_shown()) return false;
      const ui::Image shot = ui::testing::GrabScreen(kScreenWidth, kScreenHeight);
      card = ui::testing::FindColour(shot, main.x, main.y, main.x + main.width, main.y + main.height, kWhite, 0, 200);
      return card.found();
    })) << Log();
    ASSERT_TRUE(ui::testing::ClickAt(main.x + main.width / 2, card.top - 1 + 24 + 46 + 16 + 18));
    ASSERT_TRUE(ui::testing::FocusWindowUnderPointer());
    ASSERT_TRUE(ui::testing::TypeText("hostpw"));
    ASSERT_TRUE(ui::testing::PressKey("Return"));
  }

  testing::XvfbServer xvfb_;
  testing::SessionBus bus_;
  testing::TempDir home_{"bv-stream-video"};
  pid_t gui_ = -1;
  std::vector<uint8_t> picture_ =
      std::vector<uint8_t>(sorvane::testing::SyntheticPictureSize(kPictureWidth, kPictureHeight));
  int frame_number_ = 0;
  Clock::time_point next_frame_{};
  // Last: its teardown still ticks, and so sends pictures.
  testing::ConnectSessionRig rig_;
};

TEST_F(StreamWindowVideoTest, TheStreamWindowShowsTheHostsPicturesAndKeepsPresentingNewerOnes) {
  if (const std::string why = testing::ConnectSessionRig::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(rig_.Start([this] { SendPicture(); }), "");
  ASSERT_EQ(StartDesktop(), "");
  ASSERT_NO_FATAL_FAILURE(StartProgram(rig_.ServerUrl()));
  std::vector<ShownWindow> windows;
  ASSERT_TRUE(WaitWhileTicking([&] { return (windows = WindowsOf(gui_)).size() == 1; }, 90s)) << Err() << Log();
  const ShownWindow main = windows[0];
  ASSERT_NO_FATAL_FAILURE(ConnectById(main));

  ShownWindow stream;
  ASSERT_TRUE(WaitWhileTicking([&] {
    for (const ShownWindow& w : WindowsOf(gui_)) {
      if (w.id != main.id) stream = w;
    }
    return !stream.id.empty();
  })) << Err() << Log() << rig_.ServerOutput();

  // A picture read back intact, then one of a later frame.
  ui::Image shot;
  sorvane::testing::PictureCheck first, later;
  EXPECT_TRUE(WaitWhileTicking([&] {
    shot = ui::testing::GrabScreen(kScreenWidth, kScreenHeight);
    first = ReadPicture(shot, stream);
    return first.ok;
  }, 40s)) << "frame " << first.frame_number << "\n" << Log();
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
    EXPECT_TRUE(ui::testing::WritePng(shot, std::string(dir) + "/stream_window_live_video.png"));
  }
  EXPECT_TRUE(WaitWhileTicking([&] {
    later = ReadPicture(ui::testing::GrabScreen(kScreenWidth, kScreenHeight), stream);
    return later.ok && later.frame_number > first.frame_number;
  }, 30s)) << first.frame_number << " then " << later.frame_number;

  kill(gui_, SIGTERM);
  int status = 0;
  ASSERT_TRUE(WaitWhileTicking([&] { return waitpid(gui_, &status, WNOHANG) == gui_; }, 20s));
  gui_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << Err();
}

}  // namespace
}  // namespace brennvale
