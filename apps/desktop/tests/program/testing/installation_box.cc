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
// a second, and every input event the client receives is printed ("probe_colour
// RRGGBB" paints that colour instead of the grey, to tell hosts apart); the line
// "stamp FPS" shows the glass-to-glass meter's probe instead (StampProbe),
// "mode still|motion|drag" sets what it paints and "change" paints one new
// stamp while still; "probe_cursor" then gives the probe's pointer a
// cursor of its own (24 x 24, left half red), "probe_cursor_hidden" one
// with nothing drawn; "motion" keeps the strip with the frame number and
// fills the rest of the screen with bars that move every frame. With
// --compositor on, xcompmgr runs on the box's display before the program
// starts; --env NAME=VALUE (repeatable) is set for the program only.
// "probe_off" takes the probe away again. The line "restart" quits the
// program and starts it again in the same home (a user quitting and starting
// it), "run WORDS" runs a command inside the box and prints its output,
// "quit" ends the program with SIGTERM and "start" then starts it again in
// the same home (once the test changed something around it); "kill_display"
// takes the probes away and kills the box's X server (SIGKILL, as a crashed
// server goes);
// stdin closing stops everything.
// --netns NAME runs everything after the X server (the bus, the keyring, the
// program and the commands of "run") in that network namespace, made by the
// test under /var/run/netns; the X server stays in the test's own, where the
// test reaches it, and the box's clients reach it through its socket file.
// --install-as PATH --helper FILE runs the program as the one installed at
// PATH (an overlay on the prefix of PATH's folder in the box's namespace,
// the program bound at PATH, its own files kept) with FILE copied beside it
// as the update helper "brennvale_updater"; an installation already there is
// hidden in the box and left as it is.
// --tray runs a StatusNotifierWatcher on the box's bus before the program
// starts, as a desktop's panel does, so the program shows its status item;
// the line "tray_click LABEL" then clicks the item's menu entry LABEL as the
// panel would ("tray clicked", or "tray_failed <why>" while the program's
// item is not there or has no such entry), and "tray_menu" reads the item's
// menu as a panel does once the item shows ("tray menu <entries>").
// --pulse-sink NAME=DESCRIPTION (repeatable) gives the box a PulseAudio of
// its own, started before the program with these null sinks, the first its
// default sink (a machine's speakers); --pulse-module LINE loads one more
// module into it and --pulse-source NAME makes NAME its default source (a
// microphone). Its socket and files live in a folder of the home, where the
// test reaches them too, and the box prints "pulse <server>" for its clients.
// --no-keyring leaves the Secret Service out of the session bus,
// --no-xtest starts the X server without XTEST, and --screen-reader says a
// screen reader runs, so the program registers on the accessibility bus;
// --accessibility FLAG sets only that flag of the bus's status ("IsEnabled",
// "ScreenReaderEnabled") before the program starts.
// Lines on stdout:
//   display :N
//   pulse unix:<socket>
//   program <pid>
//   probe ready
//   probe cursor ready
//   motion ready
//   stamp ready, mode <still|motion|drag>, changed <frame> <paint ms>
//   probe off
//   display killed
//   input <motion|press|release|key_down|key_up> <button or keysym> <x> <y> <received, monotonic microseconds>
//   tray clicked, tray menu <entries>, tray_failed <why>
//   run_out <line of the command's output>
//   run_exit <waitpid status>
//   program_exit <waitpid status>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config_center/config_center.h"
#include "gui/application/testing/status_notifier_watcher.h"
#include "runtime_wiring/config_settings_source.h"
#include "runtime_wiring/settings_backend.h"
#include "shell/standard_directories.h"
#include "testing/desktop_services.h"
#include "testing/private_tmp.h"
#include "tests/program/testing/desktop_probe_pattern.h"
#include "tests/program/testing/glass_stamp.h"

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
  bool compositor = false;
  bool tray = false;  // --tray: a StatusNotifierWatcher on the box's bus
  std::vector<std::string> env;  // for the program
  std::vector<std::string> args;  // --arg: the program's command-line arguments
  bool keyring = true;  // --no-keyring: a session bus without a Secret Service
  bool xtest = true;    // --no-xtest: an X server without the XTEST extension
  // --screen-reader: the session says a screen reader runs, so the program
  // registers its windows on the accessibility bus.
  bool screen_reader = false;
  std::vector<std::string> accessibility;  // --accessibility: status flags set
  std::string netns;  // --netns: the network namespace of all but the X server
  std::string install_as;  // --install-as: where the program is installed
  std::string helper;      // --helper: the update helper put beside it
  std::vector<std::string> pulse_sinks;    // --pulse-sink NAME=DESCRIPTION
  std::vector<std::string> pulse_modules;  // --pulse-module LINE
  std::string pulse_source;                // --pulse-source NAME
};

bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--no-keyring" || key == "--no-xtest") {
      (key == "--no-keyring" ? o->keyring : o->xtest) = false;
      --i;  // a flag takes no value
      continue;
    }
    if (key == "--screen-reader" || key == "--tray") {
      (key == "--tray" ? o->tray : o->screen_reader) = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[i + 1];
    if (key == "--accessibility") {
      o->accessibility.push_back(value);
    } else if (key == "--home") {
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
    } else if (key == "--compositor") {
      o->compositor = value == "on";
    } else if (key == "--env") {
      o->env.push_back(value);
    } else if (key == "--arg") {
      o->args.push_back(value);
    } else if (key == "--netns") {
      o->netns = value;
    } else if (key == "--install-as") {
      o->install_as = value;
    } else if (key == "--helper") {
      o->helper = value;
    } else if (key == "--pulse-sink") {
      o->pulse_sinks.push_back(value);
    } else if (key == "--pulse-module") {
      o->pulse_modules.push_back(value);
    } else if (key == "--pulse-source") {
      o->pulse_source = value;
    } else {
      return false;
    }
  }
  return !o->home.empty() && !o->program.empty() && o->width > 0 && o->height > 0 &&
         o->install_as.empty() == o->helper.empty() &&
         (!o->pulse_sinks.empty() || (o->pulse_modules.empty() && o->pulse_source.empty()));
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

  bool Start(int width, int height, unsigned long background = kProbeGrey) {
    background_ = background;
    window_ = std::make_unique<X11ProbeWindow>();
    if (!window_->Start(0, 0, width, height, background)) return false;
    painter_ = XOpenDisplay(nullptr);
    if (painter_ == nullptr) return false;
    gc_ = XCreateGC(painter_, window_->window(), 0, nullptr);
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
    // The window goes with the probe: the program's own windows show again.
    window_.reset();
  }

  void StartMotion() { motion_ = true; }

  // The probe's pointer becomes a 24 x 24 cursor, left half red (or one
  // with nothing drawn, as an application hiding the pointer sets), on a
  // connection of its own that keeps it for the probe's life.
  bool SetCursor(bool visible = true) {
    if (!running_) return false;
    if (cursor_display_ == nullptr && (cursor_display_ = XOpenDisplay(nullptr)) == nullptr) return false;
    return DefineTestCursor(cursor_display_, window_->window(), 24, 3, 5, visible, "") != 0;
  }

 private:
  void Fill(unsigned long pixel, int x, int y, int w, int h) {
    XSetForeground(painter_, gc_, pixel);
    XFillRectangle(painter_, window_->window(), gc_, x, y, unsigned(w), unsigned(h));
  }

  void PaintLoop(int width, int height) {
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::microseconds(1'000'000 / kProbeFramesPerSecond);
    auto next = Clock::now();
    Fill(background_, 0, 0, width, height);
    for (uint32_t frame = 0; running_; ++frame) {
      if (motion_) PaintBars(frame, width, height);
      for (int bit = 0; bit < kProbeBits; ++bit) {
        const bool set = (frame >> (kProbeBits - 1 - bit)) & 1u;
        Fill(set ? kProbeWhite : kProbeBlack, ProbeBitX(bit), kProbeBitTop, kProbeBitSize, kProbeBitSize);
      }
      // Other windows of the program may map over the probe; it stays on top
      // and keeps the keyboard focus, as the application a user works in.
      XRaiseWindow(painter_, window_->window());
      XFlush(painter_);
      next += interval;
      std::this_thread::sleep_until(next);  // the paint rate, not a wait for an effect
      if (frame % kProbeFramesPerSecond == 0) window_->Focus();
    }
  }

  // Bars of four colours under the frame-number strip, a few pixels further
  // on every frame: the whole picture below the strip changes.
  void PaintBars(uint32_t frame, int width, int height) {
    constexpr unsigned long kColours[] = {0xc03030, 0x30a040, 0x3050c0, 0xd0b030};
    constexpr int kBar = 80, kStep = 12;
    const int top = kProbeMotionTop, shift = int(frame * kStep % (4 * kBar));
    for (int x = -4 * kBar + shift, i = 0; x < width; x += kBar, ++i) {
      Fill(kColours[i % 4], x, top, kBar, height - top);
    }
  }

  void ReportLoop() {
    size_t reported = 0;
    while (running_) {
      window_->WaitFor([&](const std::vector<ProbeEvent>& events) { return events.size() > reported; },
                      std::chrono::milliseconds(100));
      const std::vector<ProbeEvent> events = window_->Events();
      for (; reported < events.size(); ++reported) {
        const ProbeEvent& e = events[reported];
        const char* what = e.type == XI_Motion          ? "motion"
                           : e.type == XI_ButtonPress   ? "press"
                           : e.type == XI_ButtonRelease ? "release"
                           : e.type == XI_KeyPress      ? "key_down"
                                                        : "key_up";
        const unsigned long detail =
            e.type == XI_KeyPress || e.type == XI_KeyRelease ? e.keysym : static_cast<unsigned long>(e.detail);
        // When the client got it, on the monotonic clock every process here
        // shares, so a meter can time an event from where it made it.
        const long long received =
            std::chrono::duration_cast<std::chrono::microseconds>(e.received.time_since_epoch()).count();
        Say(std::string("input ") + what + " " + std::to_string(detail) + " " + std::to_string(int(e.root_x)) + " " +
            std::to_string(int(e.root_y)) + " " + std::to_string(received));
      }
    }
  }

  std::unique_ptr<X11ProbeWindow> window_;
  Display* cursor_display_ = nullptr;
  Display* painter_ = nullptr;
  GC gc_{};
  std::atomic<bool> running_{false};
  std::atomic<bool> motion_{false};
  unsigned long background_ = kProbeGrey;
  std::thread paint_thread_;
  std::thread report_thread_;
};

// The meter's probe (glass_stamp.h): a grey screen with the stamp rows.
// Still, it paints a new stamp on each "change" only; in motion, the bars
// between the rows move and the stamp is new on every frame; dragging, a
// window crosses the screen between the rows, a step on every frame.
class StampProbe {
 public:
  enum class Mode { kStill, kMotion, kDrag };
  ~StampProbe() { Stop(); }

  bool Start(int width, int height, int fps) {
    width_ = width;
    height_ = height;
    fps_ = fps > 0 ? fps : 60;
    if ((display_ = XOpenDisplay(nullptr)) == nullptr) return false;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = kProbeGrey;
    const unsigned long mask = CWOverrideRedirect | CWBackPixel;
    const int screen = DefaultScreen(display_);
    window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, unsigned(width), unsigned(height), 0,
                            CopyFromParent, InputOutput, CopyFromParent, mask, &a);
    a.background_pixel = 0x3a5f9a;
    dragged_ = XCreateWindow(display_, RootWindow(display_, screen), 0, kDragTop, kDragWidth, kDragHeight, 0,
                             CopyFromParent, InputOutput, CopyFromParent, mask, &a);
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    // What a window above it had covered comes back as its grey only.
    XSelectInput(display_, window_, ExposureMask);
    XMapRaised(display_, window_);
    XSync(display_, False);
    running_ = true;
    thread_ = std::thread([this] { Loop(); });
    return true;
  }

  void Stop() {
    if (running_.exchange(false)) {
      {
        std::lock_guard lock(mutex_);
        wake_ = true;
      }
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    if (display_ != nullptr) {
      XFreeGC(display_, gc_);
      XCloseDisplay(display_);
      display_ = nullptr;
    }
  }

  void SetMode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
    wake_ = true;
    changed_.notify_all();
  }

  // One new stamp now (still mode); its frame number and paint time.
  Stamp Change() {
    std::unique_lock lock(mutex_);
    change_wanted_ = true;
    wake_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !change_wanted_ || !running_; });
    return last_;
  }

 private:
  static constexpr int kDragTop = 160, kDragWidth = 480, kDragHeight = 320, kDragStep = 8;

  void Fill(unsigned long pixel, int x, int y, int w, int h) {
    XSetForeground(display_, gc_, pixel);
    XFillRectangle(display_, window_, gc_, x, y, unsigned(w), unsigned(h));
  }

  // Raises the probe only when another window went above it: a raise
  // repaints the screen, which a still desktop must not see.
  void RaiseIfCovered() {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) && count > 0) {
      bool above = false;  // a mapped window other than ours above the probe
      for (unsigned int i = count; i-- > 0 && children[i] != window_;) {
        XWindowAttributes a;
        if (children[i] != dragged_ && XGetWindowAttributes(display_, children[i], &a) && a.map_state == IsViewable) {
          above = true;
        }
      }
      if (above) XRaiseWindow(display_, window_);
    }
    if (children) XFree(children);
    XFlush(display_);
  }

  // Whether any of the probe came back from under another window.
  bool TakeExposed() {
    bool exposed = false;
    XEvent event;
    while (XCheckTypedWindowEvent(display_, window_, Expose, &event)) exposed = true;
    return exposed;
  }

  void PaintStamp(const Stamp& stamp) {
    const uint64_t bits = StampBits(stamp);
    for (const int top : {kStampTop, StampBottomTop(height_)}) {
      for (int bit = 0; bit < kStampBits; ++bit) {
        const bool set = (bits >> (kStampBits - 1 - bit)) & 1u;
        Fill(set ? kProbeWhite : kProbeBlack, StampCellX(bit), top, kStampCell, kStampCell);
      }
    }
  }

  void Loop() {
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::microseconds(1'000'000 / fps_);
    auto next = Clock::now();
    uint32_t frame = 0;
    int drag_x = 0, drag_direction = 1;
    Mode shown = Mode::kStill;
    Fill(kProbeGrey, 0, 0, width_, height_);
    while (running_) {
      Mode mode;
      bool change;
      {
        std::unique_lock lock(mutex_);
        // Still, it only keeps its window on top of the program's.
        if (mode_ == Mode::kStill && !change_wanted_) {
          changed_.wait_for(lock, std::chrono::milliseconds(200), [&] { return wake_; });
        }
        wake_ = false;
        mode = mode_;
        change = change_wanted_ || mode != Mode::kStill;
      }
      if (mode != shown) {
        if (mode == Mode::kDrag) {
          XMapRaised(display_, dragged_);
        } else {
          XUnmapWindow(display_, dragged_);
        }
        if (mode != Mode::kMotion) {
          Fill(kProbeGrey, 0, 0, width_, height_);
          Stamp last;
          {
            std::lock_guard lock(mutex_);
            last = last_;
          }
          PaintStamp(last);  // the stamp stays readable without a change
          XFlush(display_);
        }
        shown = mode;
      }
      if (!change) {
        RaiseIfCovered();
        // The same stamp again where a window above it had hidden it.
        XSync(display_, False);
        if (TakeExposed()) {
          Stamp last;
          {
            std::lock_guard lock(mutex_);
            last = last_;
          }
          PaintStamp(last);
          XFlush(display_);
        }
        continue;
      }
      if (mode == Mode::kMotion) PaintBars(frame);
      if (mode == Mode::kDrag) {
        drag_x += drag_direction * kDragStep;
        if (drag_x < 0 || drag_x + kDragWidth > width_) {
          drag_direction = -drag_direction;
          drag_x += 2 * drag_direction * kDragStep;
        }
        XMoveWindow(display_, dragged_, drag_x, kDragTop);
      }
      const Stamp stamp{++frame & 0xFFFF, MonotonicMs() & 0xFFFFFF};
      PaintStamp(stamp);
      XRaiseWindow(display_, window_);
      if (mode == Mode::kDrag) XRaiseWindow(display_, dragged_);
      XSync(display_, False);
      TakeExposed();  // the stamp was painted whole just now
      {
        std::lock_guard lock(mutex_);
        last_ = stamp;
        change_wanted_ = false;
      }
      changed_.notify_all();
      if (mode != Mode::kStill) {
        next += interval;
        if (next < Clock::now()) next = Clock::now();
        std::this_thread::sleep_until(next);  // the paint rate, not a wait for an effect
      } else {
        next = Clock::now();
      }
    }
  }

  // Bars of four colours between the stamp rows, a step further every frame.
  void PaintBars(uint32_t frame) {
    constexpr unsigned long kColours[] = {0xc03030, 0x30a040, 0x3050c0, 0xd0b030};
    constexpr int kBar = 80, kStep = 12;
    const int top = kStampTop + kStampCell + 16, bottom = StampBottomTop(height_) - 16;
    const int shift = int(frame * kStep % (4 * kBar));
    for (int x = -4 * kBar + shift, i = 0; x < width_; x += kBar, ++i) {
      Fill(kColours[i % 4], x, top, kBar, bottom - top);
    }
  }

  Display* display_ = nullptr;
  unsigned long window_ = 0, dragged_ = 0;
  GC gc_{};
  int width_ = 0, height_ = 0, fps_ = 60;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Mode mode_ = Mode::kStill;
  bool wake_ = false;
  bool change_wanted_ = true;  // the first stamp at once
  Stamp last_;
};

