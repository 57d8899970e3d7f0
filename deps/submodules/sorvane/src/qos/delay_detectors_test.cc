/*
 * Exercises the over-use detector, the noise-filtering estimator and the trendline estimator in
 * isolation, with hand-fed deltas. Times are passed as arguments, so no clock is involved and
 * results are repeatable. Expected values are either worked out from the threshold formula or
 * recomputed beside the estimator from its state before the update.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "qos/overuse_estimator.h"
#include "qos/trendline_estimator.h"

namespace sorvane::webrtc {
namespace {

TEST(OveruseDetectorTest, FewDeltasAreNormal) {
  OveruseDetector detector;
  // An offset of 100 is far above the threshold, but a single delta is too little evidence, and
  // the threshold stays at its start value.
  EXPECT_EQ(detector.Detect(100.0, 5.0, 1, 0), BandwidthUsage::kNormal);
  EXPECT_EQ(detector.threshold(), 12.5);
}

TEST(OveruseDetectorTest, OveruseOnThirdSampleAboveThreshold) {
  OveruseDetector detector;
  // T = offset × min(n, 60) = 13 with n = 2 needs offset 6.5.
  EXPECT_EQ(detector.Detect(6.5, 5.0, 2, 0), BandwidthUsage::kNormal);   // 2.5 ms
  EXPECT_EQ(detector.Detect(6.5, 5.0, 2, 1), BandwidthUsage::kNormal);   // 7.5 ms
  // Time above the threshold starts at half a delta, 2.5 ms, and grows by 5 ms per call; 7.5 ms is
  // not enough yet. An unchanged offset does not count as falling.
  EXPECT_EQ(detector.Detect(6.5, 5.0, 2, 2), BandwidthUsage::kOverusing);  // 12.5 ms, counter 3
  // A falling offset above the threshold does not raise over-use again.
  OveruseDetector falling;
  falling.Detect(7.0, 5.0, 2, 0);
  falling.Detect(6.9, 5.0, 2, 1);
  EXPECT_EQ(falling.Detect(6.8, 5.0, 2, 2), BandwidthUsage::kNormal);
  // T is -10 × 2 = -20, below -12.5, and under-use is reported at once, without a waiting time.
  EXPECT_EQ(falling.Detect(-10.0, 5.0, 2, 3), BandwidthUsage::kUnderusing);
}

TEST(OveruseDetectorTest, ThresholdAdaptation) {
  OveruseDetector detector;
  detector.Detect(0.0, 5.0, 2, 1000);  // first update: dt = 0
  EXPECT_EQ(detector.threshold(), 12.5);
  detector.Detect(0.0, 5.0, 2, 1010);
  // 12.5 - 0.039 × 12.5 × 10 = 7.625. The factor 0.039 applies here because |T| is below the
  // threshold.
  EXPECT_DOUBLE_EQ(detector.threshold(), 12.5 + 0.039 * (0 - 12.5) * 10);
  OveruseDetector spike;
  spike.Detect(15.0, 5.0, 2, 1000);  // |T| = 30 > 12.5 + 15: unchanged
  spike.Detect(15.0, 5.0, 2, 1050);
  EXPECT_EQ(spike.threshold(), 12.5);
  OveruseDetector low;
  // The first 100 ms step alone would give 12.5 - 48.75 = -36.25, so the lower bound of 6.0 takes
  // hold.
  for (int i = 0; i < 100; ++i) low.Detect(0.0, 5.0, 2, 1000 + i * 100);
  EXPECT_EQ(low.threshold(), 6.0);
}

TEST(OveruseEstimatorTest, NoiseFloorAndDeltaCap) {
  OveruseEstimator estimator;
  // Equal arrival and send deltas leave no residual, which drives the variance down to its floor,
  // while the 1100 updates run past the delta count's cap.
  for (int i = 0; i < 1100; ++i) estimator.Update(5, 5.0, 0, BandwidthUsage::kNormal, i);
  EXPECT_EQ(estimator.num_of_deltas(), 1000);
  EXPECT_GE(estimator.var_noise(), 1.0);
  EXPECT_NEAR(estimator.offset(), 0.0, 1e-6);
  OveruseEstimator growing;
  for (int i = 0; i < 50; ++i) growing.Update(7, 5.0, 0, BandwidthUsage::kNormal, i);
  EXPECT_GT(growing.offset(), 0.2);
}

// One noise-filter step for a residual sample with the given alpha and a
// 5 ms frame period: beta = (1 - alpha)^(5 × 30 / 1000).
struct NoiseStep {
  double avg;
  double var;
};
NoiseStep ExpectedNoiseStep(double avg, double var, double sample, double alpha) {
  // For 5 ms frames the exponent is 0.15, so beta is about 0.9985 for alpha 0.01 and 0.9997 for
  // alpha 0.002.
  const double beta = std::pow(1 - alpha, 5.0 * 30.0 / 1000.0);
  NoiseStep step;
  step.avg = beta * avg + (1 - beta) * sample;
  // The variance uses the average just updated above, so these two steps cannot be swapped.
  step.var = std::max(1.0, beta * var + (1 - beta) * (step.avg - sample) * (step.avg - sample));
  return step;
}

// The noise filter uses alpha 0.01 up to the 300th delta and 0.002 after it.
// Size deltas of 0 make the residual (t - ts) - offset.
TEST(OveruseEstimatorTest, NoiseAlphaSwitchesAfterThreeHundredDeltas) {
  OveruseEstimator estimator;
  const int64_t arrivals[] = {5, 9, 2, 7, 3};
  for (int i = 1; i <= 302; ++i) {
    const int64_t t = arrivals[i % 5];
    // Average, variance and offset must be read before Update, since the filter step works from
    // the previous values.
    const double avg = estimator.avg_noise();
    const double var = estimator.var_noise();
    // Residuals beyond three standard deviations are clipped, so one outlier cannot pull the
    // filter far.
    const double max_residual = 3.0 * std::sqrt(var);
    const double sample = std::clamp(static_cast<double>(t) - 5.0 - estimator.offset(), -max_residual, max_residual);
    estimator.Update(t, 5.0, 0, BandwidthUsage::kNormal, i);
    ASSERT_EQ(estimator.num_of_deltas(), i);
    const double alpha = i > 300 ? 0.002 : 0.01;
    const NoiseStep want = ExpectedNoiseStep(avg, var, sample, alpha);
    const NoiseStep other = ExpectedNoiseStep(avg, var, sample, i > 300 ? 0.01 : 0.002);
    ASSERT_NEAR(estimator.avg_noise(), want.avg, 1e-9) << i;
    ASSERT_NEAR(estimator.var_noise(), want.var, 1e-9) << i;
    // The two alphas give distinguishable steps, so the check above can fail.
    if (i >= 299) { EXPECT_GT(std::abs(want.avg - other.avg), 1e-6) << i; }
  }
}

TEST(TrendlineEstimatorTest, TrendStaysZeroUntilTwentyGroups) {
  TrendlineEstimator trendline;
  for (int i = 0; i < 19; ++i) {
    trendline.Update(6.0, 5.0, i * 5, 100 + i * 6, 1200, true);
    EXPECT_EQ(trendline.trend(), 0.0) << i;
  }
  // Continues the loop's series as its twentieth group, i = 19: sent at 95, arriving at 100 + 19 ×
  // 6 = 214.
  trendline.Update(6.0, 5.0, 95, 214, 1200, true);
  EXPECT_GT(trendline.trend(), 0.0);
}

TEST(TrendlineEstimatorTest, GrowingDelayIsOveruseAndFallingDelayUnderuse) {
  TrendlineEstimator trendline;
  BandwidthUsage seen = BandwidthUsage::kNormal;
  int64_t arrival = 100;
  for (int i = 0; i < 40; ++i) {
    arrival += 7;  // each 5 ms group arrives 2 ms later than the last
    trendline.Update(7.0, 5.0, i * 5, arrival, 1200, true);
    // Latches the state, so over-use at any point in the 40 groups is enough.
    if (trendline.State() == BandwidthUsage::kOverusing) seen = BandwidthUsage::kOverusing;
  }
  EXPECT_EQ(seen, BandwidthUsage::kOverusing);
  for (int i = 40; i < 80; ++i) {
    // Groups sent 5 ms apart now arrive 3 ms apart, so the delay falls by 2 ms per group; 40 of
    // them outlast the earlier rise.
    arrival += 3;
    trendline.Update(3.0, 5.0, i * 5, arrival, 1200, true);
  }
  EXPECT_EQ(trendline.State(), BandwidthUsage::kUnderusing);
}

TEST(TrendlineEstimatorTest, UncomputedDeltasAreIgnoredAndThresholdBounded) {
  TrendlineEstimator trendline;
  // Deltas of 100 against 0 would suggest a large delay jump, but the false flag keeps them out of
  // both state and threshold.
  trendline.Update(100.0, 0.0, 0, 0, 1200, false);
  EXPECT_EQ(trendline.State(), BandwidthUsage::kNormal);
  EXPECT_EQ(trendline.threshold(), 12.5);
  int64_t arrival = 0;
  for (int i = 0; i < 2000; ++i) {
    arrival += 100;
    trendline.Update(100.5, 100.0, i * 100, arrival, 1200, true);
  }
  EXPECT_LE(trendline.threshold(), 600.0);
  EXPECT_GE(trendline.threshold(), 6.0);
}

}  // namespace
}  // namespace sorvane::webrtc
