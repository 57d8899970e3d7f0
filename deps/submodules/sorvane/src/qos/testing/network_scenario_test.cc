#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "qos/testing/network_simulator.h"
#include "qos/testing/scenarios.h"

namespace sorvane::webrtc::testing {
namespace {

void PrintSummary(const ScenarioConfig& c, const ScenarioResult& r) {
  std::printf("%s: utilisation %.3f (media %.3f), within [0.7,1.05] %.3f, queue delay p50 %.1f ms p95 %.1f ms, "
              "loss %.4f, mean target %lld bps, probes %lld\n",
              c.name.c_str(), r.Utilisation(), r.MediaUtilisation(), r.FractionWithin(0.7, 1.05, c.warm_up, c.duration),
              r.QueueDelayPercentileMs(0.5), r.QueueDelayPercentileMs(0.95), r.LossRatio(),
              static_cast<long long>(r.MeanTarget(c.warm_up, c.duration).bps()),
              static_cast<long long>(r.probe_clusters));
}

DataRate TargetPercentile(const ScenarioResult& r, double p, TimeDelta from) {
  std::vector<DataRate> values;
  for (const Sample& s : r.samples) {
    if (s.at >= from) values.push_back(s.target);
  }
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * (values.size() - 1))];
}

// Every converging link: the target stays within [0.7, 1.05] × capacity for
// at least 90 % of the samples after warm-up, and the 95th percentile of the
// queueing delay stays under 100 ms.
class ConvergenceTest : public ::testing::TestWithParam<ScenarioConfig> {};

TEST_P(ConvergenceTest, TargetTracksCapacityWithShortQueues) {
  const ScenarioConfig c = GetParam();
  const ScenarioResult r = RunScenario(c);
  PrintSummary(c, r);
  EXPECT_GE(r.FractionWithin(0.7, 1.05, c.warm_up, c.duration), 0.9) << c.name;
  EXPECT_LT(r.QueueDelayPercentileMs(0.95), 100.0) << c.name;
  EXPECT_EQ(r.packets_lost, 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Links, ConvergenceTest,
                         ::testing::Values(Link2Mbps20ms(), Link10Mbps50ms(), Link1Mbps300ms()),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           std::replace(n.begin(), n.end(), '.', '_');
                           return n;
                         });

// Why the 10 Mbps/50 ms link stays below 90 % utilisation within a minute.
// The sender fills its target, so utilisation is the mean target over the
// capacity. After the start-up overshoot the controller cuts twice; the
// second cut falls below the capacity estimate's lower bound and re-seeds it
// lower, and from there the rate climbs additively by one average packet per
// 2 × (RTT + 100 ms): about 28 kbps per second, 0.3 % of this link.
TEST(NetworkScenarioTest, TenMbpsLinkClimbsAdditivelyAfterStartUpOvershoot) {
  const ScenarioConfig c = Link10Mbps50ms();
  const ScenarioResult r = RunScenario(c);
  PrintSummary(c, r);
  const double mean_target_ratio = r.MeanTarget(c.warm_up, c.duration) / c.capacity;
  EXPECT_NEAR(r.Utilisation(), mean_target_ratio, 0.02);
  EXPECT_GE(r.Utilisation(), 0.75);
  const DataRate early = r.MeanTarget(TimeDelta::Seconds(20), TimeDelta::Seconds(21));
  const DataRate late = r.MeanTarget(TimeDelta::Seconds(54), TimeDelta::Seconds(55));
  const double climb_bps_per_s = (late - early).bps_double() / 34.0;
  std::printf("additive climb 20-55 s: %.0f bps per second\n", climb_bps_per_s);
  EXPECT_GT(climb_bps_per_s, 15000.0);
  EXPECT_LT(climb_bps_per_s, 40000.0);
  // Still short of the capacity at the end of the run.
  EXPECT_LT(late, c.capacity * 0.9);
}

TEST(NetworkScenarioTest, OnePercentRandomLossKeepsNearCapacity) {
  const ScenarioConfig c = RandomLoss(0.01);
  const ScenarioResult r = RunScenario(c);
  PrintSummary(c, r);
  EXPECT_NEAR(r.LossRatio(), 0.01, 0.003);
  EXPECT_GE(r.FractionWithin(0.7, 1.05, c.warm_up, c.duration), 0.9);
  EXPECT_GE(r.MeanTarget(c.warm_up, c.duration).bps(), 0.8 * c.capacity.bps());
}

