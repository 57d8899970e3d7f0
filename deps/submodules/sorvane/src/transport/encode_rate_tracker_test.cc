/*
 * Drives the tracker and the estimator with hand-made millisecond clocks, so results depend on no
 * real time. The tracker cases cover the output-to-budget ratio and its clamp, the neutral answer
 * for a short history, the budget taken out by drops, the reset on a backward clock and the limits
 * on stored history. The estimator case follows one instance through measuring, a long gap and
 * changed caps.
 */
#include "transport/encode_rate_tracker.h"

#include <gtest/gtest.h>

namespace sorvane {
namespace {

// Frames every `interval_ms` for `duration_ms`, each of `bytes`.
double FactorAfter(int32_t target_bps, int64_t interval_ms, int64_t duration_ms, uint64_t bytes) {
  EncodeRateTracker tracker;
  tracker.SetTargetBps(target_bps, 0);
  int64_t t = 0;
  for (; t <= duration_ms; t += interval_ms) {
    tracker.RecordInput(t, false);
    tracker.AddEncodedFrame(bytes, false, t);
  }
  // The loop leaves t one interval past the last frame, so this asks at that frame's own time.
  return tracker.UtilizationFactor(t - interval_ms);
}

TEST(EncodeRateTrackerTest, FactorFollowsOutputAgainstBudget) {
  struct Case {
    const char* name;
    uint64_t bytes;
    double expected;
  } cases[] = {
      // 1 Mbps at 25 fps allows 5000 bytes per frame.
      {"at target", 5000, 1.0},
      {"three times target", 15000, 2.0},
      {"below target", 2500, 1.0},
      {"one and a half", 7500, 1.5},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(FactorAfter(1000000, 40, 2000, c.bytes), c.expected, 0.03) << c.name;
  }
}

TEST(EncodeRateTrackerTest, ShortHistoryIsNeutral) {
  EncodeRateTracker tracker;
  tracker.SetTargetBps(1000, 0);
  tracker.AddEncodedFrame(100000, true, 0);
  tracker.AddEncodedFrame(100000, false, 100);
  EXPECT_EQ(tracker.UtilizationFactor(100), 1.0);  // two frames
  tracker.AddEncodedFrame(100000, false, 200);
  EXPECT_EQ(tracker.UtilizationFactor(499), 1.0);  // oldest under 500 ms
  EXPECT_GT(tracker.UtilizationFactor(500), 1.0);
}

TEST(EncodeRateTrackerTest, DropWindowsLeaveTheirBudgetOut) {
  for (bool dropped : {true, false}) {
    EncodeRateTracker tracker;
    tracker.SetTargetBps(1000000, 0);
    int64_t t = 0;
    for (int i = 0; t <= 3000; ++i, t += 40) {
      if (i % 2 == 1) {
        tracker.RecordInput(t, dropped);
      } else {
        tracker.RecordInput(t, false);
        tracker.AddEncodedFrame(10000, false, t);
      }
    }
    const double factor = tracker.UtilizationFactor(t - 40);
    if (dropped) {
      // 38 frames of 80,000 bits make 3,040,000. Of 3,000,000 granted bits the 38 drop windows
      // take 1,520,000, and the last frame adds 80,000: 3,040,000 / 1,560,000 is about 1.95.
      EXPECT_NEAR(factor, 1.95, 0.06);
    } else {
      EXPECT_NEAR(factor, 1.0, 0.02);
    }
  }
}

TEST(EncodeRateTrackerTest, BackwardsTimeResetsAndHistoryIsBounded) {
  EncodeRateTracker tracker;
  tracker.SetTargetBps(1000000, 1000);
  tracker.AddEncodedFrame(10, false, 1000);
  tracker.RecordInput(1010, false);
  tracker.RecordInput(1020, true);
  EXPECT_EQ(tracker.drop_windows().size(), 1u);
  tracker.AddEncodedFrame(10, false, 500);  // time went backwards
  EXPECT_EQ(tracker.encoded_frames().size(), 1u);
  EXPECT_TRUE(tracker.drop_windows().empty());
  EXPECT_EQ(tracker.budget_bits(), 0.0);

  EncodeRateTracker many;
  for (int i = 0; i < 721; ++i) many.AddEncodedFrame(1, false, 10000 + i);
  EXPECT_EQ(many.encoded_frames().size(), 720u);
  EXPECT_EQ(many.encoded_frames().front().time_ms, 10001);
  // 13002 is 3001 ms after the front entry, one past the window; the next entry is exactly 3000 ms
  // old and stays.
  many.Cull(10001 + 3001);
  EXPECT_EQ(many.encoded_frames().front().time_ms, 10002);
}

TEST(EncodeRateTrackerTest, LateOrFirstDropMakesNoWindow) {
  EncodeRateTracker tracker;
  tracker.RecordInput(0, true);  // nothing before it
  tracker.RecordInput(2000, true);  // more than a second later
  EXPECT_TRUE(tracker.drop_windows().empty());
}

TEST(EncoderFrameRateEstimatorTest, MeasuresAndResetsOnGaps) {
  EncoderFrameRateEstimator estimator;
  EXPECT_EQ(estimator.Update(0, 60), std::optional<uint8_t>(60));  // first stamp reports the cap
  std::optional<uint8_t> value;
  for (int64_t t = 33; t <= 990; t += 33) value = estimator.Update(t, 60);
  EXPECT_FALSE(value.has_value());  // under a second since the last report
  value = estimator.Update(1023, 60);
  ASSERT_TRUE(value.has_value());
  // The stamp at 0 has left the window: 30 intervals over 990 ms round to 30.
  EXPECT_EQ(*value, 30);
  EXPECT_EQ(estimator.Update(3100, 60), std::optional<uint8_t>(60));  // gap over 2 s
  EXPECT_EQ(estimator.Update(3133, 30), std::optional<uint8_t>(30));  // cap changed
  // The cap changed again, so this is a restart and not a measured rate held down to 1.
  EXPECT_EQ(estimator.Update(3166, 1), std::optional<uint8_t>(1));
}

}  // namespace
}  // namespace sorvane
