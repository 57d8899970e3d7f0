// The first usable application end to end: the built program, started as
// the user would on a private display and HOME, connects by ID from its main
// window to a host runtime through our signalling server, shows the
// prompt's error for a wrong password, takes the right one, opens a stream
// window for the session, and ends the session on both sides when the
// window system closes that window.

#include <fcntl.h>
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

#include "config_center/config_center.h"
#include "gui/application/testing/connect_session_rig.h"
#include "logging/app_logger.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "testing/desktop_services.h"
#include "testing/spawn_process.h"

extern char** environ;

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kScreenWidth = 1280, kScreenHeight = 800;
// On the connect page, relative to the main window.
constexpr int kIdFieldX = 420, kFieldY = 96;
constexpr int kPanelX = 225, kPanelY = 300;
constexpr uint32_t kPanel = 0xf5f6f8, kWhite = 0xffffff;
// The prompt's message in its error colour.
constexpr uint32_t kErrorText = 0xdc2626;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The program's visible top-level windows.
std::vector<std::string> VisibleWindowsOf(pid_t pid) {
  std::string ids;
  testing::RunCommand({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid), "--name", "."}, &ids, 10s);
  std::vector<std::string> out;
  std::istringstream in(ids);
  for (std::string id; in >> id;) out.push_back(id);
  return out;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};
Geometry WindowGeometry(const std::string& id) {
  std::string text;
  testing::RunCommand({"xdotool", "getwindowgeometry", "--shell", id}, &text, 10s);
  const auto field = [&](const std::string& key) {
    const size_t at = text.find("\n" + key + "=");
    return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + key.size() + 2);
  };
  return {field("X"), field("Y"), field("WIDTH"), field("HEIGHT")};
}

class FirstSessionTest : public ::testing::Test {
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

  pid_t StartProgram() {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (v.rfind("HOME=", 0) == 0 || v.rfind("XDG_", 0) == 0 || v.rfind("BRENNVALE_TEST_", 0) == 0) continue;
      env_text.push_back(v);
    }
    env_text.push_back("HOME=" + home_.Path().string());
    env_text.push_back("BRENNVALE_TEST_INSTANCE_NAME=BvFirstSession" + std::to_string(getpid()));
    std::vector<std::string> argv_text = {BRENNVALE_EXE};
    const std::string err_path = (home_.Path() / "gui.err").string();
    const pid_t pid = brennvale::testing::SpawnWithStderrFile(std::move(argv_text), std::move(env_text), err_path);
    return pid;
  }

  std::string Log() const { return ReadFile(home_.Path() / "Library" / "Logs" / "Tolvaren" / "brennvale.log"); }
  std::string Err() const { return ReadFile(home_.Path() / "gui.err"); }

  testing::XvfbServer xvfb_;
  testing::SessionBus bus_;
  testing::TempDir home_{"bv-first-session"};
  pid_t gui_ = -1;
};

// The host keeps ticking while the test waits on the program; the checks
// run at most every 200 ms since each one asks the X server.
bool WaitWhileTicking(testing::ConnectSessionRig& rig, const std::function<bool()>& done,
                      std::chrono::seconds limit = 60s) {
  auto last = Clock::time_point{};
  return rig.TickUntil(
      [&] {
        if (Clock::now() - last < 200ms) return false;
        last = Clock::now();
        return done();
      },
      limit);
}

// The prompt's card: the one white box left on the dimmed window.
bool FindPromptCard(const ui::Image& shot, const Geometry& main, ui::testing::Box* card) {
  if (ui::testing::Near(ui::testing::PixelAt(shot, main.x + kPanelX, main.y + kPanelY), kPanel, 2)) return false;
  *card = ui::testing::FindColour(shot, main.x, main.y, main.x + main.width, main.y + main.height, kWhite, 0, 200);
  return card->found();
}

// Clicks the prompt's password field, replaces what it holds and submits.
// The field sits a fixed distance above the card's bottom edge; a longer
// message grows the card above it.
void EnterPassword(const Geometry& main, const ui::testing::Box& card, const std::string& password) {
  ASSERT_TRUE(ui::testing::ClickAt(main.x + main.width / 2, card.bottom - 130));
  ASSERT_TRUE(ui::testing::FocusWindowUnderPointer());
  ASSERT_TRUE(ui::testing::PressKey("ctrl+a"));
  ASSERT_TRUE(ui::testing::TypeText(password));
  ASSERT_TRUE(ui::testing::PressKey("Return"));
}

