/*
 * Drives ProbeController through its public calls with made-up timestamps, so no test sleeps or
 * depends on a real clock. Each test brings the network up, calls SetBitrates to trigger the
 * startup probes, and then feeds in completions, estimates or feedback to reach the rule it
 * checks. The first tests cover the direct route's startup, gating, further, allocation and ALR
 * probes; the last two switch to the relay route for settling and back-off.
 */
#include "qos/probe_controller.h"

#include <gtest/gtest.h>

namespace sorvane::webrtc {
namespace {

// Well past zero, the default of fields such as time_last_probing_, so those defaults lie 100 s
// back.
const Timestamp kT0 = Timestamp::Seconds(100);
const DataRate kStart = DataRate::BitsPerSec(1000000);
const DataRate kMin = DataRate::BitsPerSec(300000);
const DataRate kMax = DataRate::BitsPerSec(20000000);

TEST(ProbeControllerTest, StartupProbesTable) {
  struct Row {
    bool relay;
    RelayQosParameters params;
    std::vector<int64_t> rates;
    int64_t duration_ms;
    int64_t delta_ms;
  };
  // With a 1 Mbps start, the direct route probes at 3 × and 6 ×. The relay route with default
  // parameters sends a single, longer 2 × cluster, while the Upstream parameters give the relay
  // the same probes as the direct route.
  const Row rows[] = {{false, RelayQosParameters::Default(), {3000000, 6000000}, 15, 2},
                      {true, RelayQosParameters::Default(), {2000000}, 100, 5},
                      {true, RelayQosParameters::Upstream(), {3000000, 6000000}, 15, 2}};
  for (const Row& row : rows) {
    ProbeController controller(false, row.params);
    controller.SetRelayPath(row.relay);
    controller.OnNetworkAvailability(kT0, true);
    const auto probes = controller.SetBitrates(kMin, kStart, kMax, kT0);
    // ASSERT rather than EXPECT, because the loop below indexes row.rates by the size of probes
    // and would read past its end on a mismatch.
    ASSERT_EQ(probes.size(), row.rates.size()) << row.relay;
    for (size_t i = 0; i < probes.size(); ++i) {
      EXPECT_EQ(probes[i].target_data_rate.bps(), row.rates[i]);
      EXPECT_EQ(probes[i].target_duration, TimeDelta::Millis(row.duration_ms));
      EXPECT_EQ(probes[i].min_probe_delta, TimeDelta::Millis(row.delta_ms));
      EXPECT_EQ(probes[i].target_probe_count, 5);
      // Ids restart at 1 for each row because each row builds its own controller.
      EXPECT_EQ(probes[i].id, static_cast<int32_t>(i + 1));
    }
  }
}

TEST(ProbeControllerTest, GatesOnNetworkMediaAndPause) {
  ProbeController waiting(true, RelayQosParameters::Default());
  waiting.OnNetworkAvailability(kT0, true);
  // The bitrates are stored although nothing is returned, which is why Process can produce both
  // startup clusters once media has flowed.
  EXPECT_TRUE(waiting.SetBitrates(kMin, kStart, kMax, kT0).empty());
  waiting.OnMediaPacketSent();
  EXPECT_EQ(waiting.Process(kT0).size(), 2u);

  ProbeController offline(false, RelayQosParameters::Default());
  // Calls in the opposite order: with bitrates already known, it is the arrival of the network
  // that releases the startup clusters.
  EXPECT_TRUE(offline.SetBitrates(kMin, kStart, kMax, kT0).empty());
  EXPECT_EQ(offline.OnNetworkAvailability(kT0, true).size(), 2u);

  ProbeController paused(false, RelayQosParameters::Default());
  paused.OnNetworkAvailability(kT0, true);
  paused.SetBitrates(kMin, kStart, kMax, kT0);
  paused.SetSendingPaused(true);
  EXPECT_TRUE(paused.Process(kT0 + TimeDelta::Seconds(1)).empty());
  paused.SetSendingPaused(false);
  // Resuming restarts exponential probing from the current estimate.
  const auto probes = paused.Process(kT0 + TimeDelta::Seconds(2));
  ASSERT_EQ(probes.size(), 2u);
  // No estimate has been reported, so the current one is still the 1 Mbps start rate and the first
  // probe is again 3 Mbps.
  EXPECT_EQ(probes[0].target_data_rate, kStart * 3.0);
}

TEST(ProbeControllerTest, FurtherProbeAfterCompletedClusterAndLossLimitedCauses) {
  ProbeController controller(false, RelayQosParameters::Default());
  controller.OnNetworkAvailability(kT0, true);
  const auto startup = controller.SetBitrates(kMin, kStart, kMax, kT0);
  ASSERT_EQ(startup.size(), 2u);
  // Cluster 2 is the 6 Mbps one, the last of the startup round.
  controller.OnProbeCompleted(2, 1.0);
  // The estimate exceeds 0.7 × the last probe (4.2 Mbps): probe at 2 × estimate.
  auto further = controller.SetEstimatedBitrate(DataRate::BitsPerSec(5000000), BandwidthLimitedCause::kDelayBasedLimited,
                                                kT0 + TimeDelta::Millis(100));
  ASSERT_EQ(further.size(), 1u);
  EXPECT_EQ(further[0].target_data_rate.bps(), 10000000);
  // Id 3 is the further probe, since ids run on across rounds. Its 10 Mbps target puts the next
  // threshold at 7 Mbps, so the 9 Mbps estimates below clear it and an empty result is down to the
  // cause alone.
  controller.OnProbeCompleted(3, 1.0);
  // Loss-limited causes 1, 3 and 4 give no probes.
  for (auto cause : {BandwidthLimitedCause::kLossLimitedBwe, BandwidthLimitedCause::kDelayBasedLimitedDelayIncreased,
                     BandwidthLimitedCause::kRttBasedBackOffHighRtt}) {
    EXPECT_TRUE(controller.SetEstimatedBitrate(DataRate::BitsPerSec(9000000), cause, kT0 + TimeDelta::Millis(200)).empty());
  }
  // Cause 0 caps the probe at 1.5 × the estimate.
  auto capped = controller.SetEstimatedBitrate(DataRate::BitsPerSec(9000000),
                                               BandwidthLimitedCause::kLossLimitedBweIncreasing,
                                               kT0 + TimeDelta::Millis(300));
  // 9 × 1.5 = 13.5 Mbps, where the usual 2 × would have given 18 Mbps; both are below kMax, so the
  // maximum plays no part.
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(capped[0].target_data_rate.bps(), 13500000);
}

TEST(ProbeControllerTest, MaxAllocatedBitrateCapsProbes) {
  ProbeController controller(false, RelayQosParameters::Default());
  // Set before startup so that it applies to the first round: the 3 Mbps probe fits under 4 Mbps,
  // and the 6 Mbps one is lowered to 4 Mbps instead of being dropped.
  controller.SetMaxAllocatedBitrate(DataRate::BitsPerSec(4000000));
  controller.OnNetworkAvailability(kT0, true);
  const auto probes = controller.SetBitrates(kMin, kStart, kMax, kT0);
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0].target_data_rate.bps(), 3000000);
  EXPECT_EQ(probes[1].target_data_rate.bps(), 4000000);
}

