// The built program against VNC on the same two screens, as a user would
// compare them. Two installation boxes (own mount namespace, Xvfb and
// session bus) in one private network: the host's screen (1920 x 1080)
// shows the meter's probe, which paints a frame number and its paint time
// as two rows of cells (glass_stamp.h); the controller's screen (the same
// size) shows the host. A meter reads both screens back to back, a row of
// pixels at a time, and prints for a still desktop with one small change
// every 2 s, full-screen motion and a dragged window, both at 60 frames a
// second on the host:
// - glass-to-glass median and p95: from a stamp's paint time to the first
//   read of the controller's screen that shows it (reads are about 1 ms
//   apart);
// - new frames a second shown on the controller, and the share of them
//   caught torn (top and bottom rows from different frames);
// - small-change latency, the first change after the picture appeared and
//   the later ones;
// - on the still desktop (10 s without a change, after the first change)
//   and in motion: CPU of the host's and the controller's process (percent
//   of one core), bytes a second on the wire (every interface of the
//   private network: all the session's traffic, signalling included) and
//   both processes' resident memory at the start and the end.
// Four set-ups: the program without a compositing manager (its video
// window above the stream window's drawing, shaped around the overlays),
// the program under one, its video window beneath (xcompmgr on the
// controller's screen), the web client that our signalling server serves
// in Debian's Chromium (headed and full screen on a 1920 x 1080 Xvfb of its
// own under openbox, driven by web_glass_viewer.mjs; the page asks the host
// for 60 frames a second, and its figures are the sums over the browser's
// processes, memory as their proportional share), and x11vnc with the
// TigerVNC viewer (Debian's, their defaults). Each figure of the program is
// printed beside VNC's with their ratio, the browser's beside the program's
// without a compositor; for the browser also its own receiver statistics
// (frames received, decoded, dropped and presented, and the time in its
// jitter buffer, decoder and on to the screen).
// The browser's set-up meets the same host program that served the
// program's set-ups.
// BV_GLASS_RUNS (default 3) runs the whole set that many times and prints
// each run and the median of the runs; BV_GLASS_SETUPS picks set-ups
// (CPU, GL, Web, VNC); BV_GLASS_LOG_DIR keeps the host's logs and the
// browser driver's lines of the browser's set-up there;
// BV_GLASS_CHROMIUM_ARGS gives Chromium flags of one's own. BV_GLASS_SOUND=tone gives each
// installation a PulseAudio of its own and the host's speakers a tone, so the
// figures include the session's sound; BV_GLASS_SOUND=silent the same with
// silent speakers.
// A second benchmark, BM_ConnectToFirstPictureAndMemory, first rests the
// host a minute with its main window shown and a minute closed into its
// status item, and gives its resident memory after each and the time the
// item's "show" takes to bring the window back; then, the host in its
// status item, it connects six times without VNC and gives, as counters,
// each session's password Return to first picture and both programs'
// resident memory before, during and 10 s after it; last, the host's
// memory after a minute minimised.
// A third, BM_StillCost, gives both programs' CPU with their main windows
// shown and no session, and then in a session on a still desktop, each
// beside its target, with each thread's wake-ups a second and CPU.
// A fourth, BM_HundredSessions, connects a hundred times, a second each, and
// gives both programs' memory along the way and its growth.
#include <benchmark/benchmark.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/testing/sorvane_peer_driver_process.h"
#include "bench/proc_files.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "i18n/language.h"
#include "i18n/translation.h"
#include "testing/desktop_services.h"
#include "tests/program/testing/desktop_probe_pattern.h"
#include "tests/program/testing/glass_stamp.h"
#include "tests/program/testing/installation_box.h"
#include "tests/program/testing/private_signalling.h"
#include "tests/program/testing/program_session.h"

// Brings Xlib, whose macros (Bool, None) clash with the program's own names: last.
#include "bench/glass_meter.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::InstallationBox;
using testing::ProgramSession;
using testing::Stamp;
using testing::StampReader;
using Clock = std::chrono::steady_clock;
using ShownWindow = ProgramSession::ShownWindow;

constexpr int kWidth = 1920, kHeight = 1080;
constexpr char kHostId[] = "123456789";
constexpr char kHostPassword[] = "hostpw";
constexpr auto kStill = 18s, kIdle = 10s, kMotion = 15s, kDrag = 15s, kChangeEvery = 2s;

// ---------------------------------------------------------------- processes

using bench::StatFields;

double CpuSeconds(pid_t pid) {
  const std::vector<std::string> fields = StatFields(pid);
  if (fields.size() < 13) return 0;
  return double(std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str())) / double(sysconf(_SC_CLK_TCK));
}

double ResidentMb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  }
  return 0;
}

// Memory of its own (shared pages split between their users): what a
// browser's many processes add up to without counting its libraries once
// for each of them.
double ProportionalMb(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.rfind("Pss:", 0) == 0) return std::atof(line.c_str() + 4) / 1024;
  }
  return 0;
}

// Every process below `root`, not `root` itself: the browser that a
// driver started, its zygotes, renderers and helpers.
std::vector<pid_t> Descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::atoi(name.c_str());
    const std::vector<std::string> fields = StatFields(pid);
    if (fields.size() > 1) children.emplace(std::atoi(fields[1].c_str()), pid);
  }
  std::vector<pid_t> found;
  for (std::vector<pid_t> next = {root}; !next.empty();) {
    const pid_t parent = next.back();
    next.pop_back();
    for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
      found.push_back(it->second);
      next.push_back(it->second);
    }
  }
  return found;
}

// Bytes sent on every interface of this process's network (the private
// one: only the session's traffic); /proc, since /sys shows the network of
// whoever mounted it.
double WireBytes() {
  double total = 0;
  for (const auto& [name, bytes] : bench::NetDevBytes("/proc/self/net/dev")) total += bytes.sent;
  return total;
}

// BV_GLASS_SOUND: "tone", "silent" or unset (no sound).
std::string Sound() {
  const char* sound = std::getenv("BV_GLASS_SOUND");
  return sound ? sound : "";
}

bool SoundOn() { return Sound() == "tone" || Sound() == "silent"; }

// The set-ups to run (BV_GLASS_SETUPS, e.g. "CPU,VNC"; all by default).
bool Wanted(const std::string& setup) {
  const char* list = std::getenv("BV_GLASS_SETUPS");
  return !list || ("," + std::string(list) + ",").find("," + setup + ",") != std::string::npos;
}

std::string Load() {
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %.1f %.1f", load[0], load[1], load[2]);
  return text;
}

// ---------------------------------------------------------------- the meter

using bench::Percentile;

// The meter's figures of a phase in motion, and the rest.
struct Figures : bench::FrameFigures {
  double first_change = NAN, change_median = NAN, change_max = NAN;
  double host_cpu = NAN, controller_cpu = NAN, wire = NAN;
  double host_mb_start = NAN, host_mb_end = NAN, controller_mb_start = NAN, controller_mb_end = NAN;
  // A browser's own account of the phase: its receiver's statistics and the
  // frames its video element handed to the screen.
  double received_fps = NAN, decoded_fps = NAN, dropped_fps = NAN, presented_fps = NAN;
  double decode_ms = NAN, buffer_ms = NAN, processing_ms = NAN;
  double receive_to_present_ms = NAN, receive_to_display_ms = NAN;
};

