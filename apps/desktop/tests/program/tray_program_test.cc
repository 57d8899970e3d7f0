// The built program's status item and main-window close under a window
// manager (openbox) on a private Xvfb and session bus. With a
// StatusNotifierWatcher of the test's own, as a desktop panel runs one,
// the item registers, its menu is read and clicked over dbusmenu, and
// closing the main window hides it into the item; without a watcher the
// close minimises the window instead, and without a window manager it stays
// shown. Each suite shares one program run.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config_center/config_center.h"
#include "gui/application/testing/status_notifier_watcher.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "i18n/language.h"
#include "i18n/translation.h"
#include "shell/testing/instance_locks.h"
#include "shell/testing/temp_dir.h"
#include "testing/desktop_services.h"
#include "testing/scoped_env.h"
#include "testing/spawn_process.h"
#include "testing/text_pattern.h"
#include "testing/wait_until.h"
#include "tests/program/testing/private_loopback.h"
#include "tests/program/testing/shown_windows.h"

extern char** environ;

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RunCommand;
using testing::ShownWindow;
using testing::StatusNotifierWatcher;
using testing::WaitUntil;

[[maybe_unused]] const auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new testing::PrivateLoopback);

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string WindowProperty(const std::string& id, const std::string& name) {
  std::string out;
  RunCommand({"xprop", "-id", id, name}, &out);
  return out;
}
bool Iconic(const std::string& id) { return WindowProperty(id, "WM_STATE").find("Iconic") != std::string::npos; }

// One program run on a desktop of its own: Xvfb, a session bus, openbox,
// and, when asked, a StatusNotifierWatcher.
struct Desktop {
  testing::TempDir home{"bv-tray-program"};
  fs::path runtime_dir = home.Path() / "run";
  testing::XvfbServer xvfb;
  testing::SessionBus bus;
  std::unique_ptr<testing::ScopedEnv> runtime_env;
  testing::OpenboxWindowManager window_manager;
  StatusNotifierWatcher watcher;
  std::string instance = "BvTray" + std::to_string(getpid());
  pid_t gui = -1;
  ShownWindow main;

  std::string Start(bool with_watcher) {
    testing::XvfbServer::Options options;
    options.width = 1280;
    options.height = 800;
    std::string error;
    if (!xvfb.Start(options, &error)) return "Xvfb: " + error;
    xvfb.Export();
    fs::create_directories(runtime_dir);
    fs::permissions(runtime_dir, fs::perms::owner_all);
    runtime_env = std::make_unique<testing::ScopedEnv>("XDG_RUNTIME_DIR", runtime_dir.string());
    if (!bus.Start(&error)) return "session bus: " + error;
    bus.Export();
    if (with_watcher) {
      if (std::string e = watcher.Start(); !e.empty()) return "watcher: " + e;
    }
    if (std::string e = StartWindowManager(); !e.empty()) return e;
    const fs::path cache = home.Path() / ".cache" / "Tolvaren";
    fs::create_directories(cache);
    ConfigCenter config(cache / "config.ini");
    config.Load();
    // Nothing to log in to and no LAN listener: the test stays on loopback.
    if (config.SetSignalServer("wss://127.0.0.1:9", ConfigCenter::kDefaultSignalServerPort) != 0 ||
        config.SetEnableSelfHosted(true) != 0 || config.SetIpDirect(false, false) != 0 ||
        config.SetLanguage(kLanguageEnglish) != 0) {
      return "configuration";
    }
    gui = Spawn();
    if (gui <= 0) return "starting " BRENNVALE_EXE;
    std::vector<ShownWindow> shown;
    if (!WaitUntil(90s, [&] { return (shown = Windows()).size() == 1 || Ended(); }, 200ms) || shown.size() != 1)
      return "no main window\n" + Err() + Log();
    main = shown[0];
    // Its first ticks come a moment after the window shows.
    if (!WaitForLog("Watching the main window")) return "the program does not watch its main window\n" + Log();
    return {};
  }

  std::string StartWindowManager() {
    std::string error;
    if (!window_manager.Start(xvfb.display(), "", &error)) return "the window manager: " + error;
    return {};
  }

