/*
 * Plays sessions against the controller with made-up times: sent packets and matching feedback go
 * in, and the returned updates and the accessors are checked. The fixture's Feedback sends and
 * acknowledges ten packets and moves now_ to the feedback time, so each call continues where the
 * last one ended. StartHostDirect brings the controller to its first update on the route that
 * allows low-latency pacing. The static helpers are checked by tables, and the relay probe cases
 * build their own controller because they vary the route and need packets sent at the probe's
 * rate.
 */
#include "qos/congestion_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"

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
  // Different start rates for direct and relay routes show which one a reset picked.
  CongestionControlTest() : cc_(1000000, 800000, false, RelayQosParameters::Default()) {}

  void StartHostDirect() {
    // The network is not available yet, so setting the route may not produce probes; they come
    // with the first interval.
    EXPECT_TRUE(cc_.SetRelayPath(false, now_, false, true).probe_cluster_configs.empty());
    cc_.OnNetworkAvailability(now_, true);
    first_ = cc_.OnProcessInterval(now_);
  }

  // Ten packets sent 1 ms apart, all received; feedback arrives `rtt` after
  // the last send, of which `offset` was spent waiting at the receiver.
  webrtc::NetworkControlUpdate Feedback(TimeDelta rtt, TimeDelta offset, int64_t size_bytes = 1200) {
    TransportFeedbackReport report;
    const Timestamp last_send = now_ + TimeDelta::Millis(9);
    report.feedback_time = last_send + rtt;
    for (int i = 0; i < 10; ++i) {
      PacketFeedbackResult r;
      r.sent_packet.sequence_number = seq_++;
      r.sent_packet.send_time = now_ + TimeDelta::Millis(i);
      r.sent_packet.size = DataSize::Bytes(size_bytes);
      // Each packet arrives rtt − offset after it was sent, so all ten show the same delay and
      // keep their 1 ms spacing. With 5 and 1 ms, packet 0 arrives at 4 ms and waits 10 ms for the
      // feedback at 14 ms.
      r.arrival_time_offset = offset + TimeDelta::Millis(9 - i);
      r.receive_time = report.feedback_time - r.arrival_time_offset;
      report.packet_feedbacks.push_back(r);
      // Only one packet counts as in flight, which keeps the data window's fill low and pushback
      // out of the way.
      cc_.OnSentPacket(r.sent_packet.size, r.sent_packet.send_time, -1, true, r.sent_packet.size);
    }
    now_ = report.feedback_time;
    return cc_.OnTransportPacketsFeedback(report);
  }

  CongestionControl cc_;
  Timestamp now_ = Timestamp::Seconds(100);
  int64_t seq_ = 1;
  webrtc::NetworkControlUpdate first_;
};

// The data size of a rate over a span, rounded as the controller rounds it.
DataSize SizeOver(DataRate rate, TimeDelta span) {
  // Bits per second times microseconds are divided by 8 × 1000000, and adding half the divisor
  // rounds to the nearest byte. 1 Mbps over 399 ms gives 49875 bytes.
  return DataSize::Bytes((rate.bps() * span.us() + 4000000) / 8000000);
}

TEST(CongestionControlPacingTest, PacingRateTable) {
  struct Row {
    int64_t target_bps;
    bool low_latency;
    int64_t pacing_bps;
  };
  // At 40 Mbps both rules give the same rate, so the rows on either side of it show which rule
  // applies.
  const Row rows[] = {
      {30000000, true, 100000000},   // 75 Mbps stays below the low-latency rate
      {40000000, true, 100000000},   // exactly 100 Mbps
      {50000000, true, 125000000},   // above it: 2.5 × the target
      {50000000, false, 125000000},
      {30000000, false, 75000000},
      {1000000, false, 2500000},
      {1000000, true, 100000000},
      {0, true, 0},  // no target, no low-latency rate
      {0, false, 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CongestionControl::PacingRateFor(DataRate::BitsPerSec(row.target_bps), row.low_latency),
              DataRate::BitsPerSec(row.pacing_bps))
        << row.target_bps << " low latency " << row.low_latency;
  }
}

