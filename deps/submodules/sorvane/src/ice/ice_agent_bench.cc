// Connection set-up time and send-path throughput of two agents on loopback,
// and the set-up with eight STUN servers against one.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ice/dtls_identity.h"
#include "ice/testing/ice_test_peer.h"
#include "ice/testing/network_namespace.h"
#include "ice/testing/set_up_ratio.h"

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

constexpr char kStunHost[] = "10.83.0.10";

// Two agents on their own addresses of `ns`, both with `servers`, from the
// start of gathering to verified DTLS on both sides; negative when they
// never get there.
double StunSetUpSeconds(const testing::NetworkNamespace& ns, const std::vector<IceServer>& servers,
                        const std::shared_ptr<const DtlsIdentity>& offerer_identity,
                        const std::shared_ptr<const DtlsIdentity>& answerer_identity) {
  IceTestPeerOptions offerer_options = Loopback(true, offerer_identity);
  IceTestPeerOptions answerer_options = Loopback(false, answerer_identity);
  offerer_options.local_addresses = {"10.83.0.1"};
  answerer_options.local_addresses = {"10.83.0.2"};
  offerer_options.config = answerer_options.config = testing::FreshConfiguration(servers);
  IceTestPeer offerer(offerer_options);
  IceTestPeer answerer(answerer_options);
  bool created = false;
  ns.Run([&] { created = offerer.Create() == 0 && answerer.Create() == 0; });
  if (!created) return -1;
  const auto start = std::chrono::steady_clock::now();
  bool connected = false;
  ns.Run([&] {
    connected = testing::ConnectPeers(offerer, answerer) && offerer.WaitForDtlsDone() && answerer.WaitForDtlsDone();
  });
  const auto took = std::chrono::steady_clock::now() - start;
  return connected ? std::chrono::duration<double>(took).count() : -1;
}

// ICE set-up with eight STUN servers, the first two silent, next to the same
// set-up with one answering server in the same run; "ratio" is eight over
// one. The servers are local coturn processes and sockets that never answer,
// in a network namespace of the benchmark's own.
void BM_SetUpWithEightStunServersRatio(benchmark::State& state) {
  testing::NetworkNamespace ns("svagbench");
  testing::NetworkNamespace peer("svagbenchp");
  if (!ns.ok() || !peer.ok() ||
      !testing::LinkNamespaces(ns, "bench0", "10.83.0.1/24", peer, "peer0", "10.83.0.254/24") ||
      !ns.Ip({"addr", "add", "10.83.0.2/24", "dev", "bench0"}) ||
      !ns.Ip({"addr", "add", std::string(kStunHost) + "/24", "dev", "bench0"})) {
    state.SkipWithError("no network namespace");
    return;
  }
  const auto offerer_identity = MakeIdentity();
  const auto answerer_identity = MakeIdentity();
  if (!offerer_identity || !answerer_identity) {
    state.SkipWithError("no DTLS certificate");
    return;
  }
  constexpr uint16_t kSilent = 2;
  std::vector<std::unique_ptr<brennvale::testing::UdpSocket>> silent;
  std::vector<std::unique_ptr<testing::CoturnServer>> answering;
  std::vector<IceServer> one, eight;
  for (uint16_t i = 0; i < 8; ++i) {
    // Every second port: coturn takes the next one as its alternative port.
    const uint16_t port = static_cast<uint16_t>(3478 + 2 * i);
    if (i < kSilent) {
      silent.push_back(std::make_unique<brennvale::testing::UdpSocket>(ns, kStunHost, port));
      if (!silent.back()->ok()) {
        state.SkipWithError("no socket for a silent server");
        return;
      }
    } else {
      answering.push_back(std::make_unique<testing::CoturnServer>(ns, kStunHost, port, "bv", "secret", true));
      if (!answering.back()->WaitReady()) {
        state.SkipWithError("coturn did not start");
        return;
      }
    }
    const IceServer server{kStunHost, port, false, false, "", "", 0};
    eight.push_back(server);
    if (i == kSilent) one.push_back(server);
  }
  testing::MeasureEightServerRatio(state, [&] { return StunSetUpSeconds(ns, one, offerer_identity, answerer_identity); }, [&] { return StunSetUpSeconds(ns, eight, offerer_identity, answerer_identity); });
}
BENCHMARK(BM_SetUpWithEightStunServersRatio)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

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