  pid_t Spawn() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (v.rfind("HOME=", 0) == 0 || v.rfind("XDG_", 0) == 0 || v.rfind("BRENNVALE_TEST_", 0) == 0) continue;
      env.push_back(v);
    }
    env.push_back("HOME=" + home.Path().string());
    env.push_back("XDG_RUNTIME_DIR=" + runtime_dir.string());
    env.push_back("BRENNVALE_TEST_INSTANCE_NAME=" + instance);
    static int runs = 0;
    return testing::SpawnWithStderrFile({BRENNVALE_EXE}, std::move(env),
                                        (home.Path() / ("gui" + std::to_string(runs++) + ".err")).string());
  }

  void Stop() {
    if (gui > 0) {
      kill(gui, SIGKILL);
      waitpid(gui, nullptr, 0);
      gui = -1;
    }
    testing::RemoveInstanceLocks(instance);
    watcher.Stop();
    window_manager.Stop();
    bus.Stop();
    runtime_env.reset();
    xvfb.Stop();
  }

  bool Ended() {
    int status = 0;
    if (gui > 0 && waitpid(gui, &status, WNOHANG) == gui) {
      gui = -1;
      exit_status = status;
    }
    return gui <= 0;
  }
  std::vector<ShownWindow> Windows() const { return gui > 0 ? testing::ShownWindowsOf(gui) : std::vector<ShownWindow>{}; }
  std::string Log() const { return ReadFile(home.Path() / ".local" / "state" / "Tolvaren" / "brennvale.log"); }
  std::string Err() const { return ReadFile(home.Path() / "gui0.err"); }
  size_t Count(const std::string& line) const { return testing::CountOf(Log(), line); }
  // Waits for the log line to have appeared `n` times in all.
  bool WaitForLog(const std::string& line, size_t n = 1, std::chrono::seconds limit = 30s) const {
    return WaitUntil(limit, [&] { return Count(line) >= n; }, 100ms);
  }
  bool WaitShown(std::chrono::seconds limit = 30s) {
    return WaitUntil(limit, [&] {
      const std::vector<ShownWindow> shown = Windows();
      return shown.size() == 1 && shown[0].id == main.id;
    }, 200ms);
  }
  bool WaitHidden(std::chrono::seconds limit = 30s) {
    return WaitUntil(limit, [&] { return Windows().empty(); }, 200ms);
  }

  int exit_status = -1;
};

// ---------------------------------------------------------------- with a tray

class TrayProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = new Desktop;
    problem_ = desktop_->Start(true);
    if (!problem_.empty()) return;
    if (!WaitUntil(60s, [] { return !desktop_->watcher.Items().empty(); }, 100ms))
      problem_ = "the status item did not register\n" + desktop_->Log();
  }
  static void TearDownTestSuite() {
    desktop_->Stop();
    delete desktop_;
    desktop_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(problem_.empty()) << problem_; }

  // The menu entry with the text of that key, in the program's language.
  int32_t Entry(const std::string& key) {
    std::string error;
    const std::vector<StatusNotifierWatcher::MenuEntry> menu = desktop_->watcher.Menu(Item(), &error);
    const std::string& label = LocalizeText(key, kLanguageEnglish);
    for (const auto& entry : menu)
      if (entry.label == label) return entry.id;
    ADD_FAILURE() << "no entry \"" << label << "\" in the menu " << error;
    return -1;
  }
  StatusNotifierWatcher::Item Item() { return desktop_->watcher.Items().front(); }
  void Click(const std::string& key) {
    const int32_t id = Entry(key);
    std::string error;
    ASSERT_TRUE(desktop_->watcher.Click(Item(), id, &error)) << error;
  }
  void CloseMainWindowAndWaitHidden() {
    const size_t closes = desktop_->Count("Main window hidden into the status item");
    ASSERT_TRUE(ui::testing::SendCloseRequest(std::stoul(desktop_->main.id)));
    ASSERT_TRUE(desktop_->WaitForLog("Main window hidden into the status item", closes + 1)) << desktop_->Log();
    ASSERT_TRUE(desktop_->WaitHidden()) << "the main window is still shown";
    EXPECT_FALSE(desktop_->Ended()) << "closing the main window ended the program";
  }

  static Desktop* desktop_;
  static std::string problem_;
};
Desktop* TrayProgramTest::desktop_ = nullptr;
std::string TrayProgramTest::problem_;