TEST(CongestionControlPacingTest, ClampRateLimitsTable) {
  struct Row {
    int64_t min_target_bps;
    int64_t max_bps;
    std::optional<int64_t> start_bps;
    int64_t want_min_bps;
    int64_t want_max_bps;
    std::optional<int64_t> want_start_bps;
    int max_warnings;
    int start_warnings;
  };
  // One call can correct both limits: in the fourth row the maximum rises from 200000 and the
  // start from 100000, both to 300000, with a warning for each.
  const Row rows[] = {
      {300000, 20000000, 1000000, 300000, 20000000, 1000000, 0, 0},
      {0, 4000, std::nullopt, 5000, 5000, std::nullopt, 1, 0},  // floor lifts the minimum above the maximum
      {0, 20000000, 1000, 5000, 20000000, 5000, 0, 1},
      {300000, 200000, 100000, 300000, 300000, 300000, 1, 1},
      {300000, 20000000, 300000, 300000, 20000000, 300000, 0, 0},  // equal is consistent
  };
  for (const Row& row : rows) {
    // A fresh capture per row keeps the warning counts from adding up.
    LogCapture capture;
    // The call changes max and start in place, so each row needs its own copies.
    DataRate max = DataRate::BitsPerSec(row.max_bps);
    std::optional<DataRate> start;
    if (row.start_bps) start = DataRate::BitsPerSec(*row.start_bps);
    const DataRate min = CongestionControl::ClampRateLimits(DataRate::BitsPerSec(row.min_target_bps), max, start);
    capture.Sync();
    SCOPED_TRACE(::testing::Message() << row.min_target_bps << "/" << row.max_bps);
    EXPECT_EQ(min, DataRate::BitsPerSec(row.want_min_bps));
    EXPECT_EQ(max, DataRate::BitsPerSec(row.want_max_bps));
    // An absent start rate has to stay absent and not turn into the minimum.
    EXPECT_EQ(start.has_value(), row.want_start_bps.has_value());
    if (start && row.want_start_bps) { EXPECT_EQ(*start, DataRate::BitsPerSec(*row.want_start_bps)); }
    EXPECT_EQ(capture.Count("max bitrate smaller than min bitrate"), row.max_warnings);
    EXPECT_EQ(capture.Count("start bitrate smaller than min bitrate"), row.start_warnings);
  }
}

TEST(CongestionControlPacingTest, StartRateBelowMinimumIsRaisedWithWarning) {
  LogCapture capture;
  CongestionControl cc(100000, 100000, false, RelayQosParameters::Default());
  const Timestamp now = Timestamp::Seconds(100);
  cc.OnNetworkAvailability(now, true);
  const auto update = cc.OnProcessInterval(now);
  EXPECT_TRUE(capture.WaitFor("start bitrate smaller than min bitrate"));
  ASSERT_TRUE(update.target_rate.has_value());
  // The default minimum has replaced the configured 100000.
  EXPECT_EQ(update.target_rate->target_rate, DataRate::BitsPerSec(300000));
}

TEST_F(CongestionControlTest, FirstIntervalAppliesInitialConstraintsAndStartupProbes) {
  StartHostDirect();
  ASSERT_TRUE(first_.target_rate.has_value());
  EXPECT_EQ(first_.target_rate->target_rate, DataRate::BitsPerSec(1000000));
  // The start-up probes aim at three and six times the start rate of 1 Mbps.
  ASSERT_EQ(first_.probe_cluster_configs.size(), 2u);
  EXPECT_EQ(first_.probe_cluster_configs[0].target_data_rate, DataRate::BitsPerSec(3000000));
  EXPECT_EQ(first_.probe_cluster_configs[1].target_data_rate, DataRate::BitsPerSec(6000000));
  ASSERT_TRUE(first_.pacer_config.has_value());
  // This is 2.5 × 1 Mbps; the burst and hold-back values below belong to pacing without low
  // latency.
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
  // The low-latency rate applies, with a larger burst and a shorter hold-back than in the first
  // update.
  EXPECT_EQ(update.pacer_config->data_rate(), DataRate::BitsPerSec(100000000));
  EXPECT_EQ(*update.pacer_config->max_burst_size, DataSize::Bytes(256000));
  EXPECT_EQ(*update.pacer_config->max_hold_back_window, TimeDelta::Millis(1));

  // 12 ms keep the mode on and 16 ms end it, so the switch-off point lies between them.
  Feedback(TimeDelta::Millis(13), TimeDelta::Millis(1));  // 12 ms keeps it on
  EXPECT_TRUE(cc_.low_latency_pacing_active());
  update = Feedback(TimeDelta::Millis(17), TimeDelta::Millis(1));  // 16 ms
  EXPECT_FALSE(cc_.low_latency_pacing_active());
  EXPECT_EQ(cc_.low_latency_reason(), "rtt_exceeded");
  ASSERT_TRUE(update.pacer_config.has_value());
  EXPECT_EQ(update.pacer_config->data_rate(), cc_.last_target() * 2.5);
  // Healthy again, but held off for 2 s after switching off.
  const Timestamp off_time = now_;
  // This feedback comes 14 ms after the switch-off, well inside the hold-off.
  Feedback(TimeDelta::Millis(5), TimeDelta::Millis(1));
  EXPECT_FALSE(cc_.low_latency_pacing_active());
  // Sets the time of the first send; the feedback itself lands at 2.014 s, past the hold-off.
  now_ = off_time + TimeDelta::Seconds(2);
  Feedback(TimeDelta::Millis(5), TimeDelta::Millis(1));
  EXPECT_TRUE(cc_.low_latency_pacing_active());
}

