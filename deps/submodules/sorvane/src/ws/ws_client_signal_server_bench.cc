// Round trip and throughput of signalling messages between two clients
// through the built brennvale_signal_server on loopback: host -> server ->
// guest, which answers at once -> server -> host.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "testing/signal_server_process.h"
#include "testing/test_pki.h"
#include "ws/testing/test_ws_server.h"
#include "ws/ws_client.h"

namespace sorvane {
namespace {

using brennvale::testing::SignalServerOptions;
using brennvale::testing::SignalServerProcess;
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
            if (echo_) guest_->Send(PongText());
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
  std::string PongText() {
    std::lock_guard lock(pong_mutex_);
    return pong_text_;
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
  std::string pong_text_;  // guarded by pong_mutex_: read on the guest's callback thread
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
  constexpr int kBurst = 64;  // inside the receiving client's queue of 128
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

}  // namespace
}  // namespace sorvane