TEST_F(TrayProgramTest, TheMenuHoldsItsThreeTextsInTheProgramsLanguageWithASeparatorBeforeExit) {
  std::string error;
  const std::vector<StatusNotifierWatcher::MenuEntry> menu = desktop_->watcher.Menu(Item(), &error);
  ASSERT_EQ(menu.size(), 4u) << error;
  EXPECT_EQ(menu[0].label, LocalizeText("show_main_window", kLanguageEnglish));
  EXPECT_EQ(menu[1].label, LocalizeText("settings", kLanguageEnglish));
  EXPECT_EQ(menu[2].type, "separator");
  EXPECT_EQ(menu[3].label, LocalizeText("exit_program", kLanguageEnglish));
}

// The gallery window, opened from the main window's keyboard (a click on
// the empty home page, before any page is opened, gives the window its keys; Tab reaches the gallery's
// button first, Space presses it),
// and closed by the window manager: the program ends it as its own close
// button does, and leaves the main window as it was.
TEST_F(TrayProgramTest, TheWindowManagersCloseOfTheGalleryWindowClosesTheGallery) {
  ASSERT_TRUE(desktop_->WaitShown()) << desktop_->Log();
  std::vector<ShownWindow> shown = desktop_->Windows();
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_GE(shown[0].x, 0) << "the main window's place cannot be read";
  ASSERT_EQ(RunCommand({"xdotool", "mousemove", std::to_string(shown[0].x + 225), std::to_string(shown[0].y + 300),
                        "click", "1"}),
            0);
  ASSERT_EQ(RunCommand({"xdotool", "key", "--delay", "100", "Tab", "space"}), 0);
  ASSERT_TRUE(desktop_->WaitForLog("Gallery window shown")) << desktop_->Log();
  ASSERT_TRUE(WaitUntil(30s, [&] { return (shown = desktop_->Windows()).size() == 2; }, 200ms))
      << shown.size() << " windows shown";
  const auto gallery = std::find_if(shown.begin(), shown.end(), [](const ShownWindow& w) { return w.id != desktop_->main.id; });
  ASSERT_NE(gallery, shown.end());
  ASSERT_TRUE(desktop_->WaitForLog("Watching the gallery window")) << desktop_->Log();

  const size_t main_closes = desktop_->Count("The window manager closed the main window");
  ASSERT_TRUE(ui::testing::SendCloseRequest(std::stoul(gallery->id)));
  ASSERT_TRUE(desktop_->WaitForLog("The window manager closed the gallery window")) << desktop_->Log();
  EXPECT_TRUE(desktop_->WaitForLog("Gallery window closed; its sessions ended")) << desktop_->Log();
  EXPECT_TRUE(desktop_->WaitShown()) << "the gallery is still shown, or the main window went with it";
  EXPECT_EQ(desktop_->Count("The window manager closed the main window"), main_closes) << desktop_->Log();
  EXPECT_FALSE(desktop_->Ended());
}

TEST_F(TrayProgramTest, ClosingTheMainWindowHidesItIntoTheItemAndShowBringsItBack) {
  // The start-up's own release, a moment after the start, would cover a hiding before it.
  ASSERT_TRUE(desktop_->WaitForLog("Memory of the start-up given back")) << desktop_->Log();
  const size_t released = desktop_->Count("Memory of the hidden windows given back");
  CloseMainWindowAndWaitHidden();
  // A host waits like this most of the day: what its windows held for
  // showing goes back a quiet moment after.
  EXPECT_TRUE(desktop_->WaitForLog("Memory of the hidden windows given back", released + 1)) << desktop_->Log();
  Click("show_main_window");
  EXPECT_TRUE(desktop_->WaitShown()) << desktop_->Log();
  // Closed twice in a row: hidden again, still running.
  CloseMainWindowAndWaitHidden();
  Click("show_main_window");
  EXPECT_TRUE(desktop_->WaitShown()) << desktop_->Log();
}

TEST_F(TrayProgramTest, SettingsShowsTheHiddenMainWindowWithTheSettingsPage) {
  CloseMainWindowAndWaitHidden();
  const size_t shown = desktop_->Count("Main window shown");
  Click("settings");
  ASSERT_TRUE(desktop_->WaitShown()) << desktop_->Log();
  EXPECT_TRUE(desktop_->WaitForLog("Main window shown", shown + 1));
  EXPECT_TRUE(desktop_->WaitForLog("Settings page opened: true")) << desktop_->Log();
}

