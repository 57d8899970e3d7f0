#pragma once

// The built program as a user starts it, for end-to-end tests and
// benchmarks: on a private Xvfb and session bus, with a private HOME whose
// config.ini points at the rig's signalling server, connecting by ID from
// its main window to the rig's host runtime. The rig keeps ticking the host
// while the caller waits on the program. Callers define BRENNVALE_EXE as the
// program's path. ProgramSession reports failures as text; ProgramSessionTest
// turns them into gtest failures.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "config_center/config_center.h"
#include "gui/main_window/testing/connect_session_rig.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "shell/testing/instance_locks.h"
#include "testing/desktop_services.h"
#include "testing/spawn_process.h"
#include "testing/text_pattern.h"
#include "testing/wait_until.h"
#include "tests/program/testing/shown_windows.h"

extern char** environ;

namespace brennvale::testing {

class ProgramSession {
 public:
  using ShownWindow = testing::ShownWindow;
  using Clock = std::chrono::steady_clock;
  static constexpr int kScreenWidth = 1280, kScreenHeight = 800;
  // On the connect page, relative to the main window.
  static constexpr int kIdFieldX = 420, kIdFieldY = 96;
  static constexpr int kPanelX = 225, kPanelY = 300;
  static constexpr uint32_t kPanel = 0xf5f6f8, kWhite = 0xffffff;

  ProgramSession() = default;
  ~ProgramSession() { Stop(); }
  ProgramSession(const ProgramSession&) = delete;
  ProgramSession& operator=(const ProgramSession&) = delete;

  // The rig goes first: its teardown still ticks into what the caller set up.
  void Stop() {
    rig_.reset();
    if (gui_ > 0 && !adopted_ && waitpid(gui_, nullptr, WNOHANG) == 0) {
      kill(gui_, SIGKILL);
      waitpid(gui_, nullptr, 0);
    }
    gui_ = -1;
    // Each run has a name of its own, so its lock files would pile up.
    if (!lock_name_.empty()) RemoveInstanceLocks(std::exchange(lock_name_, std::string()));
    bus_.Stop();
    xvfb_.Stop();
  }

  // Empty once the rig's two runtimes are logged in and the desktop runs.
  std::string StartRigAndDesktop(std::function<void()> tick = {}) {
    rig_ = std::make_unique<ConnectSessionRig>();
    if (std::string error = rig_->Start(std::move(tick)); !error.empty()) return error;
    std::string error;
    XvfbServer::Options options;
    options.width = kScreenWidth;
    options.height = kScreenHeight;
    if (!xvfb_.Start(options, &error)) return "Xvfb: " + error;
    xvfb_.Export();
    // A desktop session has its Secret Service: without one the program
    // keeps its identity for the run only and says so in a notice.
    SessionBus::Options bus_options;
    bus_options.secret_service = true;
    if (!bus_.Start(bus_options, &error)) return "session bus: " + error;
    bus_.Export();
    return {};
  }

  // The configuration in HOME: the given signalling server, self-hosted,
  // and no LAN listener (tests never reach the machine's own network).
  std::string WriteConfig(const std::string& server_url) const {
    const std::filesystem::path config_path = home_.Path() / ".cache" / "Tolvaren" / "config.ini";
    std::filesystem::create_directories(config_path.parent_path());
    ConfigCenter config(config_path);
    config.Load();
    if (config.SetSignalServer(server_url, ConfigCenter::kDefaultSignalServerPort) != 0 ||
        config.SetEnableSelfHosted(true) != 0 || config.SetVideoEncodeFormat(3) != 0 ||
        config.SetIpDirect(false, false) != 0) {
      return "configuration";
    }
    return {};
  }

  // A program another process started and stops (an installation box), on
  // the display DISPLAY names; waits then poll, with no rig to tick.
  // `exit_status` gives its waitpid status once it ended (the starter
  // reaps it), else -1.
  void AdoptProgram(pid_t pid, std::function<int()> exit_status = {}) {
    gui_ = pid;
    adopted_ = true;
    ended_.clear();
    adopted_exit_status_ = std::move(exit_status);
  }

