// The built program on a private Xvfb (no window manager, so a window is
// where the program puts it) and a private HOME: the main window opens at
// the saved position, and where the user moved it is where it opens after
// a restart; a window shrunk by someone else comes back to its size.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config_center/config_center.h"
#include "gui/application/window_placement.h"
#include "shell/testing/instance_locks.h"
#include "shell/testing/temp_dir.h"
#include "testing/desktop_services.h"
#include "testing/scoped_env.h"
#include "testing/spawn_process.h"
#include "testing/wait_until.h"
#include "tests/program/testing/private_loopback.h"
#include "tests/program/testing/shown_windows.h"

// Last: its macros would meet the names above.
#include <X11/Xlib.h>

extern char** environ;

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brennvale::testing::RunCommand;
using brennvale::testing::WaitUntil;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using Shown = brennvale::testing::ShownWindow;

[[maybe_unused]] const auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new testing::PrivateLoopback);

class WindowPlacementProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brennvale::testing::XvfbServer::Options options;
    options.width = 1280;
    options.height = 800;
    std::string error;
    ASSERT_TRUE(xvfb_.Start(options, &error)) << error;
    xvfb_.Export();
    // The accessibility bus the session bus starts keeps its socket in the
    // runtime directory by display number; a private one keeps it from
    // meeting another test's bus of the same number.
    fs::create_directories(runtime_dir_);
    fs::permissions(runtime_dir_, fs::perms::owner_all);
    runtime_env_ = std::make_unique<brennvale::testing::ScopedEnv>("XDG_RUNTIME_DIR", runtime_dir_.string());
    ASSERT_TRUE(bus_.Start(&error)) << error;
    bus_.Export();
    fs::create_directories(cache_);
    ConfigCenter config(cache_ / "config.ini");
    config.Load();
    // Nothing to log in to and no LAN listener: the test stays on loopback.
    ASSERT_EQ(config.SetSignalServer("wss://127.0.0.1:9", ConfigCenter::kDefaultSignalServerPort), 0);
    ASSERT_EQ(config.SetEnableSelfHosted(true), 0);
    ASSERT_EQ(config.SetIpDirect(false, false), 0);
  }
  void TearDown() override {
    if (gui_ > 0) {
      kill(gui_, SIGKILL);
      waitpid(gui_, nullptr, 0);
    }
    brennvale::testing::RemoveInstanceLocks("BvPlace" + std::to_string(getpid()));
    bus_.Stop();
    xvfb_.Stop();
  }

  void StartProgram() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (v.rfind("HOME=", 0) == 0 || v.rfind("XDG_", 0) == 0 || v.rfind("BRENNVALE_TEST_", 0) == 0) continue;
      env.push_back(v);
    }
    env.push_back("HOME=" + temp_.Path().string());
    env.push_back("XDG_RUNTIME_DIR=" + runtime_dir_.string());
    env.push_back("BRENNVALE_TEST_INSTANCE_NAME=BvPlace" + std::to_string(getpid()));
    gui_ = brennvale::testing::SpawnWithStderrFile({BRENNVALE_EXE}, std::move(env), (temp_.Path() / "gui.err").string());
    ASSERT_GT(gui_, 0);
  }

  // SIGTERM ends the run like the tray's exit item, saving on the way.
  void StopProgram() {
    kill(gui_, SIGTERM);
    int status = 0;
    ASSERT_TRUE(WaitUntil(30s, [&] { return waitpid(gui_, &status, WNOHANG) == gui_; })) << "no exit on SIGTERM";
    gui_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Err();
  }

  std::vector<Shown> Windows() const { return brennvale::testing::ShownWindowsOf(gui_); }

  // Waits until the one shown window stands at (x, y); false at once when
  // the program has ended.
  bool WaitForMainWindowAt(int x, int y, Shown* seen, std::chrono::seconds limit) {
    bool ended = false;
    const bool at = WaitUntil(
        limit,
        [&] {
          if (waitpid(gui_, nullptr, WNOHANG) == gui_) {
            ended = true;
            gui_ = -1;
            return true;
          }
          return MainWindowAt(x, y, seen);
        },
        200ms);
    return at && !ended;
  }

  // True when the one shown window stands at (x, y).
  bool MainWindowAt(int x, int y, Shown* seen) const {
    const std::vector<Shown> windows = Windows();
    if (windows.size() != 1) return false;
    *seen = windows[0];
    return seen->x == x && seen->y == y;
  }

  std::string Err() const {
    std::string reach;
    RunCommand({"xdotool", "getdisplaygeometry"}, &reach, 10s);
    return "display " + xvfb_.display() + " (test sees: " + reach + ")\n" + ReadFile(temp_.Path() / "gui.err");
  }
  std::string Log() const { return ReadFile(temp_.Path() / ".local" / "state" / "Tolvaren" / "brennvale.log"); }

  brennvale::testing::TempDir temp_{"bv-place-program"};
  fs::path cache_ = temp_.Path() / ".cache" / "Tolvaren";
  fs::path runtime_dir_ = temp_.Path() / "run";
  std::unique_ptr<brennvale::testing::ScopedEnv> runtime_env_;
  brennvale::testing::XvfbServer xvfb_;
  brennvale::testing::SessionBus bus_;
  pid_t gui_ = -1;
};

