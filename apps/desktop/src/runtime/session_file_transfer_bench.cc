// Throughput of one 200 MB file from a controller to its host over a live
// session: the production runtime, transfer manager and media library in
// two driver processes, whose network namespaces a third one routes
// between, as it is and with a round trip made longer by holding packets
// half of the added time in each direction. The anchor is a plain TCP copy
// of the same file over the same route in the same run; "ratio" is the
// session's rate over the copy's. The route's round trip, idle and during
// the transfer, is reported beside it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/testing/sorvane_peer_driver_process.h"
#include "runtime/testing/file_digest.h"
#include "runtime/testing/session_netns_rig.h"
#include "testing/network_namespace.h"
#include "testing/tcp_copy.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using sorvane::testing::PeerDriverProcess;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kFileBytes = 200'000'000;

constexpr char kHostId[] = "123456789";
constexpr char kHostIdentity[] = "123456789@hostpw";
constexpr char kControllerIdentity[] = "987654321@ctrlpw";
constexpr uint16_t kEchoPort = 40200;
constexpr uint16_t kTcpPort = 40201;

bool StartsWith(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }

// Round trips of small datagrams between the host's and the controller's
// addresses, over the route the session takes.
class RoundTripProbe {
 public:
  explicit RoundTripProbe(const testing::SessionNetnsRig& rig)
      : host_(rig.host_ns(), testing::kRigHostAddress, kEchoPort),
        controller_(rig.controller_ns(), testing::kRigControllerAddress, kEchoPort) {}

  // One round trip in milliseconds; 0 when it does not come back.
  double Sample() {
    const std::string ping = "ping " + std::to_string(++sequence_);
    const Clock::time_point sent = Clock::now();
    if (!host_.ok() || !controller_.ok() || !host_.SendTo(testing::kRigControllerAddress, kEchoPort, ping) ||
        !Await(controller_, ping) || !controller_.SendTo(testing::kRigHostAddress, kEchoPort, ping) ||
        !Await(host_, ping)) {
      return 0;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
  }

  static double Median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
  }

 private:
  // Late answers to earlier probes are skipped.
  static bool Await(const testing::UdpSocket& socket, const std::string& payload) {
    const Clock::time_point deadline = Clock::now() + 2s;
    while (Clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (socket.Receive(std::max(left, 1ms)).payload == payload) return true;
    }
    return false;
  }

  const testing::UdpSocket host_;
  const testing::UdpSocket controller_;
  uint64_t sequence_ = 0;
};

// Probes the round trip every 50 ms on a thread of its own until stopped.
class LoadedRoundTrips {
 public:
  explicit LoadedRoundTrips(RoundTripProbe* probe)
      : thread_([this, probe] {
          std::unique_lock lock(mutex_);
          while (!stop_) {
            lock.unlock();
            const double sample = probe->Sample();
            lock.lock();
            if (sample > 0) samples_.push_back(sample);
            stopped_.wait_for(lock, 50ms, [this] { return stop_; });
          }
        }) {}
  ~LoadedRoundTrips() { Stop(); }

  // The median of the round trips so far.
  double Stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    if (thread_.joinable()) thread_.join();
    return RoundTripProbe::Median(samples_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::vector<double> samples_;
  std::thread thread_;
};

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
    RoundTripProbe probe(rig);
    std::vector<double> idle;
    for (int i = 0; i < 21; ++i) idle.push_back(probe.Sample());
    const double rtt_ms = *std::min_element(idle.begin(), idle.end()) > 0 ? RoundTripProbe::Median(idle) : 0;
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
    const testing::TcpCopyResult tcp = testing::TcpCopyFile(
        rig.controller_ns(), rig.host_ns(), testing::kRigHostAddress, kTcpPort, source, rig.dir() / "tcp-copy.bin");
    if (!tcp.error.empty()) {
      state.SkipWithError(tcp.error.c_str());
      return;
    }
    std::filesystem::remove(rig.dir() / "tcp-copy.bin");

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
    // The route's round trip while the file crosses it, beside the idle one.
    LoadedRoundTrips loaded(&probe);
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
    const double loaded_rtt_ms = loaded.Stop();
    const double seconds = static_cast<double>(received.ms) / 1000.0;
    state.SetIterationTime(seconds);
    const double achieved = static_cast<double>(kFileBytes) / 1e6 / seconds;
    state.counters["MB/s"] = achieved;
    state.counters["tcp_MB/s"] = tcp.megabytes_per_second();
    state.counters["ratio"] = achieved / tcp.megabytes_per_second();
    state.counters["rtt_ms"] = rtt_ms;
    state.counters["loaded_rtt_ms"] = loaded_rtt_ms;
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
