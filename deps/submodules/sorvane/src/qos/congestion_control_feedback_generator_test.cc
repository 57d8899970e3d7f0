/*
 * Drives the generator with a simulated clock and keeps each report the sender callback receives,
 * so that timing and content can be checked exactly. Receive stamps packets with the clock's
 * current time, and AdvanceAndProcess moves the clock before running the timer. Either path can
 * send, so a test that wants the arrival itself to trigger the report advances the clock alone.
 * The default rate of 1 Mbps keeps small reports at the minimum interval of 25 ms.
 */
#include "qos/congestion_control_feedback_generator.h"

#include <gtest/gtest.h>

#include "qos/testing/simulated_clock.h"

namespace sorvane::webrtc {
namespace {

class FeedbackGeneratorTest : public ::testing::Test {
 protected:
  FeedbackGeneratorTest()
      : clock_(std::make_shared<testing::SimulatedClock>(Timestamp::Seconds(100))),
        generator_(clock_, [this](std::vector<std::unique_ptr<RtcpPacket>> packets) {
          for (auto& p : packets) {
            auto* feedback = dynamic_cast<rtcp::CongestionControlFeedback*>(p.get());
            ASSERT_NE(feedback, nullptr);
            // Copied, because the packet is destroyed once the callback is done.
            sent_.push_back(*feedback);
          }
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
  std::vector<rtcp::CongestionControlFeedback> sent_;
  // Declared after sent_, which its callback writes to, so it is destroyed first.
  CongestionControlFeedbackGenerator generator_;
};

TEST_F(FeedbackGeneratorTest, ReportsWithinTwentyFiveMillisecondsWithoutMarker) {
  generator_.Process(clock_->Now());  // first report (empty) sets the pacing
  sent_.clear();
  AdvanceAndProcess(TimeDelta::Millis(30));
  Receive(1);
  AdvanceAndProcess(TimeDelta::Millis(24));
  EXPECT_TRUE(sent_.empty());
  // Reaches 25 ms exactly, and Process sends when the due time equals now.
  AdvanceAndProcess(TimeDelta::Millis(1));
  ASSERT_EQ(sent_.size(), 1u);
  ASSERT_EQ(sent_[0].packets().size(), 1u);
  EXPECT_EQ(sent_[0].packets()[0].arrival_time_offset_us, 25000);
  EXPECT_EQ(sent_[0].report_timestamp_compact_ntp(), static_cast<uint32_t>(clock_->ToNtpTime(clock_->Now()) >> 16));
}

TEST_F(FeedbackGeneratorTest, MarkerTriggersReportOnceAllowed) {
  // Without an earlier report a marker packet is reported at once.
  Receive(1, true);
  ASSERT_EQ(sent_.size(), 1u);
  sent_.clear();
  clock_->Advance(TimeDelta::Millis(10));
  Receive(2, true);  // next possible send time (25 ms after the last report) not reached
  EXPECT_TRUE(sent_.empty());
  // This makes 26 ms since the last report, as an arrival sends only if the due time lies strictly
  // before it. The marker of packet 2 is still remembered, so packet 3 needs none.
  clock_->Advance(TimeDelta::Millis(16));
  Receive(3);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].packets().size(), 2u);
}

TEST_F(FeedbackGeneratorTest, MissingPacketIsReportedNotReceivedAndLateArrivalRestartsRange) {
  Receive(1);
  Receive(2);
  clock_->Advance(TimeDelta::Millis(5));
  Receive(4);
  // Now 35 ms after the first arrival, so the wait is over, and packet 4 is 30 ms old.
  AdvanceAndProcess(TimeDelta::Millis(30));
  ASSERT_EQ(sent_.size(), 1u);
  ASSERT_EQ(sent_[0].packets().size(), 4u);
  EXPECT_TRUE(sent_[0].packets()[2].arrival_time_offset_us == rtcp::CongestionControlFeedback::kNotReceived);
  EXPECT_EQ(sent_[0].packets()[2].sequence_number, 3);
  const int64_t offset4 = sent_[0].packets()[3].arrival_time_offset_us;
  // Lies below 4, the last number reported, so the next range starts at 3 and takes 4 from its
  // stored record.
  Receive(3);
  Receive(5);
  AdvanceAndProcess(TimeDelta::Millis(30));
  ASSERT_EQ(sent_.size(), 2u);
  ASSERT_EQ(sent_[1].packets().size(), 3u);
  EXPECT_EQ(sent_[1].packets()[0].sequence_number, 3);
  EXPECT_EQ(sent_[1].packets()[0].arrival_time_offset_us, 30000);
  EXPECT_EQ(sent_[1].packets()[1].sequence_number, 4);
  // 4 keeps its first arrival time.
  EXPECT_EQ(sent_[1].packets()[1].arrival_time_offset_us, offset4 + 30000);
  EXPECT_EQ(sent_[1].packets()[2].sequence_number, 5);
}

TEST_F(FeedbackGeneratorTest, DuplicateReportedOnceWithFirstArrivalAndCe) {
  Receive(5, false, 1);
  clock_->Advance(TimeDelta::Millis(10));
  // The report combines both copies: the arrival of the first, 30 ms back, and the CE mark of the
  // second.
  Receive(5, false, 3);
  AdvanceAndProcess(TimeDelta::Millis(20));
  ASSERT_EQ(sent_.size(), 1u);
  ASSERT_EQ(sent_[0].packets().size(), 1u);
  EXPECT_EQ(sent_[0].packets()[0].arrival_time_offset_us, 30000);
  EXPECT_EQ(sent_[0].packets()[0].ecn, 3);
}

TEST_F(FeedbackGeneratorTest, SequenceWrapIsContinuous) {
  Receive(65534);
  Receive(65535);
  // Has to continue after 65535; taken as a jump back, it would sort first and open a huge gap.
  Receive(0);
  Receive(1);
  AdvanceAndProcess(TimeDelta::Millis(30));
  ASSERT_EQ(sent_.size(), 1u);
  ASSERT_EQ(sent_[0].packets().size(), 4u);
  const uint16_t expected[] = {65534, 65535, 0, 1};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sent_[0].packets()[i].sequence_number, expected[i]) << i;
}

// With nothing to report no time is due; the next packet's report is due
// at most 25 ms after it.
TEST_F(FeedbackGeneratorTest, ProcessWithoutPacketsWaitsForTheNextPacket) {
  generator_.Process(clock_->Now());
  clock_->Advance(TimeDelta::Millis(30));
  EXPECT_TRUE(generator_.Process(clock_->Now()).IsPlusInfinity());
  EXPECT_FALSE(generator_.AwaitingReport());
  Receive(1);
  EXPECT_TRUE(generator_.AwaitingReport());
  // The full wait remains, since no report has been sent yet that could delay this one.
  EXPECT_EQ(generator_.Process(clock_->Now()), TimeDelta::Millis(25));
}

TEST_F(FeedbackGeneratorTest, LargeReportStretchesInterval) {
  // 2472 packets of one SSRC: 12 + 8 + 2 × 2472 = 4964 bytes → 39.7 ms at 1 Mbps.
  for (int i = 0; i < 2472; ++i) Receive(static_cast<uint16_t>(i));
  AdvanceAndProcess(TimeDelta::Millis(25));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].EncodedSize(), 4964u);
  // Its own 25 ms wait ends early, but the debt of the first report holds it back for 39.7 ms: 39
  // ms are too few and 40 ms are enough.
  Receive(3000);
  AdvanceAndProcess(TimeDelta::Millis(39));
  EXPECT_EQ(sent_.size(), 1u);
  AdvanceAndProcess(TimeDelta::Millis(1));
  EXPECT_EQ(sent_.size(), 2u);
}

}  // namespace
}  // namespace sorvane::webrtc
