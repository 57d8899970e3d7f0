// Throughput of one 200 MB file from a controller to its host over a live
// session: the production runtime, transfer manager and media library in
// two driver processes, whose network namespaces a third one routes
// between, as it is and with a round trip made longer by holding packets
// half of the added time in each direction. Next to it stands the bound the
// reliable stream's window sets, 256 KCP segments of payload per round trip
// (it binds before the transfer engine's 1 MiB of unacknowledged data),
// with the round trip measured over the same route before the session.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api/testing/sorvane_peer_driver_process.h"
#include "runtime/testing/file_digest.h"
#include "runtime/testing/session_netns_rig.h"
#include "testing/network_namespace.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using sorvane::testing::PeerDriverProcess;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kFileBytes = 200'000'000;
// The reliable stream's KCP: 256-segment send and receive windows, MTU 1150
// less the 24-byte segment header.
constexpr double kWindowSegments = 256;
constexpr double kSegmentPayload = 1150 - 24;

constexpr char kHostId[] = "123456789";
constexpr char kHostIdentity[] = "123456789@hostpw";
constexpr char kControllerIdentity[] = "987654321@ctrlpw";
constexpr uint16_t kEchoPort = 40200;

bool StartsWith(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }

// The median round trip of small datagrams between the host's and the
// controller's addresses; 0 when they do not come back.
double RoundTripMs(const testing::SessionNetnsRig& rig) {
  const testing::UdpSocket host(rig.host_ns(), testing::kRigHostAddress, kEchoPort);
  const testing::UdpSocket controller(rig.controller_ns(), testing::kRigControllerAddress, kEchoPort);
  if (!host.ok() || !controller.ok()) return 0;
  std::vector<double> samples;
  for (int i = 0; i < 21; ++i) {
    const Clock::time_point sent = Clock::now();
    if (!host.SendTo(testing::kRigControllerAddress, kEchoPort, "ping") ||
        controller.Receive(2s).payload != "ping" ||
        !controller.SendTo(testing::kRigHostAddress, kEchoPort, "pong") || host.Receive(2s).payload != "pong") {
      return 0;
    }
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

struct Received {
  std::string state;
  unsigned long long bytes = 0;
  std::string sha256;
  long long ms = -1;
};

// "file_done in <name> <state> bytes=<n> [sha256=<hex>] ms=<n>"
bool ParseReceived(const std::string& line, const std::string& name, Received* out) {
  const std::string prefix = "file_done in " + name + " ";
  if (!StartsWith(line, prefix)) return false;
  char state[32] = {};
  if (std::sscanf(line.c_str() + prefix.size(), "%31s bytes=%llu", state, &out->bytes) != 2) return false;
  out->state = state;
  if (const size_t at = line.find(" sha256="); at != std::string::npos) {
    out->sha256 = line.substr(at + 8, line.find(' ', at + 8) - at - 8);
  }
  if (const size_t at = line.find(" ms="); at != std::string::npos) out->ms = std::atoll(line.c_str() + at + 4);
  return true;
}

void BM_FileOverSession(benchmark::State& state) {
  const auto added_rtt = std::chrono::milliseconds(state.range(0));
  const std::string problem = testing::NamespaceSupportProblem();
  if (!problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  for (auto _ : state) {
    testing::SessionNetnsRig rig;
    testing::SessionNetnsOptions options;
    options.link_delay = std::chrono::duration_cast<std::chrono::microseconds>(added_rtt) / 2;
    if (const std::string error = rig.Start(options); !error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    const double rtt_ms = RoundTripMs(rig);
    if (rtt_ms <= 0) {
      state.SkipWithError("no round trip between the namespaces");
      return;
    }
    const std::filesystem::path source = rig.dir() / "outbox" / "bench.bin";
    const std::string sha256 = testing::WriteRandomFile(source, kFileBytes);
    if (sha256.empty()) {
      state.SkipWithError("cannot write the source file");
      return;
    }

    bool started = false;
    PeerDriverProcess& host = rig.StartDriver(
        rig.host_ns(), "host", {"--role", "host", "--identity", kHostIdentity, "--seconds", "400"}, &started);
    if (!started || !host.WaitForLine([](const std::string& l) { return l == "signal 1"; }, 20s)) {
      state.SkipWithError(("host never signed in:\n" + host.Tail()).c_str());
      return;
    }
    PeerDriverProcess& controller = rig.StartDriver(
        rig.controller_ns(), "controller",
        {"--role", "controller", "--identity", kControllerIdentity, "--connect", kHostId, "--password", "hostpw",
         "--send-file", source.string(), "--seconds", "400"},
        &started);
    if (!started || !controller.WaitForLine([](const std::string& l) { return l == "file_queued bench.bin 1"; }, 60s)) {
      state.SkipWithError(("the file was never queued:\n" + controller.Tail()).c_str());
      return;
    }
    Received received;
    if (!host.WaitForLine([&](const std::string& l) { return ParseReceived(l, "bench.bin", &received); }, 300s)) {
      state.SkipWithError(("the file did not arrive:\n" + host.Tail()).c_str());
      return;
    }
    if (received.state != "completed" || received.bytes != kFileBytes || received.sha256 != sha256 ||
        received.ms <= 0) {
      state.SkipWithError(("the received file differs:\n" + host.Tail()).c_str());
      return;
    }
    const double seconds = static_cast<double>(received.ms) / 1000.0;
    state.SetIterationTime(seconds);
    const double achieved = static_cast<double>(kFileBytes) / 1e6 / seconds;
    const double bound = kWindowSegments * kSegmentPayload / (rtt_ms / 1000.0) / 1e6;
    state.counters["MB/s"] = achieved;
    state.counters["rtt_ms"] = rtt_ms;
    state.counters["window_bound_MB/s"] = bound;
    state.counters["of_bound"] = achieved / bound;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_FileOverSession)
    ->ArgName("added_rtt_ms")
    ->Arg(0)
    ->Arg(20)
    ->Arg(40)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brennvale
