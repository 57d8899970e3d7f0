// Probes one punch runtime sends within its budget, and what sending them
// costs next to the bare HMAC every probe needs.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include "ice/testing/punch_runtime_pair.h"

namespace sorvane {
namespace {

using testing::kStartMs;
using testing::PunchPair;

// A whole attempt on the scripted clock, from hellos to the end of the
// probing window. "probes/s" is the anchor's rate in scripted time and
// "of_budget" its share of probe_pps; "ratio" is the CPU time of bare
// HMAC-SHA-256 over the same number of 64-byte probe headers divided by the
// CPU time of the whole attempt (both runtimes, NAT routing included).
void BM_PunchProbesWithinBudget(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Clock::duration attempt_time{}, hmac_time{};
  double probes = 0;
  double probing_seconds = 0;
  uint32_t probe_pps = 0;
  for (auto _ : state) {
    PunchPair pair;
    const auto start = Clock::now();
    pair.Start();
    pair.RunUntil(kStartMs + 12000);
    const auto end = Clock::now();
    attempt_time += end - start;
    const PunchRuntime& anchor = *pair.offerer.runtime;
    if (!anchor.budget()) {
      state.SkipWithError("the attempt never reached probing");
      return;
    }
    const size_t sent = pair.offerer.port.sent.size() + pair.answerer.port.sent.size();
    probes += static_cast<double>(anchor.budget()->sent_probes());
    probing_seconds += static_cast<double>(anchor.probe_end_ms() - anchor.probing_started_ms()) / 1000.0;
    probe_pps = pair.offerer.config.probe_pps;

    const punch::DirectionKey key = punch::testing::TestKeys().Key(2);
    uint8_t header[64] = {0xF3, 0x53, 0x50, 0x31};
    uint8_t tag[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const auto hmac_start = Clock::now();
    for (size_t i = 0; i < sent; ++i) {
      header[43] = static_cast<uint8_t>(i);
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), header, sizeof(header), tag, &length);
      benchmark::DoNotOptimize(tag);
    }
    hmac_time += Clock::now() - hmac_start;
  }
  const double per_second = probing_seconds > 0 ? probes / probing_seconds : 0;
  state.counters["probes/s"] = per_second;
  state.counters["of_budget"] = probe_pps ? per_second / probe_pps : 0;
  state.counters["ratio"] = std::chrono::duration<double>(hmac_time).count() /
                            std::chrono::duration<double>(attempt_time).count();
}
BENCHMARK(BM_PunchProbesWithinBudget)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvane
