// Data-channel throughput (MB/s of 16 KiB messages, reliable and ordered)
// between our layer and the system Chromium over loopback ICE, each way,
// next to the same measure layer to layer over loopback ICE in the same run
// ("ratio" is the browser figure over ours). The browser gives no figure for
// its per-packet SRTP cost, so that benchmark has no browser column.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "datachannel/testing/live_peer.h"
#include "datachannel/testing/peer_pair.h"

namespace rtc {
namespace {

constexpr size_t kMessageBytes = 16 * 1024;
constexpr size_t kRoundBytes = 256 * kMessageBytes;
using Clock = std::chrono::steady_clock;

bool WaitBytes(const std::atomic<size_t>& counter, size_t target) {
  return brennvale::testing::WaitUntil(std::chrono::seconds(30), [&] { return counter >= target; });
}

// Sends one round on `channel`, holding our queue under 1 MiB.
void SendRound(DataChannel& channel) {
  const binary message(kMessageBytes, std::byte{0x42});
  for (size_t sent = 0; sent < kRoundBytes; sent += kMessageBytes) {
    while (channel.bufferedAmount() > 1024 * 1024) std::this_thread::yield();
    channel.send(message);
  }
}

// Seconds for one round layer to layer over loopback ICE, the anchor.
double LayerToLayerRound(impl::testing::PeerPair& pair, DataChannel& channel, std::atomic<size_t>& received) {
  const auto start = Clock::now();
  const size_t target = received + kRoundBytes;
  SendRound(channel);
  if (!WaitBytes(received, target)) return 0;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_BrowserChannelThroughput(benchmark::State& state) {
  const bool from_browser = state.range(0) == 1;
  std::string error;
  auto browser = rtc_testing::StartBrowserPeer(BV_BROWSER_LIVE_PEER, &error);
  if (!browser) {
    state.SkipWithError(error.c_str());
    return;
  }
  auto pc = std::make_shared<PeerConnection>(impl::testing::LoopbackConfiguration());
  browser->Bridge(pc);
  auto sink = pc->createDataChannel("sink");
  std::atomic<size_t> from_browser_bytes{0};
  sink->onMessage([&](message_variant message) { from_browser_bytes += std::get<binary>(message).size(); });
  impl::testing::PeerPair pair;
  auto anchor = pair.pc[0]->createDataChannel("anchor");
  if (!rtc_testing::OfferTo(*browser, *pc, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  pair.Negotiate();
  auto anchor_remote = pair.WaitRemoteChannel(1, 0);
  if (!brennvale::testing::WaitUntil(std::chrono::seconds(30), [&] { return sink->isOpen(); }) || !anchor_remote) {
    state.SkipWithError("no connection");
    return;
  }
  std::atomic<size_t> anchor_bytes{0};
  anchor_remote->onMessage([&](message_variant message) { anchor_bytes += std::get<binary>(message).size(); });
  browser->Send("sink-target", std::to_string(kRoundBytes));

  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (from_browser) {
      const size_t target = from_browser_bytes + kRoundBytes;
      browser->Send("blast", std::to_string(kRoundBytes));
      if (!WaitBytes(from_browser_bytes, target)) {
        state.SkipWithError("browser round lost");
        break;
      }
    } else {
      SendRound(*sink);
      if (!browser->Wait("got", std::chrono::seconds(30))) {
        state.SkipWithError("browser round lost");
        break;
      }
    }
    const double round = std::chrono::duration<double>(Clock::now() - start).count();
    theirs += round;
    state.SetIterationTime(round);
    const double anchor_round = LayerToLayerRound(pair, *anchor, anchor_bytes);
    if (anchor_round <= 0) {
      state.SkipWithError("anchor round lost");
      break;
    }
    ours += anchor_round;
  }
  const double bytes = double(state.iterations()) * kRoundBytes;
  if (theirs > 0 && ours > 0) {
    state.counters["MB/s"] = bytes / theirs / 1e6;
    state.counters["layer_MB/s"] = bytes / ours / 1e6;
    state.counters["ratio"] = ours / theirs;
  }
  pc->close();
}
// 0: our layer sends to the browser; 1: the browser sends to us.
BENCHMARK(BM_BrowserChannelThroughput)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
}  // namespace rtc
