#include "qos/loss_based_bwe_v2.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sorvane::webrtc {
namespace {

// Results of `count` packets of 1000 bytes sent evenly over `span` from
// `start`; every `lose_every`-th is lost (0 = none).
std::vector<PacketFeedbackResult> Packets(int64_t first_seq, int count, Timestamp start, TimeDelta span,
                                          int lose_every = 0) {
  std::vector<PacketFeedbackResult> out;
  for (int i = 0; i < count; ++i) {
    PacketFeedbackResult r;
    r.sent_packet.sequence_number = first_seq + i;
    r.sent_packet.size = DataSize::Bytes(1000);
    r.sent_packet.send_time = start + span * (static_cast<double>(i) / count);
    if (lose_every == 0 || i % lose_every != 0) r.receive_time = r.sent_packet.send_time + TimeDelta::Millis(20);
    out.push_back(r);
  }
  return out;
}

TEST(LossBasedBweV2Test, MaximumIncreaseFactorTable) {
  struct Row {
    double given;
    double used;
  };
  const Row rows[] = {{0.5, 1.0}, {1.0, 1.0}, {1.1, 1.1}, {INFINITY, 1.3}, {NAN, 1.3}};
  for (const Row& row : rows) EXPECT_EQ(LossBasedBweV2(row.given).max_increase_factor(), row.used) << row.given;
}

TEST(LossBasedBweV2Test, LossProbabilityAndInherentLossBound) {
  EXPECT_EQ(LossBasedBweV2::InherentLossUpperBound(DataRate::Zero()), 1.0);
  EXPECT_DOUBLE_EQ(LossBasedBweV2::InherentLossUpperBound(DataRate::BitsPerSec(1000000)), 0.15);
  EXPECT_EQ(LossBasedBweV2::InherentLossUpperBound(DataRate::BitsPerSec(50000)), 1.0);
  EXPECT_DOUBLE_EQ(LossBasedBweV2::LossProbability(0.1, DataRate::BitsPerSec(1000), DataRate::BitsPerSec(500)), 0.1);
  // 0.1 + round(0.9 × 1000) / 2000 = 0.55
  EXPECT_DOUBLE_EQ(LossBasedBweV2::LossProbability(0.1, DataRate::BitsPerSec(1000), DataRate::BitsPerSec(2000)), 0.55);
  EXPECT_DOUBLE_EQ(LossBasedBweV2::LossProbability(0.0, DataRate::BitsPerSec(1000), DataRate::BitsPerSec(500)), 1e-6);
  EXPECT_DOUBLE_EQ(LossBasedBweV2::LossProbability(1.5, DataRate::BitsPerSec(1000), DataRate::BitsPerSec(500)),
                   1 - 1e-6);
  EXPECT_DOUBLE_EQ(LossBasedBweV2::LossProbability(0.2, DataRate::PlusInfinity(), DataRate::BitsPerSec(500)), 0.2);
}

TEST(LossBasedBweV2Test, NotReadyReturnsDelayBasedEstimate) {
  LossBasedBweV2 bwe(1.3);
  bwe.SetMinMaxBitrate(DataRate::BitsPerSec(5000), DataRate::BitsPerSec(1000000000));
  EXPECT_TRUE(bwe.GetLossBasedResult().bandwidth_estimate.IsPlusInfinity());
  EXPECT_EQ(bwe.GetLossBasedResult().state, LossBasedState::kDelayBasedEstimate);
  bwe.UpdateBandwidthEstimate(Packets(0, 10, Timestamp::Seconds(10), TimeDelta::Millis(300)),
                              DataRate::BitsPerSec(2000000), false);
  EXPECT_FALSE(bwe.IsReady());
  EXPECT_EQ(bwe.GetLossBasedResult().bandwidth_estimate, DataRate::BitsPerSec(2000000));
}

TEST(LossBasedBweV2Test, ShortUpdatesAccumulateIntoOneObservation) {
  LossBasedBweV2 bwe(1.3);
  const Timestamp t0 = Timestamp::Seconds(10);
  bwe.UpdateBandwidthEstimate(Packets(0, 5, t0, TimeDelta::Millis(100)), DataRate::BitsPerSec(1000000), false);
  EXPECT_EQ(bwe.num_observations(), 0);
  bwe.UpdateBandwidthEstimate(Packets(5, 5, t0 + TimeDelta::Millis(100), TimeDelta::Millis(100)),
                              DataRate::BitsPerSec(1000000), false);
  EXPECT_EQ(bwe.num_observations(), 0);
  bwe.UpdateBandwidthEstimate(Packets(10, 5, t0 + TimeDelta::Millis(200), TimeDelta::Millis(100)),
                              DataRate::BitsPerSec(1000000), false);
  EXPECT_EQ(bwe.num_observations(), 1);
}

// Five of ten packets over 300 ms are reported lost (sent at 0, 60, 120,
// 180 and 240 ms). The two sent within 100 ms of the observation's last
// send may only be late, as on a path that reorders: they wait for the next
// observation. All five then arrive: the three counted stay counted once,
// the two waiting are received in the next observation.
TEST(LossBasedBweV2Test, LostThenReceivedIsNotCountedTwiceAndLateOnesNearTheEndAreTakenBack) {
  LossBasedBweV2 bwe(1.3);
  const Timestamp t0 = Timestamp::Seconds(10);
  auto first = Packets(0, 10, t0, TimeDelta::Millis(300), 2);
  bwe.UpdateBandwidthEstimate(first, DataRate::BitsPerSec(1000000), false);
  EXPECT_EQ(bwe.num_observations(), 1);
  EXPECT_NEAR(bwe.average_reported_loss_ratio(), 3.0 / 8.0, 1e-9);
  std::vector<PacketFeedbackResult> late;
  for (auto r : first) {
    if (r.IsReceived()) continue;
    r.receive_time = r.sent_packet.send_time + TimeDelta::Millis(100);
    r.previously_reported_lost = true;
    late.push_back(r);
  }
  auto next = Packets(10, 10, t0 + TimeDelta::Millis(300), TimeDelta::Millis(300));
  late.insert(late.end(), next.begin(), next.end());
  bwe.UpdateBandwidthEstimate(late, DataRate::BitsPerSec(1000000), false);
  EXPECT_EQ(bwe.num_observations(), 2);
  // Observations: 8 packets with 3 lost (weight 0.9), then 12 with none.
  EXPECT_NEAR(bwe.average_reported_loss_ratio(), 2700.0 / 19200.0, 1e-9);
}

// A packet reported lost near an observation's end and never received is
// lost all the same, in the next observation.
TEST(LossBasedBweV2Test, APacketLostNearAnObservationsEndCountsInTheNext) {
  LossBasedBweV2 bwe(1.3);
  const Timestamp t0 = Timestamp::Seconds(10);
  auto first = Packets(0, 10, t0, TimeDelta::Millis(300));
  first.back().receive_time = Timestamp::PlusInfinity();  // sent at 270 ms
  bwe.UpdateBandwidthEstimate(first, DataRate::BitsPerSec(1000000), false);
  EXPECT_NEAR(bwe.average_reported_loss_ratio(), 0.0, 1e-9);
  bwe.UpdateBandwidthEstimate(Packets(10, 10, t0 + TimeDelta::Millis(300), TimeDelta::Millis(300)),
                              DataRate::BitsPerSec(1000000), false);
  EXPECT_EQ(bwe.num_observations(), 2);
  // 9 packets, none lost (weight 0.9), then 11 with the one lost.
  EXPECT_NEAR(bwe.average_reported_loss_ratio(), 1000.0 / 19100.0, 1e-9);
}

TEST(LossBasedBweV2Test, InstantUpperBoundFollowsLoss) {
  LossBasedBweV2 bwe(1.3);
  bwe.SetMinMaxBitrate(DataRate::BitsPerSec(5000), DataRate::BitsPerSec(1000000000));
  Timestamp t = Timestamp::Seconds(10);
  int64_t seq = 0;
  for (int i = 0; i < 5; ++i) {
    bwe.UpdateBandwidthEstimate(Packets(seq, 20, t, TimeDelta::Millis(300), 10), DataRate::BitsPerSec(5000000), false);
    seq += 20;
    t += TimeDelta::Millis(300);
  }
  // Weighted sizes are rounded to whole bytes, so the ratio is 0.1 to within
  // a few parts in ten thousand.
  EXPECT_NEAR(bwe.average_reported_loss_ratio(), 0.1, 1e-3);
  EXPECT_NEAR(bwe.instant_upper_bound().bps(), 2000000, 20000);
  EXPECT_EQ(bwe.instant_upper_bound().bps(),
            static_cast<int64_t>(std::round(100000.0 / (bwe.average_reported_loss_ratio() - 0.05))));
  EXPECT_TRUE(bwe.IsReady());
  EXPECT_LE(bwe.GetLossBasedResult().bandwidth_estimate, DataRate::BitsPerSec(2000000));
  EXPECT_EQ(bwe.GetLossBasedResult().state, LossBasedState::kDecreasing);
}

TEST(LossBasedBweV2Test, BoundedEstimateRestartsFromZeroInherentLoss) {
  LossBasedBweV2 bwe(1.3);
  bwe.SetMinMaxBitrate(DataRate::BitsPerSec(5000), DataRate::BitsPerSec(1000000000));
  Timestamp t = Timestamp::Seconds(10);
  int64_t seq = 0;
  // 20 % loss bounds the estimate to 100 kbps ÷ 0.15 while the best
  // candidate sits near the 5 Mbps delay-based estimate.
  bwe.UpdateBandwidthEstimate(Packets(seq, 20, t, TimeDelta::Millis(300), 5), DataRate::BitsPerSec(5000000), false);
  EXPECT_EQ(bwe.num_observations(), 1);
  EXPECT_EQ(bwe.best_inherent_loss(), 0.0);
}

TEST(LossBasedBweV2Test, HoldDurationDoublesUpToSixtySecondsAndResets) {
  LossBasedBweV2 bwe(1.3);
  bwe.SetMinMaxBitrate(DataRate::BitsPerSec(5000), DataRate::BitsPerSec(1000000000));
  Timestamp t = Timestamp::Seconds(10);
  int64_t seq = 0;
  auto round = [&](int lose_every, DataRate delay_based) {
    bwe.UpdateBandwidthEstimate(Packets(seq, 20, t, TimeDelta::Millis(300), lose_every), delay_based, false);
    seq += 20;
    t += TimeDelta::Millis(300);
  };
  for (int i = 0; i < 5; ++i) round(4, DataRate::BitsPerSec(5000000));
  EXPECT_EQ(bwe.GetLossBasedResult().state, LossBasedState::kDecreasing);
  EXPECT_EQ(bwe.hold_duration(), TimeDelta::Millis(600));
  // A delay-based estimate below everything ends the loss-limited state.
  round(0, DataRate::BitsPerSec(10000));
  EXPECT_EQ(bwe.GetLossBasedResult().state, LossBasedState::kDelayBasedEstimate);
  EXPECT_EQ(bwe.hold_duration(), TimeDelta::Millis(300));
}

TEST(LossBasedBweV2Test, NonFiniteInputsAreRejected) {
  LossBasedBweV2 bwe(1.3);
  bwe.SetAcknowledgedBitrate(DataRate::PlusInfinity());
  EXPECT_EQ(bwe.instant_lower_bound(), DataRate::Zero());
  bwe.SetMinMaxBitrate(DataRate::BitsPerSec(10000), DataRate::PlusInfinity());
  EXPECT_EQ(bwe.instant_lower_bound(), DataRate::BitsPerSec(10000));
  EXPECT_TRUE(bwe.instant_upper_bound().IsPlusInfinity());
  bwe.SetAcknowledgedBitrate(DataRate::BitsPerSec(300000));
  EXPECT_EQ(bwe.instant_lower_bound(), DataRate::BitsPerSec(300000));
  // No finite delay-based estimate and no best bandwidth: nothing changes.
  Timestamp t = Timestamp::Seconds(10);
  for (int i = 0; i < 4; ++i) {
    bwe.UpdateBandwidthEstimate(Packets(i * 20, 20, t, TimeDelta::Millis(300)), DataRate::PlusInfinity(), false);
    t += TimeDelta::Millis(300);
  }
  EXPECT_FALSE(bwe.IsReady());
}

}  // namespace
}  // namespace sorvane::webrtc
