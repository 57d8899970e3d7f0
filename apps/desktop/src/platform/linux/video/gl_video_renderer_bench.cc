// One video frame through the GL renderer as a session shows it: the
// decode thread's hand-over into the frame store, the main thread's
// presentation pass, and the render thread's upload, draw and swap, against
// a bare memcpy of the same NV12 frame (the anchor), timed alternately in
// each iteration. "ratio" is hand-over plus pass over memcpy. Xvfb at each
// size is started by the benchmark, with Mesa's software GL.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/linux/video/gl_video_renderer.h"
#include "testing/desktop_services.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_SubmitUploadPresent(benchmark::State& state) {
  const int width = int(state.range(0)), height = int(state.range(1));
  brennvale::testing::XvfbServer xvfb;
  std::string error;
  if (!xvfb.Start(brennvale::testing::XvfbServer::Screen(width, height), &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  xvfb.Export();
  Display* x = XOpenDisplay(nullptr);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  const Window host = XCreateWindow(x, DefaultRootWindow(x), 0, 0, unsigned(width), unsigned(height), 0, 0, InputOnly,
                                    CopyFromParent, CWOverrideRedirect, &a);
  XMapWindow(x, host);
  XSync(x, False);
  {
    brennvale::GlVideoRenderer renderer;
    if (!renderer.IsAvailable() || !renderer.Attach(host, nullptr, false)) {
      state.SkipWithError("no GL");
      return;
    }
    renderer.SetStreamKey("bench");
    std::vector<uint8_t> frame(size_t(width) * height * 3 / 2), copy(frame.size());
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 13);
    Clock::duration copy_time{}, submit_time{}, main_time{};
    double render_ms = 0;
    std::vector<double> latency_ms;
    for (auto _ : state) {
      auto start = Clock::now();
      std::memcpy(copy.data(), frame.data(), frame.size());
      benchmark::DoNotOptimize(copy.data());
      copy_time += Clock::now() - start;

      frame[0]++;  // a new picture each time: every pass uploads
      start = Clock::now();
      renderer.SubmitFrame("bench", frame.data(), frame.size(), width, height, {});
      const auto submitted = Clock::now();
      submit_time += submitted - start;
      renderer.Present("bench", 0);
      main_time += Clock::now() - submitted;
      renderer.WaitIdle();
      latency_ms.push_back(Ms(Clock::now() - start));
      render_ms += renderer.last_pass_times().render_ms;
    }
    const double n = double(state.iterations());
    std::sort(latency_ms.begin(), latency_ms.end());
    const auto pct = [&](double p) { return latency_ms[std::min(latency_ms.size() - 1, size_t(p * latency_ms.size()))]; };
    state.counters["memcpy_ms"] = Ms(copy_time) / n;
    state.counters["decode_thread_ms"] = Ms(submit_time) / n;
    state.counters["main_thread_ms"] = Ms(main_time) / n;
    state.counters["render_thread_ms"] = render_ms / n;
    state.counters["handover_to_shown_p50_ms"] = pct(0.5);
    state.counters["handover_to_shown_p99_ms"] = pct(0.99);
    state.counters["ratio"] = Ms(copy_time) > 0 ? (Ms(submit_time) + Ms(main_time)) / Ms(copy_time) : 0;
  }
  XDestroyWindow(x, host);
  XCloseDisplay(x);
}

BENCHMARK(BM_SubmitUploadPresent)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

}  // namespace
