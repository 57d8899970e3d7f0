/*
 * Drives RtcpSender with real NACK and FIR packets and checks the datagrams that reach the
 * callback, along with the result of each cycle. The expected sizes follow from 12 bytes of header
 * and SSRCs, plus 4 per NACK item or 8 per FIR entry.
 */
#include "rtcp/rtcp_sender.h"

#include <gtest/gtest.h>

#include "rtcp/fir.h"
#include "rtcp/nack.h"

namespace sorvane {
namespace {

using webrtc::rtcp::Fir;
using webrtc::rtcp::Nack;

// Recorder copies each datagram, because the sender reuses its buffer, and reads result_ at call
// time, so a test can switch between success and failure midway.
class RtcpSenderTest : public ::testing::Test {
 protected:
  RtcpSender::SendCallback Recorder() {
    return [this](const uint8_t* data, size_t length) {
      datagrams_.emplace_back(data, data + length);
      return result_;
    };
  }
  std::vector<std::vector<uint8_t>> datagrams_;
  int result_ = 0;
};

TEST_F(RtcpSenderTest, TwoNackItemsMakeOneDatagram) {
  RtcpSender sender(Recorder(), 1200);
  Nack nack;
  // A NACK item covers one id and the 16 after it; 40 is too far from 1, so two items are needed:
  // 12 + 2 * 4 = 20 bytes.
  nack.SetPacketIds({1, 40});
  sender.AppendPacket(nack);
  EXPECT_TRUE(datagrams_.empty());
  EXPECT_TRUE(sender.SendPending());
  ASSERT_EQ(datagrams_.size(), 1u);
  EXPECT_EQ(datagrams_[0].size(), 20u);
  EXPECT_EQ(sender.pending_bytes(), 0u);
}

TEST_F(RtcpSenderTest, CompoundOfNackAndFir) {
  RtcpSender sender(Recorder(), 1200);
  Nack nack;
  nack.SetPacketIds({1});
  Fir fir;
  fir.AddRequestTo(5, 1);
  sender.AppendPacket(nack);
  sender.AppendPacket(fir);
  EXPECT_TRUE(sender.SendPending());
  ASSERT_EQ(datagrams_.size(), 1u);
  EXPECT_EQ(datagrams_[0].size(), 16u + 20u);
}

TEST_F(RtcpSenderTest, FailureIsReportedOncePerCycle) {
  RtcpSender sender(Recorder(), 1200);
  Nack nack;
  nack.SetPacketIds({1});
  result_ = -1;
  sender.AppendPacket(nack);
  EXPECT_FALSE(sender.SendPending());
  result_ = 0;
  sender.AppendPacket(nack);
  EXPECT_TRUE(sender.SendPending());
  // The failed datagram counts too, as the recorder stores it before returning -1.
  EXPECT_EQ(datagrams_.size(), 2u);
}

TEST_F(RtcpSenderTest, EmptySendPending) {
  RtcpSender sender(Recorder(), 1200);
  EXPECT_TRUE(sender.SendPending());
  EXPECT_TRUE(datagrams_.empty());
  // A FIR too large for an empty buffer fails its append.
  Fir fir;
  // 200 entries need 12 + 200 * 8 = 1612 bytes, over the limit of 1200.
  for (uint32_t i = 0; i < 200; ++i) fir.AddRequestTo(i, 0);
  sender.AppendPacket(fir);
  EXPECT_FALSE(sender.SendPending());
  EXPECT_TRUE(datagrams_.empty());
  // The previous call cleared the failure, so an empty cycle succeeds again.
  EXPECT_TRUE(sender.SendPending());
}

TEST_F(RtcpSenderTest, LongNackSplitsIntoTwoDatagrams) {
  RtcpSender sender(Recorder(), 1200);
  std::vector<uint16_t> ids;
  for (int i = 0; i < 400; ++i) ids.push_back(static_cast<uint16_t>(i * 17));
  // Steps of 17 fall just outside the 16 ids an item can add, so each id takes an item of its own.
  Nack nack;
  nack.SetPacketIds(ids);
  ASSERT_EQ(nack.packed().size(), 400u);
  sender.AppendPacket(nack);
  EXPECT_EQ(datagrams_.size(), 1u);  // the first went out while appending
  EXPECT_TRUE(sender.SendPending());
  ASSERT_EQ(datagrams_.size(), 2u);
  // (1200 - 12) / 4 = 297 items fit in the first datagram, which leaves 103 for the second.
  EXPECT_EQ(datagrams_[0].size(), 12u + 297 * 4);
  EXPECT_EQ(datagrams_[1].size(), 12u + 103 * 4);
}

TEST_F(RtcpSenderTest, MissingCallbackAndOversizedLimit) {
  RtcpSender sender(nullptr, 1200);
  Nack nack;
  nack.SetPacketIds({1});
  sender.AppendPacket(nack);
  EXPECT_FALSE(sender.SendPending());

  // A limit of 1500 or more is held to the buffer size.
  RtcpSender big(Recorder(), 4000);
  std::vector<uint16_t> ids;
  // The 1000 items take 4000 bytes, so they must split; 372 items fill a datagram to exactly 12 +
  // 372 * 4 = 1500.
  for (int i = 0; i < 1000; ++i) ids.push_back(static_cast<uint16_t>(i * 17));
  nack.SetPacketIds(ids);
  big.AppendPacket(nack);
  EXPECT_TRUE(big.SendPending());
  for (const auto& d : datagrams_) EXPECT_LE(d.size(), 1500u);
}

TEST_F(RtcpSenderTest, ThrowingCallbackCountsAsFailure) {
  // The exception must not leave AppendPacket; it shows up only in the cycle's result.
  RtcpSender sender([](const uint8_t*, size_t) -> int { throw std::runtime_error("boom"); }, 1200);
  Nack nack;
  nack.SetPacketIds({1});
  sender.AppendPacket(nack);
  EXPECT_FALSE(sender.SendPending());
}

}  // namespace
}  // namespace sorvane
