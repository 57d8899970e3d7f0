/*
 * Checks which packetizer the factory picks, how the generic one cuts data and numbers its
 * packets, and how the inherited abs-send-time extension is written. Expected packets are given as
 * sizes or as complete hex strings, so a change in the header layout shows up byte by byte.
 */
#include "rtp/rtp_packetizer_generic.h"

#include <gtest/gtest.h>

#include "rtp/rtp_packet_to_send.h"
#include "rtp/rtp_packetizer_av1.h"
#include "rtp/rtp_packetizer_h264.h"
#include "rtp/rtp_packetizer_h265.h"
#include "rtp/testing/hex_bytes.h"
#include "rtp/testing/packet_checks.h"

namespace sorvane {
namespace {

using testing::ExpectConsecutive;
using testing::Pattern;
using testing::ToHex;

TEST(RtpPacketizerTest, FactoryChoosesByPayloadType) {
  EXPECT_NE(dynamic_cast<RtpPacketizerH264*>(RtpPacketizer::Create(rtp::H264, 1).get()), nullptr);
  EXPECT_NE(dynamic_cast<RtpPacketizerAv1*>(RtpPacketizer::Create(rtp::AV1, 1).get()), nullptr);
  EXPECT_NE(dynamic_cast<RtpPacketizerH265*>(RtpPacketizer::Create(rtp::H265, 1).get()), nullptr);
  // Opus is served by the generic packetizer, which has to carry the payload type it was created
  // for.
  auto generic = RtpPacketizer::Create(rtp::OPUS, 0xCAFE);
  ASSERT_NE(dynamic_cast<RtpPacketizerGeneric*>(generic.get()), nullptr);
  const uint8_t frame[] = {1, 2, 3};
  auto packets = generic->Packetize(frame, 3, 960, true);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0]->payload_type, 111);
  EXPECT_EQ(packets[0]->ssrc, 0xCAFEu);
  // With for_sending true, the packet must have the derived type that the send path uses.
  EXPECT_NE(dynamic_cast<webrtc::RtpPacketToSend*>(packets[0].get()), nullptr);
  EXPECT_EQ(generic->max_payload_size(), 1150u);
}

TEST(RtpPacketizerTest, GenericChunksTable) {
  struct Row {
    uint32_t size;
    std::vector<uint64_t> payloads;
  };
  // The sizes sit on both sides of a chunk border: 1151 spills one byte into a second packet, and
  // 2300 must not produce an empty third one.
  const Row rows[] = {{0, {}}, {1, {1}}, {1150, {1150}}, {1151, {1150, 1}}, {2300, {1150, 1150}}, {2301, {1150, 1150, 1}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    // A new object for each row restarts the counter, which is why the first packet is expected to
    // be number 1.
    RtpPacketizerGeneric packetizer(120, 7);
    packetizer.set_max_payload_size(500);  // the generic chunk size ignores it
    const auto data = Pattern(row.size);
    auto packets = packetizer.Packetize(data.data(), row.size, 1234, false);
    ASSERT_EQ(packets.size(), row.payloads.size());
    ExpectConsecutive(packets, 1234, 7);
    size_t offset = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i]->payload_size, row.payloads[i]);
      EXPECT_EQ(packets[i]->marker, i + 1 == packets.size());
      // 12 bytes is the fixed RTP header alone, as no extension is set here.
      EXPECT_EQ(packets[i]->payload_offset, 12u);
      EXPECT_EQ(ToHex(packets[i]->payload_view()),
                ToHex(std::span<const uint8_t>(data).subspan(offset, row.payloads[i])));
      offset += row.payloads[i];
    }
    if (!packets.empty()) {
      EXPECT_EQ(packets[0]->sequence_number, 1);
    }
  }
}

TEST(RtpPacketizerTest, GenericSequenceContinuesAndWraps) {
  RtpPacketizerGeneric packetizer(120, 7);
  const uint8_t byte = 5;
  EXPECT_EQ(packetizer.Packetize(&byte, 1, 0, false)[0]->sequence_number, 1);
  EXPECT_EQ(packetizer.Packetize(&byte, 1, 0, false)[0]->sequence_number, 2);
  // 65534 counts as already used, so the next two packets show the step to 65535 and the wrap to
  // 0.
  packetizer.set_sequence_number(65534);
  EXPECT_EQ(packetizer.Packetize(&byte, 1, 0, false)[0]->sequence_number, 65535);
  EXPECT_EQ(packetizer.Packetize(&byte, 1, 0, false)[0]->sequence_number, 0);
  EXPECT_TRUE(packetizer.GeneratePadding(1000, 0, true).empty());
}

TEST(RtpPacketizerTest, AbsSendTimeBlock) {
  RtpPacketizerGeneric packetizer(111, 0x01020304);
  packetizer.SetAbsSendTimeExtensionId(3);
  const uint8_t frame[] = {0xAA, 0xBB};
  auto packets = packetizer.Packetize(frame, 2, 0x10203040, false);
  ASSERT_EQ(packets.size(), 1u);
  // 90 is version 2 with the extension bit, and ef is the marker bit plus type 111. After sequence
  // number, timestamp and SSRC, be de 00 01 announces one 32-bit extension word; 32 is id 3 with
  // length code 2, meaning three bytes, which are zero here.
  EXPECT_EQ(ToHex(packets[0]->bytes()), "90 ef 00 01 10 20 30 40 01 02 03 04 be de 00 01 32 00 00 00 aa bb");
  EXPECT_EQ(packets[0]->payload_offset, 20u);
  ASSERT_EQ(packets[0]->extensions.size(), 1u);
  // 12 header bytes, 4 bytes of extension preamble and 1 id byte come before the time value, hence
  // 17.
  EXPECT_EQ(packets[0]->extensions[0].offset, 17u);

  std::vector<uint8_t> block;
  packetizer.AppendAbsSendTimeExtension(block);
  EXPECT_EQ(ToHex(block), "be de 00 01 32 00 00 00");
}

TEST(RtpPacketizerTest, AbsSendTimeIdRange) {
  struct Row {
    std::optional<uint8_t> id;
    std::optional<uint8_t> stored;
  };
  // The one-byte extension form has four bits for the id, with 0 and 15 reserved, so 1 to 14 are
  // the usable values.
  const Row rows[] = {{1, 1}, {14, 14}, {0, std::nullopt}, {15, std::nullopt}, {200, std::nullopt},
                      {std::nullopt, std::nullopt}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id.value_or(255));
    RtpPacketizerGeneric packetizer(111, 1);
    // Storing a valid id first proves that a bad one clears the setting instead of leaving the old
    // value in place.
    packetizer.SetAbsSendTimeExtensionId(5);
    packetizer.SetAbsSendTimeExtensionId(row.id);
    EXPECT_EQ(packetizer.abs_send_time_id(), row.stored);
  }
}

}  // namespace
}  // namespace sorvane
