// Data-channel throughput layer to layer over the in-process pipe (MB/s of
// 16 KiB messages on a reliable ordered channel), next to the same bytes as
// bare 1,100-byte DTLS records over a pipe of their own (what the SCTP
// packets ride on); "ratio" is ours over that anchor, in one run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "datachannel/data_channel.h"
#include "datachannel/testing/channel_pair.h"

namespace rtc::impl {
namespace {

constexpr size_t kMessageBytes = 16 * 1024;
constexpr int kMessages = 256;
constexpr size_t kRecordBytes = 1100;

// Bytes that arrived, counted by a callback; waiting sleeps instead of
// spinning, so the threads that carry the bytes have the CPU.
class Arrivals {
 public:
  void Add(size_t bytes) {
    std::lock_guard lock(mutex_);
    bytes_ += bytes;
    if (bytes_ >= target_) arrived_.notify_all();
  }
  size_t bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  // False when the bytes stop coming: a stall is reported, not waited out.
  bool WaitFor(size_t target) {
    std::unique_lock lock(mutex_);
    target_ = target;
    const bool arrived = arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return bytes_ >= target; });
    target_ = SIZE_MAX;
    return arrived;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  size_t bytes_ = 0;
  size_t target_ = SIZE_MAX;
};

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
  Arrivals message_bytes, record_bytes;
  remote->onMessage([&](message_variant message) { message_bytes.Add(std::get<binary>(message).size()); });
  anchor_pair.dtls[1]->OnReceive([&](std::span<const uint8_t> record) { record_bytes.Add(record.size()); });

  const binary message(kMessageBytes, std::byte{0x42});
  const std::vector<uint8_t> record(kRecordBytes, 0x42);
  constexpr size_t kRound = kMessages * kMessageBytes;
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{}, anchor{};
  for (auto _ : state) {
    const auto start = Clock::now();
    const size_t message_target = message_bytes.bytes() + kRound;
    for (int i = 0; i < kMessages; ++i) {
      if (!channel->send(message)) {
        state.SkipWithError("the channel refused a message");
        return;
      }
    }
    if (!message_bytes.WaitFor(message_target)) {
      state.SkipWithError(("messages stalled at " + std::to_string(message_bytes.bytes()) + " of " +
                           std::to_string(message_target) + " bytes").c_str());
      return;
    }
    const auto middle = Clock::now();
    const size_t record_target = record_bytes.bytes() + kRound / kRecordBytes * kRecordBytes;
    for (size_t sent = 0; sent + kRecordBytes <= kRound; sent += kRecordBytes) anchor_pair.dtls[0]->Send(record);
    if (!record_bytes.WaitFor(record_target)) {
      state.SkipWithError(("records stalled at " + std::to_string(record_bytes.bytes()) + " of " +
                           std::to_string(record_target) + " bytes").c_str());
      return;
    }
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