TEST(NetworkScenarioTest, HostDirectLanEnablesLowLatencyPacingUntilRttRises) {
  const ScenarioConfig c = HostDirectLan();
  const ScenarioResult r = RunScenario(c);
  PrintSummary(c, r);
  ASSERT_EQ(r.low_latency_switches.size(), 2u);
  EXPECT_TRUE(r.low_latency_switches[0].enabled);
  EXPECT_EQ(r.low_latency_switches[0].reason, "healthy_host_direct_lan");
  EXPECT_LT(r.low_latency_switches[0].at, TimeDelta::Seconds(2));
  EXPECT_FALSE(r.low_latency_switches[1].enabled);
  EXPECT_EQ(r.low_latency_switches[1].reason, "rtt_exceeded");
  EXPECT_GE(r.low_latency_switches[1].at, TimeDelta::Seconds(40));
  EXPECT_LT(r.low_latency_switches[1].at, TimeDelta::Seconds(41));
  // While active the pacer runs at 100 Mbps (2.5 × a 20 Mbps target stays
  // below it); afterwards at 2.5 × the target.
  for (const Sample& s : r.samples) {
    if (s.at < TimeDelta::Seconds(5)) continue;
    if (s.low_latency) {
      EXPECT_EQ(s.pacing, DataRate::BitsPerSec(100000000)) << s.at.ms();
    } else {
      EXPECT_EQ(s.pacing, s.target * 2.5) << s.at.ms();
    }
  }
  // The controller's ceiling (20 Mbps) holds the target below this link.
  EXPECT_EQ(r.MeanTarget(c.warm_up, TimeDelta::Seconds(40)), DataRate::BitsPerSec(20000000));
  EXPECT_LT(r.QueueDelayPercentileMs(0.95, c.warm_up, TimeDelta::Seconds(40)), 20.0);
}

// Fraction of the samples after warm-up for which `pred` holds.
template <typename Pred>
double FractionOfSamples(const ScenarioResult& r, TimeDelta from, Pred pred) {
  int total = 0, hits = 0;
  for (const Sample& s : r.samples) {
    if (s.at < from) continue;
    ++total;
    if (pred(s)) ++hits;
  }
  return total > 0 ? static_cast<double>(hits) / total : 0.0;
}

// With heavy random loss the loss-based estimator holds the target below the
// delay-based one, between half of and about its instant upper bound of
// 100 kbps ÷ (loss − 5 %).
class HeavyLossTest : public ::testing::TestWithParam<double> {};

TEST_P(HeavyLossTest, TargetIsCappedNearInstantUpperBound) {
  const double loss = GetParam();
  const ScenarioConfig c = HeavyLoss(loss);
  const ScenarioResult r = RunScenario(c);
  PrintSummary(c, r);
  const double bound_bps = 100000.0 / (loss - 0.05);
  const double mean = static_cast<double>(r.MeanTarget(c.warm_up, c.duration).bps());
  std::printf("mean target %.2f x the instant upper bound\n", mean / bound_bps);
  EXPECT_LE(mean, 1.05 * bound_bps) << loss;
  EXPECT_GE(mean, 0.5 * bound_bps) << loss;
  EXPECT_LE(TargetPercentile(r, 0.9, c.warm_up).bps(), 1.35 * bound_bps) << loss;
  EXPECT_GE(FractionOfSamples(r, c.warm_up, [](const Sample& s) { return s.loss_state != 3; }), 0.9) << loss;
}

INSTANTIATE_TEST_SUITE_P(Loss, HeavyLossTest, ::testing::Values(0.10, 0.15),
                         [](const auto& info) { return "Loss" + std::to_string(static_cast<int>(info.param * 100)); });

// Above 20 % average loss the estimator's preference for higher bandwidth
// turns into one for lower bandwidth, so the target sinks to the 300 kbps
// minimum even though the instant upper bound (500 kbps at 25 %) is higher.
TEST(NetworkScenarioTest, TwentyFivePercentLossHoldsTargetAtMinimum) {
  const ScenarioConfig c = HeavyLoss(0.25);
  const ScenarioResult r = RunScenario(c);
  PrintSummary(c, r);
  const DataRate min_rate = DataRate::BitsPerSec(300000);
  double loss_sum = 0;
  int loss_samples = 0;
  for (const Sample& s : r.samples) {
    if (s.at < c.warm_up) continue;
    loss_sum += s.average_loss;
    ++loss_samples;
  }
  std::printf("mean reported loss %.3f\n", loss_sum / loss_samples);
  EXPECT_GT(loss_sum / loss_samples, 0.2);
  EXPECT_GE(FractionOfSamples(r, c.warm_up, [&](const Sample& s) { return s.target <= min_rate * 1.01; }), 0.85);
  EXPECT_GE(r.MeanTarget(c.warm_up, c.duration), min_rate);
  EXPECT_GE(FractionOfSamples(r, c.warm_up, [](const Sample& s) { return s.target < s.loss_upper_bound; }), 0.9);
}