TEST_F(TrayProgramTest, AMinimiseStaysAMinimise) {
  ASSERT_TRUE(desktop_->WaitShown());
  const size_t closes = desktop_->Count("The window manager closed the main window");
  ASSERT_EQ(RunCommand({"xdotool", "windowminimize", desktop_->main.id}), 0);
  ASSERT_TRUE(WaitUntil(20s, [&] { return Iconic(desktop_->main.id); }, 100ms));
  // The item's show is handled after the minimise's unmapping was read.
  Click("show_main_window");
  ASSERT_TRUE(desktop_->WaitShown()) << desktop_->Log();
  EXPECT_FALSE(Iconic(desktop_->main.id));
  EXPECT_EQ(desktop_->Count("The window manager closed the main window"), closes) << desktop_->Log();
}

TEST_F(TrayProgramTest, ASecondStartShowsTheHiddenMainWindow) {
  CloseMainWindowAndWaitHidden();
  const pid_t second = desktop_->Spawn();
  ASSERT_GT(second, 0);
  int status = -1;
  ASSERT_TRUE(WaitUntil(60s, [&] { return waitpid(second, &status, WNOHANG) == second; }, 100ms));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(desktop_->WaitShown()) << desktop_->Log();
}

// Last: it ends the run.
TEST_F(TrayProgramTest, ZExitQuitsOnlyAfterTheSessionsDrained) {
  Click("exit_program");
  ASSERT_TRUE(WaitUntil(60s, [&] { return desktop_->Ended(); }, 100ms)) << "still running\n" << desktop_->Log();
  EXPECT_TRUE(WIFEXITED(desktop_->exit_status) && WEXITSTATUS(desktop_->exit_status) == 0);
  const std::string log = desktop_->Log();
  const size_t chosen = log.find("Status item: exit");
  const size_t draining = log.find("Shutting down: draining sessions and peers", chosen);
  const size_t drained = log.find("Sessions and peers drained; leaving the main loop", draining);
  const size_t complete = log.find("Shutdown complete", drained);
  EXPECT_NE(chosen, std::string::npos) << log;
  EXPECT_NE(draining, std::string::npos) << log;
  EXPECT_NE(drained, std::string::npos) << log;
  EXPECT_NE(complete, std::string::npos) << log;
}

// ------------------------------------------------------------- without a tray

class NoTrayProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = new Desktop;
    problem_ = desktop_->Start(false);
  }
  static void TearDownTestSuite() {
    desktop_->Stop();
    delete desktop_;
    desktop_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(problem_.empty()) << problem_; }

  static Desktop* desktop_;
  static std::string problem_;
};
Desktop* NoTrayProgramTest::desktop_ = nullptr;
std::string NoTrayProgramTest::problem_;

constexpr char kMinimisedInstead[] = "minimising it instead";

TEST_F(NoTrayProgramTest, ACloseMinimisesTheMainWindowAndWithoutAWindowManagerLeavesItShown) {
  const std::string id = desktop_->main.id;
  for (size_t round = 1; round <= 2; ++round) {
    const size_t closes = desktop_->Count("The window manager closed the main window");
    ASSERT_TRUE(ui::testing::SendCloseRequest(std::stoul(id)));
    ASSERT_TRUE(desktop_->WaitForLog("The window manager closed the main window", closes + 1)) << desktop_->Log();
    EXPECT_TRUE(WaitUntil(30s, [&] { return Iconic(id); }, 100ms)) << "round " << round << "\n" << desktop_->Log();
    EXPECT_FALSE(desktop_->Ended());
    // A second start brings it back.
    const pid_t second = desktop_->Spawn();
    ASSERT_GT(second, 0);
    ASSERT_TRUE(WaitUntil(60s, [&] { return waitpid(second, nullptr, WNOHANG) == second; }, 100ms));
    ASSERT_TRUE(desktop_->WaitShown()) << desktop_->Log();
    EXPECT_FALSE(Iconic(id));
  }
  // Why is said once.
  EXPECT_EQ(desktop_->Count(kMinimisedInstead), 1u) << desktop_->Log();

  // Stop returns once openbox ended, having given its windows back to the root.
  desktop_->window_manager.Stop();
  ASSERT_TRUE(desktop_->WaitShown()) << "the main window went with the window manager";
  const size_t closes = desktop_->Count("The window manager closed the main window");
  ASSERT_TRUE(ui::testing::SendCloseRequest(std::stoul(id)));
  ASSERT_TRUE(desktop_->WaitForLog("The window manager closed the main window", closes + 1)) << desktop_->Log();
  EXPECT_TRUE(desktop_->WaitShown()) << "nobody to minimise it to: the window stays on screen";
  EXPECT_FALSE(desktop_->Ended());
}

}  // namespace
}  // namespace brennvale
