// Message round trip and throughput of the signalling client over TLS on
// loopback, against an echoing server.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "testing/test_pki.h"
#include "ws/testing/test_ws_server.h"
#include "ws/ws_client.h"

namespace sorvane {
namespace {

class EchoSetup {
 public:
  EchoSetup() {
    pki_.InstallAsTrustStore();
    server_ = std::make_unique<testing::TestWsServer>(
        testing::TestWsServerOptions{pki_.valid().cert_path, pki_.valid().key_path, "127.0.0.1"});
    server_->Start();
    server_->SetOnMessage([this](int connection, const std::string& text) { server_->Send(connection, text); });
    client_ = WsClient::Create(
        [this](const std::string&) {
          std::lock_guard lock(mutex_);
          ++received_;
          cv_.notify_all();
        },
        nullptr, "");
    client_->Connect(server_->Url("localhost"));
    testing::TestWsServer::WaitFor([&] { return client_->GetStatus() == WsStatus::kOpen; },
                                   std::chrono::seconds(10));
  }
  ~EchoSetup() {
    client_->Shutdown();
    server_->Stop();
  }

  bool ready() const { return client_->GetStatus() == WsStatus::kOpen; }
  // Sends `count` messages and waits for every echo.
  bool RoundTrip(const std::string& text, int count) {
    uint64_t target;
    {
      std::lock_guard lock(mutex_);
      target = received_ + count;
    }
    for (int i = 0; i < count; ++i) client_->Send(text);
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return received_ >= target; });
  }

 private:
  brennvale::testing::TestPki pki_;
  std::unique_ptr<testing::TestWsServer> server_;
  std::shared_ptr<WsClient> client_;
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t received_ = 0;
};

EchoSetup& Setup() {
  static EchoSetup setup;
  return setup;
}

void BM_MessageRoundTrip(benchmark::State& state) {
  auto& setup = Setup();
  if (!setup.ready()) {
    state.SkipWithError("no connection");
    return;
  }
  const std::string text(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    if (!setup.RoundTrip(text, 1)) {
      state.SkipWithError("echo lost");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_MessageRoundTrip)->Arg(64)->Arg(4096)->UseRealTime();

void BM_MessageThroughput(benchmark::State& state) {
  auto& setup = Setup();
  if (!setup.ready()) {
    state.SkipWithError("no connection");
    return;
  }
  constexpr int kBurst = 64;  // well inside the callback queue's 128 messages
  const std::string text(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    if (!setup.RoundTrip(text, kBurst)) {
      state.SkipWithError("echo lost");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.SetBytesProcessed(state.iterations() * kBurst * state.range(0));
}
BENCHMARK(BM_MessageThroughput)->Arg(256)->Arg(8192)->UseRealTime();

}  // namespace
}  // namespace sorvane
