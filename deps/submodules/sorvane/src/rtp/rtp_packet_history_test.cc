#include "rtp/rtp_packet_history.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/testing/log_capture.h"

namespace sorvane {
namespace {

using webrtc::RtpPacketToSend;

class RtpPacketHistoryTest : public ::testing::Test {
 protected:
  RtpPacketHistoryTest()
      : clock_(std::make_shared<SystemClock>([this] { return now_us_.load() * 1000; }, [] { return int64_t{0}; })),
        history_(clock_) {}

  static std::unique_ptr<RtpPacketToSend> Packet(uint16_t seq) {
    const uint8_t bytes[] = {0x80, 96, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 1,
                             0, 0, 0, 2, 0xAA};
    auto p = std::make_unique<RtpPacketToSend>();
    EXPECT_TRUE(p->Build(bytes, sizeof(bytes)));
    return p;
  }
  void Put(uint16_t seq) { history_.PutRtpPacket(Packet(seq), now_us_); }
  static std::unique_ptr<RtpPacketToSend> Copy(const RtpPacketToSend& p) {
    return std::make_unique<RtpPacketToSend>(p);
  }
  std::unique_ptr<RtpPacketToSend> Prepare(uint16_t seq) { return history_.PrepareRetransmission(seq, Copy); }
  void Advance(int64_t us) { now_us_ += us; }

  std::atomic<int64_t> now_us_{1'000'000'000};
  std::shared_ptr<SystemClock> clock_;
  RtpPacketHistory history_;
};

TEST_F(RtpPacketHistoryTest, GapsAndFrontGrowth) {
  Put(100);
  Put(103);
  EXPECT_EQ(history_.slot_count(), 4u);
  EXPECT_NE(history_.Find(103), nullptr);
  EXPECT_EQ(history_.Find(101), nullptr);
  Put(98);
  EXPECT_EQ(history_.slot_count(), 6u);
  EXPECT_NE(history_.Find(98), nullptr);
  EXPECT_NE(history_.Find(100), nullptr);
  EXPECT_EQ(history_.Find(97), nullptr);
  EXPECT_EQ(history_.Find(104), nullptr);
}

TEST_F(RtpPacketHistoryTest, WrapAround) {
  Put(65535);
  Put(2);
  EXPECT_EQ(history_.slot_count(), 4u);
  EXPECT_NE(history_.Find(2), nullptr);
  EXPECT_EQ(history_.Find(0), nullptr);
  EXPECT_EQ(history_.Find(65534), nullptr);
}

TEST_F(RtpPacketHistoryTest, DuplicateReplacesOlder) {
  LogCapture capture;
  capture.Sync();
  const int before = capture.Count("Duplicate packet inserted: 100");
  auto first = Packet(100);
  first->label = "old";
  history_.PutRtpPacket(std::move(first), now_us_);
  auto second = Packet(100);
  second->label = "new";
  history_.PutRtpPacket(std::move(second), now_us_);
  EXPECT_EQ(history_.slot_count(), 1u);
  ASSERT_NE(history_.Find(100), nullptr);
  EXPECT_EQ(history_.Find(100)->packet->label, "new");
  capture.Sync();
  EXPECT_EQ(capture.Count("Duplicate packet inserted: 100"), before + 1);
}

TEST_F(RtpPacketHistoryTest, KeepingTimeFollowsRtt) {
  struct Row {
    int64_t rtt_us;
    int64_t kept_until_us;  // still present just before this age (with many slots)
  };
  // With 10001 slots or more only the single keeping time applies.
  const Row rows[] = {{100'000, 1'000'000}, {500'000, 1'500'000}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rtt_us);
    RtpPacketHistory history(clock_);
    history.SetRtt(row.rtt_us);
    const int64_t start = now_us_;
    for (uint16_t s = 0; s < 10001; ++s) history.PutRtpPacket(Packet(s), start);
    now_us_ = start + row.kept_until_us - 1;
    history.SetRtt(row.rtt_us);
    EXPECT_NE(history.Find(0), nullptr);
    now_us_ = start + row.kept_until_us;
    history.SetRtt(row.rtt_us);
    EXPECT_EQ(history.Find(0), nullptr);
    now_us_ = start;
  }
}

TEST_F(RtpPacketHistoryTest, FewSlotsKeepThreeKeepingTimes) {
  Put(1);
  Advance(2'999'999);
  history_.SetRtt(100'000);
  EXPECT_NE(history_.Find(1), nullptr);
  Advance(1);
  history_.SetRtt(100'000);
  EXPECT_EQ(history_.Find(1), nullptr);
  EXPECT_EQ(history_.slot_count(), 0u);
}

TEST_F(RtpPacketHistoryTest, RetransmissionSpacing) {
  Put(5);
  auto p = Prepare(5);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->sequence_number, 5);
  EXPECT_EQ(Prepare(5), nullptr);  // pending
  history_.MarkRetransmitted(5);
  EXPECT_EQ(history_.Find(5)->times_retransmitted, 1u);
  Advance(50'000);
  EXPECT_EQ(Prepare(5), nullptr);  // within one RTT
  Advance(50'000);
  EXPECT_NE(Prepare(5), nullptr);  // exactly one RTT
  history_.ClearPending(5);
  EXPECT_NE(Prepare(5), nullptr);
  EXPECT_EQ(Prepare(6), nullptr);
}

// The receiver repeats a request one of its round trips after the last, and
// the retransmission left here later than that request arrived, so a repeat
// lands a few milliseconds short of one round trip after the retransmission.
// Such a repeat is served; an earlier one is still taken as a duplicate.
TEST_F(RtpPacketHistoryTest, ARepeatJustShortOfOneRoundTripIsServed) {
  struct Row {
    int64_t rtt_us;
    int64_t refused_at_us;  // the latest refused time after the retransmission
  };
  // A quarter of the round trip early, at most 10 ms.
  const Row rows[] = {{20'000, 14'999}, {35'000, 26'249}, {100'000, 89'999}, {400'000, 389'999}};
  uint16_t seq = 10;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rtt_us);
    history_.SetRtt(row.rtt_us);
    Put(seq);
    ASSERT_NE(Prepare(seq), nullptr);
    history_.MarkRetransmitted(seq);
    Advance(row.refused_at_us);
    EXPECT_EQ(Prepare(seq), nullptr);
    Advance(1);
    EXPECT_NE(Prepare(seq), nullptr);
    ++seq;
  }
}

TEST_F(RtpPacketHistoryTest, NullFromCallbackIsNotPending) {
  Put(5);
  auto none = [](const RtpPacketToSend&) { return std::unique_ptr<RtpPacketToSend>(); };
  EXPECT_EQ(history_.PrepareRetransmission(5, none), nullptr);
  EXPECT_FALSE(history_.Find(5)->pending);
  EXPECT_NE(Prepare(5), nullptr);
}

TEST_F(RtpPacketHistoryTest, PendingFrontHoldsCullingUntilCapacity) {
  Put(0);
  ASSERT_NE(Prepare(0), nullptr);
  Advance(10'000'000);
  Put(1);
  EXPECT_NE(history_.Find(0), nullptr);  // pending keeps it
  for (uint16_t s = 2; s < 10002; ++s) Put(s);
  // 10002 slots reached: the pending (and every old) front goes.
  EXPECT_EQ(history_.Find(0), nullptr);
  EXPECT_LT(history_.slot_count(), RtpPacketHistory::kMaxCapacity);
}

TEST_F(RtpPacketHistoryTest, ClearKeepsRtt) {
  history_.SetRtt(500'000);
  Put(10);
  Put(12);
  history_.Clear();
  EXPECT_EQ(history_.slot_count(), 0u);
  EXPECT_EQ(history_.Find(10), nullptr);
  // With few slots a packet stays three keeping times: 4.5 s at 500 ms RTT,
  // where the default RTT would have let it go after 3 s.
  Put(1);
  Advance(3'500'000);
  Put(2);
  EXPECT_NE(history_.Find(1), nullptr);
  Advance(1'000'000);
  Put(3);
  EXPECT_EQ(history_.Find(1), nullptr);
}

TEST_F(RtpPacketHistoryTest, CapacityTrimsYoungPackets) {
  for (uint32_t s = 0; s < 10002; ++s) Put(static_cast<uint16_t>(s));
  EXPECT_EQ(history_.slot_count(), 10001u);
  EXPECT_EQ(history_.Find(0), nullptr);
  EXPECT_NE(history_.Find(1), nullptr);
  EXPECT_NE(history_.Find(10001), nullptr);
}

}  // namespace
}  // namespace sorvane