struct Sides {
  pid_t host = 0, controller = 0;
  // The controller is a browser that `controller` (its driver) started:
  // its figures are the sums over the processes below the driver.
  bool browser = false;
};

std::map<pid_t, double> ControllerCpu(const Sides& sides) {
  std::map<pid_t, double> cpu;
  for (pid_t pid : sides.browser ? Descendants(sides.controller) : std::vector<pid_t>{sides.controller}) {
    cpu[pid] = CpuSeconds(pid);
  }
  return cpu;
}

double ControllerMb(const Sides& sides) {
  if (!sides.browser) return ResidentMb(sides.controller);
  double mb = 0;
  for (pid_t pid : Descendants(sides.controller)) mb += ProportionalMb(pid);
  return mb;
}

// CPU, wire and memory over `duration` while `body` runs.
template <typename Body>
void Measure(const Sides& sides, Figures* f, Body&& body) {
  f->host_mb_start = ResidentMb(sides.host);
  f->controller_mb_start = ControllerMb(sides);
  const double host0 = CpuSeconds(sides.host), wire0 = WireBytes();
  const std::map<pid_t, double> controller0 = ControllerCpu(sides);
  const auto t0 = Clock::now();
  body();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  f->host_cpu = 100 * (CpuSeconds(sides.host) - host0) / seconds;
  double controller = 0;
  for (const auto& [pid, used] : ControllerCpu(sides)) {
    const auto before = controller0.find(pid);
    controller += used - (before == controller0.end() ? 0 : before->second);
  }
  f->controller_cpu = 100 * controller / seconds;
  f->wire = (WireBytes() - wire0) / seconds;
  f->host_mb_end = ResidentMb(sides.host);
  f->controller_mb_end = ControllerMb(sides);
}

// A browser's counters ("stats k=v ..." from web_glass_viewer.mjs).
using Counters = std::map<std::string, std::string>;

