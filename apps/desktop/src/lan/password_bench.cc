// One Argon2id derivation of the LAN verifier, with the process's peak
// resident memory as a counter (the derivation's 19 MiB shows in it).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <array>

#include "lan/password.h"

namespace {

void BM_Argon2idDerivation(benchmark::State& state) {
  const std::array<uint8_t, 16> salt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (auto _ : state) {
    auto hash = brennvale::lan::Argon2idHash("Ab3dE9", salt);
    benchmark::DoNotOptimize(hash);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}
BENCHMARK(BM_Argon2idDerivation)->Unit(benchmark::kMillisecond);

}  // namespace
