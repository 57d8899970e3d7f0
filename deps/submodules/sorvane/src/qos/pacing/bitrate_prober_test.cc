/*
 * Drives the prober through its public calls with hand-made timestamps, so no test waits for real
 * time. Config builds a cluster request and Recorder collects the callbacks, which lets a test
 * check both which cluster ended and why. The cases go from computed targets through the ways a
 * cluster is dropped to activation, burst spacing, completion and an abort while disabled.
 */
#include "qos/pacing/bitrate_prober.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvane::webrtc {
namespace {

// The defaults give a target of 1875 bytes in 5 bursts (1 Mbps for 15 ms) and a recommended burst
// of 250 bytes (1 Mbps for 2 ms).
ProbeClusterConfig Config(int32_t id, int64_t bps = 1000000, int64_t duration_us = 15000, int32_t probes = 5,
                          Timestamp at = Timestamp::Zero(), TimeDelta min_delta = TimeDelta::Millis(2)) {
  ProbeClusterConfig c;
  c.at_time = at;
  c.target_data_rate = DataRate::BitsPerSec(bps);
  c.target_duration = TimeDelta::Micros(duration_us);
  c.min_probe_delta = min_delta;
  c.target_probe_count = probes;
  c.id = id;
  return c;
}

struct Recorder {
  std::vector<std::pair<int32_t, std::string>> aborted;
  std::vector<std::pair<int32_t, int32_t>> completed;
  void Attach(BitrateProber& p) {
    // The lambdas keep a pointer to this recorder, so it must stay alive and in place while the
    // prober can still report.
    p.SetProbeAbortedCallback([this](int32_t id, const std::string& r) { aborted.emplace_back(id, r); });
    p.SetProbeCompletedCallback([this](int32_t id, int32_t n, Timestamp) { completed.emplace_back(id, n); });
  }
};

TEST(BitrateProberTest, ClusterTargets) {
  BitrateProber prober;
  // Makes CreateProbeCluster activate the prober by itself; otherwise CurrentCluster would return
  // nothing without a packet.
  prober.SetAllowProbeWithoutMediaPacket(true);
  prober.CreateProbeCluster(Config(1));
  auto info = prober.CurrentCluster(Timestamp::Zero());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->probe_cluster_min_bytes, 1875);
  EXPECT_EQ(info->probe_cluster_min_probes, 5);
  EXPECT_EQ(info->probe_cluster_id, 1);
}

TEST(BitrateProberTest, PendingLimitDropsOldest) {
  BitrateProber prober;
  Recorder r;
  r.Attach(prober);
  // The sixth request meets a full queue of five and pushes out id 1 before it is added. The
  // request times are equal, so none of the clusters leaves by expiry instead.
  for (int i = 1; i <= 6; ++i) prober.CreateProbeCluster(Config(i));
  EXPECT_EQ(prober.pending_clusters(), 5u);
  ASSERT_EQ(r.aborted.size(), 1u);
  EXPECT_EQ(r.aborted[0], std::make_pair(1, std::string("pending_queue_limit")));
}