TEST(ProbeControllerTest, AlrProbeEveryFiveSeconds) {
  ProbeController controller(false, RelayQosParameters::Default());
  controller.EnablePeriodicAlrProbing(true);
  controller.OnNetworkAvailability(kT0, true);
  controller.SetBitrates(kMin, kStart, kMax, kT0);
  controller.Process(kT0 + TimeDelta::Seconds(2));  // result timeout: complete
  controller.SetEstimatedBitrate(DataRate::BitsPerSec(2000000), BandwidthLimitedCause::kDelayBasedLimited,
                                 kT0 + TimeDelta::Seconds(2));
  // The five seconds run from here, not from the startup probe at kT0. At 7 s the last probe is 7
  // s old but ALR has lasted only 4 s, so nothing is sent; at 8 s exactly 5 s have passed, which
  // is enough, and the probe goes out at 2 × 2 Mbps.
  controller.SetAlrStartTime((kT0 + TimeDelta::Seconds(3)).us());
  EXPECT_TRUE(controller.Process(kT0 + TimeDelta::Seconds(7)).empty());
  const auto probes = controller.Process(kT0 + TimeDelta::Seconds(8));
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].target_data_rate.bps(), 4000000);
}

TEST(ProbeControllerTest, RelaySettlingBlockReasons) {
  ProbeController controller(false, RelayQosParameters::Default());
  controller.SetRelayPath(true);
  controller.OnNetworkAvailability(kT0, true);
  const auto startup = controller.SetBitrates(kMin, kStart, kMax, kT0);
  ASSERT_EQ(startup.size(), 1u);
  EXPECT_EQ(*controller.ProbeBlockReason(kT0 + TimeDelta::Millis(10), true), "waiting_valid_probe");
  // This send time anchors the settle window, which therefore ends at 600 ms.
  controller.OnProbePacketSent(1, kT0 + TimeDelta::Millis(100));
  controller.OnProbeCompleted(1, 0.5);
  EXPECT_EQ(*controller.ProbeBlockReason(kT0 + TimeDelta::Millis(150), true), "incomplete_feedback");
  // A second report for the same id replaces the first ratio: 0.5 counted as incomplete, 0.97
  // passes.
  controller.OnProbeCompleted(1, 0.97);
  EXPECT_EQ(*controller.ProbeBlockReason(kT0 + TimeDelta::Millis(150), true), "settling");
  // Settle window: max(150, 500, 2 × 100 + 100) ms = 500 ms after the last probe packet.
  EXPECT_EQ(*controller.ProbeBlockReason(kT0 + TimeDelta::Millis(700), true), "fresh_feedback_needed");
  // Feedback from 650 ms is later than the window's end at 600 ms, so it counts as fresh. Before
  // this call no feedback time had been set at all.
  controller.SetFeedbackTiming(kT0 + TimeDelta::Millis(650), TimeDelta::Millis(100));
  EXPECT_FALSE(controller.ProbeBlockReason(kT0 + TimeDelta::Millis(700), true).has_value());
  EXPECT_TRUE(controller.IsProbeResultSettled(1, kT0 + TimeDelta::Millis(700)));
  // 4 lost of 40 is 10 %, enough to block a result that had just been accepted.
  controller.SetSettledCounts(40, 4);
  EXPECT_EQ(*controller.ProbeBlockReason(kT0 + TimeDelta::Millis(700), true), "settled_loss");
  // The loss totals are unchanged, yet expiry is the reason given, so an expired result is
  // reported ahead of settled loss.
  EXPECT_EQ(*controller.ProbeBlockReason(kT0 + TimeDelta::Seconds(3), true), "result_expired");
}

