/*
 * Checks the interval budget, the ALR detector, the acknowledged-bitrate and probe estimators and
 * the settled loss tracker against hand-computed values. Result and LossReport build the synthetic
 * feedback for the last three. All times are passed in as numbers, so rates come out exact and the
 * boundary cases can be hit to the millisecond or byte.
 */
#include <gtest/gtest.h>

#include "qos/alr_detector.h"
#include "qos/interval_budget.h"
#include "qos/probe_result_estimator.h"
#include "qos/robust_throughput_estimator.h"
#include "qos/settled_loss_tracker.h"

namespace sorvane::webrtc {
namespace {

TEST(IntervalBudgetTest, Table) {
  // 1000 kbps is 125 bytes per ms, so 10 ms add 1250 bytes. The budget is bounded at 500 ms worth
  // in both directions, which is 62 500 bytes.
  IntervalBudget budget(1000, false);
  budget.IncreaseBudget(10);
  EXPECT_EQ(budget.bytes_remaining(), 1250);
  budget.UseBudget(100000);
  EXPECT_EQ(budget.bytes_remaining(), -62500);
  IntervalBudget lossy(1000, false);
  lossy.IncreaseBudget(80);  // 10 000 bytes
  // Without build-up, unused budget is dropped at the next increase, leaving 1250; with it, as
  // below, the 10 000 are kept and the sum is 11 250.
  lossy.IncreaseBudget(10);
  EXPECT_EQ(lossy.bytes_remaining(), 1250);
  IntervalBudget building(1000, true);
  building.IncreaseBudget(80);
  building.IncreaseBudget(10);
  EXPECT_EQ(building.bytes_remaining(), 11250);
  IntervalBudget full(1000, true);
  // A full second would add 125 000 bytes; the bound keeps 62 500.
  full.IncreaseBudget(1000);
  EXPECT_EQ(full.bytes_remaining(), 62500);
  // A lower rate shrinks the bound to 12.5 × 500 = 6250 bytes, and the budget already held is cut
  // down to it.
  full.set_target_rate_kbps(100);
  EXPECT_EQ(full.bytes_remaining(), 6250);
  // At rate 0 the bound is 0 as well, and the ratio must be 0 rather than the result of 0 ÷ 0.
  EXPECT_DOUBLE_EQ(IntervalBudget(0, true).budget_ratio(), 0.0);
}

TEST(AlrDetectorTest, EntersWhenMostlyIdleAndLeavesOnBurst) {
  AlrDetector detector;
  detector.SetEstimatedBitrate(1000000);
  // The budget runs at 65 % of the estimate, so a sender has to stay clearly below its target to
  // build it up.
  EXPECT_EQ(detector.budget_rate_kbps(), 650);
  int64_t t = 1000;
  detector.OnBytesSent(100, t);
  EXPECT_FALSE(detector.GetApplicationLimitedRegionStartTime());
  std::optional<int64_t> start;
  double ratio_before = 0;
  // 100 bytes per 100 ms are 8 kbps against a budget of 650 kbps, so the ratio climbs. Keeping the
  // value from before each step brackets the crossing: at most 0.8 before it, above 0.8 after it.
  while (!start) {
    ratio_before = detector.budget_ratio();
    t += 100;
    detector.OnBytesSent(100, t);
    start = detector.GetApplicationLimitedRegionStartTime();
  }
  EXPECT_LE(ratio_before, 0.8);
  EXPECT_GT(detector.budget_ratio(), 0.8);
  EXPECT_EQ(*start, t);
  // 10 000 bytes per ms, or 80 Mbps, drain the budget. The region ends only below 0.5, not at the
  // 0.8 that started it, so a ratio hovering near one threshold does not toggle the state.
  while (detector.GetApplicationLimitedRegionStartTime()) {
    t += 1;
    detector.OnBytesSent(10000, t);
  }
  EXPECT_LT(detector.budget_ratio(), 0.5);
}

// Times are in microseconds. The default cluster of -1 marks an ordinary packet; the probe tests
// pass a real id.
PacketFeedbackResult Result(int64_t seq, int64_t send_us, int64_t recv_us, int64_t size, int32_t cluster = -1) {
  PacketFeedbackResult r;
  r.sent_packet.sequence_number = seq;
  r.sent_packet.send_time = Timestamp::Micros(send_us);
  r.receive_time = Timestamp::Micros(recv_us);
  r.sent_packet.size = DataSize::Bytes(size);
  r.sent_packet.pacing_info.probe_cluster_id = cluster;
  return r;
}

TEST(RobustThroughputEstimatorTest, NeedsTenPacketsThenReportsRate) {
  auto estimator = CreateAcknowledgedBitrateEstimator();
  std::vector<PacketFeedbackResult> results;
  for (int i = 0; i < 9; ++i) results.push_back(Result(i, 1000000 + i * 10000, 1050000 + i * 10000, 1000));
  estimator->IncomingPacketFeedbackVector(results);
  EXPECT_FALSE(estimator->Bitrate().has_value());
  // The tenth packet completes the minimum. Ten packets span nine gaps, so one packet's size is
  // left out: 9000 bytes over 90 ms are 800 kbps.
  estimator->IncomingPacketFeedbackVector({Result(9, 1090000, 1140000, 1000)});
  ASSERT_TRUE(estimator->Bitrate().has_value());
  EXPECT_EQ(*estimator->Bitrate(), DataRate::BitsPerSec(800000));
  EXPECT_EQ(*estimator->PeekBitrate(), DataRate::BitsPerSec(800000));
}

TEST(RobustThroughputEstimatorTest, SingleStallIsReplacedBySecondLargestGap) {
  auto estimator = CreateAcknowledgedBitrateEstimator();
  std::vector<PacketFeedbackResult> results;
  int64_t recv = 1000000;
  for (int i = 0; i < 20; ++i) {
    // One gap of 500 ms among gaps of 10 ms. Counted in full, it would give 19 000 bytes over 680
    // ms, about 224 kbps, though the sender kept up 800 kbps.
    recv += i == 10 ? 500000 : 10000;
    results.push_back(Result(i, 500000 + i * 10000, recv, 1000));
  }
  estimator->IncomingPacketFeedbackVector(results);
  // Receive span 19 gaps: 18 × 10 ms + 500 ms, less 500 + 10 ms: 190 ms for 19 000 bytes.
  EXPECT_EQ(*estimator->Bitrate(), DataRate::BitsPerSec(800000));
}

TEST(RobustThroughputEstimatorTest, SevereReorderingEmptiesWindow) {
  auto estimator = CreateAcknowledgedBitrateEstimator();
  std::vector<PacketFeedbackResult> results;
  for (int i = 0; i < 12; ++i) results.push_back(Result(i, 3000000 + i * 10000, 3000000 + i * 10000, 1000));
  estimator->IncomingPacketFeedbackVector(results);
  ASSERT_TRUE(estimator->Bitrate().has_value());
  // This receive time lies 1.61 s before the newest one. So large a step back discards the
  // collected packets, and a single packet is not enough for a rate.
  estimator->IncomingPacketFeedbackVector({Result(12, 1000000, 1500000, 1000)});
  EXPECT_FALSE(estimator->Bitrate().has_value());
}

TEST(RobustThroughputEstimatorTest, ReceiveRateAloneWhenSendSideHasTooFewPackets) {
  auto estimator = CreateAcknowledgedBitrateEstimator();
  std::vector<PacketFeedbackResult> results;
  // 25 packets over 1.2 s: the window drops to 20, the latest dropped send
  // time is late, and earlier-sent survivors do not count on the send side.
  for (int i = 0; i < 25; ++i) {
    // The first five packets carry a send time of 2 s, later than the 1.005 to 1.024 s of the
    // twenty that stay in the window.
    const int64_t send = i < 5 ? 2000000 : 1000000 + i * 1000;
    results.push_back(Result(i, send, 1000000 + i * 50000, 1000));
  }
  estimator->IncomingPacketFeedbackVector(results);
  ASSERT_TRUE(estimator->Bitrate().has_value());
  // Receive side only: 19 000 bytes over 19 × 50 ms.
  EXPECT_EQ(*estimator->Bitrate(), DataRate::BitsPerSec(160000));
}

TEST(ProbeResultEstimatorTest, NeedsEightyPercentOfMinimumProbesAndBytes) {
  ProbeResultEstimator estimator;
  for (int i = 0; i < 5; ++i) estimator.OnProbePacketSent(1, DataSize::Bytes(1200), Timestamp::Millis(1000 + i * 2));
  auto result = [](int i) {
    PacketFeedbackResult r = Result(i, (1000 + i * 2) * 1000, (1050 + i * 2) * 1000, 1200, 1);
    // 80 % of 5 probes is 4, and 80 % of 6000 bytes is 4800, which is four packets of 1200. Three
    // results miss both thresholds and the fourth meets both exactly.
    r.sent_packet.pacing_info.probe_cluster_min_probes = 5;
    r.sent_packet.pacing_info.probe_cluster_min_bytes = 6000;
    return r;
  };
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(estimator.HandleProbeFeedback(result(i), Timestamp::Millis(1100)));
  EXPECT_EQ(*estimator.Find(1)->failure_reason, "insufficient_feedback");
  auto rate = estimator.HandleProbeFeedback(result(3), Timestamp::Millis(1100));
  ASSERT_TRUE(rate.has_value());
  // Both rates: 3600 bytes over 6 ms.
  EXPECT_EQ(*rate, DataRate::BitsPerSec(4800000));
  int32_t id = 0, failed = 0;
  double ratio = -1;
  auto fetched = estimator.FetchAndResetEstimate(&id, &ratio, &failed);
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(id, 1);
  EXPECT_EQ(ratio, 0.0);  // not completed yet
  // The fourth result succeeded, so the earlier insufficient_feedback is not reported as a failed
  // cluster.
  EXPECT_EQ(failed, -1);
  // The first fetch consumed the estimate; a second one returns nothing and sets the id to -1.
  EXPECT_FALSE(estimator.FetchAndResetEstimate(&id, &ratio, &failed).has_value());
  EXPECT_EQ(id, -1);
}

TEST(ProbeResultEstimatorTest, FailureReasons) {
  ProbeResultEstimator estimator;
  estimator.OnProbePacketSent(1, DataSize::Bytes(1000), Timestamp::Millis(1000));
  estimator.HandleProbeFeedback(Result(1, 1000000, 1050000, 1000, 1), Timestamp::Millis(1100));
  // Both packets have the same send time, so the send interval is zero and no send rate can be
  // formed.
  estimator.HandleProbeFeedback(Result(2, 1000000, 1060000, 1000, 1), Timestamp::Millis(1100));
  EXPECT_EQ(*estimator.Find(1)->failure_reason, "invalid_interval");
  // Receive rate more than twice the send rate.
  estimator.HandleProbeFeedback(Result(3, 1010000, 1050000, 1000, 2), Timestamp::Millis(1100));
  // 1000 bytes over 10 ms sent are 800 kbps, but 1000 bytes over 1 ms received are 8 Mbps, ten
  // times as much.
  estimator.HandleProbeFeedback(Result(4, 1020000, 1051000, 1000, 2), Timestamp::Millis(1100));
  EXPECT_EQ(*estimator.Find(2)->failure_reason, "receive_send_ratio");
  int32_t id = 0, failed = 0;
  double ratio = 0;
  estimator.FetchAndResetEstimate(&id, &ratio, &failed);
  // Clusters 1 and 2 both failed; the fetch names the later one.
  EXPECT_EQ(failed, 2);
}

// The threshold itself is not below the threshold: 900 000 passes unchanged, while 899 200 is
// multiplied by 0.95. As a float, 0.95 is slightly under its decimal value, so the product lands
// just below 854 240 and has to be rounded, not truncated.
TEST(ProbeResultEstimatorTest, EstimateRoundingUsesSinglePrecisionConstants) {
  struct Row {
    int64_t second_size;
    int64_t recv_interval_us;
    int64_t expected_bps;
  };
  // Send rate: the first packet's 1000 bytes over 8 ms = 1 000 000 bps;
  // receive rate: the second packet's bytes over the receive interval.
  const Row rows[] = {{1000, 10000, 760000},   // 800 kbps < 0.9 × send: 0.95 × 800 kbps
                      {950, 8000, 950000},     // not below: the smaller rate
                      {1125, 10000, 900000},   // exactly round(0.9f × 1 Mbps)
                      {1124, 10000, 854240}};  // 899 200 bps: backed off
  for (const Row& row : rows) {
    ProbeResultEstimator estimator;
    estimator.HandleProbeFeedback(Result(1, 1000000, 1050000, 1000, 1), Timestamp::Millis(1100));
    auto rate = estimator.HandleProbeFeedback(
        Result(2, 1008000, 1050000 + row.recv_interval_us, row.second_size, 1), Timestamp::Millis(1100));
    ASSERT_TRUE(rate.has_value()) << row.second_size;
    EXPECT_EQ(rate->bps(), row.expected_bps) << row.second_size;
  }
}

TEST(ProbeResultEstimatorTest, AbortedClusterIgnoresFeedbackAndExpiredClusterIsForgotten) {
  ProbeResultEstimator estimator;
  estimator.OnProbePacketSent(1, DataSize::Bytes(1000), Timestamp::Millis(1000));
  estimator.OnProbePacketSent(1, DataSize::Bytes(1000), Timestamp::Millis(1002));
  EXPECT_FALSE(estimator.OnProbeClusterSent(1, 1, Timestamp::Millis(1003)).has_value());
  EXPECT_TRUE(estimator.Find(1)->aborted);
  EXPECT_EQ(*estimator.Find(1)->failure_reason, "send_aborted");
  // Feedback that arrives after the abort must not revive the cluster.
  EXPECT_FALSE(estimator.HandleProbeFeedback(Result(1, 1000000, 1050000, 1000, 1), Timestamp::Millis(1100)));
  estimator.OnProbePacketSent(2, DataSize::Bytes(1000), Timestamp::Millis(1000));
  // The cluster's last activity was at 1000 ms, 1001 ms earlier.
  estimator.EraseOldClusters(Timestamp::Millis(2001));
  EXPECT_EQ(estimator.Find(2), nullptr);
  // Feedback alone can create a cluster, as it does for cluster 2 in FailureReasons, so an erased
  // id has to be remembered or late feedback would bring it back.
  EXPECT_FALSE(estimator.HandleProbeFeedback(Result(1, 1000000, 1050000, 1000, 2), Timestamp::Millis(2100)));
  EXPECT_EQ(estimator.Find(2), nullptr);
}

TEST(SettledLossTrackerTest, SettleDelayTable) {
  struct Row {
    TimeDelta rtt;
    TimeDelta delay;
  };
  const Row rows[] = {{TimeDelta::PlusInfinity(), TimeDelta::Millis(200)}, {TimeDelta::Millis(40), TimeDelta::Millis(150)},
                      {TimeDelta::Millis(100), TimeDelta::Millis(200)},   {TimeDelta::Millis(400), TimeDelta::Millis(500)}};
  for (const Row& row : rows) EXPECT_EQ(SettledLossTracker::SettleDelay(row.rtt), row.delay) << ToString(row.rtt);
}

// Packets are sent 50 ms before the feedback and received 20 ms before it. One not received keeps
// its default receive time, which counts as not received.
TransportFeedbackReport LossReport(int64_t feedback_ms, std::vector<std::pair<int64_t, bool>> packets) {
  TransportFeedbackReport report;
  report.feedback_time = Timestamp::Millis(feedback_ms);
  for (auto [seq, received] : packets) {
    PacketFeedbackResult r;
    r.sent_packet.sequence_number = seq;
    r.sent_packet.send_time = Timestamp::Millis(feedback_ms - 50);
    if (received) r.receive_time = Timestamp::Millis(feedback_ms - 20);
    report.packet_feedbacks.push_back(r);
  }
  return report;
}

TEST(SettledLossTrackerTest, LateArrivalWithinSettleDelayIsNotLost) {
  SettledLossTracker tracker;
  tracker.Reset(Timestamp::Millis(0));
  tracker.AddFeedback(LossReport(1000, {{1, true}, {2, false}, {3, false}}), true);
  tracker.AddFeedback(LossReport(1100, {{2, true}}), true);
  // An RTT of 40 ms gives the minimum delay of 150 ms, so packets first reported at 1000 are due
  // at 1150 and not at 1149. The second report marks packet 2 received without restarting its
  // delay; otherwise it would hold up packet 3 behind it.
  EXPECT_EQ(tracker.Settle(Timestamp::Millis(1149), TimeDelta::Millis(40)), std::make_pair(0, 0));
  EXPECT_EQ(tracker.Settle(Timestamp::Millis(1150), TimeDelta::Millis(40)), std::make_pair(3, 1));
  EXPECT_EQ(tracker.window_settled(), 3);
  EXPECT_EQ(tracker.window_lost(), 1);
  // Nothing due: no window entry, but old ones expire.
  EXPECT_EQ(tracker.Settle(Timestamp::Millis(2150), TimeDelta::Millis(40)), std::make_pair(0, 0));
  // The window entry was made at 1150 and is exactly one second old, which already counts as
  // expired.
  EXPECT_EQ(tracker.window_settled(), 0);
}

TEST(SettledLossTrackerTest, RetiredAndEarlyPacketsAreIgnored) {
  SettledLossTracker tracker;
  tracker.Reset(Timestamp::Millis(960));
  tracker.AddFeedback(LossReport(1000, {{1, false}}), true);  // sent at 950, before the reset time
  EXPECT_EQ(tracker.tracked(), 0u);
  tracker.Reset(Timestamp::Millis(0));
  tracker.AddFeedback(LossReport(1000, {{1, false}, {2, true}}), true);
  // An infinite RTT gives a delay of 200 ms, so both packets settle here. They retire at 4000,
  // three seconds after their first report.
  tracker.Settle(Timestamp::Millis(1200), TimeDelta::PlusInfinity());
  tracker.Settle(Timestamp::Millis(4000), TimeDelta::PlusInfinity());
  EXPECT_EQ(tracker.tracked(), 0u);
  // Without the record of the highest retired number, these repeats would enter as new packets and
  // count as lost.
  tracker.AddFeedback(LossReport(4100, {{1, false}, {2, false}}), true);
  EXPECT_EQ(tracker.tracked(), 0u);
}

TEST(SettledLossTrackerTest, ProbesCanBeExcluded) {
  SettledLossTracker tracker;
  tracker.Reset(Timestamp::Millis(0));
  TransportFeedbackReport report = LossReport(1000, {{1, false}});
  report.packet_feedbacks[0].sent_packet.pacing_info.probe_cluster_id = 3;
  tracker.AddFeedback(report, false);
  EXPECT_EQ(tracker.tracked(), 0u);
  // The same report is accepted now, so it was the probe id alone that kept the packet out.
  tracker.AddFeedback(report, true);
  EXPECT_EQ(tracker.tracked(), 1u);
}

}  // namespace
}  // namespace sorvane::webrtc
