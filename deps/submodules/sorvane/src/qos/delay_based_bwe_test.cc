/*
 * Feeds synthetic feedback reports to the estimator and checks the returned result and the stored
 * last values. The fixture carries its send clock, sequence number and accumulated delay from one
 * report to the next, so consecutive reports form one continuous stream. Most over-use cases first
 * send a flat-delay report as a baseline and then let the delay grow.
 */
#include "qos/delay_based_bwe.h"

#include <gtest/gtest.h>

namespace sorvane::webrtc {
namespace {

class DelayBasedBweTest : public ::testing::Test {
 protected:
  // A report of `n` packets sent every 5 ms whose one-way delay grows by
  // `delay_growth_ms` per packet.
  TransportFeedbackReport Report(int n, double delay_growth_ms) {
    TransportFeedbackReport report;
    for (int i = 0; i < n; ++i) {
      PacketFeedbackResult r;
      r.sent_packet.sequence_number = seq_++;
      r.sent_packet.size = DataSize::Bytes(1200);
      r.sent_packet.send_time = send_;
      delay_ms_ += delay_growth_ms;
      // Microseconds keep fractional delays. With a growth of 2 ms the one-way delay runs 22, 24,
      // 26 ms, so packets sent 5 ms apart arrive 7 ms apart.
      r.receive_time = send_ + TimeDelta::Micros(static_cast<int64_t>((20 + delay_ms_) * 1000));
      report.packet_feedbacks.push_back(r);
      send_ += TimeDelta::Millis(5);
    }
    // Calling back() requires n to be at least 1. Ten packets span about 50 ms, so back-to-back
    // reports stay far below the 2 s stream timeout.
    report.feedback_time = report.packet_feedbacks.back().receive_time + TimeDelta::Millis(10);
    return report;
  }

  DelayBasedBwe bwe_;
  int64_t seq_ = 0;
  Timestamp send_ = Timestamp::Seconds(100);
  double delay_ms_ = 0;
};

TEST_F(DelayBasedBweTest, AllLostReportGivesDefaultResult) {
  TransportFeedbackReport report;
  report.feedback_time = Timestamp::Seconds(100);
  // Its receive_time keeps the default, which counts as not received, so the sorted packet list
  // comes out empty.
  PacketFeedbackResult lost;
  lost.sent_packet.send_time = Timestamp::Seconds(99);
  report.packet_feedbacks.push_back(lost);
  const DelayBasedBweResult result = bwe_.IncomingPacketFeedbackVector(report, std::nullopt, std::nullopt, false);
  EXPECT_FALSE(result.updated);
  EXPECT_EQ(result.target_bitrate, DataRate::Zero());
}

TEST_F(DelayBasedBweTest, ProbeResultIsTakenWhileNotOverusing) {
  bwe_.SetStartBitrate(DataRate::BitsPerSec(500000));
  const auto result =
      bwe_.IncomingPacketFeedbackVector(Report(10, 0), std::nullopt, DataRate::BitsPerSec(2000000), false);
  EXPECT_TRUE(result.updated);
  EXPECT_TRUE(result.probe);
  EXPECT_EQ(result.target_bitrate, DataRate::BitsPerSec(2000000));
  EXPECT_EQ(bwe_.last_estimate(), DataRate::BitsPerSec(2000000));
}

TEST_F(DelayBasedBweTest, OveruseWithoutAcknowledgedRateHalvesTheEstimate) {
  bwe_.SetStartBitrate(DataRate::BitsPerSec(1000000));
  bwe_.IncomingPacketFeedbackVector(Report(30, 0), std::nullopt, std::nullopt, false);
  std::vector<int64_t> estimates;
  for (int i = 0; i < 6; ++i) {
    const auto result = bwe_.IncomingPacketFeedbackVector(Report(10, 2.0), std::nullopt, std::nullopt, false);
    if (result.delay_detector_state == BandwidthUsage::kOverusing) {
      EXPECT_TRUE(result.updated);
      EXPECT_FALSE(result.probe);
      estimates.push_back(result.target_bitrate.bps());
    }
  }
  ASSERT_GE(estimates.size(), 2u);
  // Neighbouring estimates are compared with integer halving and a 5000 bps floor: 250000 must be
  // followed by 125000, and 8000 by 5000. The first cut is not checked against the start rate.
  for (size_t i = 1; i < estimates.size(); ++i) EXPECT_EQ(estimates[i], std::max<int64_t>(estimates[i - 1] / 2, 5000));
  EXPECT_EQ(bwe_.last_state(), BandwidthUsage::kOverusing);
}

TEST_F(DelayBasedBweTest, OveruseWithAcknowledgedRateBacksOffToEightyFivePercent) {
  bwe_.SetStartBitrate(DataRate::BitsPerSec(1000000));
  bwe_.IncomingPacketFeedbackVector(Report(30, 0), DataRate::BitsPerSec(900000), std::nullopt, false);
  // Over-use first waits one round trip (200 ms by default) after the last
  // change before it cuts to 0.85 × the acknowledged rate − 5 kbps.
  DelayBasedBweResult result;
  int overusing_reports = 0;
  // Stops at the first over-use report that also carries a cut; the limit of 20 keeps a failure
  // from looping forever.
  for (int i = 0; i < 20 && !(result.updated && result.delay_detector_state == BandwidthUsage::kOverusing); ++i) {
    result = bwe_.IncomingPacketFeedbackVector(Report(10, 2.0), DataRate::BitsPerSec(900000), std::nullopt, false);
    if (result.delay_detector_state == BandwidthUsage::kOverusing) ++overusing_reports;
  }
  ASSERT_TRUE(result.updated);
  ASSERT_EQ(result.delay_detector_state, BandwidthUsage::kOverusing);
  // More than one over-use report means at least one passed without a cut, which shows the wait.
  EXPECT_GT(overusing_reports, 1);
  // 900000 × 0.85 is 765000, less 5000 gives 760000 bps.
  EXPECT_EQ(result.target_bitrate.bps(), 900000 * 85 / 100 - 5000);
}

TEST_F(DelayBasedBweTest, LongSilenceRestartsDetection) {
  bwe_.SetStartBitrate(DataRate::BitsPerSec(1000000));
  bwe_.IncomingPacketFeedbackVector(Report(30, 0), std::nullopt, std::nullopt, false);
  DelayBasedBweResult result;
  for (int i = 0; i < 6 && result.delay_detector_state != BandwidthUsage::kOverusing; ++i) {
    result = bwe_.IncomingPacketFeedbackVector(Report(10, 2.0), std::nullopt, std::nullopt, false);
  }
  ASSERT_EQ(result.delay_detector_state, BandwidthUsage::kOverusing);
  // The jump pushes the next feedback time past the 2 s limit, so its first packet gets a new
  // detector. The accumulated delay is kept, so the normal state comes from the lost history and
  // not from a lower delay.
  send_ += TimeDelta::Seconds(3);
  result = bwe_.IncomingPacketFeedbackVector(Report(5, 0), std::nullopt, std::nullopt, false);
  EXPECT_EQ(result.delay_detector_state, BandwidthUsage::kNormal);
}

}  // namespace
}  // namespace sorvane::webrtc
