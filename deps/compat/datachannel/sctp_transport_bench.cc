// Data-channel throughput layer to layer over the in-process pipe (MB/s of
// 16 KiB messages on a reliable ordered channel), next to the same bytes as
// bare 1,100-byte DTLS records over a pipe of their own (what the SCTP
// packets ride on); "ratio" is ours over that anchor, in one run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "datachannel/data_channel.h"
#include "datachannel/testing/channel_pair.h"

namespace rtc::impl {
namespace {

constexpr size_t kMessageBytes = 16 * 1024;
constexpr int kMessages = 256;
constexpr size_t kRecordBytes = 1100;

void WaitFor(const std::atomic<size_t>& counter, size_t target) {
  while (counter < target) std::this_thread::yield();
}

void BM_DataChannelToDtlsThroughput(benchmark::State& state) {
  testing::ChannelPair pair;
  testing::DtlsPair anchor_pair;
  auto channel = pair.sets[0]->CreateChannel("bench", {});
  anchor_pair.Start();
  if (!pair.Connect(std::chrono::seconds(10)) || !anchor_pair.WaitConnected(std::chrono::seconds(10))) {
    state.SkipWithError("no connection");
    return;
  }
  auto remote = pair.WaitRemote(1, 0, std::chrono::seconds(10));
  std::atomic<size_t> message_bytes{0}, record_bytes{0};
  remote->onMessage([&](message_variant message) { message_bytes += std::get<binary>(message).size(); });
  anchor_pair.dtls[1]->OnReceive([&](std::span<const uint8_t> record) { record_bytes += record.size(); });

  const binary message(kMessageBytes, std::byte{0x42});
  const std::vector<uint8_t> record(kRecordBytes, 0x42);
  constexpr size_t kRound = kMessages * kMessageBytes;
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{}, anchor{};
  for (auto _ : state) {
    const auto start = Clock::now();
    const size_t message_target = message_bytes + kRound;
    for (int i = 0; i < kMessages; ++i) channel->send(message);
    WaitFor(message_bytes, message_target);
    const auto middle = Clock::now();
    const size_t record_target = record_bytes + kRound / kRecordBytes * kRecordBytes;
    for (size_t sent = 0; sent + kRecordBytes <= kRound; sent += kRecordBytes) anchor_pair.dtls[0]->Send(record);
    WaitFor(record_bytes, record_target);
    const auto end = Clock::now();
    ours += middle - start;
    anchor += end - middle;
    state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
  }
  anchor_pair.dtls[1]->OnReceive({});
  const double bytes = double(state.iterations()) * kRound;
  state.counters["MB/s"] = bytes / std::chrono::duration<double>(ours).count() / 1e6;
  state.counters["dtls_MB/s"] = bytes / std::chrono::duration<double>(anchor).count() / 1e6;
  state.counters["ratio"] = std::chrono::duration<double>(anchor).count() / std::chrono::duration<double>(ours).count();
}
BENCHMARK(BM_DataChannelToDtlsThroughput)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rtc::impl