Counters ParseCounters(const std::string& line) {
  Counters counters;
  std::istringstream words(line);
  for (std::string word; words >> word;) {
    const size_t equals = word.find('=');
    if (equals != std::string::npos) counters[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return counters;
}

double Counter(const Counters& c, const std::string& key) {
  const auto it = c.find(key);
  return it == c.end() || it->second.empty() ? NAN : std::atof(it->second.c_str());
}

// The phase's rates and per-frame times from the counters at its start and end.
void ReceiverFigures(const Counters& start, const Counters& end, double seconds, Figures* f) {
  const auto delta = [&](const char* key) { return Counter(end, key) - Counter(start, key); };
  const auto per = [&](const char* total, const char* count) { return 1000 * delta(total) / delta(count); };
  f->received_fps = delta("received") / seconds;
  f->decoded_fps = delta("decoded") / seconds;
  f->dropped_fps = delta("dropped") / seconds;
  f->presented_fps = delta("frames") / seconds;
  f->decode_ms = per("decodeSeconds", "decoded");
  f->buffer_ms = per("bufferSeconds", "buffered");
  f->processing_ms = per("processingSeconds", "decoded");
  f->receive_to_present_ms = delta("receiveToPresent") / delta("timed");
  f->receive_to_display_ms = delta("receiveToDisplay") / delta("timed");
}

// One small change every 2 s on a still screen: from its paint time to the
// first read that shows it.
void SaveScreen(const std::string& display, const std::string& name) {
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
    setenv("DISPLAY", display.c_str(), 1);
    ui::testing::WritePng(ui::testing::GrabScreen(kWidth, kHeight), std::string(dir) + "/" + name + ".png");
  }
}

// One small change, then `between` (the idle measurement), then one every
// 2 s for `duration`.
void WatchChanges(InstallationBox& host, StampReader& controller, Clock::duration duration,
                  const std::function<void()>& between, Figures* f) {
  std::vector<double> later;
  auto end = Clock::now() + duration;
  for (auto at = Clock::now(); at < end; at += kChangeEvery) {
    if (!std::isnan(f->first_change) && between && later.empty()) {
      between();
      end = Clock::now() + duration;
      at = Clock::now();
    }
    std::this_thread::sleep_until(at);  // the change rate, not a wait for an effect
    const std::optional<Stamp> painted = host.PaintChange();
    if (!painted) break;
    const double age = controller.AgeWhenShown(*painted, 5s).value_or(NAN);
    if (std::isnan(age)) SaveScreen(controller.display(), "glass_missed_change");
    if (std::isnan(f->first_change)) {
      f->first_change = std::isnan(age) ? 5000 : age;
    } else {
      later.push_back(std::isnan(age) ? 5000 : age);
    }
  }
  f->change_median = Percentile(later, 0.5);
  f->change_max = later.empty() ? NAN : *std::max_element(later.begin(), later.end());
}

struct Run {
  std::map<std::string, Figures> still, motion, drag;  // by set-up
  std::map<std::string, double> connect_ms;
  std::string browser;  // how the browser drew and decoded, and what it got
};

// The three scenarios for one set-up, once the controller shows the picture;
// `counters`, for a browser, reads its own statistics around each phase.
std::string Scenarios(const std::string& setup, InstallationBox& host, StampReader& controller, const Sides& sides,
                      Run* run, const std::function<Counters()>& counters = nullptr) {
  // The first change comes right after the picture appeared; then the
  // desktop stays still while CPU, wire and memory are measured.
  Figures& still = run->still[setup];
  WatchChanges(host, controller, kStill, [&] { Measure(sides, &still, [] { std::this_thread::sleep_for(kIdle); }); },
               &still);
  for (auto [mode, figures, duration] : {std::tuple{"motion", &run->motion[setup], kMotion},
                                         std::tuple{"drag", &run->drag[setup], kDrag}}) {
    if (!host.Send(std::string("mode ") + mode) || !host.WaitForLine(std::string("mode ") + mode, 5s)) {
      return std::string("the probe did not start ") + mode;
    }
    const Counters start = counters ? counters() : Counters{};
    const auto t0 = Clock::now();
    Measure(sides, figures, [&, figures = figures, duration = duration] { bench::WatchFrames(controller, duration, figures); });
    if (counters) {
      ReceiverFigures(start, counters(), std::chrono::duration<double>(Clock::now() - t0).count(), figures);
    }
  }
  if (!host.Send("mode still")) return "the probe did not stop";
  host.WaitForLine("mode still", 5s);
  return {};
}

// ---------------------------------------------------------------- driving the program

// The controller's user connects by ID from the main window on a
// 1920 x 1080 screen; returns the stream window.
std::string ConnectController(ProgramSession& controller, const std::string& display, StampReader& reader,
                              double* connect_ms, ShownWindow* shown_stream = nullptr) {
  setenv("DISPLAY", display.c_str(), 1);
  ShownWindow main;
  if (std::string e = controller.WaitForMainWindow(&main); !e.empty()) return e;
  const auto grab = [] { return ui::testing::GrabScreen(kWidth, kHeight); };
  if (!controller.WaitWhileTicking(
          [&] { return controller.Log().find("Connected to signal server") != std::string::npos; }, 30s)) {
    return "controller not logged in";
  }
  const auto panel_shown = [&] {
    return ui::testing::Near(ui::testing::PixelAt(grab(), main.x + ProgramSession::kPanelX, main.y + ProgramSession::kPanelY),
                             ProgramSession::kPanel, 2);
  };
  if (!controller.WaitWhileTicking(panel_shown, 30s)) return "no connect page";
  if (!ui::testing::ClickAt(main.x + ProgramSession::kIdFieldX, main.y + ProgramSession::kIdFieldY) ||
      !ui::testing::FocusWindowUnderPointer() || !ui::testing::PressKey("ctrl+a") || !ui::testing::TypeText(kHostId) ||
      !ui::testing::PressKey("Return")) {
    return "typing the ID";
  }
  ui::testing::Box card;
  const auto card_shown = [&] {
    const ui::Image shot = grab();
    if (ui::testing::Near(ui::testing::PixelAt(shot, main.x + ProgramSession::kPanelX, main.y + ProgramSession::kPanelY),
                          ProgramSession::kPanel, 2)) {
      return false;
    }
    card = ui::testing::FindColour(shot, main.x, main.y, main.x + main.width, main.y + main.height,
                                   ProgramSession::kWhite, 0, 200);
    return card.found();
  };
  if (!controller.WaitWhileTicking(card_shown, 30s)) return "no password prompt";
  if (std::string e = ProgramSession::EnterPassword(main, card, kHostPassword); !e.empty()) return e;
  const auto pressed = Clock::now();
  ShownWindow stream;
  // Checked every few milliseconds, not at the fixture's 200 ms, so the
  // figure is not rounded up to the next check.
  const bool shown = testing::WaitUntil(40s, [&] {
    for (const ShownWindow& w : controller.WindowsOf()) {
      if (w.id != main.id) stream = w;
    }
    return !stream.id.empty() && reader.Find(stream.x, stream.y, stream.x + stream.width, stream.y + stream.height) &&
           reader.Read(false).has_value();
  }, 5ms);
  if (!shown) {
    SaveScreen(display, "glass_no_picture");
    return "no picture\n" + controller.Log();
  }
  *connect_ms = std::chrono::duration<double, std::milli>(Clock::now() - pressed).count();
  if (shown_stream) *shown_stream = stream;
  return {};
}

// ---------------------------------------------------------------- one run

// The built program in `box` on a 1920 x 1080 screen, on the private
// signalling server.
std::string StartInstallation(const testing::PrivateSignalling& signalling, ProgramSession& session,
                              InstallationBox& box, InstallationBox::Options options) {
  if (std::string e = session.WriteConfig(signalling.server->LocalhostUrl()); !e.empty()) return e;
  options.home = session.home().string();
  options.program = BRENNVALE_EXE;
  options.shared.insert(options.shared.begin(), signalling.pki->dir());
  options.width = kWidth;
  options.height = kHeight;
  if (std::string e = box.Start(options); !e.empty()) return e;
  session.AdoptProgram(box.program_pid());
  return {};
}

// The host of a connect or cost run: started with its stored identity,
// signed in, and showing the stamp probe at 60 frames a second.
std::string StartStampHost(const testing::PrivateSignalling& signalling, ProgramSession& host, InstallationBox& box,
                           InstallationBox::Options options) {
  if (std::string e = StartInstallation(signalling, host, box, std::move(options)); !e.empty()) return "host: " + e;
  setenv("DISPLAY", box.display().c_str(), 1);
  ShownWindow host_main;
  if (std::string e = host.WaitForMainWindow(&host_main); !e.empty()) return e;
  if (!host.WaitWhileTicking([&] { return host.Log().find("Connected to signal server") != std::string::npos; }, 30s)) {
    return "host not logged in";
  }
  if (!box.Send("stamp 60") || !box.WaitForLine("stamp ready", 20s)) return box.Output();
  return {};
}

class Bench {
 public:
  std::string Run(::brennvale::Run* run) {
    if (std::string why = testing::NamespaceSupportProblem(); !why.empty()) return why;
    if (!Sound().empty() && !SoundOn()) return "BV_GLASS_SOUND is tone or silent, not " + Sound();
    if (std::string e = signalling_.Start(); !e.empty()) return e;
    if (SoundOn()) {
      std::string error;
      for (testing::PulseAudioServer* pulse : {&host_pulse_, &controller_pulse_}) {
        if (!pulse->Start(&error)) return "PulseAudio: " + error;
      }
      std::string module;
      if (Sound() == "tone" && host_pulse_.Pactl({"load-module", "module-sine", "frequency=440"}, &module) != 0) {
        return "tone: " + module;
      }
    }
    InstallationBox::Options host_options;
    host_options.identity = std::string(kHostId) + "@" + kHostPassword;
    host_options.instance = "BvGlassHost";
    if (std::string e = StartBox(host_, host_box_, host_options, host_pulse_); !e.empty()) return "host: " + e;
    setenv("DISPLAY", host_box_.display().c_str(), 1);
    ShownWindow host_main;
    if (std::string e = host_.WaitForMainWindow(&host_main); !e.empty()) return e;
    if (!host_.WaitWhileTicking([&] { return host_.Log().find("Connected to signal server") != std::string::npos; },
                                30s)) {
      return "host not logged in";
    }
    if (!host_box_.Send("stamp 60") || !host_box_.WaitForLine("stamp ready", 20s)) return host_box_.Output();

    // The program without a compositing manager, then under one.
    for (const bool gl : {false, true}) {
      const std::string setup = gl ? "GL" : "CPU";
      if (!Wanted(setup)) continue;
      ProgramSession& controller = gl ? gl_controller_ : cpu_controller_;
      InstallationBox& box = gl ? gl_box_ : cpu_box_;
      InstallationBox::Options options;
      options.instance = gl ? "BvGlassGl" : "BvGlassCpu";
      options.compositor = gl;
      if (std::string e = StartBox(controller, box, options, controller_pulse_); !e.empty()) return setup + ": " + e;
      StampReader reader(kWidth, kHeight, kWidth, kHeight);
      if (!reader.Open(box.display())) return "meter display";
      if (std::string e = ConnectController(controller, box.display(), reader, &run->connect_ms[setup]); !e.empty()) {
        return setup + ": " + e;
      }
      // Either way the video goes to a window of its own, beneath the
      // stream window's drawing under a compositor, above it without.
      const std::string placement = std::string("draws its video in its own window, ") + (gl ? "beneath" : "above");
      if (!controller.WaitWhileTicking([&] { return controller.Log().find(placement) != std::string::npos; }, 10s)) {
        return setup + ": the stream window never " + placement;
      }
      const Sides sides{host_box_.program_pid(), box.program_pid()};
      if (std::string e = Scenarios(setup, host_box_, reader, sides, run); !e.empty()) return e;
      box.Send("quit");
      box.WaitForLine("program_exit", 30s);
    }

    // The web client in Chromium, on the same host.
    if (Wanted("Web")) {
      if (std::string e = RunBrowser(run); !e.empty()) return "Web: " + e;
    }

    // x11vnc and the TigerVNC viewer on the same two screens.
    host_box_.Send("quit");
    host_box_.WaitForLine("program_exit", 30s);
    if (!Wanted("VNC")) return {};
    if (!Wanted("CPU")) {
      InstallationBox::Options options;
      options.instance = "BvGlassCpu";
      if (std::string e = StartBox(cpu_controller_, cpu_box_, options, controller_pulse_); !e.empty()) return e;
      cpu_box_.Send("quit");
      cpu_box_.WaitForLine("program_exit", 30s);
    }
    testing::ChildProcess server, viewer;
    testing::ChildProcess::Options server_env;
    server_env.env = {"DISPLAY=" + host_box_.display()};
    if (!server.Start({"x11vnc", "-display", host_box_.display(), "-rfbport", "5907", "-forever", "-nopw", "-quiet"},
                      server_env)) {
      return "x11vnc";
    }
    // x11vnc takes connections once it listens.
    if (!testing::WaitUntil(20s, [] { return testing::RunCommand({"sh", "-c", "ss -ltn | grep -q ':5907 '"}) == 0; },
                            100ms)) {
      return "x11vnc does not listen";
    }
    StampReader reader(kWidth, kHeight, kWidth, kHeight);
    if (!reader.Open(cpu_box_.display())) return "meter display";
    testing::ChildProcess::Options viewer_env;
    viewer_env.env = {"DISPLAY=" + cpu_box_.display()};
    const auto started = Clock::now();
    if (!viewer.Start({"xtigervncviewer", "127.0.0.1::5907"}, viewer_env)) return "xtigervncviewer";
    const bool shown = testing::WaitUntil(40s, [&] {
      return reader.Find(0, 0, kWidth - 1, kHeight - 1, true) && reader.Read(false).has_value();
    }, 20ms);
    if (!shown) {
      if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
        setenv("DISPLAY", cpu_box_.display().c_str(), 1);
        ui::testing::WritePng(ui::testing::GrabScreen(kWidth, kHeight), std::string(dir) + "/glass_vnc.png");
      }
      return "no VNC picture";
    }
    run->connect_ms["VNC"] = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    const Sides sides{server.pid(), viewer.pid()};
    if (std::string e = Scenarios("VNC", host_box_, reader, sides, run); !e.empty()) return e;
    viewer.Stop();
    server.Stop();
    return {};
  }

  ~Bench() {
    gl_box_.Stop();
    cpu_box_.Stop();
    host_box_.Stop();
    signalling_.Stop();
    controller_pulse_.Stop();
    host_pulse_.Stop();
  }

 private:
  // Chromium shows the page full screen on a 1920 x 1080 screen of its own,
  // whose user types the host's ID and password into the page's card.
  std::string RunBrowser(::brennvale::Run* run) {
    testing::XvfbServer screen;
    std::string error;
    if (!screen.Start(testing::XvfbServer::Screen(kWidth, kHeight), &error)) return "Xvfb: " + error;
    // Without a window manager Chromium's full screen is a pixel short of
    // the screen each way.
    testing::OpenboxWindowManager manager;
    if (!manager.Start(screen.display(), "", &error)) return "openbox: " + error;
    StampReader reader(kWidth, kHeight, kWidth, kHeight);
    if (!reader.Open(screen.display())) return "meter display";
    sorvane::testing::PeerDriverProcess browser;
    const std::string url = "https://localhost:" + std::to_string(signalling_.server->port()) + "/";
    if (!browser.StartProgram("", {"node", BV_GLASS_WEB_VIEWER, "--browser-kit", SORVANE_BROWSER_KIT_DIR, "--url", url,
                                   "--trust-cert", signalling_.pki->valid().cert_path, "--display", screen.display()})) {
      return "starting node";
    }
    const auto ask = [&](const std::string& command) {
      const size_t seen = browser.Lines().size();
      browser.Send(command);
      std::string answer;
      browser.WaitFor([&](const std::vector<std::string>& lines) {
        for (size_t i = seen; i < lines.size() && answer.empty(); ++i) {
          if (lines[i].rfind("pageerror ", 0) != 0) answer = lines[i];
        }
        return !answer.empty();
      }, 30s);
      return answer;
    };
    const auto ready = [](const std::string& line) { return line.rfind("ready ", 0) == 0; };
    if (!browser.WaitForLine(ready, 60s)) return "the page did not open\n" + browser.Tail();
    std::string drawing;
    for (const std::string& line : browser.Lines()) {
      if (ready(line)) drawing = line.substr(6);
    }
    if (std::string answer = ask(std::string("connect ") + kHostId + " " + kHostPassword); answer != "submitted") {
      return answer + "\n" + browser.Tail();
    }
    const auto pressed = Clock::now();
    const auto shown = [&] { return reader.Find(0, 0, kWidth - 1, kHeight - 1) && reader.Read(false).has_value(); };
    if (!testing::WaitUntil(40s, shown, 5ms)) {
      SaveScreen(screen.display(), "glass_web_no_picture");
      const std::string log = host_.Log();
      return "no picture\n" + browser.Tail() + "\nthe host's log, its end:\n" +
             log.substr(log.size() - std::min<size_t>(log.size(), 6000));
    }
    run->connect_ms["Web"] = std::chrono::duration<double, std::milli>(Clock::now() - pressed).count();
    // The page asks for 60 frames a second as it connects; the host's
    // browser path starts at 30 until it agrees.
    if (std::string target = ask("target"); target != "target 60") return "the host agreed to " + target;
    const Sides sides{host_box_.program_pid(), browser.pid(), true};
    if (std::string e = Scenarios("Web", host_box_, reader, sides, run, [&] { return ParseCounters(ask("stats")); });
        !e.empty()) {
      return e;
    }
    const Counters last = ParseCounters(ask("stats"));
    const auto counter = [&](const char* key) {
      const auto it = last.find(key);
      return it == last.end() ? std::string("?") : it->second;
    };
    run->browser = drawing + " video=" + counter("width") + "x" + counter("height") + " codec=" + counter("codec") +
                   " key_frames=" + counter("keyFrames") + "/" + counter("decoded") + " packets_lost=" +
                   counter("packetsLost") + " nacks=" + counter("nacks") + " plis=" + counter("plis") +
                   " freezes=" + counter("freezes");
    browser.Stop(15s);
    if (const char* dir = std::getenv("BV_GLASS_LOG_DIR")) {
      std::ofstream(std::string(dir) + "/web_host.log") << host_.Log();
      std::ifstream in(host_.home() / ".local" / "state" / "Tolvaren" / "sorvane.log");
      std::ofstream(std::string(dir) + "/web_host_sorvane.log") << in.rdbuf();
      std::ofstream lines(std::string(dir) + "/web_browser.log");
      for (const std::string& line : browser.Lines()) lines << line << "\n";
    }
    return {};
  }

  std::string StartBox(ProgramSession& session, InstallationBox& box, InstallationBox::Options options,
                       const testing::PulseAudioServer& pulse) {
    if (SoundOn()) {
      options.shared.push_back(pulse.directory().string());
      options.env.push_back("PULSE_SERVER=" + pulse.server());
    }
    return StartInstallation(signalling_, session, box, std::move(options));
  }

  testing::PrivateSignalling signalling_;
  testing::PulseAudioServer host_pulse_, controller_pulse_;
  ProgramSession host_, cpu_controller_, gl_controller_;
  InstallationBox host_box_, cpu_box_, gl_box_;
};

// ---------------------------------------------------------------- the table

std::string Cell(double v, const char* format) {
  if (std::isnan(v)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

void PrintTable(const char* title, const std::vector<::brennvale::Run>& runs) {
  const auto median = [&](auto pick) {
    std::vector<double> v;
    for (const auto& r : runs) {
      const double x = pick(r);
      if (!std::isnan(x)) v.push_back(x);
    }
    return Percentile(v, 0.5);
  };
  std::printf("\n%s (load %s)\n", title, Load().c_str());
  std::printf("%-46s %10s %10s %10s %10s %9s %9s %9s\n", "measure", "no compos.", "compositor", "browser", "VNC",
              "none/VNC", "comp/VNC", "web/none");
  // One figure of each set-up, and the ratios.
  const auto line = [](const char* name, const std::function<double(const char*)>& of, const char* format) {
    const double none = of("CPU"), comp = of("GL"), web = of("Web"), vnc = of("VNC");
    std::printf("%-46s %10s %10s %10s %10s %9s %9s %9s\n", name, Cell(none, format).c_str(), Cell(comp, format).c_str(),
                Cell(web, format).c_str(), Cell(vnc, format).c_str(), Cell(none / vnc, "%.2f").c_str(),
                Cell(comp / vnc, "%.2f").c_str(), Cell(web / none, "%.2f").c_str());
  };
  using Pick = std::function<double(const Figures&)>;
  const auto row = [&](const char* name, const char* scenario, Pick pick, const char* format) {
    line(name, [&](const char* setup) {
      return median([&](const ::brennvale::Run& r) {
        const auto& m = std::string(scenario) == "still" ? r.still : std::string(scenario) == "motion" ? r.motion : r.drag;
        const auto it = m.find(setup);
        return it == m.end() ? NAN : pick(it->second);
      });
    }, format);
  };
  for (const char* scenario : {"still", "motion", "drag"}) {
    std::printf("-- %s\n", scenario);
    if (std::string(scenario) == "still") {
      row("small change, first after connecting (ms)", scenario, [](const Figures& f) { return f.first_change; }, "%.0f");
      row("small change, later: median (ms)", scenario, [](const Figures& f) { return f.change_median; }, "%.0f");
      row("small change, later: max (ms)", scenario, [](const Figures& f) { return f.change_max; }, "%.0f");
    } else {
      row("glass-to-glass median (ms)", scenario, [](const Figures& f) { return f.g2g_median; }, "%.0f");
      row("glass-to-glass p95 (ms)", scenario, [](const Figures& f) { return f.g2g_p95; }, "%.0f");
      row("new frames shown per second", scenario, [](const Figures& f) { return f.fps; }, "%.1f");
      row("frames caught torn (%)", scenario, [](const Figures& f) { return f.torn; }, "%.0f");
      row("browser: frames received per second", scenario, [](const Figures& f) { return f.received_fps; }, "%.1f");
      row("browser: frames decoded per second", scenario, [](const Figures& f) { return f.decoded_fps; }, "%.1f");
      row("browser: frames dropped per second", scenario, [](const Figures& f) { return f.dropped_fps; }, "%.1f");
      row("browser: frames presented per second", scenario, [](const Figures& f) { return f.presented_fps; }, "%.1f");
      row("browser: jitter buffer per frame (ms)", scenario, [](const Figures& f) { return f.buffer_ms; }, "%.1f");
      row("browser: decode per frame (ms)", scenario, [](const Figures& f) { return f.decode_ms; }, "%.1f");
      row("browser: first packet to decoded (ms)", scenario, [](const Figures& f) { return f.processing_ms; }, "%.1f");
      row("browser: last packet to presented (ms)", scenario,
          [](const Figures& f) { return f.receive_to_present_ms; }, "%.1f");
      row("browser: last packet to due on screen (ms)", scenario,
          [](const Figures& f) { return f.receive_to_display_ms; }, "%.1f");
    }
    row("CPU host (% of a core)", scenario, [](const Figures& f) { return f.host_cpu; }, "%.1f");
    row("CPU controller (% of a core)", scenario, [](const Figures& f) { return f.controller_cpu; }, "%.1f");
    row("wire (kB/s)", scenario, [](const Figures& f) { return f.wire / 1000; }, "%.2f");
    row("host memory at start (MB)", scenario, [](const Figures& f) { return f.host_mb_start; }, "%.0f");
    row("host memory at end (MB)", scenario, [](const Figures& f) { return f.host_mb_end; }, "%.0f");
    row("controller memory at start (MB)", scenario, [](const Figures& f) { return f.controller_mb_start; }, "%.0f");
    row("controller memory at end (MB)", scenario, [](const Figures& f) { return f.controller_mb_end; }, "%.0f");
  }
  std::printf("-- connect\n");
  line("password Return (VNC: viewer start) -> picture (ms)", [&](const char* setup) {
    return median([&](const ::brennvale::Run& r) {
      const auto it = r.connect_ms.find(setup);
      return it == r.connect_ms.end() ? NAN : it->second;
    });
  }, "%.0f");
  for (const ::brennvale::Run& r : runs) {
    if (!r.browser.empty()) std::printf("browser: %s\n", r.browser.c_str());
  }
  std::fflush(stdout);
}

void BM_GlassToGlassAgainstVnc(benchmark::State& state) {
  const char* runs_text = std::getenv("BV_GLASS_RUNS");
  const int count = std::max(1, runs_text ? std::atoi(runs_text) : 3);
  for (auto _ : state) {
    std::vector<::brennvale::Run> runs;
    for (int i = 0; i < count; ++i) {
      ::brennvale::Run run;
      std::string error;
      {
        Bench bench;
        error = bench.Run(&run);
      }
      if (!error.empty()) {
        PrintTable(("run " + std::to_string(i + 1) + ", which stopped: " + error).c_str(), {run});
        state.SkipWithError(error.c_str());
        return;
      }
      runs.push_back(run);
      PrintTable(("run " + std::to_string(i + 1)).c_str(), {run});
    }
    PrintTable("median of the runs", runs);
    state.SetIterationTime(1);
  }
}
BENCHMARK(BM_GlassToGlassAgainstVnc)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// ---------------------------------------------------------------- connect and memory

// Two installations on 1920 x 1080 screens, the host showing the stamp
// probe. The controller connects by ID again and again; for each session: the
// password's Return to the first stamp read in the stream window, and both
// programs' resident memory before the session, 5 s into it and 10 s after
// its stream window was closed (the figure the memory goal names).
struct SessionFigures {
  double connect_ms = NAN;
  double host_before = NAN, host_during = NAN, host_after = NAN;
  double controller_before = NAN, controller_during = NAN, controller_after = NAN;
};

// The host at rest: its resident memory after a spell with the main window
// shown and one closed into the status item, both before the sessions, and
// one minimised after them, with its CPU over each spell's second half;
// and the time from the item's "show" to the main window shown.
struct RestingFigures {
  double shown_mb = NAN, tray_mb = NAN, minimised_mb = NAN, show_ms = NAN;
  double shown_cpu = NAN, tray_cpu = NAN, minimised_cpu = NAN;  // percent of a core
};

// One spell of `rest`: the program's resident memory at its end and its CPU
// over the second half, once what the state's change set off has settled.
void Rest(std::chrono::seconds rest, pid_t pid, double* mb, double* cpu_percent) {
  const auto half = std::chrono::duration<double>(rest) / 2;
  std::this_thread::sleep_for(half);  // the state's figures after its spell, not a wait for an effect
  const double before = CpuSeconds(pid);
  std::this_thread::sleep_for(half);
  *cpu_percent = (CpuSeconds(pid) - before) / half.count() * 100;
  *mb = ResidentMb(pid);
}

// How many sessions one after the other, and how long both programs rest
// before each, keep it running and rest after it before their memory is read.
// The host takes them closed into its status item, as most hosts wait; with
// `rest`, it first rests that long in each of the states above.
struct SessionPlan {
  int sessions;
  std::chrono::milliseconds settle, held, after;
  std::chrono::seconds rest{0};
};
// Six sessions: enough to tell memory that a session leaves behind from
// memory that stays bounded.
constexpr SessionPlan kMemoryPlan{6, 3s, 5s, 10s, 60s};
// A hundred, connect to disconnect, a second each.
constexpr SessionPlan kHundredPlan{100, 500ms, 1s, 1s};

// Empty once the box answered `command` to its status item with a line
// starting `done`.
std::string AskTray(InstallationBox& box, const std::string& command, const std::string& done) {
  const std::string answer = box.Ask(command, {done, "tray_failed"});
  return answer.rfind(done, 0) == 0 ? std::string() : command + ": " + answer;
}

// Closes the host's main window into its status item.
std::string HideIntoTray(ProgramSession& host, const ShownWindow& main) {
  const size_t hidden = testing::CountOf(host.Log(), "Main window hidden into the status item");
  if (!ui::testing::SendCloseRequest(std::stoul(main.id))) return "closing the host's main window";
  if (!host.WaitWhileTicking(
          [&] { return testing::CountOf(host.Log(), "Main window hidden into the status item") > hidden; }, 20s) ||
      !host.WaitWhileTicking([&] { return host.WindowsOf().empty(); }, 20s)) {
    return "the host's main window was not hidden into the status item\n" + host.Log();
  }
  return {};
}

// The host's main window on the screen again, from the status item's show.
std::string ShowFromTray(ProgramSession& host, InstallationBox& box, double* show_ms = nullptr) {
  const auto clicked = Clock::now();
  if (std::string e = AskTray(box, "tray_click " + LocalizeText("show_main_window", kLanguageEnglish), "tray clicked");
      !e.empty()) {
    return e;
  }
  if (!testing::WaitUntil(20s, [&] { return host.WindowsOf().size() == 1; }, 2ms)) {
    return "the host's main window did not show again\n" + host.Log();
  }
  if (show_ms) *show_ms = std::chrono::duration<double, std::milli>(Clock::now() - clicked).count();
  return {};
}

// The spells before the sessions: shown, then in the status item, and the
// show from it.
std::string RestHost(const SessionPlan& plan, ProgramSession& host, InstallationBox& box, RestingFigures* f) {
  ShownWindow main;
  if (std::string e = host.WaitForMainWindow(&main); !e.empty()) return e;
  // The panel reads the item's menu once it shows; a click opens it again.
  if (std::string e = AskTray(box, "tray_menu", "tray menu"); !e.empty()) return e;
  Rest(plan.rest, box.program_pid(), &f->shown_mb, &f->shown_cpu);
  if (std::string e = HideIntoTray(host, main); !e.empty()) return e;
  Rest(plan.rest, box.program_pid(), &f->tray_mb, &f->tray_cpu);
  return ShowFromTray(host, box, &f->show_ms);
}

// The spell after the sessions, minimised. A window is minimised by its
// window manager, which the box runs none of: one is started for it, after
// the sessions, which it would have framed.
std::string RestMinimised(const SessionPlan& plan, ProgramSession& host, InstallationBox& box, RestingFigures* f) {
  if (std::string e = ShowFromTray(host, box); !e.empty()) return e;
  ShownWindow main;
  if (std::string e = host.WaitForMainWindow(&main); !e.empty()) return e;
  testing::OpenboxWindowManager manager;
  std::string error;
  if (!manager.Start(box.display(), "", &error)) return "openbox: " + error;
  const auto iconic = [&] {
    std::string state;
    testing::RunCommand({"xprop", "-id", main.id, "WM_STATE"}, &state, 10s);
    return state.find("Iconic") != std::string::npos;
  };
  if (testing::RunCommand({"xdotool", "windowminimize", main.id}) != 0 || !testing::WaitUntil(20s, iconic, 100ms)) {
    return "the host's main window was not minimised";
  }
  Rest(plan.rest, box.program_pid(), &f->minimised_mb, &f->minimised_cpu);
  return {};
}

// `resting` is given where the plan rests.
std::string ConnectAndMemory(const SessionPlan& plan, std::vector<SessionFigures>* sessions,
                             RestingFigures* resting = nullptr) {
  if (std::string why = testing::NamespaceSupportProblem(); !why.empty()) return why;
  testing::PrivateSignalling signalling;
  ProgramSession host, controller;
  InstallationBox host_box, controller_box;
  // Both programs' logs, however the run ends.
  struct KeptLogs {
    ProgramSession &host, &controller;
    ~KeptLogs() {
      const char* dir = std::getenv("BV_CONNECT_LOG_DIR");
      if (!dir) return;
      for (auto [session, name] : {std::pair{&host, "host"}, std::pair{&controller, "controller"}}) {
        std::ofstream(std::string(dir) + "/" + name + ".log") << session->Log();
        std::ifstream in(session->home() / ".local" / "state" / "Tolvaren" / "sorvane.log");
        std::ofstream(std::string(dir) + "/" + name + "_sorvane.log") << in.rdbuf();
      }
    }
  } kept{host, controller};
  if (std::string e = signalling.Start(); !e.empty()) return e;
  InstallationBox::Options host_options;
  host_options.identity = std::string(kHostId) + "@" + kHostPassword;
  host_options.instance = "BvConnectHost";
  host_options.tray = true;
  if (std::string e = StartStampHost(signalling, host, host_box, host_options); !e.empty()) return e;
  InstallationBox::Options controller_options;
  controller_options.instance = "BvConnectController";
  if (std::string e = StartInstallation(signalling, controller, controller_box, controller_options); !e.empty()) {
    return "controller: " + e;
  }
  StampReader reader(kWidth, kHeight, kWidth, kHeight);
  if (!reader.Open(controller_box.display())) return "meter display";
  setenv("DISPLAY", controller_box.display().c_str(), 1);
  ShownWindow controller_main;
  if (std::string e = controller.WaitForMainWindow(&controller_main); !e.empty()) return e;
  {
    setenv("DISPLAY", host_box.display().c_str(), 1);
    if (plan.rest.count() > 0) {
      if (std::string e = RestHost(plan, host, host_box, resting); !e.empty()) return e;
    }
    ShownWindow host_main;
    if (std::string e = host.WaitForMainWindow(&host_main); !e.empty()) return e;
    if (std::string e = HideIntoTray(host, host_main); !e.empty()) return e;
  }
  for (int n = 0; n < plan.sessions; ++n) {
    SessionFigures f;
    // Both programs at rest on their main windows: the start-up's own
    // allocations settled, as a user's pre-session figure would be.
    std::this_thread::sleep_for(plan.settle);
    f.host_before = ResidentMb(host_box.program_pid());
    f.controller_before = ResidentMb(controller_box.program_pid());
    ShownWindow stream;
    if (std::string e = ConnectController(controller, controller_box.display(), reader, &f.connect_ms, &stream);
        !e.empty()) {
      return "session " + std::to_string(n + 1) + ": " + e;
    }
    std::this_thread::sleep_for(plan.held);  // the session running, not a wait for an effect
    f.host_during = ResidentMb(host_box.program_pid());
    f.controller_during = ResidentMb(controller_box.program_pid());
    setenv("DISPLAY", controller_box.display().c_str(), 1);
    const auto cleanups = [&] { return testing::CountOf(controller.Log(), "Session cleanup completed"); };
    const size_t cleaned = cleanups();
    // The window manager's close of the stream window (whichever of the
    // program's windows other than the main one is the stream window's
    // frame).
    for (const ShownWindow& w : controller.WindowsOf()) {
      if (w.id != controller_main.id && !ui::testing::SendCloseRequest(std::stoul(w.id))) return "closing the stream window";
    }
    if (!controller.WaitWhileTicking([&] { return cleanups() > cleaned; }, 20s)) {
      return "the session did not end\n" + controller.Log();
    }
    std::this_thread::sleep_for(plan.after);  // the goal's measuring point
    f.host_after = ResidentMb(host_box.program_pid());
    f.controller_after = ResidentMb(controller_box.program_pid());
    sessions->push_back(f);
  }
  if (plan.rest.count() > 0) {
    setenv("DISPLAY", host_box.display().c_str(), 1);
    if (std::string e = RestMinimised(plan, host, host_box, resting); !e.empty()) return e;
  }
  controller_box.Send("quit");
  controller_box.WaitForLine("program_exit", 30s);
  host_box.Send("quit");
  host_box.WaitForLine("program_exit", 30s);
  return {};
}

void BM_ConnectToFirstPictureAndMemory(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<SessionFigures> sessions;
    RestingFigures resting;
    const std::string error = ConnectAndMemory(kMemoryPlan, &sessions, &resting);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    // The host's resting figures, against the 120 MB and 300 ms it should
    // keep to.
    state.counters["host_mb_shown_60s"] = resting.shown_mb;
    state.counters["host_mb_tray_60s"] = resting.tray_mb;
    state.counters["host_mb_minimised_60s"] = resting.minimised_mb;
    state.counters["host_tray_to_goal"] = resting.tray_mb / 120;
    state.counters["host_cpu_pct_shown"] = resting.shown_cpu;
    state.counters["host_cpu_pct_tray"] = resting.tray_cpu;
    state.counters["host_cpu_pct_minimised"] = resting.minimised_cpu;
    state.counters["host_show_ms"] = resting.show_ms;
    state.counters["host_show_to_goal"] = resting.show_ms / 300;
    for (size_t i = 0; i < sessions.size(); ++i) {
      const SessionFigures& f = sessions[i];
      const std::string n = std::to_string(i + 1);
      state.counters["s" + n + "_connect_ms"] = f.connect_ms;
      state.counters["s" + n + "_host_mb_before"] = f.host_before;
      state.counters["s" + n + "_host_mb_during"] = f.host_during;
      state.counters["s" + n + "_host_mb_after"] = f.host_after;
      state.counters["s" + n + "_ctl_mb_before"] = f.controller_before;
      state.counters["s" + n + "_ctl_mb_during"] = f.controller_during;
      state.counters["s" + n + "_ctl_mb_after"] = f.controller_after;
    }
    state.SetIterationTime(1);
  }
}
BENCHMARK(BM_ConnectToFirstPictureAndMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A hundred sessions one after the other, connect to disconnect: both
// programs' resident memory after the 1st, 10th, 50th and 100th, its growth
// over the last 90 (the first ones fill what a program keeps, such as the
// stream window's compiled markup) from end to end and as a trend per
// session, and the connect times' median and longest.
void BM_HundredSessions(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<SessionFigures> sessions;
    const std::string error = ConnectAndMemory(kHundredPlan, &sessions);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    for (const size_t n : {1, 10, 50, 100}) {
      state.counters["host_mb_after_" + std::to_string(n)] = sessions[n - 1].host_after;
      state.counters["ctl_mb_after_" + std::to_string(n)] = sessions[n - 1].controller_after;
    }
    state.counters["host_growth_mb_10_to_100"] = sessions[99].host_after - sessions[9].host_after;
    state.counters["ctl_growth_mb_10_to_100"] = sessions[99].controller_after - sessions[9].controller_after;
    // The trend over the last 90, least squares: one session's reading moves
    // with what was freed just before it.
    const auto per_session = [&](double SessionFigures::*after) {
      double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
      for (size_t i = 9; i < sessions.size(); ++i) {
        const double x = double(i), y = sessions[i].*after;
        n += 1, sx += x, sy += y, sxx += x * x, sxy += x * y;
      }
      return (n * sxy - sx * sy) / (n * sxx - sx * sx);
    };
    state.counters["host_mb_per_session"] = per_session(&SessionFigures::host_after);
    state.counters["ctl_mb_per_session"] = per_session(&SessionFigures::controller_after);
    std::vector<double> connect;
    for (const SessionFigures& f : sessions) connect.push_back(f.connect_ms);
    std::sort(connect.begin(), connect.end());
    state.counters["connect_ms_median"] = connect[connect.size() / 2];
    state.counters["connect_ms_longest"] = connect.back();
    state.SetIterationTime(1);
  }
}
BENCHMARK(BM_HundredSessions)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);


