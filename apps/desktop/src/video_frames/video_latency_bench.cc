// One frame's latency sample recorded into a window already holding its
// 240 samples, against the same recording into an empty window. Both run
// alternately in one loop and see the same load; "ratio" is the full
// window's cost over the empty one's, which stays small while the window
// is bounded.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "video_frames/video_latency.h"

namespace brennvale {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kMs = 1'000'000;

void BM_RecordFrameIntoFullWindow(benchmark::State& state) {
  auto full = std::make_shared<VideoLatencyStats>();
  auto empty = std::make_shared<VideoLatencyStats>();
  // 250 fps of samples: a second holds more than the window keeps.
  constexpr int64_t kIntervalNs = 4 * kMs;
  int64_t now_ns = 10'000 * kMs;
  for (size_t i = 0; i < VideoLatencyStats::kWindowSamples; ++i) {
    now_ns += kIntervalNs;
    full->RecordFrame(VideoLatencyStats::Issue(full, now_ns, now_ns - 30 * kMs), now_ns, FramePresentKind::Rendered);
  }
  Clock::duration full_time{}, empty_time{};
  for (auto _ : state) {
    now_ns += kIntervalNs;
    const VideoFrameTiming into_full = VideoLatencyStats::Issue(full, now_ns, now_ns - 30 * kMs);
    const VideoFrameTiming into_empty = VideoLatencyStats::Issue(empty, now_ns, now_ns - 30 * kMs);
    const auto start = Clock::now();
    full->RecordFrame(into_full, now_ns, FramePresentKind::Rendered);
    const auto middle = Clock::now();
    empty->RecordFrame(into_empty, now_ns, FramePresentKind::Rendered);
    const auto end = Clock::now();
    full_time += middle - start;
    empty_time += end - middle;
    empty->Reset();
  }
  if (full->LatencyWindow().size() != VideoLatencyStats::kWindowSamples) state.SkipWithError("the window is not full");
  const double n = static_cast<double>(state.iterations());
  const double full_ns = std::chrono::duration<double, std::nano>(full_time).count() / n;
  const double empty_ns = std::chrono::duration<double, std::nano>(empty_time).count() / n;
  state.counters["full_ns"] = full_ns;
  state.counters["empty_ns"] = empty_ns;
  state.counters["ratio"] = empty_ns > 0 ? full_ns / empty_ns : 0;
}
BENCHMARK(BM_RecordFrameIntoFullWindow);

}  // namespace
}  // namespace brennvale
