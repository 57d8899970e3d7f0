// Pacer hot paths: packets per second through the paced sender at 100 Mbps of
// 1,150-byte packets in simulated time, and how late the paced sender's
// wake-ups fire on a real task queue on this machine.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "qos/pacing/paced_sender.h"
#include "qos/pacing/testing/packets.h"
#include "qos/pacing/testing/simulated_pacer_queue.h"
#include "qos/testing/simulated_clock.h"

namespace sorvane {
namespace {

using webrtc::DataRate;
using webrtc::Timestamp;
using webrtc::TimeDelta;

std::unique_ptr<webrtc::RtpPacketToSend> VideoPacket(uint32_t ssrc) {
  testing::PacketSpec spec;
  spec.ssrc = ssrc;
  spec.payload_bytes = 1150 - 12;
  return testing::MakePacket(spec);
}

void BM_PacedSenderThroughput100Mbps(benchmark::State& state) {
  auto clock = std::make_shared<webrtc::testing::SimulatedClock>(Timestamp::Seconds(1));
  auto queue = std::make_shared<testing::SimulatedPacerQueue>(clock.get());
  PacedSender pacer(nullptr, clock, queue, false, false);
  int64_t sent = 0;
  pacer.SetOnSentPacketFunc([&](std::unique_ptr<webrtc::RtpPacketToSend>, const webrtc::PacedPacketInfo&) { ++sent; });
  pacer.SetPacingRates(DataRate::KilobitsPerSec(100000), DataRate::Zero());
  pacer.SetTransportReady(true);
  pacer.EnsureStarted();
  queue->RunPending();
  // 100 Mbps of 1,150-byte packets is about 10,870 packets per simulated second;
  // feed one millisecond's worth (11 packets) per step.
  for (auto _ : state) {
    for (int i = 0; i < 11; ++i) pacer.EnqueuePacket(VideoPacket(1 + (i & 1)));
    queue->AdvanceTime(TimeDelta::Millis(1));
  }
  state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  state.counters["sent_share"] = static_cast<double>(sent) / (11.0 * static_cast<double>(state.iterations()));
  pacer.Shutdown();
  queue->Stop();
}
BENCHMARK(BM_PacedSenderThroughput100Mbps);

// Wake-ups of the paced sender on a real "pacer" task queue: a steady 20 Mbps
// flow with no burst allowance makes it sleep about one packet time at a time.
void BM_PacedSenderWakeLateness(benchmark::State& state) {
  for (auto _ : state) {
    auto system_clock = std::make_shared<SystemClock>();
    auto clock = std::make_shared<webrtc::WebrtcClock>(system_clock);
    auto task_queue = std::make_shared<TaskQueue>("pacer");
    auto queue = std::make_shared<TaskQueuePacerQueue>(task_queue);
    auto pacer = std::make_unique<PacedSender>(nullptr, clock, queue, false, false);
    std::atomic<int64_t> lateness_sum{0}, lateness_max{0}, samples{0};
    Timestamp last_sent = Timestamp::MinusInfinity();
    // The gap between consecutive sends past the 0.46 ms packet time is how
    // late the pacer woke.
    pacer->SetOnSentPacketFunc([&](std::unique_ptr<webrtc::RtpPacketToSend>, const webrtc::PacedPacketInfo&) {
      const Timestamp now = clock->Now();
      if (last_sent.IsFinite()) {
        const int64_t late = std::max<int64_t>(0, (now - last_sent).us() - 460);
        lateness_sum += late;
        int64_t m = lateness_max.load();
        while (late > m && !lateness_max.compare_exchange_weak(m, late)) {
        }
        ++samples;
      }
      last_sent = now;
    });
    pacer->SetPacingRates(DataRate::KilobitsPerSec(20000), DataRate::Zero());
    pacer->SetSendBurstInterval(TimeDelta::Zero());
    pacer->SetMaxHoldBackWindow(TimeDelta::Zero());
    pacer->SetTransportReady(true);
    pacer->EnsureStarted();
    for (int i = 0; i < 400; ++i) pacer->EnqueuePacket(VideoPacket(1));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (samples.load() < 399 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pacer->Shutdown();
    task_queue->Stop();
    pacer.reset();
    const double n = std::max<double>(1, static_cast<double>(samples.load()));
    state.counters["mean_lateness_us"] = static_cast<double>(lateness_sum.load()) / n;
    state.counters["max_lateness_us"] = static_cast<double>(lateness_max.load());
  }
}
BENCHMARK(BM_PacedSenderWakeLateness)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvane
