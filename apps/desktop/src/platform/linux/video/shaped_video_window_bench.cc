// One 1080p video frame through the output used without a compositing
// manager: the video window above the toolkit window, shaped around two
// overlays, fed by the CPU conversion and XShmPutImage. Per frame: the
// decode thread's hand-over into the frame store, the main thread's pass
// (placement, shape, claim) and the render thread's scale, conversion and
// put, against a bare memcpy of the same NV12 frame (the anchor), timed
// alternately in each iteration. "ratio" is main-thread pass plus output
// over memcpy; "fps" is the frames shown per second of the loop's wall time
// without the anchor, every frame waited for before the next. Xvfb is
// started by the benchmark.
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
using brennvale::GlVideoRenderer;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Args: frame width, height; window width, height.
void BM_ShapedWindowXShm(benchmark::State& state) {
  const int width = int(state.range(0)), height = int(state.range(1));
  const int window_width = int(state.range(2)), window_height = int(state.range(3));
  brennvale::testing::XvfbServer xvfb;
  std::string error;
  if (!xvfb.Start(brennvale::testing::XvfbServer::Screen(std::max(width, window_width), std::max(height, window_height)),
                  &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  xvfb.Export();
  Display* x = XOpenDisplay(nullptr);
  XSetWindowAttributes a{};
  a.background_pixel = 0x202020;
  const Window host = XCreateWindow(x, DefaultRootWindow(x), 0, 0, unsigned(window_width), unsigned(window_height), 0,
                                    CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &a);
  XMapWindow(x, host);
  XSync(x, False);
  {
    GlVideoRenderer renderer(nullptr, GlVideoRenderer::Output::kShm);
    if (!renderer.IsAvailable() || !renderer.Attach(host, nullptr, true, GlVideoRenderer::Placement::kAbove)) {
      state.SkipWithError("no XShm output");
      return;
    }
    renderer.SetStreamKey("bench");
    // A control bar and a settings popup over the video.
    renderer.SetOverlayRects({{window_width / 2 - 200, 40, 400, 38}, {window_width / 2 - 160, 86, 320, 300}});
    std::vector<uint8_t> frame(size_t(width) * height * 3 / 2), copy(frame.size());
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 13);
    Clock::duration copy_time{}, submit_time{}, main_time{}, loop_time{};
    double render_ms = 0;
    int64_t shown = 0;
    for (auto _ : state) {
      auto start = Clock::now();
      std::memcpy(copy.data(), frame.data(), frame.size());
      benchmark::DoNotOptimize(copy.data());
      copy_time += Clock::now() - start;

      frame[0]++;  // a new picture each time
      start = Clock::now();
      renderer.SubmitFrame("bench", frame.data(), frame.size(), width, height, {});
      const auto submitted = Clock::now();
      submit_time += submitted - start;
      if (renderer.Present("bench", 32).status == brennvale::kPresented) ++shown;
      main_time += Clock::now() - submitted;
      renderer.WaitIdle();
      loop_time += Clock::now() - start;
      render_ms += renderer.last_pass_times().render_ms;
    }
    const double n = double(state.iterations());
    state.counters["memcpy_ms"] = Ms(copy_time) / n;
    state.counters["decode_thread_ms"] = Ms(submit_time) / n;
    state.counters["main_thread_ms"] = Ms(main_time) / n;
    state.counters["output_ms"] = render_ms / n;
    state.counters["ratio"] = Ms(copy_time) > 0 ? (Ms(main_time) + render_ms) / Ms(copy_time) : 0;
    state.counters["fps"] = Ms(loop_time) > 0 ? double(shown) * 1000.0 / Ms(loop_time) : 0;
  }
  XDestroyWindow(x, host);
  XCloseDisplay(x);
}

BENCHMARK(BM_ShapedWindowXShm)
    ->Args({1920, 1080, 1920, 1112})
    ->Args({1920, 1080, 1280, 752})
    ->Unit(benchmark::kMillisecond);

}  // namespace
