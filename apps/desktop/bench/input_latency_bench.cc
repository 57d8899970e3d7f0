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

#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "testing/network_namespace.h"
#include "tests/program/testing/stream_window_pair.h"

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

class Bench {
 public:
  ~Bench() { pair_.Stop(); }

  // Empty once the controller shows the host's probe in its stream window.
  std::string Start() {
    if (std::string why = testing::NamespaceSupportProblem(); !why.empty()) return why;
    testing::StreamWindowPair::Options o;
    o.program = BRENNVALE_EXE;
    o.host_id = kHostId;
    o.host_password = kHostPassword;
    o.host_instance = "BvLatencyHost";
    o.controller_instance = "BvLatencyController";
    o.host_width = kHostWidth;
    o.host_height = kHostHeight;
    return pair_.Start(o);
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

  std::string Logs() { return pair_.Logs(); }

 private:
  static void UseDisplay(const InstallationBox& box) { testing::StreamWindowPair::UseDisplay(box); }

  // Game mode on from the settings panel, then a click on the picture takes
  // the pointer.
  std::string Capture() {
    Box game_switch;
    if (std::string e = pair_.OpenSettings(&game_switch); !e.empty()) return e;
    return pair_.TakeGameMouse(game_switch);
  }

  testing::StreamWindowPair pair_;
  InstallationBox& host_box_ = pair_.host_box;
  InstallationBox& controller_box_ = pair_.controller_box;
  testing::ProbePicture& picture_ = pair_.picture;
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