TEST(ProbeControllerTest, FailedRelayProbesBackOffWithEscalation) {
  ProbeController controller(false, RelayQosParameters::Default());
  controller.SetRelayPath(true);
  controller.OnNetworkAvailability(kT0, true);
  controller.SetBitrates(kMin, kStart, kMax, kT0);
  // Each round: a probe at t, then within the result timeout a large drop
  // while settled loss is high registers a failure.
  Timestamp t = kT0;
  // The wait doubles per failure until it reaches 60 s; the fourth entry checks that it stays
  // there.
  const int64_t expected_backoff_s[] = {15, 30, 60, 60};
  for (int64_t backoff : expected_backoff_s) {
    controller.SetFeedbackTiming(t + TimeDelta::Millis(200), TimeDelta::Millis(100));
    // 10 lost of 40 is 25 %. The estimate is then raised to 2 Mbps first so that the fall to 0.5
    // Mbps counts as a large drop.
    controller.SetSettledCounts(40, 10);
    controller.SetEstimatedBitrate(kStart * 2.0, BandwidthLimitedCause::kDelayBasedLimited, t + TimeDelta::Millis(250));
    controller.SetEstimatedBitrate(kStart * 0.5, BandwidthLimitedCause::kDelayBasedLimited, t + TimeDelta::Millis(300));
    // The back-off counts from the drop at 300 ms, not from the probe at t.
    EXPECT_EQ(controller.backoff_until(), t + TimeDelta::Millis(300) + TimeDelta::Seconds(backoff)) << backoff;
    // Nothing is probed during the back-off.
    controller.SetSettledCounts(0, 0);
    // Loss is cleared and feedback renewed, so neither can explain the empty result that follows.
    controller.SetFeedbackTiming(t + TimeDelta::Seconds(2), TimeDelta::Millis(100));
    EXPECT_TRUE(controller.Process(t + TimeDelta::Seconds(2)).empty()) << backoff;
    // Once it has passed, a retry capped at 1.2 × the estimate.
    t = controller.backoff_until();
    controller.SetFeedbackTiming(t, TimeDelta::Millis(100));
    // Called at exactly backoff_until, which already counts as passed. This retry is also the
    // probe that the next round makes fail.
    auto retry = controller.Process(t);
    ASSERT_EQ(retry.size(), 1u) << backoff;
    // The estimate is still 0.5 Mbps from the drop, so the retry targets 0.6 Mbps.
    EXPECT_EQ(retry[0].target_data_rate, controller.estimate() * 1.2);
  }
}

}  // namespace
}  // namespace sorvane::webrtc
