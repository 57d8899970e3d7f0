// Round trip and throughput of signalling messages between two clients
// through the built brennvale_signal_server on loopback: host -> server ->
// guest, which answers at once -> server -> host. The burst benchmark runs
// the same exchange over a plain TCP route beside it (host -> relay ->
// guest and back, TCP_NODELAY on every socket, a length before each
// message) and prints the server's rate and round trip against it.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "testing/fd_io.h"
#include "testing/signal_server_process.h"
#include "testing/test_pki.h"
#include "ws/testing/test_ws_server.h"
#include "ws/ws_client.h"

namespace sorvane {
namespace {

using brennvale::testing::SignalServerOptions;
using brennvale::testing::SignalServerProcess;
using brennvale::testing::WriteAll;
using nlohmann::json;

constexpr const char* kHost = "123456789";
constexpr const char* kGuest = "C-987654321";

// Counts the messages of one type that reach a client.
class Counter {
 public:
  void Add() {
    std::lock_guard lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  uint64_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  bool WaitFor(uint64_t target) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= target; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t count_ = 0;
};

// A burst of routed messages, inside the receiving client's queue of 128.
constexpr int kBurst = 64;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool HasType(const std::string& text, const char* type) {
  return text.find(std::string("\"type\":\"") + type + "\"") != std::string::npos;
}

class RelaySetup {
 public:
  RelaySetup() {
    pki_.InstallAsTrustStore();
    SignalServerOptions options;
    options.cert_path = pki_.valid().cert_path;
    options.key_path = pki_.valid().key_path;
    options.heartbeat_seconds = 0;
    // The benchmark is the only traffic; the per-connection limits would
    // otherwise be what it measures.
    options.extra_args = {"--messages-per-second", "1000000", "--message-burst", "1000000",
                          "--routed-bytes-per-second", "1073741824", "--routed-burst-bytes",
                          "1073741824"};
    server_ = std::make_unique<SignalServerProcess>(options);
    if (!server_->Start()) return;
    const std::string url = server_->LocalhostUrl() + "/";

    host_ = WsClient::Create(
        [this](const std::string& text) {
          if (HasType(text, "bench_pong")) {
            if (const int seq = Seq(text); seq >= 0) RecordAnswer(seq);
            pongs_.Add();
          } else if (HasType(text, "login")) {
            logins_.Add();
          }
        },
        nullptr, "");
    guest_ = WsClient::Create(
        [this](const std::string& text) {
          if (HasType(text, "bench_ping")) {
            pings_.Add();
            if (echo_) guest_->Send(PongText(Seq(text)));
          } else if (HasType(text, "login")) {
            logins_.Add();
          } else if (HasType(text, "join_delivery")) {
            admitted_.Add();
          }
        },
        nullptr, "");
    host_->Connect(url);
    guest_->Connect(url);
    if (!Wait([&] { return host_->GetStatus() == WsStatus::kOpen && guest_->GetStatus() == WsStatus::kOpen; })) {
      return;
    }
    host_->Send(json{{"type", "login"}, {"user_id", std::string(kHost) + "@pw1234"}}.dump());
    guest_->Send(json{{"type", "login"}, {"user_id", kGuest}, {"join_delivery_version", 1}}.dump());
    if (!logins_.WaitFor(2)) return;
    guest_->Send(json{{"type", "join_transmission"},
                      {"user_id", kGuest},
                      {"transmission_id", std::string(kHost) + "@pw1234"},
                      {"request_id", "1"}}
                     .dump());
    ready_ = admitted_.WaitFor(1);
  }
  ~RelaySetup() {
    if (host_) host_->Shutdown();
    if (guest_) guest_->Shutdown();
  }

  bool ready() const { return ready_; }

  // Messages of `size` bytes of padding each way.
  void SetPayload(size_t size) {
    const std::string pad(size, 'x');
    ping_text_ = json{{"type", "bench_ping"}, {"remote_user_id", kGuest}, {"pad", pad}}.dump();
    std::lock_guard lock(pong_mutex_);
    pong_text_ = json{{"type", "bench_pong"}, {"remote_user_id", kHost}, {"pad", pad}}.dump();
  }
  void SetEcho(bool echo) { echo_ = echo; }

  // Numbered messages of exactly `size` bytes each way, for Burst().
  void SetBurstPayload(size_t size) {
    burst_pings_.clear();
    std::vector<std::string> pongs;
    for (int seq = 0; seq < kBurst; ++seq) {
      burst_pings_.push_back(SizedText("bench_ping", kGuest, seq, size));
      pongs.push_back(SizedText("bench_pong", kHost, seq, size));
    }
    std::lock_guard lock(pong_mutex_);
    burst_pongs_ = std::move(pongs);
  }
  // kBurst numbered pings from the host at once; waits for every answer
  // and adds each message's round trip to `rtt_ns`.
  bool Burst(std::vector<int64_t>* rtt_ns) {
    {
      std::lock_guard lock(rtt_mutex_);
      rtt_ns_ = rtt_ns;
    }
    const uint64_t target = pongs_.count() + kBurst;
    for (int seq = 0; seq < kBurst; ++seq) {
      sent_ns_[seq].store(NowNs());
      host_->Send(burst_pings_[seq]);
    }
    const bool answered = pongs_.WaitFor(target);
    std::lock_guard lock(rtt_mutex_);
    rtt_ns_ = nullptr;
    return answered;
  }

