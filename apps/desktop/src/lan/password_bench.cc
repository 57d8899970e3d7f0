// One Argon2id derivation of the LAN verifier against the same derivation
// called straight on libargon2 (the anchor), timed in the same iterations;
// "ratio" is ours over the anchor. Peak memory: the process's peak resident
// size, and how much the derivations raised it.

#include <argon2.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <array>
#include <chrono>

#include "lan/password.h"

namespace {

using Clock = std::chrono::steady_clock;

long PeakRssKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_Argon2idDerivation(benchmark::State& state) {
  namespace lan = brennvale::lan;
  const std::array<uint8_t, 16> salt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const long rss_before = PeakRssKib();
  Clock::duration ours{}, anchor{};
  for (auto _ : state) {
    auto start = Clock::now();
    auto hash = lan::Argon2idHash("Ab3dE9", salt);
    ours += Clock::now() - start;
    benchmark::DoNotOptimize(hash);
    std::array<uint8_t, 32> raw{};
    start = Clock::now();
    const int rc = argon2id_hash_raw(lan::kArgon2Passes, lan::kArgon2MemoryKib, lan::kArgon2Lanes, "Ab3dE9", 6,
                                     salt.data(), salt.size(), raw.data(), raw.size());
    anchor += Clock::now() - start;
    benchmark::DoNotOptimize(raw);
    if (!hash || rc != ARGON2_OK) return state.SkipWithError("derivation failed");
  }
  const double n = static_cast<double>(state.iterations());
  const double ours_ms = std::chrono::duration<double, std::milli>(ours).count() / n;
  const double anchor_ms = std::chrono::duration<double, std::milli>(anchor).count() / n;
  state.counters["derive_ms"] = ours_ms;
  state.counters["argon2_ms"] = anchor_ms;
  state.counters["ratio"] = anchor_ms > 0 ? ours_ms / anchor_ms : 0;
  state.counters["peak_rss_kib"] = static_cast<double>(PeakRssKib());
  state.counters["rss_growth_kib"] = static_cast<double>(PeakRssKib() - rss_before);
}
BENCHMARK(BM_Argon2idDerivation)->Unit(benchmark::kMillisecond);

}  // namespace
