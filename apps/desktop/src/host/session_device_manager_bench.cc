// Capture-to-send hand-off: from the capturer's frame callback to the media
// library's send call through the manager's pacing and routing (one active
// controller), against the same send reached through a bare callable;
// "ratio" is the manager's path over the bare one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>

#include "capture/testing/fake_screen_capturer.h"
#include "host/session_device_manager.h"
#include "host/testing/recording_session_device_runtime.h"

namespace {

using Clock = std::chrono::steady_clock;
// Written by the send stub and read right after each path returns, so the send has to happen on
// the calling thread; a frame that was not sent would leave the older stamp and subtract time from
// the sum.
Clock::time_point g_sent;

// Takes the stamp before touching the frame, so both paths stop the clock at the same point, on
// entry to the send.
int32_t StampSend(SorvanePeer*, const SorvaneVideoFrame* frame, const char*, const char*, size_t) {
  g_sent = Clock::now();
  benchmark::DoNotOptimize(frame->size);
  return 0;
}
int32_t NoKeyFrame(SorvanePeer*, const char*) { return 0; }
int64_t Micros(SorvanePeer*) { return 1; }

void BM_CaptureToSendRatio(benchmark::State& state) {
  brennvale::testing::RecordingSessionDeviceRuntime runtime;
  runtime.AddController("controller");
  brennvale::testing::FakeScreenCapturer::Calls calls;
  brennvale::testing::FakeScreenCapturer* capturer = nullptr;
  int64_t now = 1'000'000'000;
  brennvale::SessionDeviceManager::Dependencies deps;
  deps.make_capturer = [&]() -> std::unique_ptr<brennvale::ScreenCapturer> {
    auto made = std::make_unique<brennvale::testing::FakeScreenCapturer>(&calls);
    capturer = made.get();
    return made;
  };
  deps.now_ns = [&] { return now; };
  deps.media.send_video = &StampSend;
  deps.media.request_key_frame = &NoKeyFrame;
  deps.media.system_time_micros = &Micros;
  brennvale::SessionDeviceManager manager(runtime, std::move(deps));
  if (manager.InitializeScreenCapturer() != 0) {
    state.SkipWithError("init failed");
    return;
  }
  // The std::function keeps an indirect call in the baseline, as the manager reaches the same send
  // through a function pointer in its media table.
  const std::function<int32_t(const SorvaneVideoFrame*)> bare = [](const SorvaneVideoFrame* frame) {
    return StampSend(nullptr, frame, "Display1", "controller", 10);
  };
  SorvaneNativeVideoFrame native{};
  SorvaneVideoFrame frame{};
  frame.native_frame = &native;
  Clock::duration routed{}, direct{};
  for (auto _ : state) {
    // This is the manager's clock, moved by hand; the timings use the real one. 17,000,000 ns is
    // just over the 16,666,666 ns of one frame.
    now += 17'000'000;  // one 60 fps interval: every frame is due
    auto start = Clock::now();
    manager.OnCapturedFrame(nullptr, 640 * 360 * 3 / 2, 640, 360, "Display1", &native);
    routed += g_sent - start;
    start = Clock::now();
    bare(&frame);
    direct += g_sent - start;
  }
  const double n = static_cast<double>(state.iterations());
  const double routed_us = std::chrono::duration<double, std::micro>(routed).count() / n;
  const double direct_us = std::chrono::duration<double, std::micro>(direct).count() / n;
  state.counters["handoff_us"] = routed_us;
  state.counters["bare_us"] = direct_us;
  // If the clock is too coarse to see the bare call the sum can be 0, and the ratio is then
  // reported as 0 instead of being divided by zero.
  state.counters["ratio"] = direct_us > 0 ? routed_us / direct_us : 0;
}

BENCHMARK(BM_CaptureToSendRatio);

}  // namespace
