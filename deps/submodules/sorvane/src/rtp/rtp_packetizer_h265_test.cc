/*
 * Feeds hand-written Annex B frames to the H.265 packetizer and compares payloads and markers with
 * the expected lists. The cases cover start codes of both lengths, the delimiter rules, frames
 * that must be refused as a whole, fragmentation and padding.
 */
#include "rtp/rtp_packetizer_h265.h"

#include <gtest/gtest.h>

#include "rtp/testing/hex_bytes.h"
#include "rtp/testing/packet_checks.h"

namespace sorvane {
namespace {

using testing::ExpectConsecutive;
using testing::Hex;
using testing::ToHex;

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Expected {
  std::string payload;  // hex of the payload
  bool marker;
};

// The size check comes first because ASSERT leaves this helper, which keeps the loop from reading
// past the expected list. An empty list means the frame must be refused.
void ExpectPackets(const RtpPacketizer::PacketList& packets, const std::vector<Expected>& expected) {
  ASSERT_EQ(packets.size(), expected.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packets[i]->payload_type, 101);
    EXPECT_EQ(ToHex(packets[i]->payload_view()), expected[i].payload);
    EXPECT_EQ(packets[i]->marker, expected[i].marker);
  }
}

TEST(RtpPacketizerH265Test, ParameterSetsAndSlice) {
  RtpPacketizerH265 packetizer(0x42);
  // Mixes four-byte and three-byte start codes. The extra zero before the last code belongs to
  // that code and must not end up behind 42 01 01.
  const auto frame = Hex("00 00 00 01 40 01 0c 00 00 01 42 01 01 00 00 00 01 26 01 af");
  auto packets = packetizer.Packetize(frame.data(), frame.size(), 900, true);
  ExpectPackets(packets, {{"46 01 50", false}, {"40 01 0c", false}, {"42 01 01", false}, {"26 01 af", true}});
  ExpectConsecutive(packets, 900, 0x42);
  EXPECT_EQ(packets[0]->sequence_number, 1);
}

TEST(RtpPacketizerH265Test, DelimiterHandling) {
  struct Row {
    const char* name;
    std::string frame;
    std::vector<Expected> packets;
  };
  // The refused rows each break one rule, and a single bad unit discards the entire frame: in the
  // row with the zero second byte, the valid 40 01 0c before it is not returned either. Bytes
  // ahead of the first start code are skipped without an error.
  const Row rows[] = {
      {"own delimiter first", "00 00 01 46 01 50 00 00 01 26 01 aa", {{"46 01 50", false}, {"26 01 aa", true}}},
      {"delimiter between skipped", "00 00 01 40 01 0c 00 00 01 46 01 50 00 00 01 26 01 aa",
       {{"46 01 50", false}, {"40 01 0c", false}, {"26 01 aa", true}}},
      {"delimiter at end fails", "00 00 01 26 01 aa 00 00 01 46 01 50", {}},
      {"leading garbage ignored", "ff ee 00 00 01 26 01 aa", {{"46 01 50", false}, {"26 01 aa", true}}},
      {"no start code", "26 01 aa bb", {}},
      {"nothing after start code", "00 00 00 01", {}},
      {"second header byte zero", "00 00 01 40 01 0c 00 00 01 26 00 aa", {}},
      {"forbidden bit", "00 00 01 a6 01 aa", {}},
      {"type 48", "00 00 01 60 01 aa", {}},
      {"too short", "00 00 01 26 01", {}},
      {"empty nal between codes", "00 00 01 00 00 01 26 01 aa", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RtpPacketizerH265 packetizer(1);
    const auto frame = Hex(row.frame);
    ExpectPackets(packetizer.Packetize(frame.data(), frame.size(), 0, false), row.packets);
  }
}

TEST(RtpPacketizerH265Test, FragmentationUnits) {
  RtpPacketizerH265 packetizer(1);
  std::vector<uint8_t> slice(3000);
  slice[0] = 0x26;  // IDR slice, type 19
  slice[1] = 0x01;
  // The counting pattern never has two zeros before a 01, so the slice holds no start code and
  // stays one unit.
  for (size_t i = 2; i < slice.size(); ++i) slice[i] = static_cast<uint8_t>(i);
  const auto frame = Cat({Hex("00 00 00 01"), slice});
  auto packets = packetizer.Packetize(frame.data(), frame.size(), 0, false);
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(ToHex(packets[0]->payload_view()), "46 01 50");
  // 1150 less 3 header bytes leaves 1147 per fragment, and the 2998 bytes after the NAL header
  // divide into 1147 + 1147 + 704.
  const size_t data_sizes[] = {1147, 1147, 704};
  // Type 19 is 0x13; the start bit adds 0x80 and the end bit 0x40.
  const uint8_t fu_headers[] = {0x93, 0x13, 0x53};
  // Seeded with the NAL header, because the fragments do not carry those two bytes as data.
  std::vector<uint8_t> joined = {0x26, 0x01};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto payload = packets[i + 1]->payload_view();
    ASSERT_EQ(payload.size(), 3 + data_sizes[i]);
    EXPECT_LE(payload.size(), 1150u);
    EXPECT_EQ(payload[0], 0x62);  // type 49, layer and F bit kept from 0x26
    EXPECT_EQ(payload[1], 0x01);
    EXPECT_EQ(payload[2], fu_headers[i]);
    EXPECT_EQ(packets[i + 1]->marker, i == 2);
    joined.insert(joined.end(), payload.begin() + 3, payload.end());
  }
  EXPECT_EQ(joined, slice);
}

TEST(RtpPacketizerH265Test, RefusesTinyPayloadSize) {
  RtpPacketizerH265 packetizer(1);
  // This three-byte unit would fit a limit of 3, but such a limit is refused for each frame
  // because it leaves fragments no room for data.
  packetizer.set_max_payload_size(3);
  const auto frame = Hex("00 00 01 26 01 aa");
  EXPECT_TRUE(packetizer.Packetize(frame.data(), frame.size(), 0, false).empty());
  EXPECT_TRUE(packetizer.Packetize(nullptr, 10, 0, false).empty());
}

TEST(RtpPacketizerH265Test, Padding) {
  RtpPacketizerH265 packetizer(5);
  auto packets = packetizer.GeneratePadding(1200, 0, true);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0]->size() - 12, 1150u);
  // The rest of 1200 after one full packet. Sizes are measured behind the 12-byte header and
  // include the count byte.
  EXPECT_EQ(packets[1]->size() - 12, 50u);
  for (const auto& p : packets) {
    // Padding has its own payload type, 100, where media uses 101.
    EXPECT_EQ(p->payload_type, 100);
    EXPECT_FALSE(p->marker);
    EXPECT_EQ(p->padding_size, 1u);
  }
  ExpectConsecutive(packets, 0, 5);
}

}  // namespace
}  // namespace sorvane
