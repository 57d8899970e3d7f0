// Connection set-up time and send-path throughput of two agents on loopback.

#include <benchmark/benchmark.h>

#include <memory>

#include "ice/testing/ice_test_peer.h"

namespace sorvane {
namespace {

using testing::IceTestPeer;
using testing::IceTestPeerOptions;

IceTestPeerOptions Loopback(bool controlling) {
  IceTestPeerOptions options;
  options.controlling = controlling;
  options.local_addresses = {controlling ? "127.0.0.1" : "127.0.0.2"};
  return options;
}

// Construction to verified DTLS on both sides, certificates included.
void BM_LoopbackConnectionSetUp(benchmark::State& state) {
  for (auto _ : state) {
    IceTestPeer offerer(Loopback(true));
    IceTestPeer answerer(Loopback(false));
    if (offerer.Create() != 0 || answerer.Create() != 0 || !testing::ConnectPeers(offerer, answerer) ||
        !offerer.WaitForDtlsDone() || !answerer.WaitForDtlsDone()) {
      state.SkipWithError("loopback session did not connect");
      return;
    }
    state.PauseTiming();
    offerer.agent().Stop();
    answerer.agent().Stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LoopbackConnectionSetUp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SendPathPacketsPerSecond(benchmark::State& state) {
  IceTestPeer offerer(Loopback(true));
  IceTestPeer answerer(Loopback(false));
  if (offerer.Create() != 0 || answerer.Create() != 0 || !testing::ConnectPeers(offerer, answerer) ||
      !offerer.WaitForDtlsDone()) {
    state.SkipWithError("loopback session did not connect");
    return;
  }
  std::vector<uint8_t> packet(static_cast<size_t>(state.range(0)), 0x5A);
  packet[0] = 0x80;
  int64_t failures = 0;
  for (auto _ : state) {
    if (offerer.agent().Send(packet.data(), packet.size()) != 0) ++failures;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(packet.size()));
  state.counters["send_failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_SendPathPacketsPerSecond)->Arg(200)->Arg(1200)->UseRealTime();

}  // namespace
}  // namespace sorvane
