// Input latency of the built program, as a controller's user feels it: two
// installations (host and controller), each in a box of its own (mount
// namespace, home, Xvfb, session bus), the controller connected to the host
// by ID and password and showing its screen in the stream window. The
// host's probe client covers its screen and reports every pointer motion it
// receives with its receive time (the monotonic clock this process shares).
// Each event is made with XTest and timed from that call until the probe
// saw it, one at a time (the next once the last was seen, 2 s at most):
// - normal pointer: 500 absolute moves over the stream window's picture,
//   between two points, so each is a real move;
// - game mouse: the window's game mouse switched on and captured, 500
//   relative moves back and forth;
// - raw: 500 moves on the host's own display, seen by the same probe with
//   no program in between: the anchor of the same run.
// Prints median and p99 of each path and its ratio to the raw anchor (as
// counters and as a table). A move the probe never sees fails the run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "gui/application/testing/desktop_probe_pattern.h"
#include "gui/application/testing/installation_box.h"
#include "gui/application/testing/private_signalling.h"
#include "gui/application/testing/program_session.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "testing/network_namespace.h"

// Xlib's macros (Bool, None) clash with the program's own names: last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::InstallationBox;
using testing::ProgramSession;
using ShownWindow = ProgramSession::ShownWindow;
using ui::testing::Box;
using Clock = std::chrono::steady_clock;

constexpr char kHostId[] = "135792468";
constexpr char kHostPassword[] = "latpw";  // ID@PASSWORD fits the 16 characters stored
constexpr int kHostWidth = 1280, kHostHeight = 720;
constexpr int kEvents = 500;
constexpr std::chrono::milliseconds kSeenWithin = 2s, kFirstGameMoveWithin = 10s;
// Relative moves of the game mouse, back and forth (host pixels at the
// default sensitivity, without acceleration on the host).
constexpr int kGameStep = 6;
// The stream window's title bar, its control bar's faces and the game mode
// switch while off (as the stream window's program test finds them).
constexpr int kTitleBar = 32;
constexpr int kBarFaceY = 4 + 15;
constexpr uint32_t kDisconnectFace = 0xd92d20;
constexpr int kSettingsBeforeDisconnect = 104;
constexpr uint32_t kSwitchOff = 0xcbd5e1;

long long NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(std::floor(p * double(v.size() - 1) + 0.5)))];
}

// A pointer motion the host's probe reported: where, and when it got it.
struct Motion {
  int x = 0, y = 0;
  long long received_us = 0;
};

// The first motion from line `from` on that `wanted` accepts, within the
// bound.
std::optional<Motion> SeenMotion(InstallationBox& box, size_t from, const std::function<bool(const Motion&)>& wanted,
                                 std::chrono::milliseconds within = kSeenWithin) {
  Motion found;
  bool hit = false;
  // The box asks again once the wait ends: each line goes to `wanted` once.
  const bool seen = box.WaitFor([&](const std::vector<std::string>& lines) {
    for (; !hit && from < lines.size(); ++from) {
      unsigned long detail = 0;
      Motion m;
      if (std::sscanf(lines[from].c_str(), "input motion %lu %d %d %lld", &detail, &m.x, &m.y, &m.received_us) == 4 &&
          wanted(m)) {
        found = m;
        hit = true;
      }
    }
    return hit;
  }, within);
  if (!seen) return std::nullopt;
  return found;
}

size_t LineCount(InstallationBox& box) {
  size_t count = 0;
  box.WaitFor([&](const std::vector<std::string>& lines) {
    count = lines.size();
    return true;
  }, 0ms);
  return count;
}

// One path's figures, in microseconds.
struct Series {
  std::vector<double> us;
  std::string error;
  double first_us = NAN;  // a move before the series, timed on its own
  double Median() const { return Percentile(us, 0.5); }
  double P99() const { return Percentile(us, 0.99); }
};

// The XTest connection of one display.
class Injector {
 public:
  ~Injector() {
    if (display_) XCloseDisplay(display_);
  }
  bool Open(const std::string& name) {
    display_ = XOpenDisplay(name.c_str());
    int event = 0, error = 0, major = 0, minor = 0;
    return display_ && XTestQueryExtension(display_, &event, &error, &major, &minor);
  }
  void MoveTo(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XFlush(display_);
  }
  void MoveBy(int dx, int dy) {
    XTestFakeRelativeMotionEvent(display_, dx, dy, CurrentTime);
    XFlush(display_);
  }

 private:
  Display* display_ = nullptr;
};

// `kEvents` events, each made by `inject(i)` and timed until the host's
// probe reports a motion `seen(i, motion)` accepts.
Series Time(const char* path, InstallationBox& host, const std::function<void(int)>& inject,
            const std::function<bool(int, const Motion&)>& seen) {
  Series series;
  for (int i = 0; i < kEvents; ++i) {
    const size_t from = LineCount(host);
    const long long sent = NowMicros();
    inject(i);
    const std::optional<Motion> m = SeenMotion(host, from, [&](const Motion& m) { return seen(i, m); });
    if (!m) {
      series.error = std::string(path) + ": move " + std::to_string(i + 1) + " of " + std::to_string(kEvents) +
                     " not seen by the host's probe within 2 s";
      return series;
    }
    series.us.push_back(double(m->received_us - sent));
  }
  return series;
}

// Another client cannot take the controller's pointer: the program holds it.
bool PointerHeld() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const int result = XGrabPointer(d, DefaultRootWindow(d), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None,
                                  None, CurrentTime);
  if (result == GrabSuccess) XUngrabPointer(d, CurrentTime);
  XCloseDisplay(d);
  return result == AlreadyGrabbed;
}

// The first block of a colour from the top of a region, at least `rows`
// high and at most `max_width` wide (a switch, not a border line).
Box FirstBlock(const ui::Image& shot, int x0, int y0, int x1, int y1, uint32_t rgb, int min_run, int max_width,
               int rows) {
  Box block;
  int run = 0;
  for (int y = y0; y < y1; ++y) {
    const Box row = ui::testing::FindColour(shot, x0, y, x1, y + 1, rgb, 3, min_run);
    if (!row.found() || row.right - row.left + 1 > max_width) {
      if (run >= rows) return block;
      run = 0;
      block = {};
      continue;
    }
    if (run == 0) block = row;
    block.left = std::min(block.left, row.left);
    block.right = std::max(block.right, row.right);
    block.bottom = row.bottom;
    ++run;
  }
  return run >= rows ? block : Box{};
}

class Bench {
 public:
  ~Bench() {
    controller_box_.Stop();
    host_box_.Stop();
    signalling_.Stop();
  }

  // Empty once the controller shows the host's probe in its stream window.
  std::string Start() {
    if (std::string why = testing::NamespaceSupportProblem(); !why.empty()) return why;
    if (std::string e = signalling_.Start(); !e.empty()) return "signalling: " + e;
    if (std::string e = StartInstallation(host_, host_box_, std::string(kHostId) + "@" + kHostPassword,
                                          "BvLatencyHost", kHostHeight);
        !e.empty()) {
      return "host: " + e;
    }
    UseDisplay(host_box_);
    ShownWindow host_main;
    if (std::string e = host_.WaitForMainWindow(&host_main); !e.empty()) return e;
    if (!host_.WaitWhileTicking([&] {
          return host_.Log().find("Connected to signal server") != std::string::npos &&
                 signalling_.server->Output().find(std::string("User ") + kHostId + " logged in") != std::string::npos;
        }, 30s)) {
      return "host not logged in\n" + host_.Log();
    }
    if (!host_box_.Send("probe") || !host_box_.WaitForLine("probe ready", 20s)) return "probe\n" + host_box_.Output();
    // Without acceleration a relative move of n moves the pointer n pixels.
    if (host_box_.Run("xset m 1 1").status != 0) return "xset on the host's display";

    if (std::string e = StartInstallation(controller_, controller_box_, "", "BvLatencyController",
                                          ProgramSession::kScreenHeight);
        !e.empty()) {
      return "controller: " + e;
    }
    UseDisplay(controller_box_);
    if (std::string e = controller_.WaitForMainWindow(&main_); !e.empty()) return e;
    if (std::string e = controller_.RequestConnection(main_, kHostId); !e.empty()) return e;
    Box card;
    if (std::string e = controller_.WaitForPromptCard(main_, &card); !e.empty()) return e;
    if (std::string e = ProgramSession::EnterPassword(main_, card, kHostPassword); !e.empty()) return e;
    if (std::string e = controller_.WaitForStreamWindow(main_, &stream_); !e.empty()) return e;
    if (!controller_.WaitWhileTicking([&] { return ReadFrame() >= 0; }, 40s)) {
      return "no picture\n" + controller_.Log() + host_.Log();
    }
    return {};
  }

  // XTest on the host's own display, seen by its probe.
  Series Raw() {
    Injector host;
    if (!host.Open(host_box_.display())) return {{}, "raw: no XTest on the host's display"};
    const int xs[] = {kHostWidth / 3, 2 * kHostWidth / 3}, y = kHostHeight / 2;
    return Time("raw", host_box_, [&](int i) { host.MoveTo(xs[i % 2], y); },
                [&](int i, const Motion& m) { return std::abs(m.x - xs[i % 2]) <= 1 && std::abs(m.y - y) <= 1; });
  }

