// Injection latency on a private Xvfb: from a received input action to the
// moment a probe client of ours has the event, through the host's keyboard
// controller and mouse bookkeeping and the X11 injectors. The anchor, in
// alternating rounds of the same run, is a bare XTest call on its own
// connection; "ratio" is our latency over the anchor's (1.0: no overhead).
#include <benchmark/benchmark.h>
// After benchmark: Xlib's macros clash with C++ headers' names.
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <memory>

#include "gui/features/input/host_mouse_input.h"
#include "gui/features/input/keyboard_controller.h"
#include "gui/features/input/native_keyboard_capture.h"
#include "platform/linux/input/platform_device_controller_factory.h"
#include "platform/linux/input/testing/x11_probe_window.h"
#include "platform/linux/input/x11_display.h"
#include "testing/desktop_services.h"

namespace brennvale {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Keeps the server, the probe and both injection paths alive across the benchmarks. Members are
// destroyed in reverse order, so the controllers go before the factory and capture they point to,
// and the server goes last.
struct Host {
  Host() {
    testing::XvfbServer::Options x;
    x.width = 1280;
    x.height = 800;
    ok = xvfb.Start(x, &error);
    // An early return leaves the controller pointers null, so users must check ok first.
    if (!ok) return;
    // Has to precede the probe and the raw connection, as neither is told which display to use.
    xvfb.Export();
    ok = probe.Start(0, 0, 1280, 800);
    raw = x11::OpenDisplay();
    ok = ok && static_cast<bool>(raw);
    if (!ok) return;
    keys = std::make_unique<NativeKeyboardCapture>(
        std::unique_ptr<KeyboardCapturer>(dynamic_cast<KeyboardCapturer*>(factory.Create(1))),
        NativeKeyboardCapture::Dependencies{});
    keyboard = std::make_unique<KeyboardController>([] { return 1u; }, nullptr, keys.get(),
                                                    KeyboardController::AdmissionCheck{});
    mouse = std::make_unique<HostMouseInput>(HostMouseInput::Dependencies{
        &factory, {}, {}, [] { return std::vector<DisplayInfo>{{1, "main", true, 0, 0, 1280, 800, 1280, 800}}; },
        nullptr});
    ok = mouse->StartMouseController() == 0;
  }

  // Time from `start` until the probe holds an event of `type` (0 on timeout).
  double WaitUs(int type, Clock::time_point start) {
    // Takes the time the probe stamped on the event, not the time this thread woke up, so the
    // wake-up delay stays out of the figure. The first event of the type counts, which is why
    // callers clear the probe before each measurement.
    Clock::time_point received{};
    const bool seen = probe.WaitFor(
        [&](const std::vector<testing::ProbeEvent>& events) {
          for (const testing::ProbeEvent& e : events) {
            if (e.type == type) {
              received = e.received;
              return true;
            }
          }
          return false;
        },
        2s);
    return seen ? std::chrono::duration<double, std::micro>(received - start).count() : 0;
  }

