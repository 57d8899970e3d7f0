#include "qos/congestion_control_feedback_generator.h"

#include <gtest/gtest.h>

#include "qos/testing/simulated_clock.h"

namespace sorvane::webrtc {
namespace {

class FeedbackGeneratorTest : public ::testing::Test {
 protected:
  FeedbackGeneratorTest()
      : clock_(std::make_shared<testing::SimulatedClock>(Timestamp::Seconds(100))),
        generator_(clock_, [this](std::vector<CcFeedbackMessage> packets) {
          for (auto& p : packets) sent_.push_back(std::move(p));
        }) {}

  void Receive(uint16_t seq, bool marker = false, int32_t ecn = 0, uint32_t ssrc = 1) {
    ReceivedPacketInfo info;
    info.ssrc = ssrc;
    info.sequence_number = seq;
    info.marker = marker;
    info.arrival_time = clock_->Now();
    info.ecn = ecn;
    generator_.OnReceivedPacket(info);
  }
  void AdvanceAndProcess(TimeDelta d) {
    clock_->Advance(d);
    generator_.Process(clock_->Now());
  }

  std::shared_ptr<testing::SimulatedClock> clock_;
  std::vector<CcFeedbackMessage> sent_;
  CongestionControlFeedbackGenerator generator_;
};

TEST_F(FeedbackGeneratorTest, ReportsWithinTwentyFiveMillisecondsWithoutMarker) {
  generator_.Process(clock_->Now());  // first report (empty) sets the pacing
  sent_.clear();
  AdvanceAndProcess(TimeDelta::Millis(30));
  Receive(1);
  AdvanceAndProcess(TimeDelta::Millis(24));
  EXPECT_TRUE(sent_.empty());
  AdvanceAndProcess(TimeDelta::Millis(1));
  ASSERT_EQ(sent_.size(), 1u);
  ASSERT_EQ(sent_[0].reports.size(), 1u);
  EXPECT_EQ(sent_[0].reports[0].arrival_time_offset, TimeDelta::Millis(25));
  EXPECT_EQ(sent_[0].report_timestamp_compact_ntp, static_cast<uint32_t>(clock_->ToNtpTime(clock_->Now()) >> 16));
}

TEST_F(FeedbackGeneratorTest, MarkerTriggersReportOnceAllowed) {
  // Without an earlier report a marker packet is reported at once.
  Receive(1, true);
  ASSERT_EQ(sent_.size(), 1u);
  sent_.clear();
  clock_->Advance(TimeDelta::Millis(10));
  Receive(2, true);  // next possible send time (25 ms after the last report) not reached
  EXPECT_TRUE(sent_.empty());
  clock_->Advance(TimeDelta::Millis(16));
  Receive(3);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].reports.size(), 2u);
}

TEST_F(FeedbackGeneratorTest, MissingPacketIsReportedNotReceivedAndLateArrivalRestartsRange) {
  Receive(1);
  Receive(2);
  clock_->Advance(TimeDelta::Millis(5));
  Receive(4);
  AdvanceAndProcess(TimeDelta::Millis(30));
  ASSERT_EQ(sent_.size(), 1u);
  ASSERT_EQ(sent_[0].reports.size(), 4u);
  EXPECT_TRUE(sent_[0].reports[2].arrival_time_offset.IsMinusInfinity());
  EXPECT_EQ(sent_[0].reports[2].sequence_number, 3);
  const TimeDelta offset4 = sent_[0].reports[3].arrival_time_offset;
  Receive(3);
  Receive(5);
  AdvanceAndProcess(TimeDelta::Millis(30));
  ASSERT_EQ(sent_.size(), 2u);
  ASSERT_EQ(sent_[1].reports.size(), 3u);
  EXPECT_EQ(sent_[1].reports[0].sequence_number, 3);
  EXPECT_EQ(sent_[1].reports[0].arrival_time_offset, TimeDelta::Millis(30));
  EXPECT_EQ(sent_[1].reports[1].sequence_number, 4);
  // 4 keeps its first arrival time.
  EXPECT_EQ(sent_[1].reports[1].arrival_time_offset, offset4 + TimeDelta::Millis(30));
  EXPECT_EQ(sent_[1].reports[2].sequence_number, 5);
}

