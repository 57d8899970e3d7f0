/*
 * Drives the tracker with hand-picked sequence numbers and times, then checks its statistics,
 * ordinals and limits. Time is passed in as plain arguments, so the tests hit exact edges without
 * a clock. Most cases follow the order AddPacket, MarkSent, OnFeedback, ComputeStats, and some
 * leave a step out to show what depends on it.
 */
#include "fec/fec_loss_tracker.h"

#include <gtest/gtest.h>

namespace sorvane {
namespace {

constexpr uint32_t kSsrc = 1234;

TEST(FecLossTrackerTest, GraceTable) {
  struct Row {
    int64_t rtt, grace;
  } rows[] = {{0, 20}, {60, 20}, {79, 20}, {80, 20}, {200, 50}, {400, 100}, {1000, 100}};
  for (const auto& row : rows) EXPECT_EQ(FecLossTracker::GraceMs(row.rtt), row.grace) << row.rtt;
}

TEST(FecLossTrackerTest, LossRunsAndCounts) {
  FecLossTracker t;
  // lost lost lost received lost lost
  const bool received[] = {false, false, false, true, false, false};
  for (int i = 0; i < 6; ++i) {
    t.AddPacket(i, kSsrc, FecPacketKind::kVideo, 1200, 1100, 1000 + i);
    t.MarkSent(i);
    t.OnFeedback(i, received[i], 1500);
  }
  // RTT 50 gives a grace of 20, so the window is 580 to 1580 and takes in the feedback at 1500.
  // The packets are 595 to 600 ms old, so all six count as sent bits.
  auto stats = t.ComputeStats(1600, 50);
  const auto& s = stats.at(kSsrc);
  EXPECT_EQ(s.reported, 6u);
  EXPECT_EQ(s.lost, 5u);
  EXPECT_EQ(s.longest_loss_run, 3u);
  EXPECT_EQ(s.latest_feedback_ms, 1500);
  EXPECT_EQ(s.latest_feedback_ordinal, 6);
  EXPECT_EQ(s.sent_bits[0], 6 * 1200 * 8);
  EXPECT_NEAR(s.payload_ratio, 1100.0 / 1200.0, 1e-12);
}

TEST(FecLossTrackerTest, FeedbackInsideGraceResetsRun) {
  FecLossTracker t;
  t.AddPacket(1, kSsrc, FecPacketKind::kVideo, 1000, 900, 900);
  t.MarkSent(1);
  t.OnFeedback(1, false, 970);  // 30 ms before now; grace for RTT 200 is 50
  // The window ends at 950, which leaves the report at 970 uncounted, yet it still sets the latest
  // feedback time.
  auto s = t.ComputeStats(1000, 200).at(kSsrc);
  EXPECT_EQ(s.reported, 0u);
  EXPECT_EQ(s.lost, 0u);
  EXPECT_EQ(s.latest_feedback_ms, 970);
}

TEST(FecLossTrackerTest, LateReceiptAdvancesOrdinalOnce) {
  FecLossTracker t;
  t.AddPacket(1, kSsrc, FecPacketKind::kVideo, 1000, 900, 0);
  // MarkSent is not called here: feedback is recorded for a packet whether or not it is marked
  // sent.
  t.OnFeedback(1, false, 10);
  EXPECT_EQ(t.update_count(), 1);
  t.OnFeedback(1, true, 20);
  EXPECT_EQ(t.update_count(), 2);
  t.OnFeedback(1, true, 30);
  EXPECT_EQ(t.update_count(), 2);
  t.OnFeedback(99, true, 30);  // unknown
  EXPECT_EQ(t.update_count(), 2);
}

TEST(FecLossTrackerTest, OtherKindsOnlyCountSentBits) {
  FecLossTracker t;
  const FecPacketKind kinds[] = {FecPacketKind::kFec, FecPacketKind::kRetransmission,
                                 FecPacketKind::kOther};
  for (int i = 0; i < 3; ++i) {
    // Sizes are 100, 200 and 300 bytes, hence 800, 1600 and 2400 bits below. With no sent video
    // the payload ratio keeps its default.
    t.AddPacket(i, kSsrc, kinds[i], 100 * (i + 1), 50, 500);
    t.MarkSent(i);
    t.OnFeedback(i, false, 600);
  }
  t.AddPacket(3, kSsrc, FecPacketKind::kVideo, 100, 50, 500);  // never marked sent
  auto s = t.ComputeStats(700, 0).at(kSsrc);
  EXPECT_EQ(s.reported, 0u);
  EXPECT_EQ(s.lost, 0u);
  EXPECT_EQ(s.sent_bits[0], 0);
  EXPECT_EQ(s.sent_bits[1], 800);
  EXPECT_EQ(s.sent_bits[2], 1600);
  EXPECT_EQ(s.sent_bits[3], 2400);
  EXPECT_DOUBLE_EQ(s.payload_ratio, 0.94);
  EXPECT_EQ(s.latest_feedback_ms, -1);
}

TEST(FecLossTrackerTest, BoundedByCountAndAge) {
  FecLossTracker t;
  // One more than kMaxRecords, all with the same send time, so the count alone pushes out number
  // 0.
  for (int64_t i = 0; i < 16385; ++i) t.AddPacket(i, kSsrc, FecPacketKind::kVideo, 100, 90, 0);
  EXPECT_EQ(t.size(), 16384u);
  EXPECT_FALSE(t.Contains(0));
  EXPECT_TRUE(t.Contains(1));

  FecLossTracker aged;
  aged.AddPacket(1, kSsrc, FecPacketKind::kVideo, 100, 90, 0);
  aged.AddPacket(2, kSsrc, FecPacketKind::kVideo, 100, 90, 5000);
  EXPECT_TRUE(aged.Contains(1));
  // Packet 1 is now 5001 ms old, one past the limit; at 5000 it was still held.
  aged.AddPacket(3, kSsrc, FecPacketKind::kVideo, 100, 90, 5001);
  EXPECT_FALSE(aged.Contains(1));
  EXPECT_TRUE(aged.Contains(2));
}

TEST(FecLossTrackerTest, RemoveAndClear) {
  FecLossTracker t;
  t.AddPacket(1, kSsrc, FecPacketKind::kVideo, 100, 90, 0);
  t.AddPacket(2, kSsrc, FecPacketKind::kVideo, 100, 90, 0);
  t.Remove(1);
  EXPECT_FALSE(t.Contains(1));
  const int64_t before = t.update_count();
  t.Clear();
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.update_count(), before + 1);
}

TEST(FecLossTrackerTest, PacketsOutsideTheLastSecondAreNotSentBits) {
  FecLossTracker t;
  t.AddPacket(1, kSsrc, FecPacketKind::kVideo, 100, 90, 0);
  t.MarkSent(1);
  // An age of exactly 1000 falls outside the sent-bits second, but the SSRC still gets an entry,
  // so at() finds it.
  auto s = t.ComputeStats(1000, 0).at(kSsrc);
  EXPECT_EQ(s.sent_bits[0], 0);
  EXPECT_DOUBLE_EQ(s.payload_ratio, 0.94);
}

}  // namespace
}  // namespace sorvane
