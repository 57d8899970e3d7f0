// Per-scenario figures of the congestion controller over simulated links
// (utilisation, queueing delay, loss), and the cost of its hot paths.

#include <benchmark/benchmark.h>

#include <cstdio>

#include "qos/congestion_control.h"
#include "qos/congestion_control_feedback_generator.h"
#include "qos/loss_based_bwe_v2.h"
#include "qos/testing/scenarios.h"
#include "qos/testing/sent_packet_registration.h"
#include "qos/testing/simulated_clock.h"
#include "qos/transport_feedback_adapter.h"
#include "qos/trendline_estimator.h"

namespace sorvane::webrtc::testing {
namespace {

// The figures come from the last run of the loop. Scenarios are registered with a single
// iteration, so the reported time is that of one whole simulation.
void BM_Scenario(benchmark::State& state, ScenarioConfig config) {
  ScenarioResult result;
  for (auto _ : state) {
    result = RunScenario(config);
    benchmark::DoNotOptimize(result.samples.size());
  }
  state.counters["utilisation"] = result.Utilisation();
  state.counters["media_util"] = result.MediaUtilisation();
  state.counters["q50_ms"] = result.QueueDelayPercentileMs(0.5);
  state.counters["q95_ms"] = result.QueueDelayPercentileMs(0.95);
  state.counters["loss"] = result.LossRatio();
  std::printf("%-28s utilisation %5.1f %%  queue delay p50 %6.1f ms  p95 %6.1f ms  loss %5.2f %%\n",
              config.name.c_str(), 100 * result.Utilisation(), result.QueueDelayPercentileMs(0.5),
              result.QueueDelayPercentileMs(0.95), 100 * result.LossRatio());
  // The goal for the 10 Mbps/50 ms link, judged on what was measured.
  if (config.name.rfind("10Mbps_50ms", 0) == 0) {
    // The verdict is only printed; missing the goal does not fail the benchmark.
    const bool met = result.Utilisation() >= 0.9 && result.QueueDelayPercentileMs(0.95) < 50.0;
    std::printf("%-28s goal of >= 90 %% utilisation with p95 < 50 ms: %s\n", "", met ? "met" : "not met");
  }
}

// One feedback round: 100 packets registered and sent, received, reported,
// matched by the adapter and handed to the controller.
void BM_FeedbackRound(benchmark::State& state) {
  // Simulated time moves only through Advance, so each round covers the same 50 ms however fast
  // the machine is: 100 × 250 µs of sending plus 25 ms of waiting.
  auto clock = std::make_shared<SimulatedClock>(Timestamp::Seconds(100));
  std::vector<std::unique_ptr<RtcpPacket>> messages;
  // The callback stores into messages by reference, so that vector is declared first and outlives
  // the generator.
  CongestionControlFeedbackGenerator generator(clock, [&](std::vector<std::unique_ptr<RtcpPacket>> m) {
    for (auto& x : m) messages.push_back(std::move(x));
  });
  TransportFeedbackAdapter adapter;
  CongestionControl controller(1000000, 1000000, false, RelayQosParameters::Default());
  controller.OnNetworkAvailability(clock->Now(), true);
  controller.OnProcessInterval(clock->Now());
  int64_t seq = 0;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      const Timestamp now = clock->Now();
      RtpPacketSendInfo info;
      info.ssrc = 1;
      // The RTP number wraps after 65 535, while the transport number keeps counting in 64 bits.
      info.rtp_sequence_number = static_cast<uint16_t>(seq);
      info.transport_sequence_number = seq;
      info.size_bytes = 1200;
      info.media_type = RtpPacketMediaType::kVideo;
      RegisterSentPacket(adapter, controller, info, PacedPacketInfo(), now);
      ReceivedPacketInfo received;
      received.ssrc = 1;
      received.sequence_number = static_cast<uint16_t>(seq);
      // The arrival lies ahead of the clock here. The last packet leaves 24.75 ms into the round
      // and arrives at 44.75 ms, and the wait after the loop moves the clock to 50 ms, so the
      // feedback is built after every arrival.
      received.arrival_time = now + TimeDelta::Millis(20);
      ++seq;
      clock->Advance(TimeDelta::Micros(250));
      generator.OnReceivedPacket(received);
    }
    clock->Advance(TimeDelta::Millis(25));
    generator.Process(clock->Now());
    for (const auto& m : messages) {
      // The cast is unchecked and relies on the generator emitting only this type of packet.
      const auto& feedback = static_cast<const rtcp::CongestionControlFeedback&>(*m);
      if (auto report = adapter.ProcessCongestionControlFeedback(feedback, clock->Now())) {
        benchmark::DoNotOptimize(controller.OnTransportPacketsFeedback(*report));
      }
    }
    // Otherwise the next round would process the same feedback again.
    messages.clear();
  }
  // Makes the benchmark report packets per second, at 100 packets per round.
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_FeedbackRound);

void BM_TrendlineUpdate(benchmark::State& state) {
  TrendlineEstimator trendline;
  int64_t t = 0;
  for (auto _ : state) {
    t += 5;
    // t is a multiple of 5, so the first delta cycles through 5.2, 5.1 and 5.0 ms against a fixed
    // 5.0, and the estimator sees a slightly varying delay instead of a constant one.
    trendline.Update(5.0 + (t % 3) * 0.1, 5.0, t, t + 20, 1200, true);
    benchmark::DoNotOptimize(trendline.State());
  }
}
BENCHMARK(BM_TrendlineUpdate);

void BM_LossBasedUpdate(benchmark::State& state) {
  LossBasedBweV2 bwe(1.3);
  bwe.SetMinMaxBitrate(DataRate::BitsPerSec(5000), DataRate::BitsPerSec(1000000000));
  Timestamp t = Timestamp::Seconds(10);
  int64_t seq = 0;
  // Allocated once and refilled, so the timing holds no allocation of this vector.
  std::vector<PacketFeedbackResult> results(30);
  for (auto _ : state) {
    for (size_t i = 0; i < results.size(); ++i) {
      auto& r = results[i];
      r.sent_packet.sequence_number = seq++;
      r.sent_packet.size = DataSize::Bytes(1200);
      r.sent_packet.send_time = t + TimeDelta::Millis(10 * static_cast<int64_t>(i));
      // seq has already been incremented, so the packets numbered 49, 99 and so on are lost, one
      // in 50 or 2 %.
      r.receive_time = seq % 50 == 0 ? Timestamp::PlusInfinity() : r.sent_packet.send_time + TimeDelta::Millis(20);
    }
    // Thirty packets 10 ms apart fill 300 ms, so the next batch continues the send times without a
    // gap.
    t += TimeDelta::Millis(300);
    bwe.UpdateBandwidthEstimate(results, DataRate::BitsPerSec(5000000), false);
    benchmark::DoNotOptimize(bwe.GetLossBasedResult());
  }
}
BENCHMARK(BM_LossBasedUpdate);

// The initializer runs before main, which lets the scenario list be registered at run time under
// its own names, where the BENCHMARK macro needs a fixed function. The constant's value has no use
// of its own.
const int kRegistered = [] {
  for (const ScenarioConfig& config : AllScenarios()) {
    benchmark::RegisterBenchmark(("BM_Scenario/" + config.name).c_str(), BM_Scenario, config)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  return 0;
}();

}  // namespace
}  // namespace sorvane::webrtc::testing