// ---------------------------------------------------------------- a still session's cost

// Both installations idle with their main windows shown and no session, then
// a session on a still desktop: each side's CPU (percent of one core) with
// its target, and for each thread (a pool's, named alike but for a trailing
// number, counted together) its CPU and wake-ups a second, a wake-up being a
// voluntary context switch (a thread that slept and was woken).
struct ThreadSample {
  std::string name;
  double cpu = 0;
  long long wakeups = 0;
};

std::map<pid_t, ThreadSample> ThreadSamples(pid_t pid) {
  std::map<pid_t, ThreadSample> threads;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    const pid_t tid = std::atoi(entry.path().filename().c_str());
    ThreadSample t;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Name:", 0) == 0) t.name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.wakeups = std::atoll(line.c_str() + 24);
    }
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    if (f.size() < 13) continue;
    t.cpu = double(std::atoll(f[11].c_str()) + std::atoll(f[12].c_str())) / double(sysconf(_SC_CLK_TCK));
    threads[tid] = t;
  }
  return threads;
}

struct ThreadFigures {
  int threads = 0;
  double cpu_pct = 0, wakeups = 0;  // a second
};

struct SideCost {
  double cpu_pct = NAN, wakeups = NAN;
  std::map<std::string, ThreadFigures> by_name;
};

// Threads that ended during the window count with what they had at its start.
SideCost CostBetween(const std::map<pid_t, ThreadSample>& before, const std::map<pid_t, ThreadSample>& after,
                     double process_cpu_s, double seconds) {
  SideCost cost;
  cost.cpu_pct = 100 * process_cpu_s / seconds;
  cost.wakeups = 0;
  std::map<std::string, int> named;
  for (const auto& [tid, t] : after) ++named[t.name];
  for (const auto& [tid, t] : after) {
    const auto was = before.find(tid);
    // A pool's threads (a number after the name) go together; threads of
    // one name without, the program's own, are told apart by their ID.
    std::string key = t.name;
    if (!key.empty() && std::isdigit(static_cast<unsigned char>(key.back()))) {
      while (!key.empty() && std::isdigit(static_cast<unsigned char>(key.back()))) key.pop_back();
      key += "*";
    } else if (named[t.name] > 1) {
      key += " " + std::to_string(tid);
    }
    ThreadFigures& f = cost.by_name[key];
    ++f.threads;
    const double cpu = t.cpu - (was == before.end() ? 0 : was->second.cpu);
    const long long woke = t.wakeups - (was == before.end() ? 0 : was->second.wakeups);
    f.cpu_pct += 100 * cpu / seconds;
    f.wakeups += double(woke) / seconds;
    cost.wakeups += double(woke) / seconds;
  }
  return cost;
}

