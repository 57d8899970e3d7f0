// Our libnice build's extensions on their hot paths: ICE set-up (gathering
// to a selected pair) against eight STUN servers, two of them silent, with
// one answering server as the anchor, and the receive path's per-datagram cost with the direct-peer
// filter, with the unfiltered path as the anchor. "ratio" is ours over the
// anchor, both measured in the same run.

#include <agent.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ice/testing/network_namespace.h"
#include "ice/testing/raw_nice_agent.h"
#include "ice/testing/set_up_ratio.h"

namespace sorvane {
namespace {

using testing::NetworkNamespace;
using testing::RawNiceAgent;
using Clock = std::chrono::steady_clock;

constexpr char kServer[] = "10.81.0.10";
constexpr uint16_t kFirstPort = 3478;
// Listed first, they never answer: they must not delay the set-up.
constexpr uint16_t kSilentServers = 2;
constexpr uint16_t kServers = 8;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Two agents in `ns` with the STUN list, from the start of gathering until
// both components are READY; negative when they never get there.
double SetUpSeconds(const NetworkNamespace& ns, const std::string& stun_servers) {
  std::unique_ptr<RawNiceAgent> a, b;
  ns.Run([&] {
    a = std::make_unique<RawNiceAgent>();
    b = std::make_unique<RawNiceAgent>();
    g_object_set(a->get(), "controlling-mode", TRUE, "stun-servers", stun_servers.c_str(), nullptr);
    g_object_set(b->get(), "controlling-mode", FALSE, "stun-servers", stun_servers.c_str(), nullptr);
    a->AddLocalAddress("10.81.0.1");
    b->AddLocalAddress("10.81.0.2");
    a->AddStream();
    b->AddStream();
  });
  const Clock::time_point start = Clock::now();
  bool done = false;
  ns.Run([&] { done = a->Gather() && b->Gather(); });
  if (!done || a->IntroduceTo(*b) <= 0 || b->IntroduceTo(*a) <= 0) return -1;
  done = a->PumpUntil(std::chrono::seconds(20), [&] {
    b->Pump();
    return a->state() == NICE_COMPONENT_STATE_READY && b->state() == NICE_COMPONENT_STATE_READY;
  });
  const Clock::duration took = Clock::now() - start;
  return done ? Seconds(took) : -1;
}

void BM_SetUpWithEightStunServersRatio(benchmark::State& state) {
  NetworkNamespace ns("svnbench");
  NetworkNamespace peer("svnbenchp");
  if (!ns.ok() || !peer.ok() ||
      !testing::LinkNamespaces(ns, "bench0", "10.81.0.1/24", peer, "peer0", "10.81.0.254/24") ||
      !ns.Ip({"addr", "add", "10.81.0.2/24", "dev", "bench0"}) ||
      !ns.Ip({"addr", "add", std::string(kServer) + "/24", "dev", "bench0"})) {
    state.SkipWithError("no network namespace");
    return;
  }
  std::vector<std::unique_ptr<brennvale::testing::UdpSocket>> silent;
  std::vector<std::unique_ptr<testing::CoturnServer>> servers;
  std::string one;
  std::string eight;
  for (uint16_t i = 0; i < kServers; ++i) {
    // Every second port: coturn takes the next one as its alternative port.
    const uint16_t port = kFirstPort + 2 * i;
    if (i < kSilentServers) {
      silent.push_back(std::make_unique<brennvale::testing::UdpSocket>(ns, kServer, port));
      if (!silent.back()->ok()) {
        state.SkipWithError("no socket for a silent server");
        return;
      }
    } else {
      servers.push_back(std::make_unique<testing::CoturnServer>(ns, kServer, port, "bv", "secret", true));
      if (!servers.back()->WaitReady()) {
        state.SkipWithError("coturn did not start");
        return;
      }
    }
    // Appended piece by piece: g++ 12 -O3 reports a false -Wrestrict on "," + std::string(...).
    if (i) eight += ',';
    eight += std::string(kServer) + ":" + std::to_string(port);
    if (i == kSilentServers) one = std::string(kServer) + ":" + std::to_string(port);
  }
  testing::MeasureEightServerRatio(state, [&] { return SetUpSeconds(ns, one); }, [&] { return SetUpSeconds(ns, eight); });
}
BENCHMARK(BM_SetUpWithEightStunServersRatio)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Two agents connected on loopback; with `filtered` the receiver has the
// sender as its direct peer.
struct Link {
  explicit Link(bool filtered) {
    g_object_set(receiver.get(), "controlling-mode", TRUE, nullptr);
    if (filtered) g_object_set(receiver.get(), "direct-peer-address", "127.0.0.2", nullptr);
    g_object_set(sender.get(), "controlling-mode", FALSE, nullptr);
    ok = receiver.AddLocalAddress("127.0.0.1") && sender.AddLocalAddress("127.0.0.2") && receiver.AddStream() &&
         sender.AddStream() && receiver.Gather() && sender.Gather() && receiver.IntroduceTo(sender) > 0 &&
         sender.IntroduceTo(receiver) > 0 && receiver.PumpUntil(std::chrono::seconds(10), [&] {
           sender.Pump();
           return receiver.state() == NICE_COMPONENT_STATE_READY && sender.state() == NICE_COMPONENT_STATE_READY;
         });
  }
  // Sends one datagram and runs the receiver until it is delivered.
  Clock::duration Deliver(const std::vector<uint8_t>& datagram) {
    const size_t before = receiver.received();
    const Clock::time_point start = Clock::now();
    nice_agent_send(sender.get(), sender.stream(), 1, static_cast<guint>(datagram.size()),
                    reinterpret_cast<const gchar*>(datagram.data()));
    receiver.PumpUntil(std::chrono::seconds(1), [&] { return receiver.received() > before; });
    return Clock::now() - start;
  }
  RawNiceAgent receiver;
  RawNiceAgent sender;
  bool ok = false;
};

void BM_ReceiveWithDirectPeerFilterRatio(benchmark::State& state) {
  Link filtered(true);
  Link open(false);
  if (!filtered.ok || !open.ok) {
    state.SkipWithError("loopback agents did not connect");
    return;
  }
  const size_t filtered_before = filtered.receiver.received();
  const size_t open_before = open.receiver.received();
  const std::vector<uint8_t> datagram(1200, 0x80);  // RTP-like, not STUN
  Clock::duration ours{}, anchor{};
  for (auto _ : state) {
    anchor += open.Deliver(datagram);
    const Clock::duration took = filtered.Deliver(datagram);
    ours += took;
    state.SetIterationTime(Seconds(took));
  }
  const size_t n = static_cast<size_t>(state.iterations());
  if (filtered.receiver.received() - filtered_before != n || open.receiver.received() - open_before != n) {
    state.SkipWithError("datagrams were lost");
    return;
  }
  state.counters["anchor_us"] = Seconds(anchor) * 1e6 / double(state.iterations());
  state.counters["ratio"] = Seconds(anchor) > 0 ? Seconds(ours) / Seconds(anchor) : 0;
}
BENCHMARK(BM_ReceiveWithDirectPeerFilterRatio)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sorvane
