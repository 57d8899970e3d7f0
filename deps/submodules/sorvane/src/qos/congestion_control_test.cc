#include "qos/congestion_control.h"

#include <gtest/gtest.h>

namespace sorvane {
namespace {

using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::PacketFeedbackResult;
using webrtc::TimeDelta;
using webrtc::Timestamp;
using webrtc::TransportFeedbackReport;

class CongestionControlTest : public ::testing::Test {
 protected:
  CongestionControlTest() : cc_(1000000, 800000, false, RelayQosParameters::Default()) {}

  void StartHostDirect() {
    EXPECT_TRUE(cc_.SetRelayPath(false, now_, false, true).probe_cluster_configs.empty());
    cc_.OnNetworkAvailability(now_, true);
    first_ = cc_.OnProcessInterval(now_);
  }

  // Ten packets sent 1 ms apart, all received; feedback arrives `rtt` after
  // the last send, of which `offset` was spent waiting at the receiver.
  webrtc::NetworkControlUpdate Feedback(TimeDelta rtt, TimeDelta offset) {
    TransportFeedbackReport report;
    const Timestamp last_send = now_ + TimeDelta::Millis(9);
    report.feedback_time = last_send + rtt;
    for (int i = 0; i < 10; ++i) {
      PacketFeedbackResult r;
      r.sent_packet.sequence_number = seq_++;
      r.sent_packet.send_time = now_ + TimeDelta::Millis(i);
      r.sent_packet.size = DataSize::Bytes(1200);
      r.arrival_time_offset = offset + TimeDelta::Millis(9 - i);
      r.receive_time = report.feedback_time - r.arrival_time_offset;
      report.packet_feedbacks.push_back(r);
      cc_.OnSentPacket(DataSize::Bytes(1200), r.sent_packet.send_time, -1, true, DataSize::Bytes(1200));
    }
    now_ = report.feedback_time;
    return cc_.OnTransportPacketsFeedback(report);
  }

  CongestionControl cc_;
  Timestamp now_ = Timestamp::Seconds(100);
  int64_t seq_ = 1;
  webrtc::NetworkControlUpdate first_;
};

TEST_F(CongestionControlTest, FirstIntervalAppliesInitialConstraintsAndStartupProbes) {
  StartHostDirect();
  ASSERT_TRUE(first_.target_rate.has_value());
  EXPECT_EQ(first_.target_rate->target_rate, DataRate::BitsPerSec(1000000));
  ASSERT_EQ(first_.probe_cluster_configs.size(), 2u);
  EXPECT_EQ(first_.probe_cluster_configs[0].target_data_rate, DataRate::BitsPerSec(3000000));
  EXPECT_EQ(first_.probe_cluster_configs[1].target_data_rate, DataRate::BitsPerSec(6000000));
  ASSERT_TRUE(first_.pacer_config.has_value());
  EXPECT_EQ(first_.pacer_config->data_rate(), DataRate::BitsPerSec(2500000));
  EXPECT_EQ(first_.pacer_config->pad_rate(), DataRate::Zero());
  EXPECT_EQ(*first_.pacer_config->max_burst_size, DataSize::Bytes(63000));
  EXPECT_EQ(*first_.pacer_config->max_hold_back_window, TimeDelta::Millis(5));
}

TEST_F(CongestionControlTest, LowLatencyPacingFollowsWireRtt) {
  StartHostDirect();
  EXPECT_FALSE(cc_.low_latency_pacing_active());
  auto update = Feedback(TimeDelta::Millis(5), TimeDelta::Millis(1));  // wire RTT 4 ms
  ASSERT_TRUE(cc_.low_latency_pacing_active());
  EXPECT_EQ(cc_.low_latency_reason(), "healthy_host_direct_lan");
  ASSERT_TRUE(update.pacer_config.has_value());
  EXPECT_EQ(update.pacer_config->data_rate(), DataRate::BitsPerSec(100000000));
  EXPECT_EQ(*update.pacer_config->max_burst_size, DataSize::Bytes(256000));
  EXPECT_EQ(*update.pacer_config->max_hold_back_window, TimeDelta::Millis(1));

  Feedback(TimeDelta::Millis(13), TimeDelta::Millis(1));  // 12 ms keeps it on
  EXPECT_TRUE(cc_.low_latency_pacing_active());
  update = Feedback(TimeDelta::Millis(17), TimeDelta::Millis(1));  // 16 ms
  EXPECT_FALSE(cc_.low_latency_pacing_active());
  EXPECT_EQ(cc_.low_latency_reason(), "rtt_exceeded");
  ASSERT_TRUE(update.pacer_config.has_value());
  EXPECT_EQ(update.pacer_config->data_rate(), cc_.last_target() * 2.5);
  // Healthy again, but held off for 2 s after switching off.
  const Timestamp off_time = now_;
  Feedback(TimeDelta::Millis(5), TimeDelta::Millis(1));
  EXPECT_FALSE(cc_.low_latency_pacing_active());
  now_ = off_time + TimeDelta::Seconds(2);
  Feedback(TimeDelta::Millis(5), TimeDelta::Millis(1));
  EXPECT_TRUE(cc_.low_latency_pacing_active());
}

TEST_F(CongestionControlTest, WireRttOfDirectRouteNeverEnablesLowLatency) {
  cc_.OnNetworkAvailability(now_, true);
  cc_.OnProcessInterval(now_);
  Feedback(TimeDelta::Millis(5), TimeDelta::Millis(1));
  EXPECT_FALSE(cc_.low_latency_pacing_active());
  EXPECT_EQ(cc_.wire_rtt(), TimeDelta::Millis(4));
}

TEST_F(CongestionControlTest, RouteChangeToRelayResetsWithRelayStartRate) {
  StartHostDirect();
  Feedback(TimeDelta::Millis(5), TimeDelta::Millis(1));
  auto update = cc_.SetRelayPath(true, now_, true, true);
  EXPECT_FALSE(cc_.low_latency_pacing_active());
  ASSERT_TRUE(update.target_rate.has_value());
  EXPECT_EQ(update.target_rate->target_rate, DataRate::BitsPerSec(800000));
  ASSERT_EQ(update.probe_cluster_configs.size(), 1u);
  EXPECT_EQ(update.probe_cluster_configs[0].target_data_rate, DataRate::BitsPerSec(1600000));
  EXPECT_EQ(update.probe_cluster_configs[0].target_duration, TimeDelta::Millis(100));
  ASSERT_TRUE(update.pacer_config.has_value());
  EXPECT_EQ(update.pacer_config->data_rate(), DataRate::BitsPerSec(2000000));
  // The same route again without force changes nothing.
  auto same = cc_.SetRelayPath(true, now_, false, false);
  EXPECT_FALSE(same.target_rate.has_value());
  EXPECT_FALSE(same.pacer_config.has_value());
}

TEST_F(CongestionControlTest, EmptyReportGivesEmptyUpdate) {
  StartHostDirect();
  TransportFeedbackReport report;
  report.feedback_time = now_;
  auto update = cc_.OnTransportPacketsFeedback(report);
  EXPECT_FALSE(update.target_rate.has_value());
  EXPECT_FALSE(update.pacer_config.has_value());
  EXPECT_TRUE(update.probe_cluster_configs.empty());
}

TEST_F(CongestionControlTest, UnchangedStateAddsNothing) {
  StartHostDirect();
  auto again = cc_.OnProcessInterval(now_ + TimeDelta::Millis(25));
  EXPECT_FALSE(again.target_rate.has_value());
  EXPECT_FALSE(again.pacer_config.has_value());
}

}  // namespace
}  // namespace sorvane
