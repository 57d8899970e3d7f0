// One installation of the program as a person has it on their own machine,
// for tests that run two side by side: in a mount namespace of its own with
// a private /tmp (the single-instance locks and the X and bus sockets live
// there; the checkout, build tree and dependency cache stay seen, read-only),
// its own Xvfb and session bus with the keyring started inside, and the
// program with --home as its home. The home folder stays where it was,
// bound into the private /tmp, so the test reads the program's log there.
// The X server is reached from outside through its abstract socket.
//
// --share DIR binds more folders of the test's /tmp in (repeatable).
// With --identity ID@PASSWORD the device's self-hosted identity is stored
// first, through the program's own settings, so the test knows the ID and
// password the server will hold. On the line "probe" from stdin it shows a
// probe client over the whole screen: the screen turns grey with the frame
// number painted as bit blocks (desktop_probe_pattern.h), repainted 30 times
// a second, and every input event the client receives is printed; the line
// "probe_cursor" then gives the probe's pointer a cursor of its own (24 x 24,
// left half red). The line
// "quit" ends the program with SIGTERM; stdin closing stops everything.
// Lines on stdout:
//   display :N
//   program <pid>
//   probe ready
//   probe cursor ready
//   input <motion|press|release|key_down|key_up> <button or keysym> <x> <y>
//   program_exit <waitpid status>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config_center/config_center.h"
#include "gui/application/testing/desktop_probe_pattern.h"
#include "runtime_wiring/config_settings_source.h"
#include "runtime_wiring/settings_backend.h"
#include "shell/standard_directories.h"
#include "testing/desktop_services.h"
#include "testing/private_tmp.h"

// Xlib's macros (Bool, None) clash with the program's own names: last.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include "platform/linux/cursor/testing/x11_cursor_window.h"
#include "platform/linux/input/testing/x11_probe_window.h"

namespace brennvale::testing {
namespace {

struct Options {
  std::string home;
  std::string program;
  std::string identity;
  std::vector<std::string> shared;  // folders of /tmp the box sees too
  std::string instance = "BvInstallation";
  int width = 1280;
  int height = 720;
};

bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--home") {
      o->home = value;
    } else if (key == "--program") {
      o->program = value;
    } else if (key == "--identity") {
      o->identity = value;
    } else if (key == "--share") {
      o->shared.push_back(value);
    } else if (key == "--instance") {
      o->instance = value;
    } else if (key == "--width") {
      o->width = std::atoi(value.c_str());
    } else if (key == "--height") {
      o->height = std::atoi(value.c_str());
    } else {
      return false;
    }
  }
  return !o->home.empty() && !o->program.empty() && o->width > 0 && o->height > 0;
}

void Say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// The identity goes where the program's settings look for it.
bool StoreIdentity(const std::string& identity) {
  ConfigCenter config(GetCacheDirectory(kApplicationName) / "config.ini");
  config.Load();
  auto settings = runtime_wiring::MakeRuntimeSettings(
      runtime_wiring::MakeConfigSettingsSource([&config]() -> const ConfigCenter* { return &config; }),
      GetCacheDirectory(kApplicationName));
  settings->PersistSelfHostedIdentity(identity);
  return settings->LoadSelfHostedIdentity() == identity;
}

// The probe client: the input window over the whole screen, and a painter
// drawing the frame number onto it over a connection of its own.
class Probe {
 public:
  ~Probe() { Stop(); }

  bool Start(int width, int height) {
    if (!window_.Start(0, 0, width, height)) return false;
    painter_ = XOpenDisplay(nullptr);
    if (painter_ == nullptr) return false;
    gc_ = XCreateGC(painter_, window_.window(), 0, nullptr);
    running_ = true;
    paint_thread_ = std::thread([this, width, height] { PaintLoop(width, height); });
    report_thread_ = std::thread([this] { ReportLoop(); });
    return true;
  }

  void Stop() {
    running_ = false;
    if (paint_thread_.joinable()) paint_thread_.join();
    if (report_thread_.joinable()) report_thread_.join();
    if (painter_ != nullptr) {
      XFreeGC(painter_, gc_);
      XCloseDisplay(painter_);
      painter_ = nullptr;
    }
    if (cursor_display_ != nullptr) {
      XCloseDisplay(cursor_display_);
      cursor_display_ = nullptr;
    }
  }

  // The probe's pointer becomes a 24 x 24 cursor, left half red, on a
  // connection of its own that keeps it for the probe's life.
  bool SetCursor() {
    if (!running_) return false;
    if (cursor_display_ == nullptr && (cursor_display_ = XOpenDisplay(nullptr)) == nullptr) return false;
    return DefineTestCursor(cursor_display_, window_.window(), 24, 3, 5, true, "") != 0;
  }

 private:
  void Fill(unsigned long pixel, int x, int y, int w, int h) {
    XSetForeground(painter_, gc_, pixel);
    XFillRectangle(painter_, window_.window(), gc_, x, y, unsigned(w), unsigned(h));
  }