TEST_F(FeedbackGeneratorTest, DuplicateReportedOnceWithFirstArrivalAndCe) {
  Receive(5, false, 1);
  clock_->Advance(TimeDelta::Millis(10));
  Receive(5, false, 3);
  AdvanceAndProcess(TimeDelta::Millis(20));
  ASSERT_EQ(sent_.size(), 1u);
  ASSERT_EQ(sent_[0].reports.size(), 1u);
  EXPECT_EQ(sent_[0].reports[0].arrival_time_offset, TimeDelta::Millis(30));
  EXPECT_EQ(sent_[0].reports[0].ecn, 3);
}

TEST_F(FeedbackGeneratorTest, SequenceWrapIsContinuous) {
  Receive(65534);
  Receive(65535);
  Receive(0);
  Receive(1);
  AdvanceAndProcess(TimeDelta::Millis(30));
  ASSERT_EQ(sent_.size(), 1u);
  ASSERT_EQ(sent_[0].reports.size(), 4u);
  const uint16_t expected[] = {65534, 65535, 0, 1};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sent_[0].reports[i].sequence_number, expected[i]) << i;
}

TEST_F(FeedbackGeneratorTest, ProcessWithoutPacketsWaitsTwentyFiveMilliseconds) {
  generator_.Process(clock_->Now());
  clock_->Advance(TimeDelta::Millis(30));
  EXPECT_EQ(generator_.Process(clock_->Now()), TimeDelta::Millis(25));
}

TEST_F(FeedbackGeneratorTest, LargeReportStretchesInterval) {
  // 2472 packets of one SSRC: 12 + 8 + 2 × 2472 = 4964 bytes → 39.7 ms at 1 Mbps.
  for (int i = 0; i < 2472; ++i) Receive(static_cast<uint16_t>(i));
  AdvanceAndProcess(TimeDelta::Millis(25));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].BlockLength(), 4964u);
  Receive(3000);
  AdvanceAndProcess(TimeDelta::Millis(39));
  EXPECT_EQ(sent_.size(), 1u);
  AdvanceAndProcess(TimeDelta::Millis(1));
  EXPECT_EQ(sent_.size(), 2u);
}

TEST(CcFeedbackMessageTest, BlockLengthAndReportEncoding) {
  CcFeedbackMessage m;
  EXPECT_EQ(m.BlockLength(), 12u);
  for (uint16_t s : {10, 11, 12}) m.reports.push_back({1, s, TimeDelta::Millis(1), 0});
  m.reports.push_back({2, 7, TimeDelta::Millis(1), 0});
  EXPECT_EQ(m.BlockLength(), 12u + 8 + 6 + 2 + 8 + 2 + 2);
  struct Row {
    CcFeedbackPacketReport report;
    uint16_t word;
  };
  const Row rows[] = {{{1, 0, TimeDelta::MinusInfinity(), 0}, 0x0000},
                      {{1, 0, TimeDelta::Micros(0), 2}, 0xC000},
                      {{1, 0, TimeDelta::Millis(1), 0}, 0x8001},
                      {{1, 0, TimeDelta::Seconds(9), 1}, 0xBFFE},
                      {{1, 0, TimeDelta::Micros(-1), 3}, 0xFFFF}};
  for (const Row& row : rows) EXPECT_EQ(EncodeCcFeedbackReport(row.report), row.word) << row.word;
  EXPECT_EQ(DecodeCcFeedbackArrivalOffset(0x8001), TimeDelta::Micros(976));
  EXPECT_TRUE(DecodeCcFeedbackArrivalOffset(0x0000).IsMinusInfinity());
  EXPECT_TRUE(DecodeCcFeedbackArrivalOffset(0x9FFE).IsPlusInfinity());
}

}  // namespace
}  // namespace sorvane::webrtc