  // XTest on the controller's display over the picture, seen by the host's
  // probe at the place pointed at.
  Series Pointer() {
    UseDisplay(controller_box_);
    Injector controller;
    if (!controller.Open(controller_box_.display())) return {{}, "pointer: no XTest on the controller's display"};
    const int xs[] = {kHostWidth / 3, 2 * kHostWidth / 3}, y = kHostHeight / 2;
    // Within the picture's scaling of a few host pixels.
    const int tolerance = int(2.0 / picture_.scale_x) + 2;
    return Time("pointer", host_box_, [&](int i) { controller.MoveTo(picture_.X(xs[i % 2]), picture_.Y(y)); },
                [&](int i, const Motion& m) {
                  return std::abs(m.x - xs[i % 2]) <= tolerance && std::abs(m.y - y) <= tolerance;
                });
  }

  // The game mouse captured; relative XTest moves on the controller's
  // display move the host's pointer back and forth.
  Series GameMouse() {
    UseDisplay(controller_box_);
    if (std::string e = Capture(); !e.empty()) return {{}, "game mouse: " + e};
    Injector controller;
    if (!controller.Open(controller_box_.display())) return {{}, "game mouse: no XTest on the controller's display"};
    // Where the host's pointer is now, from its own display.
    int last_x = -1;
    for (const std::string& line : host_box_.Run("xdotool getmouselocation --shell").lines) {
      if (line.rfind("X=", 0) == 0) last_x = std::atoi(line.c_str() + 2);
    }
    if (last_x < 0) return {{}, "game mouse: the host's pointer"};
    // The first move after the capture, timed on its own: it may wait for
    // the session to take relative motion.
    const size_t from = LineCount(host_box_);
    const long long sent = NowMicros();
    controller.MoveBy(kGameStep, 0);
    const std::optional<Motion> first =
        SeenMotion(host_box_, from, [&](const Motion& m) { return m.x > last_x; }, kFirstGameMoveWithin);
    if (!first) return {{}, "game mouse: the first move after the capture not seen by the host's probe within 10 s"};
    last_x = first->x;
    // Then back and forth, starting back.
    Series series = Time("game mouse", host_box_, [&](int i) { controller.MoveBy(i % 2 ? kGameStep : -kGameStep, 0); },
                         [&](int i, const Motion& m) {
                           if (i % 2 ? m.x <= last_x : m.x >= last_x) return false;
                           last_x = m.x;
                           return true;
                         });
    series.first_us = double(first->received_us - sent);
    ui::testing::PressKey("Escape");
    return series;
  }

  std::string Logs() { return controller_.Log() + host_.Log() + host_box_.Output(); }

 private:
  static void UseDisplay(const InstallationBox& box) { setenv("DISPLAY", box.display().c_str(), 1); }

  std::string StartInstallation(ProgramSession& session, InstallationBox& box, const std::string& identity,
                                const std::string& instance, int height) {
    if (std::string e = session.WriteConfig(signalling_.server->LocalhostUrl()); !e.empty()) return e;
    InstallationBox::Options options;
    options.home = session.home().string();
    options.program = BRENNVALE_EXE;
    options.identity = identity;
    options.shared = {signalling_.pki->dir()};
    options.instance = instance;
    options.width = kHostWidth;
    options.height = height;
    if (std::string e = box.Start(options); !e.empty()) return e;
    session.AdoptProgram(box.program_pid());
    return {};
  }

  ui::Image Shot() { return ui::testing::GrabScreen(ProgramSession::kScreenWidth, ProgramSession::kScreenHeight); }

  int ReadFrame() {
    for (const ShownWindow& w : controller_.WindowsOf()) {
      if (w.id == stream_.id) stream_ = w;
    }
    const ui::Image shot = Shot();
    picture_ = testing::FindProbePicture(shot, stream_.x, stream_.y, stream_.x + stream_.width,
                                         stream_.y + stream_.height, kHostWidth, kHostHeight);
    return testing::ReadProbeFrame(shot, picture_);
  }

  Box DisconnectFace() {
    const int top = stream_.y + kTitleBar;
    return ui::testing::FindColour(Shot(), stream_.x, top + 6, stream_.x + stream_.width, top + 32, kDisconnectFace,
                                   16, 8);
  }

  Box GameSwitch() {
    const int top = stream_.y + kTitleBar + 38;
    return FirstBlock(Shot(), stream_.x, top, stream_.x + std::min(stream_.width, 800), stream_.y + stream_.height,
                      kSwitchOff, 12, 46, 14);
  }