  // `count` pings from the host; waits for the guest's answers.
  bool RoundTrip(int count) {
    const uint64_t target = pongs_.count() + count;
    for (int i = 0; i < count; ++i) host_->Send(ping_text_);
    return pongs_.WaitFor(target);
  }
  // `count` messages host -> guest; waits until all arrived.
  bool OneWay(int count) {
    const uint64_t target = pings_.count() + count;
    for (int i = 0; i < count; ++i) host_->Send(ping_text_);
    return pings_.WaitFor(target);
  }

 private:
  std::string PongText(int seq) {
    std::lock_guard lock(pong_mutex_);
    if (seq >= 0 && static_cast<size_t>(seq) < burst_pongs_.size()) return burst_pongs_[seq];
    return pong_text_;
  }
  // A routed message of `size` bytes in all, padded.
  static std::string SizedText(const char* type, const char* to, int seq, size_t size) {
    json message{{"type", type}, {"remote_user_id", to}, {"seq", seq}, {"pad", ""}};
    const size_t bare = message.dump().size();
    message["pad"] = std::string(size > bare ? size - bare : 0, 'x');
    return message.dump();
  }
  // The number of a burst's message; -1 for the others.
  static int Seq(const std::string& text) {
    const size_t at = text.find("\"seq\":");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 6);
  }
  void RecordAnswer(int seq) {
    if (seq >= kBurst) return;
    const int64_t rtt = NowNs() - sent_ns_[seq].load();
    std::lock_guard lock(rtt_mutex_);
    if (rtt_ns_) rtt_ns_->push_back(rtt);
  }
  static bool Wait(const std::function<bool()>& pred) {
    return testing::TestWsServer::WaitFor(pred, std::chrono::seconds(10));
  }

