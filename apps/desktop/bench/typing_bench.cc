// Typing through a session as a controller's user (or a password manager)
// does it: two installations (host and controller), each in a box of its
// own, the controller's stream window holding the keyboard over the host's
// probe window. 200 characters, shifted and not, are typed with XTest on the
// controller's display at 12 ms and at 40 ms a key; the host's probe
// reports every key press with its receive time (the monotonic clock this
// process shares). For each pace: the characters the probe got exactly (in
// order, once each), and the latency of each key from its XTest press on
// the controller to the probe's KeyPress (median, p99). The anchor: the same
// text typed with XTest on the host's own display, seen by the same probe.
// Prints each figure and its ratio to the anchor. Both paces run twice: with
// the controller's native keyboard capture, and with its keyboard grab off
// (the toolkit's key events).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "testing/network_namespace.h"
#include "tests/program/testing/stream_window_pair.h"

// Xlib's macros (Bool, None) clash with the program's own names: last.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using testing::InstallationBox;
using Clock = std::chrono::steady_clock;

constexpr char kHostId[] = "246813579";
constexpr char kHostPassword[] = "typepw";
constexpr int kHostWidth = 1280, kHostHeight = 720;
constexpr char kText[] =
    "Brennvale types at speed: The quick brown fox jumps over the lazy dog 0123456789 times; "
    "PACK MY BOX WITH FIVE DOZEN LIQUOR JUGS! (a+b)*c=d, [x]{y}<z> ~100% #7 @home & \\path/to? "
    "Done; each key once, ok";
static_assert(sizeof(kText) - 1 == 200);
constexpr std::chrono::milliseconds kAllSeenWithin = 20s;

long long NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(std::floor(p * double(v.size() - 1) + 0.5)))];
}

struct Press {
  char c = 0;
  long long received_us = 0;
};

// The printable presses among the host's probe lines from `from` on.
std::vector<Press> Presses(const std::vector<std::string>& lines, size_t from) {
  std::vector<Press> presses;
  for (size_t i = from; i < lines.size(); ++i) {
    unsigned long keysym = 0;
    int x = 0, y = 0;
    long long at = 0;
    if (std::sscanf(lines[i].c_str(), "input key_down %lu %d %d %lld", &keysym, &x, &y, &at) == 4 &&
        keysym >= 0x20 && keysym <= 0x7e) {
      presses.push_back({char(keysym), at});
    }
  }
  return presses;
}

// Types on one display with XTest, as xdotool does: Shift around the keys
// that need it.
class Typist {
 public:
  ~Typist() {
    if (display_) XCloseDisplay(display_);
  }
  bool Open(const std::string& name) {
    display_ = XOpenDisplay(name.c_str());
    int event = 0, error = 0, major = 0, minor = 0;
    return display_ && XTestQueryExtension(display_, &event, &error, &major, &minor);
  }
  // Presses and releases the key of `c`; false when the keyboard has none.
  // `pressed_us` gets the time the press left for the server.
  bool Type(char c, long long* pressed_us) {
    const KeySym keysym = c == ' ' ? XK_space : KeySym(static_cast<unsigned char>(c));
    // The first key that has it, unshifted or shifted, as on a person's
    // keyboard (not the keypad's parentheses or the extra key beside Shift).
    KeyCode keycode = 0;
    bool shift = false;
    int min_keycode = 0, max_keycode = 0;
    XDisplayKeycodes(display_, &min_keycode, &max_keycode);
    for (int k = min_keycode; k <= max_keycode && keycode == 0; ++k) {
      for (int level = 0; level < 2 && keycode == 0; ++level) {
        if (XkbKeycodeToKeysym(display_, KeyCode(k), 0, level) == keysym) {
          keycode = KeyCode(k);
          shift = level == 1;
        }
      }
    }
    if (keycode == 0) return false;
    const KeyCode shift_key = XKeysymToKeycode(display_, XK_Shift_L);
    if (shift) XTestFakeKeyEvent(display_, shift_key, True, CurrentTime);
    XTestFakeKeyEvent(display_, keycode, True, CurrentTime);
    XFlush(display_);
    *pressed_us = NowMicros();
    XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(display_, shift_key, False, CurrentTime);
    XFlush(display_);
    return true;
  }

 private:
  Display* display_ = nullptr;
};

struct Run {
  std::string name;
  int exact = 0;  // characters received in order from the start
  std::string received;
  std::vector<double> latency_us;
  std::string error;
  double Median() const { return Percentile(latency_us, 0.5); }
  double P99() const { return Percentile(latency_us, 0.99); }
};

// Types kText on `display` at `interval` a key and reads what the host's
// probe got.
Run TypeText(const std::string& name, const std::string& display, InstallationBox& host,
             std::chrono::milliseconds interval) {
  Run run;
  run.name = name;
  Typist typist;
  if (!typist.Open(display)) {
    run.error = name + ": no XTest";
    return run;
  }
  const std::string text = kText;
  const size_t from = host.Lines().size();
  std::vector<long long> sent(text.size(), 0);
  const auto start = Clock::now();
  for (size_t i = 0; i < text.size(); ++i) {
    // The typing pace, not a wait for an effect.
    std::this_thread::sleep_until(start + interval * int(i));
    if (!typist.Type(text[i], &sent[i])) {
      run.error = name + ": no key for '" + std::string(1, text[i]) + "'";
      return run;
    }
  }
  host.WaitFor([&](const std::vector<std::string>& lines) { return Presses(lines, from).size() >= text.size(); },
               kAllSeenWithin);
  const std::vector<Press> presses = Presses(host.Lines(), from);
  for (const Press& p : presses) run.received += p.c;
  for (size_t i = 0; i < std::min(text.size(), presses.size()) && presses[i].c == text[i]; ++i) {
    run.latency_us.push_back(double(presses[i].received_us - sent[i]));
    run.exact = int(i) + 1;
  }
  if (run.received != text) run.error = name + ": the host got \"" + run.received + "\"";
  return run;
}

