// LAN texts over a real listener and client in two network namespaces:
// the round trip of one small text, and the throughput of 64 KiB texts.
// Channels carry at most 256 texts, so each batch dials a fresh channel.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

#include "lan/identity.h"
#include "lan/testing/memory_password_key_store.h"
#include "lan/transport.h"
#include "shell/testing/temp_dir.h"
#include "testing/network_namespace.h"

namespace brennvale::lan {
namespace {

using ChannelPtr = std::shared_ptr<Transport::Channel>;

class Pair {
 public:
  Pair() : host_("lanbh"), controller_("lanbc") {
    ok_ = host_.ok() && controller_.ok() &&
          brennvale::testing::LinkNamespaces(host_, "en0", "10.78.0.1/24", controller_, "en0", "10.78.0.2/24");
    if (!ok_) return;
    identity_ = std::make_unique<Identity>(temp_.Path() / "lan", std::make_shared<testing::MemoryPasswordKeyStore>());
    identity_->LoadOrCreate();
    host_.Run([&] {
      server_ = std::make_unique<Transport>();
      port_ = server_->Listen(*identity_, "10.78.0.1", 0).port;
    });
    controller_.Run([&] { client_ = std::make_unique<Transport>(); });
  }
  bool ok() const { return ok_; }

  // A fresh opened pair of channels (client end, server end).
  // The previous client end is closed first: the transport keeps at most
  // 24 channels.
  bool Open(ChannelPtr& client_end, ChannelPtr& server_end) {
    if (client_end) client_->Close(client_end);
    client_end = client_->Connect(DialEndpoint{DialEndpoint::Kind::Address, "10.78.0.1", static_cast<int32_t>(port_)},
                                  identity_->LocalFingerprint());
    bool client_open = false;
    server_end.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((!client_open || !server_end) && std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : client_->TakeEvents()) client_open = client_open || e.kind == Transport::EventKind::Opened;
      for (const auto& e : server_->TakeEvents()) {
        if (e.kind == Transport::EventKind::Opened) server_end = e.channel;
      }
      std::this_thread::yield();
    }
    if (server_end) server_->Accept(server_end);
    return client_open && server_end;
  }

  // Waits for `count` texts on one side; false on timeout.
  static bool Receive(Transport& transport, size_t count) {
    size_t seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen < count && std::chrono::steady_clock::now() < deadline) {
      for (const auto& e : transport.TakeEvents()) seen += e.kind == Transport::EventKind::Message;
      if (seen < count) std::this_thread::yield();
    }
    return seen >= count;
  }

  Transport& server() { return *server_; }
  Transport& client() { return *client_; }

 private:
  brennvale::testing::TempDir temp_{"bv-lan-bench"};
  brennvale::testing::NetworkNamespace host_;
  brennvale::testing::NetworkNamespace controller_;
  bool ok_ = false;
  std::unique_ptr<Identity> identity_;
  std::unique_ptr<Transport> server_;
  std::unique_ptr<Transport> client_;
  uint32_t port_ = 0;
};

void BM_LanTextRoundTrip(benchmark::State& state) {
  Pair pair;
  if (!pair.ok()) return state.SkipWithError("no network namespaces");
  ChannelPtr client_end;
  ChannelPtr server_end;
  int used = 256;
  for (auto _ : state) {
    if (used >= 256) {
      state.PauseTiming();
      if (!pair.Open(client_end, server_end)) return state.SkipWithError("channel did not open");
      used = 0;
      state.ResumeTiming();
    }
    pair.client().Send(client_end, "{\"type\":\"ping\"}", false);
    if (!Pair::Receive(pair.server(), 1)) return state.SkipWithError("text lost");
    pair.server().Send(server_end, "{\"type\":\"pong\"}", false);
    if (!Pair::Receive(pair.client(), 1)) return state.SkipWithError("text lost");
    ++used;
  }
}
BENCHMARK(BM_LanTextRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_LanTextThroughput(benchmark::State& state) {
  Pair pair;
  if (!pair.ok()) return state.SkipWithError("no network namespaces");
  const std::string text(65536, 'x');
  for (auto _ : state) {
    state.PauseTiming();
    ChannelPtr client_end;
    ChannelPtr server_end;
    if (!pair.Open(client_end, server_end)) return state.SkipWithError("channel did not open");
    state.ResumeTiming();
    // A channel's whole budget: 16 texts of 64 KiB is 1 MiB.
    for (int i = 0; i < 16; ++i) pair.client().Send(client_end, text, false);
    if (!Pair::Receive(pair.server(), 16)) return state.SkipWithError("texts lost");
    pair.client().Close(client_end);
    state.SetBytesProcessed(state.bytes_processed() + 16 * static_cast<int64_t>(text.size()));
  }
}
BENCHMARK(BM_LanTextThroughput)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brennvale::lan
