/*
 * Drives NackRequester with hand-picked sequence numbers on a simulated clock and checks the NACK
 * list, the batches and the flags that come back. Time moves only when a test calls Advance, so
 * delays can be checked to the millisecond. The usual path is a gap seen by OnReceivedPacket, a
 * wait, PrepareNackBatch, then OnNacksSent with the outcome. One table test covers the wrap-aware
 * order that the list relies on.
 */
#include "qos/pacing/nack_requester.h"

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "qos/testing/simulated_clock.h"

namespace sorvane {
namespace {

using webrtc::TimeDelta;
using webrtc::Timestamp;
using Batch = NackRequester::Batch;

class NackRequesterTest : public ::testing::Test {
 protected:
  // Declared before nack_, which is constructed from it; members are initialised in declaration
  // order.
  std::shared_ptr<webrtc::testing::SimulatedClock> clock_ =
      std::make_shared<webrtc::testing::SimulatedClock>(Timestamp::Seconds(1));
  NackRequester nack_{clock_};
};

TEST(SequenceNumberTest, WrapAwareOrder) {
  // 0x8000 and 0 are exactly half the range apart, so distance alone cannot order them; the rows
  // expect the larger value to be newer, which keeps the order one-sided.
  struct Row {
    uint16_t b, a;
    bool newer;
  } rows[] = {{1, 0, true}, {0, 65535, true}, {65535, 0, false}, {0x8000, 0, true}, {0, 0x8000, false},
              {5, 5, false}, {0x7FFF, 0, true}};
  for (const Row& r : rows) EXPECT_EQ(IsNewerSequenceNumber(r.b, r.a), r.newer) << r.b << " vs " << r.a;
}

TEST_F(NackRequesterTest, GapCreatesEntriesDueAfterDelay) {
  bool loss = false;
  EXPECT_TRUE(nack_.OnReceivedPacket(1, false, &loss).empty());
  EXPECT_TRUE(nack_.OnReceivedPacket(2, false, &loss).empty());
  EXPECT_FALSE(loss);
  EXPECT_TRUE(nack_.OnReceivedPacket(5, false, &loss).empty());  // not due for 10 ms
  EXPECT_TRUE(loss);
  EXPECT_EQ(nack_.NackListForTesting(), (std::vector<uint16_t>{3, 4}));
  EXPECT_EQ(nack_.NextNackTime(), clock_->Now() + TimeDelta::Millis(10));
  clock_->Advance(TimeDelta::Millis(10));
  // The arrival of 6 leaves no new gap, yet it returns 3 and 4, because their 10 ms have passed by
  // then.
  EXPECT_EQ(nack_.OnReceivedPacket(6, false), (Batch{3, 4}));
  // Pending entries are not prepared twice.
  EXPECT_TRUE(nack_.PrepareNackBatch(NackRequester::BatchMode::kTimeOnly).empty());
}

TEST_F(NackRequesterTest, LateArrivalRemovesEntryAndReorderFeedsHistogram) {
  nack_.OnReceivedPacket(1, false);
  nack_.OnReceivedPacket(5, false);
  bool loss = false;
  nack_.OnReceivedPacket(3, false, &loss);
  EXPECT_TRUE(loss);
  EXPECT_EQ(nack_.NackListForTesting(), (std::vector<uint16_t>{2, 4}));
  // This leaves 6 to 9 missing; 8 then arrives 2 behind the newest and 7 arrives 3 behind.
  nack_.OnReceivedPacket(10, false);
  nack_.OnReceivedPacket(8, false, &loss);
  EXPECT_TRUE(loss);
  nack_.OnReceivedPacket(7, false, &loss);
  EXPECT_TRUE(loss);
  // Reorder samples (2, 2, 3) now delay new entries' first NACK by the median bucket count.
  nack_.OnReceivedPacket(12, false);
  clock_->Advance(TimeDelta::Millis(10));
  const Batch batch = nack_.OnReceivedPacket(13, false);
  // 11 waits for 11 + 3 = 14; the older entries are due.
  EXPECT_EQ(batch, (Batch{2, 4, 6, 9}));
}

TEST_F(NackRequesterTest, OverflowClearsListAndRequestsKeyFrame) {
  LogCapture logs;
  nack_.OnReceivedPacket(0, false);
  nack_.OnReceivedPacket(1002, false);  // 1001 missing
  EXPECT_EQ(nack_.nack_list_size(), 0u);
  EXPECT_TRUE(nack_.TakeKeyFrameRequest());
  EXPECT_FALSE(nack_.TakeKeyFrameRequest());
  logs.Sync();
  EXPECT_EQ(logs.Count("NACK list full, clearing NACK list and requesting keyframe."), 1);
  // The overflow still moved the newest number to 1002, so the gap here is 1003 to 2002, which is
  // exactly the cap.
  nack_.OnReceivedPacket(2003, false);  // exactly 1000 missing fits
  EXPECT_EQ(nack_.nack_list_size(), 1000u);
  EXPECT_FALSE(nack_.TakeKeyFrameRequest());
}

TEST_F(NackRequesterTest, UnsentBatchIsRetried20MsLater) {
  nack_.OnReceivedPacket(1, false);
  nack_.OnReceivedPacket(3, false);
  clock_->Advance(TimeDelta::Millis(10));
  Batch batch = nack_.PrepareNackBatch(NackRequester::BatchMode::kTimeOnly);
  ASSERT_EQ(batch, (Batch{2}));
  // A failed send ends the pending state but still starts a 20 ms wait: nothing is due at 19 ms,
  // and 2 is due again at 20.
  nack_.OnNacksSent(batch, false);
  clock_->Advance(TimeDelta::Millis(19));
  EXPECT_TRUE(nack_.PrepareNackBatch(NackRequester::BatchMode::kTimeOnly).empty());
  clock_->Advance(TimeDelta::Millis(1));
  EXPECT_EQ(nack_.PrepareNackBatch(NackRequester::BatchMode::kTimeOnly), (Batch{2}));
}

TEST_F(NackRequesterTest, EntryDisappearsAfterHundredNacks) {
  nack_.OnReceivedPacket(1, false);
  nack_.OnReceivedPacket(3, false);
  nack_.UpdateRtt(50);
  // The 200 ms step is longer than the resend wait at a 50 ms RTT, so each pass finds the entry
  // due until kMaxNackRetries is reached.
  for (int i = 0; i < 100; ++i) {
    clock_->Advance(TimeDelta::Millis(200));
    Batch batch = nack_.PrepareNackBatch(NackRequester::BatchMode::kTimeOnly);
    ASSERT_EQ(batch, (Batch{2})) << "attempt " << i;
    nack_.OnNacksSent(batch, true);
  }
  EXPECT_EQ(nack_.nack_list_size(), 0u);
}

TEST_F(NackRequesterTest, RttSamples) {
  struct Row {
    int64_t sample;
    // Samples 0 and 2001 are refused and leave the initial 100. The last one is smoothed with a
    // weight of one quarter: 100 + (200 - 100) / 4 = 125.
    int64_t rtt_ms;
  } rows[] = {{0, 100}, {2001, 100}, {100, 100}, {200, 125}};
  for (const Row& r : rows) {
    nack_.UpdateRtt(r.sample);
    EXPECT_EQ(nack_.rtt(), TimeDelta::Millis(r.rtt_ms)) << "after sample " << r.sample;
  }
}

TEST_F(NackRequesterTest, RecoveredAnswerToSingleNackUpdatesRtt) {
  nack_.OnReceivedPacket(1, false);
  nack_.OnReceivedPacket(3, false);
  clock_->Advance(TimeDelta::Millis(10));
  Batch batch = nack_.PrepareNackBatch(NackRequester::BatchMode::kTimeOnly);
  nack_.OnNacksSent(batch, true);
  clock_->Advance(TimeDelta::Millis(40));
  nack_.OnReceivedPacket(2, true);
  // The first sample replaces the initial 100 ms outright; smoothing would have given 85.
  EXPECT_EQ(nack_.rtt(), TimeDelta::Millis(40));
  EXPECT_EQ(nack_.nack_list_size(), 0u);
}

TEST_F(NackRequesterTest, WrapAroundCountsAsAhead) {
  nack_.OnReceivedPacket(65534, false);
  bool loss = false;
  nack_.OnReceivedPacket(1, false, &loss);
  EXPECT_TRUE(loss);
  EXPECT_EQ(nack_.NackListForTesting(), (std::vector<uint16_t>{65535, 0}));
  // The bound itself survives: 65535 goes and 0 stays.
  nack_.ClearUpTo(0);
  EXPECT_EQ(nack_.NackListForTesting(), (std::vector<uint16_t>{0}));
  EXPECT_EQ(nack_.OldestNackCreatedTime(), clock_->Now());
  // The limit is exclusive, so the entry for 0 does not count.
  EXPECT_FALSE(nack_.OldestNackCreatedTime(uint16_t{0}).has_value());
}

TEST_F(NackRequesterTest, RecoveredPacketsAreNeverNacked) {
  nack_.OnReceivedPacket(1, false);
  nack_.OnReceivedPacket(3, true);  // rebuilt ahead of the newest
  // The recovered 3 did not move the newest number, so the gap is computed from 1 and covers 2 and
  // 3; 3 is then left out.
  nack_.OnReceivedPacket(4, false);
  EXPECT_EQ(nack_.NackListForTesting(), (std::vector<uint16_t>{2}));
}

}  // namespace
}  // namespace sorvane