class Bench {
 public:
  ~Bench() { pair_.Stop(); }

  // `grab`: false starts the controller with its keyboard grab off, so the
  // stream window takes its keys from the toolkit's key events.
  std::string Start(bool grab) {
    if (std::string why = testing::NamespaceSupportProblem(); !why.empty()) return why;
    testing::StreamWindowPair::Options o;
    o.program = BRENNVALE_EXE;
    o.host_id = kHostId;
    o.host_password = kHostPassword;
    o.host_instance = "BvTypingHost";
    o.controller_instance = "BvTypingController";
    o.host_width = kHostWidth;
    o.host_height = kHostHeight;
    if (!grab) o.controller_args = {"--no-keyboard-grab"};
    if (std::string e = pair_.Start(o); !e.empty()) return e;
    return HoldKeyboard(grab);
  }

  Run Raw(std::chrono::milliseconds interval) {
    return TypeText("raw", pair_.host_box.display(), pair_.host_box, interval);
  }
  Run Stream(const std::string& name, std::chrono::milliseconds interval) {
    return TypeText(name, pair_.controller_box.display(), pair_.host_box, interval);
  }
  std::string Logs() { return pair_.Logs(); }

 private:
  // A click on the picture makes the stream window the keyboard's (no
  // window manager here: the focus goes to the window under the pointer)
  // and its native capture starts (or, without the grab, its toolkit path).
  std::string HoldKeyboard(bool grab) {
    testing::StreamWindowPair::UseDisplay(pair_.controller_box);
    const int x = pair_.picture.X(kHostWidth / 2), y = pair_.picture.Y(kHostHeight / 2);
    if (!ui::testing::MovePointer(x, y) || !ui::testing::FocusWindowUnderPointer() || !ui::testing::ClickAt(x, y)) {
      return "xdotool";
    }
    const char* started = grab ? "Start keyboard capturer with native input" : "Keyboard grab is off";
    const bool capturing = pair_.controller.WaitWhileTicking([&] {
      const std::string log = pair_.controller.Log();
      const size_t start = log.rfind(started);
      const size_t stop = log.rfind("Stop keyboard capturer");
      return start != std::string::npos && (stop == std::string::npos || stop < start);
    }, 20s);
    return capturing ? "" : "the stream window's keyboard capture did not start\n" + pair_.Logs();
  }

  testing::StreamWindowPair pair_;
};

std::string Cell(double v, const char* format) {
  if (std::isnan(v)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

void BM_Typing(benchmark::State& state) {
  for (auto _ : state) {
    const auto started = Clock::now();
    std::vector<Run> runs;
    std::string logs;
    for (const bool grab : {true, false}) {
      Bench bench;
      if (std::string e = bench.Start(grab); !e.empty()) {
        state.SkipWithError(("set-up: " + e).c_str());
        return;
      }
      if (grab) runs.push_back(bench.Raw(12ms));
      const std::string path = grab ? "stream" : "no grab";
      runs.push_back(bench.Stream(path + " 12 ms", 12ms));
      runs.push_back(bench.Stream(path + " 40 ms", 40ms));
      logs += bench.Logs();
    }
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("\ntyping, %zu characters, XTest press to the host's KeyPress (ms; load %.1f %.1f %.1f)\n",
                sizeof(kText) - 1, load[0], load[1], load[2]);
    std::printf("%-14s %8s %8s %8s %14s %11s\n", "path", "exact", "median", "p99", "median / raw", "p99 / raw");
    const Run& raw = runs.front();
    for (const Run& r : runs) {
      std::printf("%-14s %4d/%3zu %8s %8s %14s %11s\n", r.name.c_str(), r.exact, sizeof(kText) - 1,
                  Cell(r.Median() / 1000, "%.3f").c_str(), Cell(r.P99() / 1000, "%.3f").c_str(),
                  Cell(r.Median() / raw.Median(), "%.1f").c_str(), Cell(r.P99() / raw.P99(), "%.1f").c_str());
      std::string key = r.name;
      std::replace(key.begin(), key.end(), ' ', '_');
      state.counters[key + "_exact"] = r.exact;
      if (!r.latency_us.empty()) {
        state.counters[key + "_median_us"] = r.Median();
        state.counters[key + "_p99_us"] = r.P99();
        if (&r != &raw) state.counters[key + "_median_x_raw"] = r.Median() / raw.Median();
      }
    }
    std::fflush(stdout);
    for (const Run& r : runs) {
      if (!r.error.empty()) {
        std::fprintf(stderr, "%s\n", logs.c_str());
        state.SkipWithError(r.error.c_str());
        return;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
  }
}
BENCHMARK(BM_Typing)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace brennvale