// Reads the menu of the status item registered last: the box's answer line.
std::string ReadTrayMenu(StatusNotifierWatcher& watcher) {
  const std::vector<StatusNotifierWatcher::Item> items = watcher.Items();
  if (items.empty()) return "tray_failed no status item";
  std::string error;
  const size_t entries = watcher.Menu(items.back(), &error).size();
  return entries == 0 ? "tray_failed no menu " + error : "tray menu " + std::to_string(entries);
}

// Clicks the menu entry `label` of the status item registered last (the
// program's of this run): the box's answer line.
std::string ClickTrayEntry(StatusNotifierWatcher& watcher, const std::string& label) {
  const std::vector<StatusNotifierWatcher::Item> items = watcher.Items();
  if (items.empty()) return "tray_failed no status item";
  std::string error;
  for (const StatusNotifierWatcher::MenuEntry& entry : watcher.Menu(items.back(), &error)) {
    if (entry.label != label) continue;
    return watcher.Click(items.back(), entry.id, &error) ? "tray clicked" : "tray_failed clicking: " + error;
  }
  return "tray_failed no entry \"" + label + "\" " + error;
}

// Runs a command of blank-separated words in the box (its bus and
// display): "run_out <line>" per line it prints, then "run_exit <status>".
void RunInBox(const std::string& command) {
  std::vector<std::string> argv;
  for (size_t start = 0; start < command.size();) {
    const size_t end = command.find(' ', start);
    const std::string word = command.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!word.empty()) argv.push_back(word);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  int out[2];
  if (argv.empty() || pipe2(out, O_CLOEXEC) != 0) return Say("run_exit -1");
  ChildProcess child;
  ChildProcess::Options spawn;
  spawn.stdout_fd = out[1];
  const bool started = child.Start(argv, spawn);
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; started && (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  close(out[0]);
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    Say("run_out " + text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  Say("run_exit " + std::to_string(started ? child.Wait(std::chrono::seconds(20)) : -1));
}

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

// xcompmgr on this display, once it owns the screen's compositing selection.
bool StartCompositor(ChildProcess* compositor) {
  if (!compositor->Start({"xcompmgr"})) return false;
  Display* x = XOpenDisplay(nullptr);
  if (x == nullptr) return false;
  const Atom selection = XInternAtom(x, ("_NET_WM_CM_S" + std::to_string(DefaultScreen(x))).c_str(), False);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool owned = false;
  while (!(owned = XGetSelectionOwner(x, selection) != 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling the X server, bounded
  }
  XCloseDisplay(x);
  return owned;
}

// The box's own sound server, in a folder of the home (seen at the same
// path outside the box), its first sink the default one; exported to the
// box's clients.
bool StartPulse(const Options& options, PulseAudioServer* pulse, std::string* error) {
  PulseAudioServer::Options server;
  server.null_sinks.clear();
  for (const std::string& sink : options.pulse_sinks) {
    const size_t equals = sink.find('=');
    server.null_sinks.push_back({sink.substr(0, equals), equals == std::string::npos ? sink : sink.substr(equals + 1)});
  }
  server.modules = options.pulse_modules;
  // The server makes its folder in the temporary folder: here, the home's.
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string kept = tmpdir ? tmpdir : "";
  setenv("TMPDIR", options.home.c_str(), 1);
  const bool started = pulse->Start(server, error);
  if (tmpdir) {
    setenv("TMPDIR", kept.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  if (!started) return false;
  if (pulse->Pactl({"set-default-sink", server.null_sinks.front().name}) != 0 ||
      (!options.pulse_source.empty() && pulse->Pactl({"set-default-source", options.pulse_source}) != 0)) {
    *error = "setting the default devices";
    return false;
  }
  pulse->Export(false);
  return true;
}

std::vector<std::string> Shared(const Options& options) {
  std::vector<std::string> shared = options.shared;
  shared.push_back(options.home);
  return shared;
}

// The program as the installed one at --install-as, its helper beside it,
// in an overlay of the prefix (<prefix>/bin/brennvale): an installation
// already there (the packages) is hidden, its program and helper replaced
// and its <prefix>/lib/brennvale taken away, so the program runs on the
// build's own pieces; nothing of it changes outside the box, and what else
// lives under the prefix stays seen.
bool Install(const Options& options, std::string* error) {
  namespace fs = std::filesystem;
  const fs::path target = options.install_as;
  const fs::path folder = target.parent_path();
  const fs::path prefix = folder.parent_path();
  const fs::path layer = "/tmp/.installation-layer";
  std::error_code ec;
  fs::create_directories(layer / "upper", ec);
  fs::create_directories(layer / "work", ec);
  const std::string data = "lowerdir=" + prefix.string() + ",upperdir=" + (layer / "upper").string() +
                           ",workdir=" + (layer / "work").string();
  if (mount("overlay", prefix.c_str(), "overlay", 0, data.c_str()) != 0)
    return *error = "overlay on " + prefix.string() + ": " + std::strerror(errno), false;
  const fs::path helper = folder / "brennvale_updater";
  for (const fs::path& installed : {target, helper, prefix / "lib" / "brennvale"}) {
    if (fs::remove_all(installed, ec); ec) return *error = "hiding " + installed.string() + ": " + ec.message(), false;
  }
  const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (fd < 0) return *error = "creating " + target.string() + ": " + std::strerror(errno), false;
  close(fd);
  if (mount(options.program.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return *error = "binding the program at " + target.string() + ": " + std::strerror(errno), false;
  if (!fs::copy_file(options.helper, helper, ec))
    return *error = "copying the helper: " + ec.message(), false;
  fs::permissions(helper, fs::perms(0755), ec);
  if (ec) return *error = "the helper's mode: " + ec.message(), false;
  return true;
}

int Run(const Options& options) {
  std::string error;
  int netns = -1;
  if (!options.netns.empty() &&
      (netns = open(("/var/run/netns/" + options.netns).c_str(), O_RDONLY | O_CLOEXEC)) < 0)
    return Say("error network namespace " + options.netns + ": " + std::strerror(errno)), 1;
  if (!EnterPrivateTmp(Shared(options), &error)) return Say("error " + error), 1;
  if (!options.install_as.empty() && !Install(options, &error)) return Say("error installing: " + error), 1;
  const std::string program_path = options.install_as.empty() ? options.program : options.install_as;
  XvfbServer xvfb;
  XvfbServer::Options screen = XvfbServer::Screen(options.width, options.height);
  if (!options.xtest) screen.extra_args = {"-extension", "XTEST"};
  if (!xvfb.Start(screen, &error)) return Say("error Xvfb: " + error), 1;
  xvfb.Export();
  if (netns >= 0) {
    // Children started from here on live in the namespace; the X server's
    // abstract socket stays in the test's, its socket file in this /tmp.
    const bool entered = setns(netns, CLONE_NEWNET) == 0;
    close(netns);
    if (!entered) return Say(std::string("error entering the network namespace: ") + std::strerror(errno)), 1;
  }
  PulseAudioServer pulse;
  if (!options.pulse_sinks.empty()) {
    if (!StartPulse(options, &pulse, &error)) return Say("error PulseAudio: " + error), 1;
    Say("pulse " + pulse.server());
  }
  ChildProcess compositor;
  if (options.compositor && !StartCompositor(&compositor)) return Say("error xcompmgr did not take the screen"), 1;
  // The bus's services (the accessibility bus launcher, dconf) keep their
  // settings in the box's home, not in the user's who runs the test.
  setenv("XDG_CONFIG_HOME", (std::filesystem::path(options.home) / ".config").c_str(), 1);
  SessionBus bus;
  SessionBus::Options bus_options;
  bus_options.secret_service = options.keyring;
  if (!bus.Start(bus_options, &error)) return Say("error session bus: " + error), 1;
  bus.Export();
  StatusNotifierWatcher watcher;
  if (options.tray) {
    if (const std::string e = watcher.Start(); !e.empty()) return Say("error the status notifier watcher: " + e), 1;
  }
  // The bus exported the keyring's own folders; the program lives in --home.
  setenv("HOME", options.home.c_str(), 1);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) unsetenv(name);
  if (!options.identity.empty() && !StoreIdentity(options.identity)) return Say("error storing the identity"), 1;
  std::vector<std::string> accessibility = options.accessibility;
  if (options.screen_reader) accessibility.insert(accessibility.end(), {"IsEnabled", "ScreenReaderEnabled"});
  // Setting a flag activates the accessibility bus on the session bus.
  for (const std::string& flag : accessibility) {
    if (RunCommand({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                    "--method", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", flag, "<true>"},
                   nullptr, std::chrono::seconds(20)) != 0)
      return Say("error setting " + flag), 1;
  }
  Say("display " + xvfb.display());

  // Stopped with the box, and with the test when that dies first.
  ChildProcess program;
  const auto start_program = [&] {
    ChildProcess::Options spawn;
    const std::string err_path = (std::filesystem::path(options.home) / "gui.err").string();
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    spawn.stderr_fd = err;
    spawn.env = options.env;
    spawn.env.push_back("BRENNVALE_TEST_INSTANCE_NAME=" + options.instance + std::to_string(getpid()));
    std::vector<std::string> command = {program_path};
    command.insert(command.end(), options.args.begin(), options.args.end());
    const bool started = err >= 0 && program.Start(command, spawn);
    if (err >= 0) close(err);
    return started;
  };
  if (!start_program()) return Say("error starting " + options.program), 1;
  Say("program " + std::to_string(program.pid()));

  Probe probe;
  StampProbe stamp;
  bool ended = false;
  std::string pending;
  for (std::string line; (line = ReadLine(&pending)) != "\x04";) {
    if (line == "probe") {
      Say(probe.Start(options.width, options.height) ? "probe ready" : "error probe");
    } else if (line.rfind("probe_colour ", 0) == 0) {
      const unsigned long background = std::strtoul(line.c_str() + 13, nullptr, 16);
      Say(probe.Start(options.width, options.height, background) ? "probe ready" : "error probe");
    } else if (line.rfind("stamp", 0) == 0) {
      const int fps = line.size() > 6 ? std::atoi(line.c_str() + 6) : 60;
      Say(stamp.Start(options.width, options.height, fps) ? "stamp ready" : "error stamp");
    } else if (line == "mode still" || line == "mode motion" || line == "mode drag") {
      stamp.SetMode(line == "mode still"    ? StampProbe::Mode::kStill
                    : line == "mode motion" ? StampProbe::Mode::kMotion
                                            : StampProbe::Mode::kDrag);
      Say(line);
    } else if (line == "change") {
      const Stamp s = stamp.Change();
      Say("changed " + std::to_string(s.frame) + " " + std::to_string(s.paint_ms));
    } else if (line == "motion") {
      probe.StartMotion();
      Say("motion ready");
    } else if (line == "probe_cursor" || line == "probe_cursor_hidden") {
      Say(probe.SetCursor(line == "probe_cursor") ? "probe cursor ready" : "error probe cursor");
    } else if (line == "probe_off") {
      probe.Stop();
      Say("probe off");
    } else if (line == "restart") {
      // The same home, keyring and screen: a user quitting and starting again.
      Say("program_exit " + std::to_string(program.Stop(std::chrono::seconds(20))));
      if (!start_program()) return Say("error restarting " + options.program), 1;
      ended = false;
      Say("program " + std::to_string(program.pid()));
    } else if (line == "tray_menu") {
      Say(ReadTrayMenu(watcher));
    } else if (line.rfind("tray_click ", 0) == 0) {
      Say(ClickTrayEntry(watcher, line.substr(11)));
    } else if (line.rfind("run ", 0) == 0) {
      RunInBox(line.substr(4));
    } else if (line == "kill_display") {
      // The box's own clients go first: Xlib would end the box with them.
      probe.Stop();
      stamp.Stop();
      Say(kill(xvfb.pid(), SIGKILL) == 0 ? "display killed" : "error killing the display");
    } else if (line == "quit" && !ended) {
      ended = true;
      Say("program_exit " + std::to_string(program.Stop(std::chrono::seconds(20))));
    } else if (line == "start" && ended) {
      if (!start_program()) return Say("error starting " + options.program), 1;
      ended = false;
      Say("program " + std::to_string(program.pid()));
    } else if (!ended && !program.Running()) {
      ended = true;  // it ended by itself: say how
      Say("program_exit " + std::to_string(program.Wait(std::chrono::milliseconds(0))));
    }
  }
  probe.Stop();
  stamp.Stop();
  program.Stop(std::chrono::seconds(2));
  pulse.Stop();
  return 0;
}

}  // namespace
}  // namespace brennvale::testing

int main(int argc, char** argv) {
  brennvale::testing::Options options;
  if (!brennvale::testing::Parse(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: %s --home DIR --program EXE [--identity ID@PASSWORD] [--share DIR]... [--instance NAME] [--width W "
                 "--height H] [--netns NAME] [--install-as PATH --helper FILE] [--no-keyring] [--no-xtest] "
                 "[--screen-reader] [--tray] [--accessibility FLAG]... [--pulse-sink NAME=DESCRIPTION]... [--pulse-module LINE]... "
                 "[--pulse-source NAME]\n",
                 argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  return brennvale::testing::Run(options);
}