  // The control bar opened unless it is, then its settings panel; the game
  // mode switch there.
  std::string OpenSettings(Box* game_switch) {
    const int handle_x = stream_.x + 10, handle_y = stream_.y + kTitleBar + 19;
    for (int attempt = 0; attempt < 5; ++attempt) {
      Box face = DisconnectFace();
      if (!face.found()) {
        if (!ui::testing::MovePointer(handle_x + 20, handle_y) || !ui::testing::MovePointer(handle_x, handle_y) ||
            !ui::testing::ClickAt(handle_x, handle_y)) {
          return "xdotool";
        }
        controller_.WaitWhileTicking([&] { return (face = DisconnectFace()).found(); }, 5s);
        if (!face.found()) continue;
      }
      const int x = face.right - 14 - kSettingsBeforeDisconnect, y = stream_.y + kTitleBar + kBarFaceY;
      if (!ui::testing::MovePointer(x - 20, y) || !ui::testing::MovePointer(x, y) || !ui::testing::ClickAt(x, y)) {
        return "xdotool";
      }
      if (controller_.WaitWhileTicking([&] { return (*game_switch = GameSwitch()).found(); }, 5s)) return {};
    }
    return "no settings panel with the game mode switch\n" + controller_.Log();
  }

  // Game mode on from the settings panel, then a click on the picture takes
  // the pointer (a window manager would give the clicked window the focus;
  // here the bench does).
  std::string Capture() {
    Box game_switch;
    if (std::string e = OpenSettings(&game_switch); !e.empty()) return e;
    if (!ui::testing::ClickAt(game_switch.cx(), game_switch.cy())) return "xdotool";
    const int x = picture_.X(kHostWidth / 2), y = picture_.Y(kHostHeight / 2);
    if (!ui::testing::MovePointer(x, y) || !ui::testing::FocusWindowUnderPointer() || !ui::testing::ClickAt(x, y)) {
      return "xdotool";
    }
    if (!controller_.WaitWhileTicking(PointerHeld, 10s)) return "the pointer was not captured\n" + Logs();
    return {};
  }

  testing::PrivateSignalling signalling_;
  ProgramSession host_, controller_;
  InstallationBox host_box_, controller_box_;
  ShownWindow main_, stream_;
  testing::ProbePicture picture_;
};

std::string Cell(double v, const char* format) {
  if (std::isnan(v)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

void Report(benchmark::State& state, const Series& raw, const Series& pointer, const Series& game) {
  // Other work on the machine shows in the figures: the load goes with them.
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("\ninput latency, XTest call to the host's probe (%d moves each, in ms; load %.1f %.1f %.1f)\n", kEvents,
              load[0], load[1], load[2]);
  std::printf("%-16s %8s %8s %8s %14s %11s\n", "path", "moves", "median", "p99", "median / raw", "p99 / raw");
  for (const auto& [name, key, s] : {std::tuple{"raw (anchor)", "raw", &raw},
                                     std::tuple{"normal pointer", "pointer", &pointer},
                                     std::tuple{"game mouse", "game", &game}}) {
    const double median = s->Median(), p99 = s->P99();
    std::printf("%-16s %8zu %8s %8s %14s %11s\n", name, s->us.size(), Cell(median / 1000, "%.3f").c_str(),
                Cell(p99 / 1000, "%.3f").c_str(), Cell(median / raw.Median(), "%.1f").c_str(),
                Cell(p99 / raw.P99(), "%.1f").c_str());
    if (!std::isnan(s->first_us)) {
      std::printf("%-16s %8d %8s   (the first move after the capture)\n", "", 1,
                  Cell(s->first_us / 1000, "%.3f").c_str());
      state.counters[std::string(key) + "_first_us"] = s->first_us;
    }
    if (s->us.empty()) continue;
    state.counters[std::string(key) + "_median_us"] = median;
    state.counters[std::string(key) + "_p99_us"] = p99;
    if (s != &raw && !raw.us.empty()) {
      state.counters[std::string(key) + "_median_x_raw"] = median / raw.Median();
      state.counters[std::string(key) + "_p99_x_raw"] = p99 / raw.P99();
    }
  }
  std::fflush(stdout);
}

void BM_InputLatency(benchmark::State& state) {
  for (auto _ : state) {
    Bench bench;
    const auto started = Clock::now();
    if (std::string e = bench.Start(); !e.empty()) {
      state.SkipWithError(("set-up: " + e).c_str());
      return;
    }
    std::printf("set-up: %.1f s\n", std::chrono::duration<double>(Clock::now() - started).count());
    // The anchor while the session streams, as the other paths run.
    Series raw = bench.Raw(), pointer, game;
    if (raw.error.empty()) pointer = bench.Pointer();
    if (raw.error.empty() && pointer.error.empty()) game = bench.GameMouse();
    Report(state, raw, pointer, game);
    for (const Series* s : {&raw, &pointer, &game}) {
      if (!s->error.empty()) {
        std::fprintf(stderr, "%s\n", bench.Logs().c_str());
        state.SkipWithError(s->error.c_str());
        return;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
  }
}
BENCHMARK(BM_InputLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace brennvale