// The first session's DTLS certificate is made 30 s after the start, once.
constexpr auto kCostSettle = 30s, kCostWindow = 20s, kAfterPicture = 6s;
constexpr double kIdleTargetPct = 0.5, kStillTargetPct = 1.0;

struct StillCost {
  SideCost host_idle, controller_idle, host_still, controller_still;
};

// Measures both sides over the same window.
std::pair<SideCost, SideCost> MeasureBoth(const char* phase, pid_t host, pid_t controller) {
  // Told on stderr, for a profiler started by hand at the same time.
  std::fprintf(stderr, "measuring %s: host %d, controller %d\n", phase, int(host), int(controller));
  const auto t0 = Clock::now();
  const double h0 = CpuSeconds(host), c0 = CpuSeconds(controller);
  const auto hb = ThreadSamples(host), cb = ThreadSamples(controller);
  std::this_thread::sleep_for(kCostWindow);  // the measuring window, not a wait for an effect
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return {CostBetween(hb, ThreadSamples(host), CpuSeconds(host) - h0, seconds),
          CostBetween(cb, ThreadSamples(controller), CpuSeconds(controller) - c0, seconds)};
}

std::string MeasureStillCost(StillCost* cost) {
  if (std::string why = testing::NamespaceSupportProblem(); !why.empty()) return why;
  if (!Sound().empty() && !SoundOn()) return "BV_GLASS_SOUND is tone or silent, not " + Sound();
  testing::PrivateSignalling signalling;
  // With BV_GLASS_SOUND each installation has a PulseAudio of its own, as a
  // desktop's sound server; without, SDL falls back to ALSA.
  testing::PulseAudioServer host_pulse, controller_pulse;
  ProgramSession host, controller;
  InstallationBox host_box, controller_box;
  if (std::string e = signalling.Start(); !e.empty()) return e;
  const auto with_sound = [](InstallationBox::Options& options, testing::PulseAudioServer& pulse) -> std::string {
    if (!SoundOn()) return {};
    std::string error;
    if (!pulse.Start(&error)) return "PulseAudio: " + error;
    options.shared.push_back(pulse.directory().string());
    options.env.push_back("PULSE_SERVER=" + pulse.server());
    return {};
  };
  InstallationBox::Options host_options;
  host_options.identity = std::string(kHostId) + "@" + kHostPassword;
  host_options.instance = "BvCostHost";
  if (std::string e = with_sound(host_options, host_pulse); !e.empty()) return e;
  if (std::string e = StartStampHost(signalling, host, host_box, host_options); !e.empty()) return e;
  InstallationBox::Options controller_options;
  controller_options.instance = "BvCostController";
  if (std::string e = with_sound(controller_options, controller_pulse); !e.empty()) return e;
  if (std::string e = StartInstallation(signalling, controller, controller_box, controller_options); !e.empty()) {
    return "controller: " + e;
  }
  setenv("DISPLAY", controller_box.display().c_str(), 1);
  ShownWindow controller_main;
  if (std::string e = controller.WaitForMainWindow(&controller_main); !e.empty()) return e;
  if (!controller.WaitWhileTicking(
          [&] { return controller.Log().find("Connected to signal server") != std::string::npos; }, 30s)) {
    return "controller not logged in";
  }
  std::this_thread::sleep_for(kCostSettle);  // the start-up's own work settles, as a user's idle would
  std::tie(cost->host_idle, cost->controller_idle) = MeasureBoth("idle", host_box.program_pid(), controller_box.program_pid());
  StampReader reader(kWidth, kHeight, kWidth, kHeight);
  if (!reader.Open(controller_box.display())) return "meter display";
  double connect_ms = 0;
  if (std::string e = ConnectController(controller, controller_box.display(), reader, &connect_ms); !e.empty()) {
    return e;
  }
  // The control bar tucks itself away 3 s after the picture appears.
  std::this_thread::sleep_for(kAfterPicture);
  std::tie(cost->host_still, cost->controller_still) = MeasureBoth("still", host_box.program_pid(), controller_box.program_pid());
  controller_box.Send("quit");
  controller_box.WaitForLine("program_exit", 30s);
  host_box.Send("quit");
  host_box.WaitForLine("program_exit", 30s);
  return {};
}