  testing::XvfbServer xvfb;
  std::string error;
  bool ok = false;
  testing::X11ProbeWindow probe;
  x11::UniqueDisplay raw;
  PlatformDeviceControllerFactory factory;
  std::unique_ptr<NativeKeyboardCapture> keys;
  std::unique_ptr<KeyboardController> keyboard;
  std::unique_ptr<HostMouseInput> mouse;
};

// Built on the first call and then shared; the benchmarks call it ahead of their loops, so set-up
// is not timed.
Host& TheHost() {
  static Host host;
  return host;
}

RemoteAction Key(int vk, bool down) {
  RemoteAction a;
  a.type = RemoteAction::kKeyboard;
  a.key_value = vk;
  // Fixed whatever vk is; the calls here pass 65 only.
  a.scan_code = 30;
  a.flag = down ? 0 : 1;
  return a;
}

void BM_KeyInjectionLatencyRatio(benchmark::State& state) {
  Host& host = TheHost();
  if (!host.ok) {
    state.SkipWithError(("host set-up failed: " + host.error).c_str());
    return;
  }
  // Looked up once, outside the measured part.
  const KeyCode raw_key = XKeysymToKeycode(host.raw.get(), XK_b);
  double ours = 0, raw = 0;
  for (auto _ : state) {
    host.probe.Clear();
    auto start = Clock::now();
    host.keyboard->ApplyRemoteKey("bench", Key(65, true));
    const double a = host.WaitUs(XI_KeyPress, start);
    host.keyboard->ApplyRemoteKey("bench", Key(65, false));
    // The result is not used. The wait keeps this release from arriving after the Clear below,
    // where the anchor's own release wait could take it for its own.
    host.WaitUs(XI_KeyRelease, start);

    host.probe.Clear();
    start = Clock::now();
    XTestFakeKeyEvent(host.raw.get(), raw_key, True, CurrentTime);
    // Xlib buffers requests; unflushed, the event could sit in the client until the wait timed
    // out.
    XFlush(host.raw.get());
    const double b = host.WaitUs(XI_KeyPress, start);
    XTestFakeKeyEvent(host.raw.get(), raw_key, False, CurrentTime);
    XFlush(host.raw.get());
    host.WaitUs(XI_KeyRelease, start);
    // Zero is WaitUs's mark for a timeout. The round is dropped before it can lower the sums.
    if (a == 0 || b == 0) {
      state.SkipWithError("an event did not arrive");
      break;
    }
    ours += a;
    raw += b;
  }
  const double n = double(state.iterations());
  state.counters["ours_us"] = ours / n;
  state.counters["xtest_us"] = raw / n;
  // The ratio of the sums equals the ratio of the averages: 600 over 400 gives 1.5. Without any
  // anchor time it stays 0 instead of dividing by zero.
  state.counters["ratio"] = raw > 0 ? ours / raw : 0;
}
// An iteration spans both paths and their waits, so the counters, not the reported time, give the
// latency. Real time is used because waiting takes little CPU time.
BENCHMARK(BM_KeyInjectionLatencyRatio)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PointerInjectionLatencyRatio(benchmark::State& state) {
  Host& host = TheHost();
  if (!host.ok) {
    state.SkipWithError(("host set-up failed: " + host.error).c_str());
    return;
  }
  double ours = 0, raw = 0;
  int i = 0;
  for (auto _ : state) {
    ++i;
    RemoteAction move;
    move.type = RemoteAction::kMouse;
    move.flag = RemoteAction::kMove;
    // Alternates between 320 and 960 on the 1280-pixel display, so every round really moves the
    // pointer.
    move.x = (i % 2) ? 0.25f : 0.75f;
    move.y = 0.5f;
    host.probe.Clear();
    auto start = Clock::now();
    host.mouse->ApplyMouseAction("bench", move, 0, 0);
    const double a = host.WaitUs(XI_Motion, start);

    // Otherwise our own motion event would be taken for the anchor's.
    host.probe.Clear();
    start = Clock::now();
    // Screen -1 means the one the pointer is on. Neither 100 nor 200 is where our move left the
    // pointer, so this is a real move too.
    XTestFakeMotionEvent(host.raw.get(), -1, (i % 2) ? 100 : 200, 100, CurrentTime);
    XFlush(host.raw.get());
    const double b = host.WaitUs(XI_Motion, start);
    if (a == 0 || b == 0) {
      state.SkipWithError("an event did not arrive");
      break;
    }
    ours += a;
    raw += b;
  }
  const double n = double(state.iterations());
  state.counters["ours_us"] = ours / n;
  state.counters["xtest_us"] = raw / n;
  state.counters["ratio"] = raw > 0 ? ours / raw : 0;
}
BENCHMARK(BM_PointerInjectionLatencyRatio)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brennvale