// While the target moves, every 5 s a line says which estimate holds it.
TEST_F(CongestionControlTest, TheEstimatesBehindTheTargetAreLoggedEveryFiveSeconds) {
  LogCapture log;
  StartHostDirect();
  const Timestamp start = now_;
  // The alternating round trip keeps the estimates moving. Each pass advances now_ by 29 or 49 ms.
  for (int i = 0; now_ < start + TimeDelta::Millis(6000); ++i) {
    Feedback(TimeDelta::Millis(i % 2 ? 40 : 20), TimeDelta::Millis(1));
  }
  log.Sync();
  std::vector<std::string> lines;
  for (const LogCapture::Line& line : log.Lines()) {
    // Other log lines may appear too, so only those with this text are counted.
    if (line.text.find("Rate estimate: ") != std::string::npos) lines.push_back(line.text);
  }
  // Six seconds leave room for one 5 s step after the first line, but not for two.
  ASSERT_EQ(lines.size(), 2u) << "one at the first change, one 5 s later";
  // These are substring checks: they pin the field names, and a value only where one follows the
  // equals sign.
  for (const char* field : {"target_bps=", " delay_based_bps=", " loss_based_bps=", " receiver_limit_bps=-1",
                            " cause=", " fraction_loss=0", " rtt_ms="}) {
    EXPECT_NE(lines[1].find(field), std::string::npos) << field << " in " << lines[1];
  }
}

TEST_F(CongestionControlTest, WireRttOfDirectRouteNeverEnablesLowLatency) {
  // Without a SetRelayPath call the route is direct but not host-direct.
  cc_.OnNetworkAvailability(now_, true);
  cc_.OnProcessInterval(now_);
  Feedback(TimeDelta::Millis(5), TimeDelta::Millis(1));
  // The same 4 ms switch the mode on for a host-direct route, so it is the route that prevents it
  // here.
  EXPECT_FALSE(cc_.low_latency_pacing_active());
  EXPECT_EQ(cc_.wire_rtt(), TimeDelta::Millis(4));
}

TEST_F(CongestionControlTest, RouteChangeToRelayResetsWithRelayStartRate) {
  StartHostDirect();
  Feedback(TimeDelta::Millis(5), TimeDelta::Millis(1));
  // host_direct is true together with relay, and the relay still ends low-latency pacing.
  auto update = cc_.SetRelayPath(true, now_, true, true);
  EXPECT_FALSE(cc_.low_latency_pacing_active());
  ASSERT_TRUE(update.target_rate.has_value());
  // The expected values below derive from this rate: the probe is twice as fast, and pacing is 2.5
  // times as fast.
  EXPECT_EQ(update.target_rate->target_rate, DataRate::BitsPerSec(800000));
  ASSERT_EQ(update.probe_cluster_configs.size(), 1u);
  EXPECT_EQ(update.probe_cluster_configs[0].target_data_rate, DataRate::BitsPerSec(1600000));
  EXPECT_EQ(update.probe_cluster_configs[0].target_duration, TimeDelta::Millis(100));
  ASSERT_TRUE(update.pacer_config.has_value());
  EXPECT_EQ(update.pacer_config->data_rate(), DataRate::BitsPerSec(2000000));
  // The same route again without force changes nothing.
  auto same = cc_.SetRelayPath(true, now_, false, false);
  // host_direct differs from the previous call, yet the update stays empty because relay is the
  // same and force is off.
  EXPECT_FALSE(same.target_rate.has_value());
  EXPECT_FALSE(same.pacer_config.has_value());
}

TEST_F(CongestionControlTest, EmptyReportGivesEmptyUpdate) {
  StartHostDirect();
  TransportFeedbackReport report;
  report.feedback_time = now_;
  // An unset pacer configuration means that the earlier one stays in force.
  auto update = cc_.OnTransportPacketsFeedback(report);
  EXPECT_FALSE(update.target_rate.has_value());
  EXPECT_FALSE(update.pacer_config.has_value());
  EXPECT_TRUE(update.probe_cluster_configs.empty());
}

TEST_F(CongestionControlTest, UnchangedStateAddsNothing) {
  StartHostDirect();
  // One tick later, with no packet or feedback in between, no value differs from the last update.
  auto again = cc_.OnProcessInterval(now_ + TimeDelta::Millis(25));
  EXPECT_FALSE(again.target_rate.has_value());
  EXPECT_FALSE(again.pacer_config.has_value());
}

// The data window is the target over the smallest feedback RTT of the window
// plus 350 ms, averaged with the previous one.
TEST_F(CongestionControlTest, DataWindowFollowsTargetAndShortestRtt) {
  StartHostDirect();
  // No round trip has been measured yet, so there is nothing to size a window with.
  EXPECT_FALSE(cc_.data_window().has_value());
  Feedback(TimeDelta::Millis(40), TimeDelta::Millis(1));  // largest feedback RTT 49 ms
  // The first packet waits 9 + 40 ms for its feedback. The target is read after the call, because
  // the window is based on the updated one.
  const DataSize first = SizeOver(cc_.send_side().TargetBitrate(), TimeDelta::Millis(49 + 350));
  ASSERT_TRUE(cc_.data_window().has_value());
  EXPECT_EQ(*cc_.data_window(), std::max(first, DataSize::Bytes(3000)));
  Feedback(TimeDelta::Millis(90), TimeDelta::Millis(1));  // 99 ms, but 49 ms is still the window's smallest
  const DataSize second = SizeOver(cc_.send_side().TargetBitrate(), TimeDelta::Millis(49 + 350));
  // The averaging softens a sudden change, and the 3000-byte floor is applied to the average.
  EXPECT_EQ(*cc_.data_window(), std::max((second + first) / 2, DataSize::Bytes(3000)));
}

// Bytes in flight against the data window scale the pushback ratio; the
// pushback target and the reduce ratio of the update follow it.
TEST_F(CongestionControlTest, PushbackRatioFollowsWindowFill) {
  StartHostDirect();
  Feedback(TimeDelta::Millis(5), TimeDelta::Millis(1));
  ASSERT_TRUE(cc_.low_latency_pacing_active());
  ASSERT_TRUE(cc_.data_window().has_value());
  // Taken once, so that each fill in the table refers to the same size.
  const DataSize window = *cc_.data_window();
  struct Row {
    double fill;
    double ratio;
  };
  // The rows build on each other, so their order matters: 0.9 twice gives 0.81, 0.95 then gives
  // 0.7695, and 1.05 twice gives about 0.848, before a fill of 0.05 sets the ratio back to 1.0.
  const Row rows[] = {
      {1.6, 0.9}, {1.6, 0.81}, {1.2, 0.81 * 0.95}, {0.5, 0.81 * 0.95 * 1.05}, {0.5, 0.81 * 0.95 * 1.05 * 1.05},
      {0.05, 1.0}, {0.5, 1.0},  // growth stops at 1.0
  };
  bool low_latency_switched_off = false;
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "fill " << row.fill << " ratio " << row.ratio);
    const DataSize in_flight = DataSize::Bytes(std::llround(window.bytes() * row.fill));
    // The fill enters with a sent packet and takes effect at the interval 1 ms later.
    cc_.OnSentPacket(DataSize::Bytes(1200), now_, -1, true, in_flight);
    now_ += TimeDelta::Millis(1);
    const auto update = cc_.OnProcessInterval(now_);
    EXPECT_NEAR(cc_.pushback_ratio(), row.ratio, 1e-12);
    const DataRate target = cc_.last_target();
    // The scaled target has a floor of 300000 but may not exceed the target itself. A target of 1
    // Mbps with a ratio of 0.81 gives 810000 and so a reduce ratio of 0.19.
    const DataRate pushback =
        std::min(std::max(DataRate::BitsPerSec(std::llround(row.ratio * target.bps())), DataRate::BitsPerSec(300000)),
                 target);
    if (update.target_rate) {
      EXPECT_EQ(update.target_rate->target_rate, target);
      // The stable rate may also be lower for other reasons, so only its upper bound is checked.
      EXPECT_LE(update.target_rate->stable_target_rate, pushback);
      EXPECT_NEAR(update.target_rate->cwnd_reduce_ratio, 1.0 - pushback / target, 1e-6);
    } else {
      EXPECT_EQ(row.ratio, 1.0);  // nothing changed, so nothing is sent
    }
    // Looks at the reason only at the first switch-off. The whole loop spans 7 ms, so the wire RTT
    // is still fresh and cannot be the cause.
    if (!cc_.low_latency_pacing_active() && !low_latency_switched_off) {
      low_latency_switched_off = true;
      EXPECT_EQ(cc_.low_latency_reason(), "cwnd_pushback");
    }
  }
  // Without this check the test would pass even if the mode had stayed on and the reason was never
  // compared.
  EXPECT_TRUE(low_latency_switched_off);
}

// The wire RTT ages out after 1 s without feedback; nothing else changes, so
// the update carries only the pacer configuration. Small packets keep the
// acknowledged rate below the link capacity, which then stays put.
TEST_F(CongestionControlTest, LowLatencyChangeAloneSendsPacerConfigWithoutTarget) {
  StartHostDirect();
  Feedback(TimeDelta::Millis(5), TimeDelta::Millis(1), 100);
  ASSERT_TRUE(cc_.low_latency_pacing_active());
  const Timestamp feedback_time = now_;
  // 600 ms keep the wire RTT within its 1 s limit, so the mode stays on, and other changes are
  // reported before the interval under test.
  cc_.OnProcessInterval(feedback_time + TimeDelta::Millis(600));  // lets the sent packets settle
  ASSERT_TRUE(cc_.low_latency_pacing_active());
  const auto update = cc_.OnProcessInterval(feedback_time + TimeDelta::Millis(1001));
  EXPECT_FALSE(cc_.low_latency_pacing_active());
  EXPECT_EQ(cc_.low_latency_reason(), "wire_rtt_unavailable");
  EXPECT_FALSE(update.target_rate.has_value());
  ASSERT_TRUE(update.pacer_config.has_value());
  // The pacer's window is the pacing rate over 1 s, and that rate is 2.5 × the target again.
  EXPECT_EQ(update.pacer_config->data_window, SizeOver(cc_.last_target() * 2.5, TimeDelta::Seconds(1)));
  EXPECT_EQ(*update.pacer_config->max_burst_size, DataSize::Bytes(63000));
  EXPECT_EQ(*update.pacer_config->max_hold_back_window, TimeDelta::Millis(5));
}

