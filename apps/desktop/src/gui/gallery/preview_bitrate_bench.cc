// The gallery's bandwidth split over 64 preview demands (some focused, the
// budget short of their sum, so the weighted rounds run) against the anchor,
// a hit of the split's cache with the same demands. Both run alternately in
// one loop; "ratio" is the split over the cache hit.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "gui/gallery/preview_bitrate.h"

namespace brennvale {
namespace {

using Clock = std::chrono::steady_clock;

void BM_SplitPreviewBitrate64(benchmark::State& state) {
  std::vector<PreviewDemand> demands;
  for (int i = 0; i < 64; ++i) demands.push_back({150'000 + 310'000 * (i % 17), i % 9 == 0});
  const int32_t budget = 20'000'000;
  PreviewBitrateCache cache;
  cache.Allocate(demands, budget);
  Clock::duration split{}, hit{};
  for (auto _ : state) {
    const auto start = Clock::now();
    std::vector<int32_t> allocations = SplitPreviewBitrate(demands, budget);
    benchmark::DoNotOptimize(allocations.data());
    const auto middle = Clock::now();
    const std::vector<int32_t>& cached = cache.Allocate(demands, budget);
    benchmark::DoNotOptimize(cached.data());
    const auto end = Clock::now();
    split += middle - start;
    hit += end - middle;
  }
  const double n = static_cast<double>(state.iterations());
  const double split_ns = std::chrono::duration<double, std::nano>(split).count() / n;
  const double hit_ns = std::chrono::duration<double, std::nano>(hit).count() / n;
  state.counters["split_ns"] = split_ns;
  state.counters["cache_hit_ns"] = hit_ns;
  state.counters["ratio"] = hit_ns > 0 ? split_ns / hit_ns : 0;
  state.counters["splits"] = static_cast<double>(cache.splits());
}
BENCHMARK(BM_SplitPreviewBitrate64);

}  // namespace
}  // namespace brennvale