TEST(BitrateProberTest, ExpiryReasonsFollowState) {
  struct Row {
    const char* name;
    bool activate;
    int64_t at_us;
    const char* reason;  // nullptr: kept
  } rows[] = {
      {"inactive at 5 s", false, 5000000, "pending_timeout"},
      {"active at 5 s", true, 5000000, "send_timeout"},
      {"inactive just before 5 s", false, 4999999, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BitrateProber prober;
    Recorder r;
    r.Attach(prober);
    prober.CreateProbeCluster(Config(7));
    // 1000 bytes is above the activation bound of min(200, 250) = 200 bytes.
    if (row.activate) prober.OnIncomingPacket(DataSize::Bytes(1000));
    EXPECT_EQ(prober.is_probing(), row.activate);
    const bool removed = prober.RemoveExpiredClusters(Timestamp::Micros(row.at_us));
    EXPECT_EQ(removed, row.reason != nullptr);
    if (row.reason) {
      ASSERT_EQ(r.aborted.size(), 1u);
      EXPECT_EQ(r.aborted[0].second, row.reason);
      EXPECT_FALSE(prober.is_probing());
    } else {
      EXPECT_TRUE(r.aborted.empty());
    }
  }
}

TEST(BitrateProberTest, ScheduleDelayLimit) {
  struct Row {
    int64_t min_delta_ms;
    int64_t late_us;
    // Each spacing is tried exactly at its limit and 1 µs beyond: max(2 × 2, 10) = 10 ms and max(2
    // × 8, 10) = 16 ms.
    bool dropped;
  } rows[] = {{2, 10000, false}, {2, 10001, true}, {8, 16000, false}, {8, 16001, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.min_delta_ms << " ms delta, " << row.late_us << " us late");
    BitrateProber prober;
    Recorder r;
    r.Attach(prober);
    prober.SetAllowProbeWithoutMediaPacket(true);
    // The targets of 12 500 bytes and 50 bursts are far above the one 10-byte burst sent below, so
    // the cluster cannot complete before the delay is tested.
    prober.CreateProbeCluster(
        Config(3, 1000000, 100000, 50, Timestamp::Zero(), TimeDelta::Millis(row.min_delta_ms)));
    prober.ProbeSent(Timestamp::Zero(), DataSize::Bytes(10), 1);  // makes the next probe time finite
    const Timestamp t = prober.NextProbeTime();
    ASSERT_TRUE(t.IsFinite());
    const auto info = prober.CurrentCluster(t + TimeDelta::Micros(row.late_us));
    // There is a single cluster, so dropping it empties the queue and no info comes back.
    EXPECT_EQ(!info.has_value(), row.dropped);
    if (row.dropped) {
      ASSERT_EQ(r.aborted.size(), 1u);
      EXPECT_EQ(r.aborted[0].second, "schedule_delay");
    }
  }
}

TEST(BitrateProberTest, ActivationNeedsLargeEnoughPacket) {
  struct Row {
    int64_t packet_bytes;
    bool allow_without_media;
    bool active;
  } rows[] = {{150, false, false}, {200, false, true}, {0, true, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.packet_bytes);
    BitrateProber prober;
    prober.SetAllowProbeWithoutMediaPacket(row.allow_without_media);
    // 2 Mbps × 2 ms = 500 bytes recommended.
    prober.CreateProbeCluster(Config(1, 2000000, 15000, 5));
    EXPECT_EQ(prober.RecommendedMinProbeSize(), DataSize::Bytes(500));
    if (row.packet_bytes) prober.OnIncomingPacket(DataSize::Bytes(row.packet_bytes));
    EXPECT_EQ(prober.is_probing(), row.active);
  }
}

TEST(BitrateProberTest, CompletesAfterTargetsAndSpacesBursts) {
  BitrateProber prober;
  Recorder r;
  r.Attach(prober);
  // The targets are 1875 bytes and 2 bursts. The first burst of 1000 bytes meets neither, the
  // second brings 2000 bytes in 2 bursts and meets both.
  prober.CreateProbeCluster(Config(9, 1000000, 15000, 2));
  prober.OnIncomingPacket(DataSize::Bytes(1000));
  ASSERT_TRUE(prober.is_probing());
  EXPECT_TRUE(prober.NextProbeTime().IsMinusInfinity());
  prober.ProbeSent(Timestamp::Millis(100), DataSize::Bytes(1000), 2);
  // 1000 bytes at 1 Mbps = 8 ms, later than the 2 ms minimum spacing.
  EXPECT_EQ(prober.NextProbeTime(), Timestamp::Millis(108));
  prober.ProbeSent(Timestamp::Millis(108), DataSize::Bytes(1000), 3);
  ASSERT_EQ(r.completed.size(), 1u);
  // The completion reports the packets of both bursts, 2 + 3 = 5.
  EXPECT_EQ(r.completed[0], std::make_pair(9, 5));
  EXPECT_FALSE(prober.is_probing());
  EXPECT_TRUE(prober.NextProbeTime().IsPlusInfinity());
}

TEST(BitrateProberTest, AbortAllAndDisable) {
  BitrateProber prober;
  Recorder r;
  r.Attach(prober);
  prober.CreateProbeCluster(Config(1));
  prober.CreateProbeCluster(Config(2));
  // Disabled before the packet arrives, so the packet finds two queued clusters and still must not
  // start them.
  prober.SetEnabled(false);
  prober.OnIncomingPacket(DataSize::Bytes(1000));
  EXPECT_FALSE(prober.is_probing());
  prober.AbortAllClusters("probe_hold");
  ASSERT_EQ(r.aborted.size(), 2u);
  EXPECT_EQ(r.aborted[0], std::make_pair(1, std::string("probe_hold")));
  EXPECT_EQ(r.aborted[1].first, 2);
  // The abort empties the queue but must not turn the prober back to inactive.
  EXPECT_EQ(prober.state(), BitrateProber::ProbingState::kDisabled);
  EXPECT_TRUE(prober.NextExpiryTime().IsPlusInfinity());
}

}  // namespace
}  // namespace sorvane::webrtc