  brennvale::testing::TestPki pki_;
  std::unique_ptr<SignalServerProcess> server_;
  std::shared_ptr<WsClient> host_;
  std::shared_ptr<WsClient> guest_;
  Counter logins_, admitted_, pings_, pongs_;
  std::string ping_text_;
  std::mutex pong_mutex_;
  std::string pong_text_;                 // guarded by pong_mutex_: read on the guest's callback thread
  std::vector<std::string> burst_pongs_;  // guarded by pong_mutex_
  std::vector<std::string> burst_pings_;
  std::atomic<int64_t> sent_ns_[kBurst] = {};
  std::mutex rtt_mutex_;
  std::vector<int64_t>* rtt_ns_ = nullptr;  // guarded by rtt_mutex_: written on the host's callback thread
  std::atomic<bool> echo_{true};
  bool ready_ = false;
};

RelaySetup& Relay() {
  static RelaySetup setup;
  return setup;
}

void BM_RoundTripThroughSignalServer(benchmark::State& state) {
  auto& relay = Relay();
  if (!relay.ready()) {
    state.SkipWithError("no session through the signalling server");
    return;
  }
  relay.SetEcho(true);
  relay.SetPayload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (!relay.RoundTrip(1)) {
      state.SkipWithError("answer lost");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_RoundTripThroughSignalServer)->Arg(64)->Arg(4096)->UseRealTime();

void BM_ThroughputThroughSignalServer(benchmark::State& state) {
  auto& relay = Relay();
  if (!relay.ready()) {
    state.SkipWithError("no session through the signalling server");
    return;
  }
  relay.SetEcho(false);
  relay.SetPayload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (!relay.OneWay(kBurst)) {
      state.SkipWithError("messages lost");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.SetBytesProcessed(state.iterations() * kBurst * state.range(0));
}
BENCHMARK(BM_ThroughputThroughSignalServer)->Arg(256)->Arg(8192)->UseRealTime();

// The anchor: the host's messages cross a relay to the guest, which answers
// each at once, and back, over plain TCP on loopback with TCP_NODELAY on
// every socket. A message is its 4-byte length, its 4-byte number and the
// same bytes as the signalling text; the relay forwards whatever it reads.
class TcpRoute {
 public:
  TcpRoute() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool listening = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           ::listen(listener, 2) == 0 &&
                           ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    // Host end and its relay end first, then the guest's.
    for (int* ends : {host_, guest_}) {
      ends[0] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (!listening || ::connect(ends[0], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
      ends[1] = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ::close(listener);
    const int on = 1;
    for (int fd : {host_[0], host_[1], guest_[0], guest_[1]}) {
      if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    if (!ok()) return;
    threads_.emplace_back([this] { Forward(host_[1], guest_[1]); });
    threads_.emplace_back([this] { Forward(guest_[1], host_[1]); });
    threads_.emplace_back([this] { Answer(); });
  }
  ~TcpRoute() {
    for (int fd : {host_[0], host_[1], guest_[0], guest_[1]}) {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    for (int fd : {host_[0], host_[1], guest_[0], guest_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool ok() const { return host_[0] >= 0 && host_[1] >= 0 && guest_[0] >= 0 && guest_[1] >= 0; }

  void SetPayload(const std::string& payload) { payload_ = payload; }

  // Like RelaySetup::Burst: kBurst messages, each its own write.
  bool Burst(std::vector<int64_t>* rtt_ns) {
    int64_t sent[kBurst];
    for (int seq = 0; seq < kBurst; ++seq) {
      const std::string frame = Frame(seq);
      sent[seq] = NowNs();
      if (!WriteAll(host_[0], frame.data(), frame.size())) return false;
    }
    int answered = 0;
    return Read(host_[0], &pending_, [&](uint32_t seq) {
      if (seq < kBurst) rtt_ns->push_back(NowNs() - sent[seq]);
      return ++answered < kBurst;
    });
  }

 private:
  std::string Frame(uint32_t seq) const {
    std::string frame(8, '\0');
    const uint32_t header[2] = {htonl(static_cast<uint32_t>(payload_.size() + 4)), htonl(seq)};
    std::memcpy(frame.data(), header, sizeof header);
    return frame + payload_;
  }
  // Reads messages from `fd`, calling `on_message` with each one's number
  // until it returns false; false when the connection ends first.
  static bool Read(int fd, std::string* pending, const std::function<bool(uint32_t)>& on_message) {
    char buffer[65536];
    for (;;) {
      while (pending->size() >= 8) {
        uint32_t header[2];
        std::memcpy(header, pending->data(), sizeof header);
        const size_t size = 4 + static_cast<size_t>(ntohl(header[0]));
        if (pending->size() < size) break;
        pending->erase(0, size);
        if (!on_message(ntohl(header[1]))) return true;
      }
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) return false;
      pending->append(buffer, static_cast<size_t>(n));
    }
  }
  static void Forward(int from, int to) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(from, buffer, sizeof buffer);
      if (n <= 0 || !WriteAll(to, buffer, static_cast<size_t>(n))) return;
    }
  }
  void Answer() {
    std::string pending;
    Read(guest_[0], &pending, [this](uint32_t seq) {
      const std::string frame = Frame(seq);
      return WriteAll(guest_[0], frame.data(), frame.size());
    });
  }

  int host_[2] = {-1, -1};   // host's socket, relay's socket to it
  int guest_[2] = {-1, -1};  // guest's socket, relay's socket to it
  std::string payload_;
  std::string pending_;
  std::vector<std::thread> threads_;
};

double PercentileMs(std::vector<int64_t> values, double share) {
  if (values.empty()) return 0;
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return static_cast<double>(values[at]) / 1e6;
}

// Bursts of kBurst routed messages of 256 bytes, each answered by the guest
// at once, alternating with the same bursts over the TCP route. msg_per_s
// counts messages whose answer came back; "ratio" is the server's rate as a
// share of TCP's, "p99_ratio" its p99 round trip over TCP's.
void BM_BurstRoundTripThroughSignalServer(benchmark::State& state) {
  auto& relay = Relay();
  if (!relay.ready()) {
    state.SkipWithError("no session through the signalling server");
    return;
  }
  TcpRoute route;
  if (!route.ok()) {
    state.SkipWithError("no TCP route");
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0));
  relay.SetEcho(true);
  relay.SetBurstPayload(size);
  route.SetPayload(std::string(size, 'x'));
  std::vector<int64_t> server_rtt, tcp_rtt;
  std::chrono::steady_clock::duration server_time{}, tcp_time{};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!relay.Burst(&server_rtt)) {
      state.SkipWithError("answers lost");
      return;
    }
    server_time += std::chrono::steady_clock::now() - start;
    start = std::chrono::steady_clock::now();
    if (!route.Burst(&tcp_rtt)) {
      state.SkipWithError("TCP route failed");
      return;
    }
    tcp_time += std::chrono::steady_clock::now() - start;
  }
  const double messages = static_cast<double>(state.iterations()) * kBurst;
  const double server_rate = messages / std::chrono::duration<double>(server_time).count();
  const double tcp_rate = messages / std::chrono::duration<double>(tcp_time).count();
  state.counters["msg_per_s"] = server_rate;
  state.counters["p99_ms"] = PercentileMs(server_rtt, 0.99);
  state.counters["max_ms"] = PercentileMs(server_rtt, 1.0);
  state.counters["tcp_msg_per_s"] = tcp_rate;
  state.counters["tcp_p99_ms"] = PercentileMs(tcp_rtt, 0.99);
  state.counters["tcp_max_ms"] = PercentileMs(tcp_rtt, 1.0);
  state.counters["ratio"] = tcp_rate > 0 ? server_rate / tcp_rate : 0;
  const double tcp_p99 = PercentileMs(tcp_rtt, 0.99);
  state.counters["p99_ratio"] = tcp_p99 > 0 ? PercentileMs(server_rtt, 0.99) / tcp_p99 : 0;
}
BENCHMARK(BM_BurstRoundTripThroughSignalServer)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvane
