// How long punching takes to move a relayed session to a direct pair, in
// the two-NAT namespaces (a port-preserving and a random-port NAT) at the
// production configuration. Needs root for the namespaces.
//
// Each iteration starts two fresh sessions. The manual time is from both
// being relayed and secure to both being direct; "ratio" divides it by the
// same iteration's time from the offer to both secure on the relay, and
// "of_window" by the relay-upgrade window that bounds punching, both over
// the attempts that reached the direct pair.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "testing/wait_until.h"
#include "transport/testing/nat_session_pair.h"
#include "transport/testing/punch_network.h"

namespace sorvane {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_PunchRelayToDirectPair(benchmark::State& state) {
  if (!testing::KernelHasNetworkNamespaces()) {
    state.SkipWithError("the kernel has no network namespaces");
    return;
  }
  testing::PunchNetwork network;
  if (std::string problem = network.Build({"svpba", "svpbna", "svpbc", "svpbnb", "svpbb"}); !problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  if (!network.UseNats(false, true)) {
    state.SkipWithError("could not set up the NATs");
    return;
  }
  const IceTransportEnvironment environment = testing::PunchNetwork::Environment();
  double to_direct = 0, to_relay = 0;
  int reached = 0;
  for (auto _ : state) {
    auto sessions = std::make_unique<testing::NatSessionPair>();
    const auto offered = Clock::now();
    sessions->Start(network.network(), environment, testing::PunchNetwork::Servers(), "punch-bench");
    const auto relayed = Clock::now();
    if (!sessions->BothRelayed()) {
      state.SkipWithError("the sessions did not start relayed");
      return;
    }
    // About one attempt in fifty misses (see the punch test); it counts
    // as "missed" and its time until the window ends as the iteration's.
    const bool direct = brennvale::testing::WaitUntil(
        std::chrono::seconds(32), [&] { return sessions->BothDirect(); }, std::chrono::milliseconds(5));
    const auto ended = Clock::now();
    state.SetIterationTime(Seconds(ended - relayed));
    if (direct) {
      ++reached;
      to_direct += Seconds(ended - relayed);
      to_relay += Seconds(relayed - offered);
    }
    state.PauseTiming();
    sessions.reset();  // the next iteration starts from fresh NAT mappings
    state.ResumeTiming();
  }
  const double reached_count = std::max(reached, 1);
  state.counters["missed"] = static_cast<double>(state.iterations()) - reached;
  state.counters["relay_to_direct_ms"] = 1000 * to_direct / reached_count;
  state.counters["offer_to_relay_ms"] = 1000 * to_relay / reached_count;
  state.counters["ratio"] = to_relay > 0 ? to_direct / to_relay : 0;
  state.counters["of_window"] =
      to_direct / reached_count / (environment.agent.relay_upgrade_timeout_ms / 1000.0);
  network.Reset();
}
BENCHMARK(BM_PunchRelayToDirectPair)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvane
