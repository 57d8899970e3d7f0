/*
 * Checks the AV1 packetizer from whole frames down to single bytes, and the parser for the
 * aggregation header on the receiving side. Frames are built by hand, packetized, and compared by
 * header byte, chunk size, marker and joined payload. Malformed input is expected to give an empty
 * list.
 */
#include "rtp/rtp_packetizer_av1.h"

#include <gtest/gtest.h>

#include "rtp/rtp_packet_av1.h"
#include "rtp/testing/hex_bytes.h"
#include "rtp/testing/packet_checks.h"

namespace sorvane {
namespace {

using testing::ExpectConsecutive;
using testing::Hex;
using testing::ToHex;

// Temporal delimiter, a 12-byte sequence header OBU and a 3000-byte frame OBU.
std::vector<uint8_t> KeyFrame() {
  std::vector<uint8_t> frame = Hex("12 00");
  const auto seq = Hex("0a 0a 00 00 00 02 af ff 9f ff 30 08");  // 2 + 10 bytes
  frame.insert(frame.end(), seq.begin(), seq.end());
  // Frame OBU: header 0x32, LEB128 2997 (0xb5 0x17), 2997 payload bytes.
  frame.push_back(0x32);
  // LEB128 stores the low seven bits first: 2997 is 23 * 128 + 53, so 53 with the continuation bit
  // gives 0xb5 and 23 gives 0x17.
  frame.push_back(0xb5);
  frame.push_back(0x17);
  for (int i = 0; i < 2997; ++i) frame.push_back(static_cast<uint8_t>(i));
  return frame;
}

// In 0x58 the bits are Y, W = 1 and N; without a key frame N goes and 0x50 remains. Middle packets
// have Z and Y (0xD0), and the last has Z without Y (0x90). The 3000-byte OBU is cut into 1150,
// 1150 and 700.
TEST(RtpPacketizerAv1Test, KeyFrameAggregationHeaders) {
  struct Row {
    bool key;
    std::vector<uint8_t> headers;
  };
  const Row rows[] = {{true, {0x58, 0xD0, 0xD0, 0xD0, 0x90}}, {false, {0x50, 0xD0, 0xD0, 0xD0, 0x90}}};
  const auto frame = KeyFrame();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    RtpPacketizerAv1 packetizer(0x99);
    packetizer.SetKeyFrame(row.key);
    auto packets = packetizer.Packetize(frame.data(), frame.size(), 4500, true);
    ASSERT_EQ(packets.size(), 5u);
    ExpectConsecutive(packets, 4500, 0x99);
    const size_t chunk_sizes[] = {2, 12, 1150, 1150, 700};
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      const auto payload = packets[i]->payload_view();
      EXPECT_EQ(packets[i]->payload_type, 99);
      ASSERT_EQ(payload.size(), 1 + chunk_sizes[i]);
      EXPECT_EQ(payload[0], row.headers[i]);
      EXPECT_EQ(packets[i]->marker, i == 4);
      joined.insert(joined.end(), payload.begin() + 1, payload.end());
    }
    // Without the aggregation headers the payloads must give back the frame with no byte lost or
    // repeated.
    EXPECT_EQ(joined, frame);
  }
}

// A lone OBU is both first and last in its frame, so neither Z nor Y is set and the marker is.
TEST(RtpPacketizerAv1Test, SingleObuTable) {
  struct Row {
    bool key;
    uint8_t header;
  };
  for (const Row row : {Row{false, 0x10}, Row{true, 0x18}}) {
    RtpPacketizerAv1 packetizer(1);
    packetizer.SetKeyFrame(row.key);
    packetizer.SetAbsSendTimeExtensionId(4);
    const auto frame = Hex("32 02 aa bb");
    auto packets = packetizer.Packetize(frame.data(), frame.size(), 1, false);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_TRUE(packets[0]->marker);
    EXPECT_EQ(ToHex(packets[0]->bytes()),
              "90 e3 00 01 00 00 00 01 00 00 00 01 be de 00 01 42 00 00 00 " + ToHex(std::vector<uint8_t>{row.header}) +
                  " 32 02 aa bb");
  }
}

TEST(RtpPacketizerAv1Test, MalformedFramesGiveNothing) {
  RtpPacketizerAv1 packetizer(1);
  // The size field claims 100 bytes, but only 50 follow it.
  std::vector<uint8_t> bad = {0x32, 100};
  bad.resize(52, 1);
  EXPECT_TRUE(packetizer.Packetize(bad.data(), bad.size(), 0, false).empty());
  // The second OBU's header 0x16 announces an extension byte that is not there. The valid
  // delimiter before it is not sent either.
  const auto ext_cut = Hex("12 00 16");
  EXPECT_TRUE(packetizer.Packetize(ext_cut.data(), ext_cut.size(), 0, false).empty());
  EXPECT_TRUE(packetizer.Packetize(nullptr, 0, 0, false).empty());
  EXPECT_TRUE(packetizer.GeneratePadding(500, 0, false).empty());
  // With a limit of 0 no fragment count can be worked out, so even a valid OBU is skipped.
  packetizer.set_max_payload_size(0);
  const auto ok = Hex("32 02 aa bb");
  EXPECT_TRUE(packetizer.Packetize(ok.data(), ok.size(), 0, false).empty());
}

// The size is coded as 80 00, a two-byte form of zero, and goes out as a single 00.
TEST(RtpPacketizerAv1Test, ZeroSizeFieldIsSentAsOneZeroByte) {
  RtpPacketizerAv1 packetizer(1);
  const auto frame = Hex("16 e8 80 00 32 01 cc");
  auto packets = packetizer.Packetize(frame.data(), frame.size(), 0, false);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(ToHex(packets[0]->payload_view()), "50 16 e8 00");
  EXPECT_EQ(ToHex(packets[1]->payload_view()), "90 32 01 cc");
}

TEST(RtpPacketizerAv1Test, LargestPacket) {
  RtpPacketizerAv1 packetizer(1);
  packetizer.SetAbsSendTimeExtensionId(1);
  const auto frame = KeyFrame();
  // The bound is 12 header bytes, 8 of extension block, 1 aggregation header and 1150 OBU bytes.
  for (const auto& p : packetizer.Packetize(frame.data(), frame.size(), 0, false)) EXPECT_LE(p->size(), 1171u);
}

// ParseAggregationHeader moves payload_offset forward, so it should run once per packet. With the
// payload used up it returns false and leaves the fields alone.
TEST(RtpPacketAv1Test, ParseAggregationHeader) {
  const auto bytes = Hex("80 63 00 01 00 00 00 01 00 00 00 01 d8 12");
  RtpPacketAv1 p;
  ASSERT_TRUE(p.Build(bytes.data(), bytes.size()));
  ASSERT_TRUE(p.ParseAggregationHeader());
  EXPECT_EQ(p.aggregation_header, 0xd8);
  EXPECT_TRUE(p.z);
  EXPECT_TRUE(p.y);
  EXPECT_EQ(p.w, 1);
  EXPECT_TRUE(p.n);
  EXPECT_EQ(p.payload_offset, 13u);
  EXPECT_EQ(p.payload_size, 1u);
  ASSERT_TRUE(p.ParseAggregationHeader());  // consumes one more byte
  EXPECT_EQ(p.aggregation_header, 0x12);
  EXPECT_EQ(p.payload_size, 0u);
  EXPECT_FALSE(p.ParseAggregationHeader());
  EXPECT_EQ(p.payload_offset, 14u);
  EXPECT_EQ(p.aggregation_header, 0x12);
}

}  // namespace
}  // namespace sorvane
