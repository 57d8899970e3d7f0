// One Argon2id derivation of the LAN verifier against the same derivation
// called straight on libargon2 (the anchor), timed in the same iterations
// and taking turns at going first; "ratio" is ours over the anchor.
// "peak_kib": how far one derivation raises the peak resident size, with
// the heap's free memory handed back and the peak reset before it.

#include <argon2.h>
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <array>
#include <chrono>
#include <fstream>
#include <string>

#include "lan/password.h"

namespace {

using Clock = std::chrono::steady_clock;

// VmHWM, the peak resident size, in KiB; -1 when unreadable.
long PeakRssKib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = -1;
  while (status >> key) {
    if (key == "VmHWM:" && status >> value) return value;
    status.ignore(256, '\n');
  }
  return -1;
}

bool ResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

void BM_Argon2idDerivation(benchmark::State& state) {
  namespace lan = brennvale::lan;
  const std::array<uint8_t, 16> salt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const auto ours = [&] { return lan::Argon2idHash("Ab3dE9", salt).has_value(); };
  const auto anchor = [&] {
    std::array<uint8_t, 32> raw{};
    const int rc = argon2id_hash_raw(lan::kArgon2Passes, lan::kArgon2MemoryKib, lan::kArgon2Lanes, "Ab3dE9", 6,
                                     salt.data(), salt.size(), raw.data(), raw.size());
    benchmark::DoNotOptimize(raw);
    return rc == ARGON2_OK;
  };
  Clock::duration ours_time{}, anchor_time{};
  bool ours_first = true;
  for (auto _ : state) {
    bool ok = true;
    for (int turn = 0; turn < 2; ++turn) {
      const bool run_ours = (turn == 0) == ours_first;
      const auto start = Clock::now();
      ok = (run_ours ? ours() : anchor()) && ok;
      (run_ours ? ours_time : anchor_time) += Clock::now() - start;
    }
    ours_first = !ours_first;
    if (!ok) return state.SkipWithError("derivation failed");
  }
  const double n = static_cast<double>(state.iterations());
  const double ours_ms = std::chrono::duration<double, std::milli>(ours_time).count() / n;
  const double anchor_ms = std::chrono::duration<double, std::milli>(anchor_time).count() / n;
  state.counters["derive_ms"] = ours_ms;
  state.counters["argon2_ms"] = anchor_ms;
  state.counters["ratio"] = anchor_ms > 0 ? ours_ms / anchor_ms : 0;

  malloc_trim(0);
  if (!ResetPeakRss()) return state.SkipWithError("cannot reset the peak resident size");
  const long before = PeakRssKib();
  const bool derived = ours();
  const long after = PeakRssKib();
  if (!derived || before < 0 || after < 0) return state.SkipWithError("memory probe failed");
  state.counters["peak_kib"] = static_cast<double>(after - before);
}
BENCHMARK(BM_Argon2idDerivation)->Unit(benchmark::kMillisecond);

}  // namespace