TEST(NetworkScenarioTest, CapacityDropIsFollowedWithinTwoSeconds) {
  const ScenarioConfig c = CapacityDrop();
  const ScenarioResult r = RunScenario(c);
  PrintSummary(c, r);
  const auto reacted = r.FirstTargetAtOrBelow(DataRate::KilobitsPerSec(2500) * 1.1, TimeDelta::Seconds(30));
  ASSERT_TRUE(reacted.has_value());
  EXPECT_LE(*reacted, TimeDelta::Seconds(32));
  EXPECT_GE(r.FractionWithin(0.7, 1.05, TimeDelta::Seconds(35), c.duration), 0.9);
  // The drop-tail buffer was sized for 10 Mbps, so the queue left behind by
  // the drop drains only at the gap between capacity and target.
  for (int t = 30; t < 60; t += 2) {
    std::printf("queue delay p95 %d-%d s: %.1f ms\n", t, t + 2,
                r.QueueDelayPercentileMs(0.95, TimeDelta::Seconds(t), TimeDelta::Seconds(t + 2)));
  }
  EXPECT_LT(r.QueueDelayPercentileMs(0.95, TimeDelta::Seconds(42), c.duration), 100.0);
}

TEST(NetworkScenarioTest, CapacityRiseIsFoundByProbes) {
  const ScenarioConfig c = CapacityRiseApplicationLimited();
  const ScenarioResult r = RunScenario(c);
  PrintSummary(c, r);
  const bool probed_after_rise = std::any_of(r.probe_times.begin(), r.probe_times.end(), [](TimeDelta t) {
    return t >= TimeDelta::Seconds(20) && t < TimeDelta::Seconds(26);
  });
  EXPECT_TRUE(probed_after_rise);
  const auto recovered = r.FirstTargetAtOrAbove(DataRate::KilobitsPerSec(7000), TimeDelta::Seconds(20));
  ASSERT_TRUE(recovered.has_value());
  EXPECT_LE(*recovered, TimeDelta::Seconds(26));
  EXPECT_GE(r.FractionWithin(0.7, 1.05, TimeDelta::Seconds(40), c.duration), 0.9);
}

// A sender that always fills its target never becomes application limited,
// so no probe follows the rise; rate control climbs on its own.
TEST(NetworkScenarioTest, CapacityRiseWithFullyLoadedSenderIsClimbedByRateControl) {
  const ScenarioConfig c = CapacityRiseFullyLoaded();
  const ScenarioResult r = RunScenario(c);
  PrintSummary(c, r);
  const auto recovered = r.FirstTargetAtOrAbove(DataRate::KilobitsPerSec(7000), TimeDelta::Seconds(20));
  ASSERT_TRUE(recovered.has_value());
  std::printf("reached 7 Mbps %.1f s after the rise\n", (*recovered - TimeDelta::Seconds(20)).seconds_double());
  EXPECT_LE(*recovered, TimeDelta::Seconds(55));
}

TEST(NetworkScenarioTest, JitterAndBurstLossStayUsable) {
  const ScenarioConfig c = JitterAndBurstLoss();
  const ScenarioResult r = RunScenario(c);
  PrintSummary(c, r);
  EXPECT_GT(r.LossRatio(), 0.0);
  EXPECT_GE(r.FractionWithin(0.5, 1.05, c.warm_up, c.duration), 0.9);
  EXPECT_LT(r.QueueDelayPercentileMs(0.95), 100.0);
}

// Packets that the jitter delays past later ones are late, not lost: the
// loss-based estimator sees about the link's own 1 %, and the target stays
// near the capacity.
TEST(NetworkScenarioTest, JitterThatReordersIsNotTakenForLoss) {
  const ScenarioConfig c = ReorderingMobileLink();
  const ScenarioResult r = RunScenario(c);
  PrintSummary(c, r);
  double loss = 0;
  int samples = 0;
  for (const Sample& s : r.samples) {
    if (s.at < c.warm_up) continue;
    loss += s.average_loss;
    ++samples;
  }
  ASSERT_GT(samples, 0);
  std::printf("the estimator's average loss %.4f, the link's %.4f\n", loss / samples, r.LossRatio());
  EXPECT_NEAR(r.LossRatio(), 0.01, 0.003);
  EXPECT_LT(loss / samples, 2 * r.LossRatio());
  EXPECT_GE(r.FractionWithin(0.7, 1.05, c.warm_up, c.duration), 0.9);
}

TEST(NetworkScenarioTest, SameSeedGivesSameRun) {
  ScenarioConfig c = JitterAndBurstLoss();
  c.duration = TimeDelta::Seconds(15);
  const ScenarioResult a = RunScenario(c);
  const ScenarioResult b = RunScenario(c);
  ASSERT_EQ(a.samples.size(), b.samples.size());
  for (size_t i = 0; i < a.samples.size(); ++i) EXPECT_EQ(a.samples[i].target, b.samples[i].target) << i;
  EXPECT_EQ(a.packets_lost, b.packets_lost);
  c.seed = 2;
  const ScenarioResult other = RunScenario(c);
  EXPECT_NE(a.packets_lost, other.packets_lost);
}

}  // namespace
}  // namespace sorvane::webrtc::testing
