/*
 * Drives the estimator through loss reports, delay-based and receiver caps, RTT backoff and a
 * route reset, and compares the resulting target bitrate with exact numbers. Time exists only as
 * the timestamps passed in, counted from kT0, so the order and spacing of the calls decide the
 * outcome. The tests share no estimator; those about the rate first set a start bitrate with wide
 * limits, so a change can be put down to the one input under test.
 */
#include "qos/send_side_bandwidth_estimation.h"

#include <gtest/gtest.h>

namespace sorvane::webrtc {
namespace {

const Timestamp kT0 = Timestamp::Seconds(100);

TEST(SendSideBandwidthEstimationTest, BitrateLimitsTable) {
  struct Row {
    int64_t min, max, expected_min, expected_max;
  };
  // A maximum of 0 or below counts as no maximum and becomes 1 Gbps, a minimum under 5000 is
  // lifted to 5000, and a maximum under the minimum is raised to it: 10000/3000 gives 10000/10000.
  const Row rows[] = {{1000, 0, 5000, 1000000000},
                      {10000, 3000, 10000, 10000},
                      {20000, 5000000, 20000, 5000000},
                      {1000, -1, 5000, 1000000000}};
  for (const Row& row : rows) {
    SendSideBandwidthEstimation bwe;
    bwe.SetBitrateLimits(std::nullopt, DataRate::BitsPerSec(row.min), DataRate::BitsPerSec(row.max), kT0);
    EXPECT_EQ(bwe.min_bitrate().bps(), row.expected_min) << row.min << "/" << row.max;
    EXPECT_EQ(bwe.max_bitrate().bps(), row.expected_max) << row.min << "/" << row.max;
  }
  SendSideBandwidthEstimation inf;
  // An infinite maximum must also end as the finite 1 Gbps ceiling.
  inf.SetBitrateLimits(std::nullopt, DataRate::BitsPerSec(1000), DataRate::PlusInfinity(), kT0);
  EXPECT_EQ(inf.max_bitrate().bps(), 1000000000);
}

TEST(SendSideBandwidthEstimationTest, LossFractionNeedsTwentyPacketsAndHighLossBacksOffOnce) {
  SendSideBandwidthEstimation bwe;
  bwe.SetBitrateLimits(DataRate::BitsPerSec(1000000), DataRate::BitsPerSec(5000), DataRate::BitsPerSec(10000000), kT0);
  bwe.OnRoundTripTime(TimeDelta::Millis(100), kT0);
  Timestamp t = kT0 + TimeDelta::Seconds(3);  // past the start phase
  // Ten packets are too few for a fraction, so it stays 0, but the counts carry over: the next
  // report brings them to 5 lost of 20.
  bwe.OnPacketsLost(2, 10, t);
  EXPECT_EQ(bwe.fraction_loss(), 0);
  bwe.OnPacketsLost(3, 10, t);
  EXPECT_EQ(bwe.fraction_loss(), 64);  // 5 × 256 ÷ 20
  // The cut takes off half the loss fraction: 64/256 is 25 % loss, so the rate falls by 12.5 %,
  // which is (512 − 64)/512, to 875 000.
  EXPECT_EQ(bwe.TargetBitrate().bps(), 1000000 * 448 / 512);
  // Another high loss fraction 200 ms later: within RTT + 300 ms, no change.
  t += TimeDelta::Millis(200);
  bwe.OnPacketsLost(5, 20, t);
  EXPECT_EQ(bwe.TargetBitrate().bps(), 875000);
  // Now 401 ms have passed since the cut, just over the 400 ms of RTT plus 300 ms, so the same
  // loss fraction cuts again, to 765 625.
  t += TimeDelta::Millis(201);
  bwe.OnPacketsLost(5, 20, t);
  EXPECT_EQ(bwe.TargetBitrate().bps(), 875000 * 448 / 512);
}

TEST(SendSideBandwidthEstimationTest, LowLossIncreasesFromHistoryMinimum) {
  SendSideBandwidthEstimation bwe;
  bwe.SetBitrateLimits(DataRate::BitsPerSec(1000000), DataRate::BitsPerSec(5000), DataRate::BitsPerSec(10000000), kT0);
  const Timestamp t = kT0 + TimeDelta::Seconds(3);
  bwe.OnPacketsLost(0, 20, kT0);
  // 1 000 000 × 1.08 + 0.5 truncated, plus 1000.
  EXPECT_EQ(bwe.TargetBitrate().bps(), 1081000);
  bwe.OnPacketsLost(0, 20, t);
  // The older minimum left the one-second history; 1 081 000 is the base.
  EXPECT_EQ(bwe.TargetBitrate().bps(), 1168480);
  // Within the same second the base stays, so the rate grows at most 8 % a second.
  bwe.OnPacketsLost(0, 20, t + TimeDelta::Millis(500));
  EXPECT_EQ(bwe.TargetBitrate().bps(), 1168480);
  // Exactly one second after t, 1 081 000 has left the history and 1 168 480 is the base: 1 261
  // 958 after truncation, plus 1000, is 1 262 958.
  bwe.OnPacketsLost(0, 20, t + TimeDelta::Millis(1000));
  EXPECT_EQ(bwe.TargetBitrate().bps(), static_cast<int64_t>(1168480 * 1.08 + 0.5) + 1000);
}

// An ordinary 8 % step from 300 000 would give 325 000; with no loss in the start phase the
// estimate takes the delay-based 2 Mbps at once.
TEST(SendSideBandwidthEstimationTest, StartPhaseJumpsToDelayBasedLimit) {
  SendSideBandwidthEstimation bwe;
  bwe.SetBitrateLimits(DataRate::BitsPerSec(300000), DataRate::BitsPerSec(5000), DataRate::BitsPerSec(10000000), kT0);
  bwe.OnDelayBasedEstimate(kT0, DataRate::BitsPerSec(2000000));
  bwe.OnPacketsLost(0, 20, kT0);
  EXPECT_EQ(bwe.TargetBitrate().bps(), 2000000);
}

TEST(SendSideBandwidthEstimationTest, WithoutLossReportsOnlyLimitsApply) {
  SendSideBandwidthEstimation bwe;
  bwe.SetBitrateLimits(DataRate::BitsPerSec(1000000), DataRate::BitsPerSec(5000), DataRate::BitsPerSec(10000000), kT0);
  bwe.OnPacketsLost(0, 20, kT0);
  EXPECT_EQ(bwe.TargetBitrate().bps(), 1081000);
  // Time alone must not raise the rate: without a new loss report there is no further 8 % step,
  // even seven seconds on.
  bwe.UpdateEstimate(kT0 + TimeDelta::Seconds(7));
  EXPECT_EQ(bwe.TargetBitrate().bps(), 1081000);
  bwe.OnDelayBasedEstimate(kT0 + TimeDelta::Seconds(8), DataRate::BitsPerSec(600000));
  EXPECT_EQ(bwe.TargetBitrate().bps(), 600000);
  // The lower of the two caps wins, here 400 000 over 600 000.
  bwe.OnReceiverEstimate(kT0 + TimeDelta::Seconds(8), DataRate::BitsPerSec(400000));
  EXPECT_EQ(bwe.TargetBitrate().bps(), 400000);
  // A receiver estimate of zero means no cap. The target returns to 600 000 with no loss report in
  // between, so the receiver's cap had not lowered the estimate underneath.
  bwe.OnReceiverEstimate(kT0 + TimeDelta::Seconds(8), DataRate::Zero());
  EXPECT_EQ(bwe.TargetBitrate().bps(), 600000);
}

TEST(SendSideBandwidthEstimationTest, TargetBelowMinimumIsLifted) {
  SendSideBandwidthEstimation bwe;
  bwe.SetBitrateLimits(DataRate::BitsPerSec(100000), DataRate::BitsPerSec(50000), DataRate::BitsPerSec(10000000), kT0);
  // The configured minimum outranks the delay-based cap: 20 000 is reported as 50 000.
  bwe.OnDelayBasedEstimate(kT0, DataRate::BitsPerSec(20000));
  EXPECT_EQ(bwe.TargetBitrate().bps(), 50000);
}

TEST(SendSideBandwidthEstimationTest, RttBackoffOncePerSecondWhilePacketsAreSent) {
  SendSideBandwidthEstimation bwe;
  bwe.SetBitrateLimits(DataRate::BitsPerSec(1000000), DataRate::BitsPerSec(5000), DataRate::BitsPerSec(10000000), kT0);
  bwe.OnPropagationRtt(kT0, TimeDelta::Millis(3500));
  EXPECT_FALSE(bwe.IsRttAboveLimit());  // no packet sent yet
  SentPacketInfo packet;
  packet.size = DataSize::Bytes(1000);
  // More bytes in flight than the packet's own 1000 mean that the link was not idle, so the 3500
  // ms RTT keeps counting.
  packet.data_in_flight = DataSize::Bytes(5000);
  packet.send_time = kT0 + TimeDelta::Millis(10);
  bwe.OnPacketSent(packet);
  EXPECT_TRUE(bwe.IsRttAboveLimit());
  // The backoff multiplies the rate by 0.8: 1 000 000 to 800 000 here, then 640 000 after the next
  // packet.
  bwe.UpdateEstimate(kT0 + TimeDelta::Millis(20));
  EXPECT_EQ(bwe.TargetBitrate().bps(), 800000);
  bwe.UpdateEstimate(kT0 + TimeDelta::Seconds(2));  // no packet since the backoff
  EXPECT_EQ(bwe.TargetBitrate().bps(), 800000);
  packet.send_time = kT0 + TimeDelta::Seconds(2);
  bwe.OnPacketSent(packet);
  bwe.UpdateEstimate(kT0 + TimeDelta::Millis(2010));
  EXPECT_EQ(bwe.TargetBitrate().bps(), 640000);
  bwe.UpdateEstimate(kT0 + TimeDelta::Millis(2500));  // within one second of the last backoff
  EXPECT_EQ(bwe.TargetBitrate().bps(), 640000);
}

// The ten quiet seconds before the first packet must not be taken for a growing RTT, so a packet
// that is alone in flight restarts the clock.
TEST(SendSideBandwidthEstimationTest, IdlePacketRestartsRttClock) {
  SendSideBandwidthEstimation bwe;
  bwe.OnPropagationRtt(kT0, TimeDelta::Millis(100));
  SentPacketInfo packet;
  packet.size = DataSize::Bytes(1000);
  packet.data_in_flight = DataSize::Bytes(1000);  // only itself in flight
  packet.send_time = kT0 + TimeDelta::Seconds(10);
  bwe.OnPacketSent(packet);
  EXPECT_FALSE(bwe.IsRttAboveLimit());
  SentPacketInfo busy = packet;
  busy.data_in_flight = DataSize::Bytes(5000);
  // Four seconds after the restart, with other data in flight and no new RTT, the waiting time
  // itself pushes the RTT over the limit.
  busy.send_time = kT0 + TimeDelta::Seconds(14);
  bwe.OnPacketSent(busy);
  EXPECT_TRUE(bwe.IsRttAboveLimit());
}

TEST(SendSideBandwidthEstimationTest, ResetForRouteRestoresDefaults) {
  SendSideBandwidthEstimation bwe;
  // Limits and RTT are set away from their defaults first, so the checks below can tell a reset
  // from an untouched estimator.
  bwe.SetBitrateLimits(DataRate::BitsPerSec(1000000), DataRate::BitsPerSec(50000), DataRate::BitsPerSec(2000000), kT0);
  bwe.OnRoundTripTime(TimeDelta::Millis(100), kT0);
  bwe.ResetForRoute(1.1);
  EXPECT_EQ(bwe.min_bitrate().bps(), 5000);
  EXPECT_EQ(bwe.max_bitrate().bps(), 1000000000);
  EXPECT_EQ(bwe.round_trip_time(), TimeDelta::Zero());
  EXPECT_EQ(bwe.loss_based().max_increase_factor(), 1.1);
  EXPECT_EQ(bwe.GetLossBasedState(), LossBasedState::kDelayBasedEstimate);
}

}  // namespace
}  // namespace sorvane::webrtc