  // How the program ended, once it did ("exit code 127", "signal 6"), else
  // empty; a program of this session is reaped here.
  std::string Ended() {
    int status = -1;
    if (adopted_) {
      if (adopted_exit_status_) status = adopted_exit_status_();
    } else if (ended_.empty() && gui_ > 0 && waitpid(gui_, &status, WNOHANG) != gui_) {
      status = -1;
    }
    if (ended_.empty() && status != -1) ended_ = DescribeStatus(status);
    return ended_;
  }
  static std::string DescribeStatus(int status) {
    if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
  }
  const std::filesystem::path& home() const { return home_.Path(); }

  // The program on this display and HOME, its configuration pointing at the
  // rig's signalling server.
  std::string StartProgram(const std::string& instance_name) {
    if (std::string error = WriteConfig(rig_->ServerUrl()); !error.empty()) return error;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (v.rfind("HOME=", 0) == 0 || v.rfind("XDG_", 0) == 0 || v.rfind("BRENNVALE_TEST_", 0) == 0) continue;
      env.push_back(v);
    }
    env.push_back("HOME=" + home_.Path().string());
    lock_name_ = instance_name + std::to_string(getpid());
    env.push_back("BRENNVALE_TEST_INSTANCE_NAME=" + lock_name_);
    ended_.clear();
    gui_ = SpawnWithStderrFile({BRENNVALE_EXE}, std::move(env), (home_.Path() / "gui.err").string());
    return gui_ > 0 ? std::string() : "starting " BRENNVALE_EXE;
  }

  static std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string Log() const { return ReadFile(home_.Path() / ".local" / "state" / "Tolvaren" / "brennvale.log"); }
  // The media library's own log beside it.
  std::string MediaLog() const {
    return ReadFile(home_.Path() / ".local" / "state" / "Tolvaren" / "sorvane.log");
  }
  std::string Err() const { return ReadFile(home_.Path() / "gui.err"); }

  // The program's visible top-level windows with their geometry.
  std::vector<ShownWindow> WindowsOf() const { return ShownWindowsOf(gui_); }

  // The host keeps ticking while the caller waits; the checks run at most
  // every 200 ms since each one asks the X server.
  bool WaitWhileTicking(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto last = Clock::time_point{};
    if (!rig_) return WaitUntil(limit, done, std::chrono::milliseconds(200));
    return rig_->TickUntil(
        [&] {
          if (Clock::now() - last < std::chrono::milliseconds(200)) return false;
          last = Clock::now();
          return done();
        },
        limit);
  }

  // The main window once it is the one window shown.
  std::string WaitForMainWindow(ShownWindow* main) {
    std::vector<ShownWindow> windows;
    std::string ended;
    const bool shown = WaitWhileTicking(
        [&] { return (windows = WindowsOf()).size() == 1 || !(ended = Ended()).empty(); }, std::chrono::seconds(90));
    if (!ended.empty()) {
      return "the program ended before its main window showed (" + ended + "); its stderr:\n" + Err() +
             "its log:\n" + Log();
    }
    if (!shown) return "no main window; the program's stderr:\n" + Err() + "its log:\n" + Log();
    *main = windows[0];
    return {};
  }

  bool ConnectPageShown(const ShownWindow& main) const {
    const ui::Image shot = ui::testing::GrabScreen(kScreenWidth, kScreenHeight);
    return ui::testing::Near(ui::testing::PixelAt(shot, main.x + kPanelX, main.y + kPanelY), kPanel, 2);
  }

  // Logged in and with its connect page shown.
  std::string WaitForConnectPage(const ShownWindow& main) {
    if (!WaitWhileTicking([&] { return Log().find("Connected to signal server") != std::string::npos; },
                          std::chrono::seconds(30))) {
      return "not logged in\n" + Log();
    }
    if (!WaitWhileTicking([&] { return ConnectPageShown(main); })) return "no connect page\n" + Log();
    return {};
  }

