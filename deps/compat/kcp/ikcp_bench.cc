// Goodput of KCP in the reliable-channel configuration over a lossy link in
// simulated time: CPU cost per delivered byte, and simulated goodput.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "kcp/testing/impaired_link.h"

namespace {

void BM_KcpGoodput(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 100.0;
  std::mt19937 rng(3);
  std::string message(64 * 1024, '\0');
  for (auto& c : message) c = static_cast<char>(rng());
  const int kMessages = 64;
  uint64_t bytes = 0;
  uint64_t sim_ms = 0;
  for (auto _ : state) {
    kcp_testing::LinkConfig config;
    config.loss = loss;
    config.delay_ms = 20;
    config.jitter_ms = 5;
    config.seed = 9;
    kcp_testing::ImpairedLink link(config);
    const IUINT32 start = link.now();
    int sent = 0;
    while (link.delivered().size() < static_cast<size_t>(kMessages)) {
      // Keep the window fed without growing KCP's queue without bound.
      if (sent < kMessages && ikcp_waitsnd(link.sender()) < 256) {
        link.Send(message);
        ++sent;
      }
      link.Step();
      if (link.now() - start > 600000) break;
    }
    bytes += link.delivered().size() * message.size();
    sim_ms += link.now() - start;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["sim_goodput_Mbps"] =
      benchmark::Counter(sim_ms ? static_cast<double>(bytes) * 8.0 / 1000.0 / static_cast<double>(sim_ms) : 0);
}
BENCHMARK(BM_KcpGoodput)->Arg(1)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
