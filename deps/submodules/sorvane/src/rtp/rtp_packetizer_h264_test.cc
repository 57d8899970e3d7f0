/*
 * Covers both directions of the H.264 framing: the packetizer's fragments, exact bytes and
 * padding, and the received packet's parsing of the payload header, including RTX packets. A final
 * round trip feeds packetizer output to the parser and rebuilds the frame from what is left.
 */
#include "rtp/rtp_packetizer_h264.h"

#include <gtest/gtest.h>

#include "rtp/rtp_packet_h264.h"
#include "rtp/rtp_packet_to_send.h"
#include "rtp/testing/hex_bytes.h"
#include "rtp/testing/packet_checks.h"

namespace sorvane {
namespace {

using testing::ExpectConsecutive;
using testing::Hex;
using testing::Pattern;
using testing::ToHex;

TEST(RtpPacketizerH264Test, FragmentationTable) {
  struct Row {
    uint32_t size;
    std::vector<uint8_t> fu_headers;  // empty: a single packet
    std::vector<uint64_t> data_sizes;
  };
  // 1150 is the largest frame that stays whole; one byte more forces two fragments. 3450 is
  // exactly three full fragments and must not add an empty fourth. Size 0 still expects one packet
  // with no frame bytes.
  const Row rows[] = {
      {0, {}, {0}},
      {1, {}, {1}},
      {1150, {}, {1150}},
      {1151, {0x9C, 0x5C}, {1150, 1}},
      {3450, {0x9C, 0x1C, 0x5C}, {1150, 1150, 1150}},
      {3451, {0x9C, 0x1C, 0x1C, 0x5C}, {1150, 1150, 1150, 1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    RtpPacketizerH264 packetizer(0xABCD);
    const auto frame = Pattern(row.size);
    auto packets = packetizer.Packetize(frame.data(), row.size, 90000, true);
    ASSERT_EQ(packets.size(), row.data_sizes.size());
    ExpectConsecutive(packets, 90000, 0xABCD);
    EXPECT_EQ(packets[0]->sequence_number, 1);
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < packets.size(); ++i) {
      const auto& p = *packets[i];
      EXPECT_EQ(p.payload_type, 96);
      EXPECT_EQ(p.marker, i + 1 == packets.size());
      const auto payload = p.payload_view();
      if (row.fu_headers.empty()) {
        // A whole frame has one byte in front of it, a fragment two; both are on top of the data
        // size in the table.
        ASSERT_EQ(payload.size(), 1 + row.data_sizes[i]);
        EXPECT_EQ(payload[0], 0x21);
        joined.insert(joined.end(), payload.begin() + 1, payload.end());
      } else {
        ASSERT_EQ(payload.size(), 2 + row.data_sizes[i]);
        EXPECT_EQ(payload[0], 0x1C);
        EXPECT_EQ(payload[1], row.fu_headers[i]);
        joined.insert(joined.end(), payload.begin() + 2, payload.end());
      }
    }
    // Joining the payloads without their header bytes must give back the frame, which proves that
    // no byte is lost, repeated or moved at a fragment border.
    EXPECT_EQ(joined, frame);
  }
}

TEST(RtpPacketizerH264Test, ExactBytesWithAbsSendTime) {
  RtpPacketizerH264 packetizer(0x11223344);
  packetizer.SetAbsSendTimeExtensionId(2);
  // The limit of 2 applies to frame bytes, so three bytes split into 2 + 1 while each payload also
  // carries its two header bytes.
  packetizer.set_max_payload_size(2);
  const auto frame = Hex("aa bb cc");
  auto packets = packetizer.Packetize(frame.data(), 3, 7, false);
  ASSERT_EQ(packets.size(), 2u);
  // 60 is type 96 without the marker, and e0 in the second packet is the same type with it. 22 is
  // extension id 2 with length code 2, for three bytes.
  EXPECT_EQ(ToHex(packets[0]->bytes()), "90 60 00 01 00 00 00 07 11 22 33 44 be de 00 01 22 00 00 00 1c 9c aa bb");
  EXPECT_EQ(ToHex(packets[1]->bytes()), "90 e0 00 02 00 00 00 07 11 22 33 44 be de 00 01 22 00 00 00 1c 5c cc");
  // The largest media packet with the default size and the block is 1172 bytes.
  packetizer.set_max_payload_size(1150);
  // 1172 is the sum of 12 header bytes, 8 for the extension block, 2 fragment header bytes and
  // 1150 frame bytes.
  const auto big = Pattern(5000);
  for (const auto& p : packetizer.Packetize(big.data(), 5000, 7, false)) EXPECT_LE(p->size(), 1172u);
}

TEST(RtpPacketizerH264Test, Padding) {
  RtpPacketizerH264 packetizer(9);
  auto packets = packetizer.GeneratePadding(2500, 3000, true);
  ASSERT_EQ(packets.size(), 3u);
  // 2500 is spent as two full packets and a rest of 200. These sizes include the closing count
  // byte, so the parsed payload is one byte shorter.
  const uint64_t sizes[] = {1150, 1150, 200};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& p = *packets[i];
    EXPECT_EQ(p.size() - 12, sizes[i]);
    EXPECT_EQ(p.payload_type, 95);
    EXPECT_FALSE(p.marker);
    EXPECT_TRUE(p.has_padding);
    EXPECT_EQ(p.padding_size, 1u);
    EXPECT_EQ(p.payload_size, sizes[i] - 1);
    EXPECT_EQ(p.bytes().back(), 1);
  }
  ExpectConsecutive(packets, 3000, 9);
  EXPECT_TRUE(packetizer.GeneratePadding(0, 0, true).empty());
  packetizer.set_max_payload_size(0);
  EXPECT_TRUE(packetizer.GeneratePadding(10, 0, true).empty());
  const uint8_t frame[] = {1, 2};
  EXPECT_TRUE(packetizer.Packetize(frame, 2, 0, true).empty());
  // A limit of 0 rules out fragments, but an empty frame still fits within it and goes out as a
  // single packet.
  EXPECT_EQ(packetizer.Packetize(frame, 0, 0, true).size(), 1u);
}

// Builds a packet from hex and checks that the RTP header parses, leaving the payload header to
// the test. EXPECT is used because ASSERT cannot return from a function with a result.
RtpPacketH264 Received(const std::string& hex) {
  RtpPacketH264 p;
  const auto bytes = Hex(hex);
  EXPECT_TRUE(p.Build(bytes.data(), bytes.size()));
  return p;
}

TEST(RtpPacketH264Test, ParsePayloadHeaderTable) {
  struct Row {
    const char* name;
    std::string hex;
    bool ok;
    uint64_t offset_after;
    uint8_t nal_type;
    uint8_t start, end;
  };
  // Both prefixes are a plain 12-byte RTP header and differ in the type: 60 is 96, and 7f is 127,
  // the RTX type.
  const std::string h96 = "80 60 00 05 00 00 00 01 00 00 00 02 ";
  const std::string h127 = "80 7f 00 05 00 00 00 01 00 00 00 02 ";
  // Offsets count from the packet start: a single header moves 12 to 13, a fragment header to 14,
  // and RTX adds 2 for the original sequence number. An unlisted type such as 65, whose low five
  // bits are 5, is accepted with its byte left in the payload. On failure the offset stays at 12.
  const Row rows[] = {
      {"single", h96 + "21 aa bb", true, 13, 1, 0, 0},
      {"fu start", h96 + "1c 9c aa", true, 14, 28, 1, 0},
      {"fu end", h96 + "1c 5c aa", true, 14, 28, 0, 1},
      {"fu cut", h96 + "1c", false, 12, 0, 0, 0},
      {"other type kept", h96 + "65 aa", true, 12, 5, 0, 0},
      {"empty", h96, false, 12, 0, 0, 0},
      {"rtx single", h127 + "00 64 21 aa", true, 15, 1, 0, 0},
      {"rtx fu", h127 + "00 64 1c 9c aa", true, 16, 28, 1, 0},
      {"rtx only seq", h127 + "00 64", false, 12, 0, 0, 0},
      {"rtx short", h127 + "00", false, 12, 0, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto p = Received(row.hex);
    // Parsing may only move the border between header and payload, so offset plus size has to stay
    // the same, on failure too.
    const uint64_t total = p.payload_size + p.payload_offset;
    EXPECT_EQ(p.ParsePayloadHeader(), row.ok);
    EXPECT_EQ(p.header_parsed, row.ok);
    EXPECT_EQ(p.payload_offset, row.offset_after);
    EXPECT_EQ(p.payload_offset + p.payload_size, total);
    if (!row.ok) continue;
    EXPECT_EQ(p.nal_header.nal_type, row.nal_type);
    EXPECT_EQ(p.fu_header.start, row.start);
    EXPECT_EQ(p.fu_header.end, row.end);
    if (row.nal_type == 28) {
      EXPECT_EQ(p.fu_header.fu_type, 28);
    }
  }
  // The original number 00 64 is 100 and is kept even though parsing fails for lack of a payload
  // behind it.
  auto rtx = Received(h127 + "00 64");
  EXPECT_FALSE(rtx.ParsePayloadHeader());
  EXPECT_EQ(rtx.rtx_sequence_number, 100);
}

TEST(RtpPacketH264Test, SecondParseChangesNothing) {
  // The byte after the fragment header is 21, which looks like a single header. A second parse
  // that did not stop early would strip it and leave one byte instead of two.
  auto p = Received("80 60 00 05 00 00 00 01 00 00 00 02 1c 9c 21 aa");
  ASSERT_TRUE(p.ParsePayloadHeader());
  const uint64_t offset = p.payload_offset;
  ASSERT_TRUE(p.ParsePayloadHeader());
  EXPECT_EQ(p.payload_offset, offset);
  EXPECT_EQ(p.payload_size, 2u);
}

TEST(RtpPacketH264Test, RoundTripThroughPacketizer) {
  RtpPacketizerH264 packetizer(1);
  const auto frame = Pattern(4000);
  std::vector<uint8_t> joined;
  // 4000 bytes make four fragments, three of 1150 and one of 550, so start, middle and end headers
  // all pass through the parser.
  for (const auto& sent : packetizer.Packetize(frame.data(), 4000, 0, false)) {
    RtpPacketH264 p;
    ASSERT_TRUE(p.Build(sent->bytes()));
    ASSERT_TRUE(p.ParsePayloadHeader());
    const auto payload = p.payload_view();
    joined.insert(joined.end(), payload.begin(), payload.end());
  }
  EXPECT_EQ(joined, frame);
}

}  // namespace
}  // namespace sorvane