void PrintSide(const char* title, const SideCost& side, double target) {
  std::printf("\n%s: %.2f %% of a core (target <= %.1f %%: %s), %.0f wake-ups/s\n", title, side.cpu_pct, target,
              side.cpu_pct <= target ? "met" : "not met", side.wakeups);
  std::vector<std::pair<std::string, ThreadFigures>> rows(side.by_name.begin(), side.by_name.end());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.wakeups > b.second.wakeups; });
  std::printf("  %-24s %7s %10s %8s\n", "thread", "count", "wake-ups/s", "CPU %");
  for (const auto& [name, f] : rows) {
    if (f.wakeups < 0.05 && f.cpu_pct < 0.005) continue;
    std::printf("  %-24s %7d %10.1f %8.3f\n", name.c_str(), f.threads, f.wakeups, f.cpu_pct);
  }
}

void BM_StillCost(benchmark::State& state) {
  for (auto _ : state) {
    StillCost cost;
    const std::string error = MeasureStillCost(&cost);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    std::printf("\nA still session's cost (load %s)\n", Load().c_str());
    PrintSide("host, main window shown, no session", cost.host_idle, kIdleTargetPct);
    PrintSide("controller, main window shown, no session", cost.controller_idle, kIdleTargetPct);
    PrintSide("host, still session", cost.host_still, kStillTargetPct);
    PrintSide("controller, still session", cost.controller_still, kStillTargetPct);
    std::fflush(stdout);
    state.counters["host_idle_cpu_pct"] = cost.host_idle.cpu_pct;
    state.counters["ctl_idle_cpu_pct"] = cost.controller_idle.cpu_pct;
    state.counters["idle_target_pct"] = kIdleTargetPct;
    state.counters["host_still_cpu_pct"] = cost.host_still.cpu_pct;
    state.counters["ctl_still_cpu_pct"] = cost.controller_still.cpu_pct;
    state.counters["still_target_pct"] = kStillTargetPct;
    state.counters["host_idle_wakeups"] = cost.host_idle.wakeups;
    state.counters["ctl_idle_wakeups"] = cost.controller_idle.wakeups;
    state.counters["host_still_wakeups"] = cost.host_still.wakeups;
    state.counters["ctl_still_wakeups"] = cost.controller_still.wakeups;
    state.SetIterationTime(1);
  }
}
BENCHMARK(BM_StillCost)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace brennvale
