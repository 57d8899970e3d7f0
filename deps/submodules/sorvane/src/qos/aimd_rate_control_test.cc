#include "qos/aimd_rate_control.h"

#include <gtest/gtest.h>

namespace sorvane::webrtc {
namespace {

const Timestamp kT0 = Timestamp::Seconds(100);

RateControlInput Over(int64_t bps) { return {BandwidthUsage::kOverusing, DataRate::BitsPerSec(bps)}; }
RateControlInput Normal(int64_t bps) { return {BandwidthUsage::kNormal, DataRate::BitsPerSec(bps)}; }

TEST(AimdRateControlTest, FirstOveruseInitializesAndBacksOff) {
  struct Row {
    int64_t throughput;
    int64_t expected;
  };
  const Row rows[] = {{1000000, 845000}, {5000, 5000}, {100000, 80000}, {5882, 5000}};
  for (const Row& row : rows) {
    AimdRateControl control(true);
    EXPECT_FALSE(control.ValidEstimate());
    EXPECT_EQ(control.Update(Over(row.throughput), kT0).bps(), row.expected) << row.throughput;
    EXPECT_TRUE(control.ValidEstimate());
  }
}

TEST(AimdRateControlTest, MultiplicativeIncreaseWithoutCapacityEstimate) {
  AimdRateControl control(true);
  control.SetStartBitrate(DataRate::BitsPerSec(1000000));
  // hold → increase stamps the change time, so no time has elapsed: +1000 bps.
  control.Update(Normal(1000000), kT0);
  EXPECT_EQ(control.LatestEstimate().bps(), 1001000);
  control.Update(Normal(1000000), kT0 + TimeDelta::Seconds(1));
  EXPECT_EQ(control.LatestEstimate().bps(), 1081080);
  // Never above 1.5 × throughput + 10 kbps.
  control.Update(Normal(700000), kT0 + TimeDelta::Seconds(2));
  EXPECT_EQ(control.LatestEstimate().bps(), 1081080);
  control.Update(Normal(760000), kT0 + TimeDelta::Seconds(3));
  EXPECT_EQ(control.LatestEstimate().bps(), 1150000);
  // Elapsed time is capped at one second.
  control.Update(Normal(2000000), kT0 + TimeDelta::Seconds(6));
  EXPECT_EQ(control.LatestEstimate().bps(), 1242000);
}

TEST(AimdRateControlTest, AdditiveIncreaseAfterOveruse) {
  AimdRateControl control(true);
  control.SetStartBitrate(DataRate::BitsPerSec(1000000));
  control.Update(Over(1000000), kT0);
  EXPECT_EQ(control.LatestEstimate().bps(), 845000);
  EXPECT_TRUE(control.link_capacity().has_estimate());
  control.Update(Normal(845000), kT0 + TimeDelta::Millis(100));  // hold → increase, no growth yet
  EXPECT_EQ(control.LatestEstimate().bps(), 845000);
  control.Update(Normal(845000), kT0 + TimeDelta::Millis(1100));
  // frame = 845000 × 33333 µs → 3521 bytes, 3 packets of 1174 bytes; response
  // time 2 × (200 + 100) ms; 1174 × 8 / 0.6 = 15653 bps per second.
  EXPECT_EQ(control.LatestEstimate().bps(), 845000 + 15653);
}

TEST(AimdRateControlTest, NoIncreaseInAlrOnSendSide) {
  AimdRateControl control(true);
  control.SetStartBitrate(DataRate::BitsPerSec(500000));
  control.SetInApplicationLimitedRegion(true);
  control.Update(Normal(100000), kT0);
  control.Update(Normal(100000), kT0 + TimeDelta::Seconds(1));
  EXPECT_EQ(control.LatestEstimate().bps(), 500000);
  AimdRateControl receive_side(false);
  receive_side.SetStartBitrate(DataRate::BitsPerSec(500000));
  receive_side.SetInApplicationLimitedRegion(true);
  receive_side.Update(Normal(500000), kT0);
  EXPECT_GT(receive_side.LatestEstimate().bps(), 500000);
}

TEST(AimdRateControlTest, InitializesFromThroughputAfterFiveSeconds) {
  AimdRateControl control(true);
  control.Update(Normal(700000), kT0);
  EXPECT_FALSE(control.ValidEstimate());
  control.Update(Normal(700000), kT0 + TimeDelta::Seconds(5));
  EXPECT_FALSE(control.ValidEstimate());
  control.Update(Normal(700000), kT0 + TimeDelta::Micros(5000001));
  EXPECT_TRUE(control.ValidEstimate());
  EXPECT_EQ(control.LatestEstimate().bps(), 701000);
}

TEST(AimdRateControlTest, FeedbackIntervalTable) {
  struct Row {
    int64_t bitrate;
    int64_t interval_us;
  };
  const Row rows[] = {{1000000, 200000}, {100000, 200000}, {20000, 640000}, {5000, 1000000}, {60000, 213333}};
  for (const Row& row : rows) {
    AimdRateControl control(true);
    control.SetStartBitrate(DataRate::BitsPerSec(row.bitrate));
    EXPECT_EQ(control.GetFeedbackInterval().us(), row.interval_us) << row.bitrate;
  }
}

TEST(AimdRateControlTest, TimeToReduceFurtherAndExpectedPeriod) {
  AimdRateControl control(true);
  control.SetStartBitrate(DataRate::BitsPerSec(1000000));
  EXPECT_TRUE(control.TimeToReduceFurther(kT0, DataRate::BitsPerSec(900000)));  // no change yet
  EXPECT_EQ(control.GetExpectedBandwidthPeriod(), TimeDelta::Seconds(3));
  control.SetRtt(TimeDelta::Millis(50));
  control.Update(Over(900000), kT0);
  EXPECT_FALSE(control.TimeToReduceFurther(kT0 + TimeDelta::Millis(49), DataRate::BitsPerSec(700000)));
  EXPECT_FALSE(control.TimeToReduceFurther(kT0 + TimeDelta::Millis(49), DataRate::BitsPerSec(380000)));
  EXPECT_TRUE(control.TimeToReduceFurther(kT0 + TimeDelta::Millis(49), DataRate::BitsPerSec(379999)));
  EXPECT_TRUE(control.TimeToReduceFurther(kT0 + TimeDelta::Millis(50), DataRate::BitsPerSec(700000)));
  // last decrease 1 000 000 − 760 000 = 240 000 bps.
  const TimeDelta period = control.GetExpectedBandwidthPeriod();
  EXPECT_GE(period, TimeDelta::Seconds(2));
  EXPECT_LE(period, TimeDelta::Seconds(50));
}

TEST(LinkCapacityEstimatorTest, DeviationStaysWithinBounds) {
  LinkCapacityEstimator estimator;
  EXPECT_TRUE(estimator.UpperBound().IsPlusInfinity());
  EXPECT_EQ(estimator.LowerBound(), DataRate::Zero());
  estimator.OnOveruseDetected(DataRate::BitsPerSec(1000000));
  EXPECT_EQ(estimator.estimate(), DataRate::BitsPerSec(1000000));
  EXPECT_DOUBLE_EQ(estimator.deviation(), static_cast<double>(0.4f));
  estimator.OnOveruseDetected(DataRate::BitsPerSec(100000));
  EXPECT_EQ(estimator.estimate(), DataRate::BitsPerSec(955000));
  EXPECT_DOUBLE_EQ(estimator.deviation(), 2.5);
}

}  // namespace
}  // namespace sorvane::webrtc