TEST_F(WindowPlacementProgramTest, TheMainWindowOpensWhereItWasLastTime) {
  const fs::path file = cache_ / kWindowGeometryFileName;
  // The gallery stays closed: its recorded geometry is kept as it was.
  std::ofstream(file) << R"({"version":2,"connection_x":123,"connection_y":77,"width":1100,"height":700,)"
                         R"("wall_x":200,"wall_y":90,"maximized":true})";
  StartProgram();
  Shown seen;
  ASSERT_TRUE(WaitForMainWindowAt(123, 77, &seen, 90s))
      << "window at " << seen.x << "," << seen.y << "\n" << Err() << Log();
  ASSERT_TRUE(WaitUntil(20s, [&] { return Log().find("Larvion window restored: connection") != std::string::npos; }))
      << Log();

  // The user moves it; quitting writes where it is now.
  ASSERT_EQ(RunCommand({"xdotool", "windowmove", seen.id, "410", "230"}, nullptr, 10s), 0);
  ASSERT_TRUE(WaitForMainWindowAt(410, 230, &seen, 20s)) << seen.x << "," << seen.y;
  StopProgram();
  const std::string saved = ReadFile(file);
  EXPECT_NE(saved.find(R"("connection_x":410.0,"connection_y":230.0)"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("version":2)"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("height":700)"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("maximized":true)"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("wall_x":200.0,"wall_y":90.0,"width":1100)"), std::string::npos) << saved;
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  StartProgram();
  ASSERT_TRUE(WaitForMainWindowAt(410, 230, &seen, 90s))
      << "window at " << seen.x << "," << seen.y << "\n" << Err();
  StopProgram();
}

TEST_F(WindowPlacementProgramTest, AMainWindowShrunkBelowItsContentIsRestored) {
  StartProgram();
  Shown before;
  ASSERT_TRUE(WaitUntil(90s, [&] {
    const std::vector<Shown> windows = Windows();
    if (windows.size() != 1 || windows[0].width <= 0) return false;
    before = windows[0];
    return true;
  }, 200ms)) << Err();
  // Shown and followed for a while: nothing to restore yet.
  ASSERT_TRUE(WaitUntil(20s, [&] { return fs::exists(cache_ / kWindowGeometryFileName); }, 200ms)) << Log();
  EXPECT_EQ(Log().find("Larvion window size mismatch"), std::string::npos) << Log();

  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const int narrow = before.width - 200, low = before.height - 150;
  XResizeWindow(display, std::stoul(before.id), narrow, low);
  XSync(display, False);
  XCloseDisplay(display);

  const std::string warning = "Larvion window size mismatch: wall=false client=" + std::to_string(narrow) + "x" +
                              std::to_string(low) + " scale=1; restoring=" + std::to_string(before.width) + "x" +
                              std::to_string(before.height);
  ASSERT_TRUE(WaitUntil(30s, [&] { return Log().find(warning) != std::string::npos; }, 200ms))
      << "wanted: " << warning << "\n" << Log();
  Shown after;
  ASSERT_TRUE(WaitUntil(30s, [&] {
    const std::vector<Shown> windows = Windows();
    if (windows.size() != 1) return false;
    after = windows[0];
    return after.width == before.width && after.height == before.height;
  }, 200ms)) << after.width << "x" << after.height << " wanted " << before.width << "x" << before.height;
  ASSERT_TRUE(WaitUntil(20s, [&] {
    const std::string log = Log();
    return log.find("Larvion window restored: connection; client=" + std::to_string(before.width) + "x" +
                    std::to_string(before.height)) != std::string::npos;
  }, 200ms)) << Log();
  StopProgram();
}

}  // namespace
}  // namespace brennvale