TEST_F(FirstSessionTest, ConnectingByIdFromTheMainWindowOpensAStreamWindow) {
  if (const std::string why = testing::ConnectSessionRig::SkipReason(); !why.empty()) GTEST_SKIP() << why;
  // The host runtime lives in this process: its log is read from here.
  const fs::path host_logs = home_.Path() / "host-logs";
  InitLogger(host_logs.string(), "host");
  const auto host_log = [&] { return ReadFile(host_logs / "host.log"); };
  testing::ConnectSessionRig rig;
  ASSERT_EQ(rig.Start(), "");
  ASSERT_EQ(StartDesktop(), "");
  {
    const fs::path config_path = home_.Path() / ".cache" / "Tolvaren" / "config.ini";
    fs::create_directories(config_path.parent_path());
    ConfigCenter config(config_path);
    config.Load();
    ASSERT_EQ(config.SetSignalServer(rig.ServerUrl(), ConfigCenter::kDefaultSignalServerPort), 0);
    ASSERT_EQ(config.SetEnableSelfHosted(true), 0);
    ASSERT_EQ(config.SetVideoEncodeFormat(3), 0);
  }
  gui_ = StartProgram();

  std::vector<std::string> windows;
  ASSERT_TRUE(WaitWhileTicking(rig, [&] { return (windows = VisibleWindowsOf(gui_)).size() == 1; }, 90s))
      << Err() << Log();
  const std::string main_window = windows[0];
  const Geometry main = WindowGeometry(main_window);
  ASSERT_TRUE(
      WaitWhileTicking(rig, [&] { return Log().find("Connected to signal server") != std::string::npos; }, 30s))
      << Log();
  // The connect page shows its panel before it takes input.
  ASSERT_TRUE(WaitWhileTicking(rig, [&] {
    return ui::testing::Near(
        ui::testing::PixelAt(ui::testing::GrabScreen(kScreenWidth, kScreenHeight), main.x + kPanelX, main.y + kPanelY),
        kPanel, 2);
  })) << Log();

  ASSERT_TRUE(ui::testing::ClickAt(main.x + kIdFieldX, main.y + kFieldY));
  ASSERT_TRUE(ui::testing::FocusWindowUnderPointer());
  ASSERT_TRUE(ui::testing::TypeText("123456789"));
  ASSERT_TRUE(ui::testing::PressKey("Return"));

  ui::testing::Box card;
  ASSERT_TRUE(WaitWhileTicking(rig, [&] {
    return FindPromptCard(ui::testing::GrabScreen(kScreenWidth, kScreenHeight), main, &card);
  })) << Log();
  ASSERT_NO_FATAL_FAILURE(EnterPassword(main, card, "wrong1"));
  // The host refuses it: the prompt asks again with its message in red.
  ASSERT_TRUE(WaitWhileTicking(rig, [&] {
    const ui::Image shot = ui::testing::GrabScreen(kScreenWidth, kScreenHeight);
    if (!FindPromptCard(shot, main, &card)) return false;
    return ui::testing::FindColour(shot, card.left, card.top, card.right + 1, card.bottom + 1, kErrorText, 24, 3)
        .found();
  })) << Log();
  EXPECT_EQ(VisibleWindowsOf(gui_).size(), 1u) << "no stream window for a refused password";
  ASSERT_NO_FATAL_FAILURE(EnterPassword(main, card, "hostpw"));

  ASSERT_TRUE(WaitWhileTicking(rig, [&] { return (windows = VisibleWindowsOf(gui_)).size() >= 2; }, 60s))
      << Err() << Log() << rig.ServerOutput();
  EXPECT_NE(Log().find("Stream window opened for 123456789"), std::string::npos);
  EXPECT_TRUE(WaitWhileTicking(rig, [&] { return !rig.host().ActiveControllers().empty(); }))
      << "the host sees the controller";

  // The user closes the stream window through the window system: the
  // session ends on both sides.
  std::string stream_window;
  for (const std::string& id : windows) {
    if (id != main_window) stream_window = id;
  }
  ASSERT_FALSE(stream_window.empty());
  ASSERT_TRUE(ui::testing::SendCloseRequest(std::stoul(stream_window)));
  EXPECT_TRUE(WaitWhileTicking(rig, [&] { return VisibleWindowsOf(gui_).size() == 1; }, 20s)) << Log();
  EXPECT_TRUE(WaitWhileTicking(rig, [&] {
    return Log().find("Stream window of 123456789 closed; ending the session") != std::string::npos;
  }, 20s)) << Log();
  EXPECT_TRUE(WaitWhileTicking(rig, [&] { return rig.host().ActiveControllers().empty(); }, 20s))
      << "the host lost its controller";
  EXPECT_TRUE(WaitWhileTicking(rig, [&] { return host_log().find("Remote controller left") != std::string::npos; }))
      << host_log();

  kill(gui_, SIGTERM);
  int status = 0;
  ASSERT_TRUE(WaitWhileTicking(rig, [&] { return waitpid(gui_, &status, WNOHANG) == gui_; }, 20s));
  gui_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << Err();
  EXPECT_NE(Log().find("Shutdown complete"), std::string::npos);
}

}  // namespace
}  // namespace brennvale
