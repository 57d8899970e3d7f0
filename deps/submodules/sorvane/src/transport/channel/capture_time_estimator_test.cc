/*
 * Feeds synthetic reports and offsets with fixed times, so that refusals, queue resets and the
 * estimate itself can be worked out by hand. AddReports() leaves the newest report at kUnix and
 * kNow, with RTP time rtp0 + (count - 1) * 90000.
 */
#include "transport/channel/capture_time_estimator.h"

#include <gtest/gtest.h>

namespace sorvane {
namespace {

constexpr int64_t kNow = 100'000'000;
constexpr int64_t kUnix = 1'700'000'000'000'000;
// kUnix + kOffset is 99,980,000, which is 20 ms before kNow.
constexpr int64_t kOffset = kNow - kUnix - 20'000;  // sender's clock to ours, 20 ms transit

// Sender reports one second apart at 90 kHz, the newest just before now.
void AddReports(CaptureTimeEstimator& e, int count, uint32_t rtp0 = 1000) {
  for (int i = 0; i < count; ++i) {
    const int64_t back = count - 1 - i;
    e.AddSenderReportSample(rtp0 + static_cast<uint32_t>(i) * 90000, kUnix - back * 1'000'000,
                            kNow - back * 1'000'000);
  }
}

TEST(CaptureTimeEstimatorTest, NeedsThreeReportsAndAnOffset) {
  CaptureTimeEstimator e;
  AddReports(e, 2);
  e.AddClockOffsetSample(kOffset, 30'000, kNow);
  EXPECT_FALSE(e.Estimate(1000 + 90000, kNow).has_value()) << "two reports";
  CaptureTimeEstimator f;
  AddReports(f, 3);
  EXPECT_FALSE(f.Estimate(1000 + 180000, kNow).has_value()) << "no offset";
  f.AddClockOffsetSample(kOffset, 30'000, kNow);
  const auto estimate = f.Estimate(1000 + 180000, kNow);
  ASSERT_TRUE(estimate.has_value());
  EXPECT_EQ(*estimate, kUnix + kOffset);
  const auto earlier = f.Estimate(1000 + 180000 - 9000, kNow);  // 100 ms before
  ASSERT_TRUE(earlier.has_value());
  EXPECT_NEAR(*earlier, kUnix + kOffset - 100'000, 2);
}

TEST(CaptureTimeEstimatorTest, RefusesFutureStaleAndWrongRateEstimates) {
  CaptureTimeEstimator e;
  AddReports(e, 3);
  e.AddClockOffsetSample(kOffset, 30'000, kNow);
  // Two seconds ahead gives 101,980,000, past kNow.
  EXPECT_FALSE(e.Estimate(1000 + 180000 + 90000 * 2, kNow).has_value()) << "in the future of now";
  // Six seconds back gives an age of 6.02 s.
  EXPECT_FALSE(e.Estimate(1000 + 180000 - 90000 * 6, kNow).has_value()) << "more than 5 s ago";
  CaptureTimeEstimator fast;  // a 100 kHz sender: 10 us per tick
  // 100000 ticks stand for 1,111,111 us at 90 kHz, 111,111 us off the second between reports. That
  // exceeds the mismatch limit, so each new report clears the one before and the estimate fails
  // for want of three.
  for (int i = 0; i < 3; ++i) {
    fast.AddSenderReportSample(static_cast<uint32_t>(i) * 100000, kUnix - (2 - i) * 1'000'000,
                               kNow - (2 - i) * 1'000'000);
  }
  fast.AddClockOffsetSample(kOffset, 30'000, kNow);
  EXPECT_FALSE(fast.Estimate(200000, kNow).has_value());
}

TEST(CaptureTimeEstimatorTest, StepsBackEmptyTheQueues) {
  CaptureTimeEstimator e;
  AddReports(e, 3);
  e.AddClockOffsetSample(kOffset, 30'000, kNow);
  // x is -90 and z is 1000: 2 ms apart, no mismatch, so only the reports go.
  e.AddSenderReportSample(1000 + 180000 - 90, kUnix + 1000, kNow);  // RTP steps back 1 ms
  EXPECT_EQ(e.sender_report_count(), 1u);
  EXPECT_EQ(e.clock_offset_count(), 1u) << "offsets survive an RTP step back";
  // Here z is -1000, which empties the offsets too.
  e.AddSenderReportSample(90500, kUnix, kNow);  // NTP steps back
  EXPECT_EQ(e.sender_report_count(), 1u);
  EXPECT_EQ(e.clock_offset_count(), 0u);
}

TEST(CaptureTimeEstimatorTest, OffsetWindow) {
  CaptureTimeEstimator e;
  e.AddClockOffsetSample(1, 2'000'001, kNow);
  EXPECT_EQ(e.clock_offset_count(), 0u) << "too uncertain";
  for (int i = 0; i < 9; ++i) e.AddClockOffsetSample(i, 1000, kNow + i * 100'000);
  EXPECT_EQ(e.clock_offset_count(), 8u);
  // The loop left the samples at 100 to 800 ms. At 5,300,001 us those at 100, 200 and 300 ms are
  // too old, so five stay and the new one makes six.
  e.AddClockOffsetSample(9, 1000, kNow + 5'300'001);
  EXPECT_EQ(e.clock_offset_count(), 6u) << "samples over 5 s old leave";
  e.AddClockOffsetSample(10, 1000, kNow);  // the clock went back
  EXPECT_EQ(e.clock_offset_count(), 1u);
  e.ResetClockOffsets();
  EXPECT_EQ(e.clock_offset_count(), 0u);
  AddReports(e, 2);
  e.Reset();
  EXPECT_EQ(e.sender_report_count(), 0u);
}

}  // namespace
}  // namespace sorvane
