// Connection set-up time and send-path throughput of two agents on loopback.

#include <benchmark/benchmark.h>

#include <memory>

#include "ice/dtls_identity.h"
#include "ice/testing/ice_test_peer.h"

namespace sorvane {
namespace {

using testing::IceTestPeer;
using testing::IceTestPeerOptions;

// Hands every agent another reference to one certificate and key, so that
// no iteration pays for an RSA key.
std::function<std::optional<DtlsIdentity>(int)> SharedIdentity(std::shared_ptr<const DtlsIdentity> identity) {
  return [identity](int) -> std::optional<DtlsIdentity> {
    if (X509_up_ref(identity->certificate.get()) != 1) return std::nullopt;
    UniqueX509 certificate(identity->certificate.get());
    if (EVP_PKEY_up_ref(identity->key.get()) != 1) return std::nullopt;
    return DtlsIdentity{std::move(certificate), UniqueEvpPkey(identity->key.get()), identity->fingerprint};
  };
}

IceTestPeerOptions Loopback(bool controlling, std::shared_ptr<const DtlsIdentity> identity = nullptr) {
  IceTestPeerOptions options;
  options.controlling = controlling;
  options.local_addresses = {controlling ? "127.0.0.1" : "127.0.0.2"};
  if (identity) options.environment.make_identity = SharedIdentity(std::move(identity));
  return options;
}

std::shared_ptr<const DtlsIdentity> MakeIdentity() {
  std::optional<DtlsIdentity> identity = GenerateDtlsIdentity(kDtlsCertificateValidityDays);
  return identity ? std::make_shared<const DtlsIdentity>(std::move(*identity)) : nullptr;
}

// Gathering to verified DTLS on both sides; agents and certificates are made
// before the clock runs and torn down after it stops.
void BM_LoopbackConnectionSetUp(benchmark::State& state) {
  const auto offerer_identity = MakeIdentity();
  const auto answerer_identity = MakeIdentity();
  if (!offerer_identity || !answerer_identity) {
    state.SkipWithError("no DTLS certificate");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto offerer = std::make_unique<IceTestPeer>(Loopback(true, offerer_identity));
    auto answerer = std::make_unique<IceTestPeer>(Loopback(false, answerer_identity));
    if (offerer->Create() != 0 || answerer->Create() != 0) {
      state.SkipWithError("agents could not be created");
      return;
    }
    state.ResumeTiming();
    if (!testing::ConnectPeers(*offerer, *answerer) || !offerer->WaitForDtlsDone() || !answerer->WaitForDtlsDone()) {
      state.SkipWithError("loopback session did not connect");
      return;
    }
    state.PauseTiming();
    offerer.reset();
    answerer.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LoopbackConnectionSetUp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SendPathPacketsPerSecond(benchmark::State& state) {
  IceTestPeer offerer(Loopback(true));
  IceTestPeerOptions answerer_options = Loopback(false);
  answerer_options.keep_received = false;  // count only: the run sends millions
  IceTestPeer answerer(answerer_options);
  if (offerer.Create() != 0 || answerer.Create() != 0 || !testing::ConnectPeers(offerer, answerer) ||
      !offerer.WaitForDtlsDone()) {
    state.SkipWithError("loopback session did not connect");
    return;
  }
  std::vector<uint8_t> packet(static_cast<size_t>(state.range(0)), 0x5A);
  packet[0] = 0x80;
  int64_t failures = 0;
  const size_t received_before = answerer.received_count();
  for (auto _ : state) {
    if (offerer.agent().Send(packet.data(), packet.size()) != 0) ++failures;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(packet.size()));
  state.counters["send_failures"] = static_cast<double>(failures);
  // Loopback may drop under load; report how much arrived while sending.
  state.counters["received_ratio"] =
      static_cast<double>(answerer.received_count() - received_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SendPathPacketsPerSecond)->Arg(200)->Arg(1200)->UseRealTime();

}  // namespace
}  // namespace sorvane
