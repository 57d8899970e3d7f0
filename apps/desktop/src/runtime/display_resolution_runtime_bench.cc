// The video gate the capture path asks for every frame and controller:
// IsVideoAllowed with four controllers (one still awaiting its sizes),
// against a bare locked map lookup of the same key; "ratio" is the gate over
// the bare lookup.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <mutex>

#include "display_modes/testing/display_mode_table.h"
#include "runtime/display_resolution_runtime.h"
#include "runtime/gui_runtime.h"
#include "runtime/peer_event_handler.h"

namespace {

// The clock stands still at 5000, so no deadline counted from it passes while the benchmark runs.
class StillHost : public brennvale::runtime::DisplayResolutionHost {
 public:
  std::map<std::string, std::shared_ptr<brennvale::PeerEventHandler>> handlers;
  std::shared_ptr<brennvale::PeerEventHandler> RegisteredHandler(const std::string& peer) override {
    // An unknown peer would get a null entry inserted here, so a lookup can change the map; the
    // benchmark asks only for peers it has registered.
    return handlers[peer];
  }
  bool IsActiveController(const std::string&) override { return true; }
  std::vector<std::string> ActiveControllers() override { return {}; }
  bool ShuttingDown() override { return false; }
  std::vector<uint32_t> CaptureDisplays() override { return {}; }
  void AnnounceHostCapabilities(const std::string&) override {}
  std::string BuildHostInformation() override { return {}; }
  void SendControllerData(const std::string&, const std::string&) override {}
  uint64_t NowMs() override { return 5000; }
};

void BM_VideoGateRatio(benchmark::State& state) {
  brennvale::GuiRuntime owner;
  brennvale::testing::DisplayModeTable table;
  StillHost host;
  brennvale::DisplayResolutionRuntime gate(host, table);
  const std::string peers[] = {"C-100000001", "C-100000002", "C-100000003", "C-100000004"};
  for (const std::string& peer : peers) {
    host.handlers[peer] = std::make_shared<brennvale::PeerEventHandler>(&owner, nullptr);
    // The handler is registered first because the runtime compares the one passed in with the
    // registered one.
    gate.AwaitControllerDisplayResolutions(peer, host.handlers[peer].get());
  }
  // No tick runs in this benchmark, so the stored list stays as it is and the gate's answers do
  // not change between iterations.
  gate.StoreRememberedDisplayResolutions(peers[3], host.handlers[peers[3]].get(), {});
  std::mutex bare_mutex;
  std::map<std::string, int> bare;
  for (const std::string& peer : peers) bare[peer] = 1;

  using Clock = std::chrono::steady_clock;
  Clock::duration gated{}, direct{};
  size_t i = 0;
  for (auto _ : state) {
    // The same key serves both measurements of an iteration, so differences between the keys fall
    // on both sums alike.
    const std::string& peer = peers[i++ % 4];
    auto start = Clock::now();
    benchmark::DoNotOptimize(gate.IsVideoAllowed(peer));
    // Both sums include the cost of reading the clock, which pulls the ratio towards 1: with 20 ns
    // of clock, 60 ns against 40 ns shows as 80/60, about 1.33, not 1.5.
    gated += Clock::now() - start;
    start = Clock::now();
    {
      // The inner block ends before the clock is read again, so unlocking is timed too.
      std::lock_guard lock(bare_mutex);
      benchmark::DoNotOptimize(bare.find(peer));
    }
    direct += Clock::now() - start;
  }
  const double n = static_cast<double>(state.iterations());
  const double gated_ns = std::chrono::duration<double, std::nano>(gated).count() / n;
  const double direct_ns = std::chrono::duration<double, std::nano>(direct).count() / n;
  state.counters["gate_ns"] = gated_ns;
  state.counters["bare_ns"] = direct_ns;
  // A sum of zero, possible with a coarse clock, reports 0 and avoids a division by zero.
  state.counters["ratio"] = direct_ns > 0 ? gated_ns / direct_ns : 0;
}

BENCHMARK(BM_VideoGateRatio);

}  // namespace
