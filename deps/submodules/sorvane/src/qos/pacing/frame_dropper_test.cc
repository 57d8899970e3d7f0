/*
 * Checks the dropper in two ways: simulated streams that call Leak, DropFrame and Fill per frame,
 * and single steps whose inner state is set through a friend class. The streams show the long-run
 * behaviour at and above the target, the single steps the exact spreads, patterns and scaling.
 */
#include "qos/pacing/frame_dropper.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvane {

class FrameDropperTestPeer {
 public:
  static void SetDropRatio(FrameDropper& d, float r) {
    // After the reset, the first sample becomes the filter's value, so the ratio is set directly
    // instead of being smoothed.
    d.drop_ratio_.Reset(0.9f);
    d.drop_ratio_.Apply(1.0f, r);
  }
  static void SetAccumulator(FrameDropper& d, float kbits) { d.accumulator_ = kbits; }
};

namespace {

TEST(FrameDropperTest, SteadyTargetSizedFramesNeverDrop) {
  FrameDropper d;
  d.SetRates(300, 30);
  for (int i = 0; i < 300; ++i) {
    // Each Leak drains 300 / 30 = 10 kbit, just what the Fill of the previous round added, so the
    // bucket never builds up.
    d.Leak(30);
    EXPECT_FALSE(d.DropFrame()) << "frame " << i;
    d.Fill(1250, true);  // 10 kbit
  }
  EXPECT_LE(d.accumulator_kbits(), 10.01f);
}

TEST(FrameDropperTest, LargeFramesAreSpread) {
  struct Row {
    const char* name;
    bool delta;
    uint64_t bytes;
    bool spread;
  } rows[] = {
      {"key frame 100 kbit", false, 12500, true},
      {"delta 40 kbit vs 10 kbit average", true, 5000, true},
      {"delta 25 kbit vs 10 kbit average", true, 3125, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FrameDropper d;
    d.SetRates(300, 30);
    if (row.delta) d.Fill(1250, true);  // average of 10 kbit
    const float before = d.accumulator_kbits();
    d.Fill(row.bytes, row.delta);
    if (row.spread) {
      EXPECT_EQ(d.large_frame_count(), 15);
      EXPECT_NEAR(d.large_frame_chunk_kbits(), row.bytes * 8.0f / 1000.0f / 15.0f, 1e-3);
      EXPECT_FLOAT_EQ(d.accumulator_kbits(), before);
    } else {
      EXPECT_EQ(d.large_frame_count(), 0);
      EXPECT_NEAR(d.accumulator_kbits() - before, 25.0f, 1e-3);
    }
  }
}

TEST(FrameDropperTest, DropPatterns) {
  struct Row {
    float ratio;
    const char* pattern;  // D = drop, K = keep
  } rows[] = {{0.75f, "DDDKDDDK"}, {0.25f, "DKKKDKKK"}, {0.0f, "KKKK"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ratio);
    FrameDropper d;
    FrameDropperTestPeer::SetDropRatio(d, row.ratio);
    std::string pattern;
    for (size_t i = 0; i < std::string(row.pattern).size(); ++i) pattern += d.DropFrame() ? 'D' : 'K';
    EXPECT_EQ(pattern, row.pattern);
  }
}

TEST(FrameDropperTest, DropRunsAreBounded) {
  FrameDropper d;
  d.SetRates(300, 30);
  FrameDropperTestPeer::SetDropRatio(d, 1.0f);
  // The filter caps the ratio at 0.96, which keeps even a full overflow from dropping everything.
  EXPECT_FLOAT_EQ(d.drop_ratio(), 0.96f);
  int run = 0;
  int longest = 0;
  for (int i = 0; i < 200; ++i) {
    if (d.DropFrame()) {
      longest = std::max(longest, ++run);
    } else {
      run = 0;
    }
  }
  // 1 / (1 - 0.96) - 1 = 24, below the four-second bound of 120 frames.
  EXPECT_EQ(longest, 24);  // at least one frame in 25 is kept
}

TEST(FrameDropperTest, OvershootRaisesDropRatio) {
  FrameDropper d;
  d.SetRates(300, 30);
  int dropped = 0;
  for (int i = 0; i < 300; ++i) {
    d.Leak(30);
    if (d.DropFrame()) {
      ++dropped;
      // A dropped frame is not encoded, so it adds nothing to the bucket.
      continue;
    }
    d.Fill(5000, true);  // 40 kbit per kept frame, four times the target
  }
  EXPECT_GT(d.drop_ratio(), 0.5f);
  // At four times the target about three frames in four have to go; more than half is asserted, to
  // leave room for the start-up.
  EXPECT_GT(dropped, 150);
}

TEST(FrameDropperTest, LowerTargetScalesBucket) {
  FrameDropper d;
  d.SetRates(300, 30);
  // 200 kbit is above the coming limit of 75, so SetRates scales it to 200 × 150 / 300 = 100.
  FrameDropperTestPeer::SetAccumulator(d, 200);
  d.SetRates(150, 30);
  EXPECT_FLOAT_EQ(d.accumulator_kbits(), 100);
  EXPECT_FLOAT_EQ(d.accumulator_max_kbits(), 75);
}

}  // namespace
}  // namespace sorvane