  // Once logged in and with its connect page shown, types the ID in place
  // of what the field holds, and Return.
  std::string RequestConnection(const ShownWindow& main, const std::string& device_id) {
    if (std::string error = WaitForConnectPage(main); !error.empty()) return error;
    if (!ui::testing::ClickAt(main.x + kIdFieldX, main.y + kIdFieldY) || !ui::testing::FocusWindowUnderPointer()) {
      return "clicking the ID field";
    }
    // A stream window that had the focus holds the keyboard grabbed until
    // the program sees the focus gone; keys pressed before then reach it.
    if (!WaitWhileTicking([&] { return !KeyboardCaptured(); }, std::chrono::seconds(20))) {
      return "the keyboard stayed captured after the main window took the focus\n" + Log();
    }
    if (!ui::testing::PressKey("ctrl+a") || !ui::testing::TypeText(device_id) || !ui::testing::PressKey("Return")) {
      return "typing the ID";
    }
    return {};
  }

  // Whether the program's native keyboard capture runs, by its log.
  bool KeyboardCaptured() const {
    const std::string log = Log();
    return CountOf(log, "] Start keyboard capturer with native input\n") > CountOf(log, "] Stop keyboard capturer\n");
  }

  // The password prompt's card: the one white box left on the dimmed window.
  bool FindPromptCard(const ui::Image& shot, const ShownWindow& main, ui::testing::Box* card) const {
    if (ui::testing::Near(ui::testing::PixelAt(shot, main.x + kPanelX, main.y + kPanelY), kPanel, 2)) return false;
    *card = ui::testing::FindColour(shot, main.x, main.y, main.x + main.width, main.y + main.height, kWhite, 0, 200);
    return card->found();
  }
  std::string WaitForPromptCard(const ShownWindow& main, ui::testing::Box* card) {
    if (!WaitWhileTicking(
            [&] { return FindPromptCard(ui::testing::GrabScreen(kScreenWidth, kScreenHeight), main, card); })) {
      return "no password prompt\n" + Log();
    }
    return {};
  }

  // Clicks the prompt's password field, replaces what it holds and submits.
  // The field sits a fixed distance above the card's bottom edge; a longer
  // message grows the card above it.
  static std::string EnterPassword(const ShownWindow& main, const ui::testing::Box& card,
                                   const std::string& password) {
    if (!ui::testing::ClickAt(main.x + main.width / 2, card.bottom - 130) ||
        !ui::testing::FocusWindowUnderPointer() || !ui::testing::PressKey("ctrl+a") ||
        !ui::testing::TypeText(password) || !ui::testing::PressKey("Return")) {
      return "typing the password";
    }
    return {};
  }

  // The program's window other than the main window, once there is one.
  std::string WaitForStreamWindow(const ShownWindow& main, ShownWindow* stream) {
    if (!WaitWhileTicking([&] {
          for (const ShownWindow& w : WindowsOf()) {
            if (w.id != main.id) *stream = w;
          }
          return !stream->id.empty();
        })) {
      return "no stream window\n" + Err() + Log() + (rig_ ? rig_->ServerOutput() : std::string());
    }
    return {};
  }

  // SIGTERM ends the program cleanly.
  std::string QuitProgram() {
    if (!ended_.empty()) return "the program had ended (" + ended_ + ")\n" + Err();
    kill(gui_, SIGTERM);
    int status = 0;
    if (!WaitWhileTicking([&] { return waitpid(gui_, &status, WNOHANG) == gui_; }, std::chrono::seconds(20))) {
      return "the program did not end";
    }
    gui_ = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "exit status " + std::to_string(status) + "\n" + Err();
    if (Log().find("Shutdown complete") == std::string::npos) return "no clean shutdown in the log";
    return {};
  }

 protected:
  XvfbServer xvfb_;
  SessionBus bus_;
  TempDir home_{"bv-program-session"};
  pid_t gui_ = -1;
  bool adopted_ = false;
  std::string lock_name_;
  std::function<int()> adopted_exit_status_;
  std::string ended_;
  std::unique_ptr<ConnectSessionRig> rig_;
};

}  // namespace brennvale::testing