// A start-up probe on a relay route is held until the probe controller calls
// it settled: here until the pacer has reported the cluster complete, so that
// its delivered ratio is known. Aborting the cluster or pausing video first
// drops it (a pause also retires the probe controller's cluster ids, so the
// result could not settle either); on a direct route the first report
// applies it.
TEST(CongestionControlRelayProbeTest, ProbeResultWaitsUntilSettled) {
  // What happens between the feedback for the probe and its completion.
  enum class Step { kNothing, kAbort, kPause };
  struct Row {
    const char* name;
    bool relay;
    Step before_completion;
    bool applied_at_first_report;
    bool applied_after_completion;
  };
  const Row rows[] = {
      {"direct", false, Step::kNothing, true, true},
      {"relay", true, Step::kNothing, false, true},
      {"relay aborted", true, Step::kAbort, false, false},
      {"relay paused", true, Step::kPause, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Equal start rates let direct and relay rows share one bound for an unused result.
    CongestionControl cc(1000000, 1000000, false, RelayQosParameters::Default());
    Timestamp now = Timestamp::Seconds(100);
    cc.SetRelayPath(row.relay, now, false, false);
    cc.OnNetworkAvailability(now, true);
    const auto first = cc.OnProcessInterval(now);
    ASSERT_FALSE(first.probe_cluster_configs.empty());
    const webrtc::ProbeClusterConfig probe = first.probe_cluster_configs[0];
    // The bytes the cluster has to carry: its rate over its duration.
    const DataSize min_bytes = SizeOver(probe.target_data_rate, probe.target_duration);
    // Sent and received at the same rate, the probe measures its own rate;
    // unused, the estimate stays near the 1 Mbps start.
    auto expect_applied = [&](bool applied) {
      if (applied) {
        EXPECT_EQ(cc.delay_based().last_estimate(), probe.target_data_rate);
      } else {
        // The bound allows a little growth from 1 Mbps but stays clear of the probe's rate.
        EXPECT_LT(cc.delay_based().last_estimate(), DataRate::BitsPerSec(1100000));
      }
    };

    // The cluster goes out at its rate: 1200-byte packets until both the
    // packet count and the bytes are reached.
    const TimeDelta spacing = TimeDelta::Micros(int64_t{1200} * 8 * 1000000 / probe.target_data_rate.bps());
    TransportFeedbackReport report;
    int64_t seq = 1;
    int32_t sent = 0;
    DataSize sent_bytes = DataSize::Zero();
    // The limit that is reached last decides how many packets go out.
    while (sent < probe.target_probe_count || sent_bytes < min_bytes) {
      PacketFeedbackResult r;
      r.sent_packet.sequence_number = seq++;
      r.sent_packet.send_time = now + spacing * sent;
      r.sent_packet.size = DataSize::Bytes(1200);
      // The cluster id and limits travel with each packet, which ties its feedback to the probe.
      r.sent_packet.pacing_info.probe_cluster_id = probe.id;
      r.sent_packet.pacing_info.probe_cluster_min_probes = probe.target_probe_count;
      r.sent_packet.pacing_info.probe_cluster_min_bytes = static_cast<int32_t>(min_bytes.bytes());
      r.sent_packet.pacing_info.send_bitrate = probe.target_data_rate;
      // A constant delay keeps the receive spacing equal to the send spacing; varying it would
      // change the measured rate.
      r.receive_time = r.sent_packet.send_time + TimeDelta::Millis(10);
      cc.OnSentPacket(r.sent_packet.size, r.sent_packet.send_time, probe.id, true, DataSize::Bytes(1200));
      report.packet_feedbacks.push_back(r);
      ++sent;
      sent_bytes += r.sent_packet.size;
    }
    const Timestamp last_send = report.packet_feedbacks.back().sent_packet.send_time;
    report.feedback_time = last_send + TimeDelta::Millis(20);
    // Filled in afterwards, because the feedback time depends on the last packet sent.
    for (auto& r : report.packet_feedbacks) r.arrival_time_offset = report.feedback_time - r.receive_time;
    cc.OnTransportPacketsFeedback(report);
    // At this point the relay rows have feedback for the whole cluster but no completion.
    expect_applied(row.applied_at_first_report);

    if (row.before_completion == Step::kAbort) cc.OnProbeClusterAborted(probe.id);
    if (row.before_completion == Step::kPause) {
      // Resuming at once shows that the pause itself drops the result, even though video runs
      // again by the next report.
      cc.OnVideoSendPaused(true);
      cc.OnVideoSendPaused(false);
    }
    // An aborted cluster is not reported complete. In the paused row the completion still comes
    // and must have no effect.
    if (row.before_completion != Step::kAbort) cc.OnProbeClusterCompleted(probe.id, sent, last_send);

    // The next report carries ordinary media.
    now = report.feedback_time;
    TransportFeedbackReport next;
    next.feedback_time = now + TimeDelta::Millis(30);
    for (int i = 0; i < 3; ++i) {
      PacketFeedbackResult r;
      r.sent_packet.sequence_number = seq++;
      r.sent_packet.send_time = now + TimeDelta::Millis(i);
      r.sent_packet.size = DataSize::Bytes(1200);
      r.receive_time = r.sent_packet.send_time + TimeDelta::Millis(10);
      r.arrival_time_offset = next.feedback_time - r.receive_time;
      // These packets belong to no cluster, so a jump to the probe's rate can only come from the
      // held result.
      cc.OnSentPacket(r.sent_packet.size, r.sent_packet.send_time, -1, true, DataSize::Bytes(1200));
      next.packet_feedbacks.push_back(r);
    }
    cc.OnTransportPacketsFeedback(next);
    expect_applied(row.applied_after_completion);
  }
}

}  // namespace
}  // namespace sorvane