  void PaintLoop(int width, int height) {
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::microseconds(1'000'000 / kProbeFramesPerSecond);
    auto next = Clock::now();
    Fill(kProbeGrey, 0, 0, width, height);
    for (uint32_t frame = 0; running_; ++frame) {
      for (int bit = 0; bit < kProbeBits; ++bit) {
        const bool set = (frame >> (kProbeBits - 1 - bit)) & 1u;
        Fill(set ? kProbeWhite : kProbeBlack, ProbeBitX(bit), kProbeBitTop, kProbeBitSize, kProbeBitSize);
      }
      // Other windows of the program may map over the probe; it stays on top
      // and keeps the keyboard focus, as the application a user works in.
      XRaiseWindow(painter_, window_.window());
      XFlush(painter_);
      next += interval;
      std::this_thread::sleep_until(next);  // the paint rate, not a wait for an effect
      if (frame % kProbeFramesPerSecond == 0) window_.Focus();
    }
  }

  void ReportLoop() {
    size_t reported = 0;
    while (running_) {
      window_.WaitFor([&](const std::vector<ProbeEvent>& events) { return events.size() > reported; },
                      std::chrono::milliseconds(100));
      const std::vector<ProbeEvent> events = window_.Events();
      for (; reported < events.size(); ++reported) {
        const ProbeEvent& e = events[reported];
        const char* what = e.type == XI_Motion          ? "motion"
                           : e.type == XI_ButtonPress   ? "press"
                           : e.type == XI_ButtonRelease ? "release"
                           : e.type == XI_KeyPress      ? "key_down"
                                                        : "key_up";
        const unsigned long detail =
            e.type == XI_KeyPress || e.type == XI_KeyRelease ? e.keysym : static_cast<unsigned long>(e.detail);
        Say(std::string("input ") + what + " " + std::to_string(detail) + " " + std::to_string(int(e.root_x)) + " " +
            std::to_string(int(e.root_y)));
      }
    }
  }

  X11ProbeWindow window_;
  Display* cursor_display_ = nullptr;
  Display* painter_ = nullptr;
  GC gc_{};
  std::atomic<bool> running_{false};
  std::thread paint_thread_;
  std::thread report_thread_;
};

// The next line of stdin; "\x04" once it closed, "" when none came within
// the poll interval.
std::string ReadLine(std::string* pending) {
  for (;;) {
    if (const size_t end = pending->find('\n'); end != std::string::npos) {
      std::string line = pending->substr(0, end);
      pending->erase(0, end + 1);
      return line;
    }
    pollfd fd{STDIN_FILENO, POLLIN, 0};
    if (poll(&fd, 1, 200) <= 0) return {};
    char buffer[256];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) return "\x04";
    pending->append(buffer, size_t(n));
  }
}

std::vector<std::string> Shared(const Options& options) {
  std::vector<std::string> shared = options.shared;
  shared.push_back(options.home);
  return shared;
}

int Run(const Options& options) {
  std::string error;
  if (!EnterPrivateTmp(Shared(options), &error)) return Say("error " + error), 1;
  XvfbServer xvfb;
  if (!xvfb.Start(XvfbServer::Screen(options.width, options.height), &error)) return Say("error Xvfb: " + error), 1;
  xvfb.Export();
  SessionBus bus;
  SessionBus::Options bus_options;
  bus_options.secret_service = true;
  if (!bus.Start(bus_options, &error)) return Say("error session bus: " + error), 1;
  bus.Export();
  // The bus exported the keyring's own folders; the program lives in --home.
  setenv("HOME", options.home.c_str(), 1);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) unsetenv(name);
  if (!options.identity.empty() && !StoreIdentity(options.identity)) return Say("error storing the identity"), 1;
  Say("display " + xvfb.display());

  // Stopped with the box, and with the test when that dies first.
  ChildProcess program;
  ChildProcess::Options spawn;
  const std::string err_path = (std::filesystem::path(options.home) / "gui.err").string();
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  spawn.stderr_fd = err;
  spawn.env.push_back("BRENNVALE_TEST_INSTANCE_NAME=" + options.instance + std::to_string(getpid()));
  const bool started = err >= 0 && program.Start({options.program}, spawn);
  if (err >= 0) close(err);
  if (!started) return Say("error starting " + options.program), 1;
  Say("program " + std::to_string(program.pid()));

  Probe probe;
  bool ended = false;
  std::string pending;
  for (std::string line; (line = ReadLine(&pending)) != "\x04";) {
    if (line == "probe") {
      Say(probe.Start(options.width, options.height) ? "probe ready" : "error probe");
    } else if (line == "probe_cursor") {
      Say(probe.SetCursor() ? "probe cursor ready" : "error probe cursor");
    } else if (line == "quit" && !ended) {
      ended = true;
      Say("program_exit " + std::to_string(program.Stop(std::chrono::seconds(20))));
    } else if (!ended && !program.Running()) {
      ended = true;  // it ended by itself: say how
      Say("program_exit " + std::to_string(program.Wait(std::chrono::milliseconds(0))));
    }
  }
  probe.Stop();
  program.Stop(std::chrono::seconds(2));
  return 0;
}

}  // namespace
}  // namespace brennvale::testing

int main(int argc, char** argv) {
  brennvale::testing::Options options;
  if (!brennvale::testing::Parse(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: %s --home DIR --program EXE [--identity ID@PASSWORD] [--share DIR]... [--instance NAME] [--width W "
                 "--height H]\n",
                 argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  return brennvale::testing::Run(options);
}
