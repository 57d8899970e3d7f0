/*
 * Checks how RTP packets are parsed, rewritten and copied, with the wire bytes given as hex
 * strings. Tests pass the bytes to Build and then compare parsed fields, buffer offsets, or the
 * bytes dumped back to hex. The outgoing subclass is covered as well, because its RTX rebuild
 * writes new bytes from the fields and parses its own output. Expected offsets count from the
 * start of the packet and so include the 12-byte fixed header.
 */
#include "rtp/rtp_packet.h"

#include <gtest/gtest.h>

#include "common/system_clock.h"
#include "common/testing/log_capture.h"
#include "rtp/rtp_packet_received.h"
#include "rtp/rtp_packet_to_send.h"
#include "rtp/testing/hex_bytes.h"

namespace sorvane {
namespace {

using testing::Hex;
using testing::ToHex;
using webrtc::RtpPacketToSend;

// One input and what Build should make of it. When ok is false, the loop stops after the return
// value and the buffer check, so the numbers behind it have no effect.
struct ParseRow {
  const char* name;
  std::string hex;
  bool ok;
  uint8_t csrc_count;
  uint64_t payload_offset;
  uint64_t payload_size;
  uint64_t padding_size;
  bool has_padding;
  size_t extension_count;
};

// Expected offsets add up from the header parts. In the row "one element", 12 fixed bytes, 4 bytes
// of extension header and one 4-byte word put the payload at 20. In "padding 2" the count includes
// its own byte, so the 3 bytes after the header split into 1 of payload and 2 of padding.
TEST(RtpPacketTest, ParseTable) {
  const ParseRow rows[] = {
      {"11 bytes", "80 60 00 01 00 00 00 02 00 00 00", false, 0, 0, 0, 0, false, 0},
      {"header only", "80 60 00 01 00 00 00 02 00 00 00 03", true, 0, 12, 0, 0, false, 0},
      {"version 1", "40 60 00 01 00 00 00 02 00 00 00 03", false, 0, 0, 0, 0, false, 0},
      {"version 3", "c0 60 00 01 00 00 00 02 00 00 00 03", false, 0, 0, 0, 0, false, 0},
      {"cc 2 short", "82 60 00 01 00 00 00 02 00 00 00 03 00 00 00 0a 00 00 00", false, 0, 0, 0, 0, false, 0},
      {"cc 2", "82 60 00 01 00 00 00 02 00 00 00 03 00 00 00 0a 00 00 00 0b", true, 2, 20, 0, 0, false, 0},
      {"ext profile cut", "90 60 00 01 00 00 00 02 00 00 00 03 be de 00", false, 0, 0, 0, 0, false, 0},
      {"ext len too large", "90 60 00 01 00 00 00 02 00 00 00 03 be de 00 02 22 01 02 03", false, 0, 0, 0, 0,
       false, 0},
      {"one element", "90 60 00 01 00 00 00 02 00 00 00 03 be de 00 01 22 01 02 03 aa", true, 0, 20, 1, 0,
       false, 1},
      {"element past end", "90 60 00 01 00 00 00 02 00 00 00 03 be de 00 01 00 00 23 01 02 03", false, 0, 0, 0,
       0, false, 0},
      {"0xF0 ends list", "90 60 00 01 00 00 00 02 00 00 00 03 be de 00 02 f0 22 01 02 03 00 00 00 bb", true, 0,
       24, 1, 0, false, 0},
      {"two-byte profile skipped", "90 60 00 01 00 00 00 02 00 00 00 03 10 00 00 01 01 02 aa bb cc dd", true, 0,
       20, 2, 0, false, 0},
      {"padding zero", "a0 60 00 01 00 00 00 02 00 00 00 03 aa bb 00", true, 0, 12, 3, 0, false, 0},
      {"padding 2", "a0 60 00 01 00 00 00 02 00 00 00 03 aa bb 02", true, 0, 12, 1, 2, true, 0},
      {"padding too large", "a0 60 00 01 00 00 00 02 00 00 00 03 aa bb 05", false, 0, 0, 0, 0, false, 0},
      {"padding without payload", "a0 60 00 01 00 00 00 02 00 00 00 03", true, 0, 12, 0, 0, true, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto bytes = Hex(row.hex);
    RtpPacket p;
    ASSERT_EQ(p.Build(bytes.data(), bytes.size()), row.ok);
    if (!row.ok) {
      EXPECT_EQ(p.buffer.data(), nullptr);
      continue;
    }
    EXPECT_EQ(p.version, 2);
    EXPECT_EQ(p.csrc_count, row.csrc_count);
    EXPECT_EQ(p.csrcs.size(), row.csrc_count);
    EXPECT_EQ(p.payload_offset, row.payload_offset);
    EXPECT_EQ(p.payload_size, row.payload_size);
    EXPECT_EQ(p.padding_size, row.padding_size);
    // This is not simply the P bit. A trailing count of zero clears it and leaves all three bytes
    // as payload, while a packet that ends right after its header keeps it with a padding_size of
    // 0.
    EXPECT_EQ(p.has_padding, row.has_padding);
    // An element starting with 0xF0 ends the list, so the valid one behind it is not counted. The
    // payload offset still covers the whole extension block.
    EXPECT_EQ(p.extensions.size(), row.extension_count);
    EXPECT_EQ(p.size(), bytes.size());
    // The buffer is allocated at exactly the input size, with no spare room behind the packet.
    EXPECT_EQ(p.buffer.capacity(), bytes.size());
    EXPECT_EQ(ToHex(p.bytes()), ToHex(bytes));
  }
}

// Build returns false for all of these rows, so the log line is what tells which check failed. The
// text is matched as logged; a changed message in the parser needs the same change here.
TEST(RtpPacketTest, ParseFailureMessages) {
  struct Row {
    std::string hex;
    const char* message;
  };
  const Row rows[] = {
      {"80 60 00 01 00 00 00 02 00 00 00", "RtpPacket::Parse: size is too small"},
      {"40 60 00 01 00 00 00 02 00 00 00 03", "RtpPacket::Parse: version is not qual to kRtpVersion"},
      {"82 60 00 01 00 00 00 02 00 00 00 03 00 00 00 0a 00 00 00", "RtpPacket::Parse: csrc count is too large"},
      {"90 60 00 01 00 00 00 02 00 00 00 03 be de 00", "RtpPacket::Parse: extension profile is too large"},
      {"90 60 00 01 00 00 00 02 00 00 00 03 be de 00 02 22 01 02 03", "RtpPacket::Parse: extension len is too large"},
      {"90 60 00 01 00 00 00 02 00 00 00 03 be de 00 01 00 00 23 01 02 03",
       "RtpPacket::Parse: extension data is too large"},
      {"a0 60 00 01 00 00 00 02 00 00 00 03 aa bb 05", "RtpPacket::Parse: payload size is too large"},
  };
  LogCapture capture;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    const auto bytes = Hex(row.hex);
    RtpPacket p;
    capture.Sync();  // lines of earlier tests may still be on their way
    // The counts are compared as differences, because the capture may already hold the same
    // messages from elsewhere.
    const int builds_before = capture.Count("RtpPacket::Build: parse failed");
    const int before = capture.Count(row.message);
    EXPECT_FALSE(p.Build(bytes.data(), bytes.size()));
    // Without this second wait the counts could be taken before the new lines arrive.
    capture.Sync();
    EXPECT_EQ(capture.Count(row.message), before + 1);
    EXPECT_EQ(capture.Count("RtpPacket::Build: parse failed"), builds_before + 1);
  }
}

// The first byte 0x82 holds version 2 and a CSRC count of 2, and 0xe0 holds the marker above
// payload type 0x60. The CSRCs end at offset 20, which leaves 0x99 as the payload.
TEST(RtpPacketTest, HeaderFields) {
  const auto bytes = Hex("82 e0 12 34 de ad be ef 01 02 03 04 00 00 00 0a 00 00 00 0b 99");
  RtpPacket p;
  ASSERT_TRUE(p.Build(bytes.data(), bytes.size()));
  EXPECT_TRUE(p.marker);
  EXPECT_EQ(p.payload_type, 0x60);
  EXPECT_EQ(p.sequence_number, 0x1234);
  EXPECT_EQ(p.timestamp, 0xdeadbeefu);
  EXPECT_EQ(p.ssrc, 0x01020304u);
  EXPECT_EQ(p.csrcs, (std::vector<uint32_t>{10, 11}));
  ASSERT_EQ(p.payload_view().size(), 1u);
  EXPECT_EQ(p.payload_view()[0], 0x99);
}

TEST(RtpPacketTest, ExtensionElementsAndOffsets) {
  // Element id 2, length 3 directly after the extension header.
  auto bytes = Hex("90 60 00 01 00 00 00 02 00 00 00 03 be de 00 01 22 01 02 03");
  RtpPacket p;
  ASSERT_TRUE(p.Build(bytes.data(), bytes.size()));
  ASSERT_EQ(p.extensions.size(), 1u);
  // In the element byte 0x22 the high nibble is the id and the low nibble is the length minus one,
  // hence id 2 with 3 data bytes.
  EXPECT_EQ(p.extensions[0].id, 2);
  EXPECT_EQ(p.extensions[0].length, 3);
  // The offset points at the data, not at the element byte: 12 + 4 + 1 = 17.
  EXPECT_EQ(p.extensions[0].offset, 17u);
  EXPECT_EQ(p.extensions[0].data, Hex("01 02 03"));
  EXPECT_EQ(p.extension_profile, 0xBEDE);
  EXPECT_EQ(p.extension_length, 1);

  // Two padding bytes first move the same element two bytes on.
  bytes = Hex("90 60 00 01 00 00 00 02 00 00 00 03 be de 00 02 00 00 22 01 02 03 00 00");
  ASSERT_TRUE(p.Build(bytes.data(), bytes.size()));
  // Still one element after a second Build on the same object, so the old list was replaced and
  // not extended.
  ASSERT_EQ(p.extensions.size(), 1u);
  EXPECT_EQ(p.extensions[0].offset, 19u);
  EXPECT_EQ(p.payload_offset, 24u);
}

TEST(RtpPacketTest, AbsSendTime) {
  const auto bytes = Hex("90 60 00 01 00 00 00 02 00 00 00 03 be de 00 01 32 00 00 00 aa bb");
  RtpPacket p;
  ASSERT_TRUE(p.Build(bytes.data(), bytes.size()));
  uint32_t value = 0;
  EXPECT_FALSE(p.GetAbsSendTime(&value));  // id not set
  // The id is not carried in the packet's meaning of the bytes, so it has to be set on the object
  // before the lookup can work.
  p.abs_send_time_id = 3;
  EXPECT_FALSE(p.GetAbsSendTime(nullptr));
  EXPECT_TRUE(p.GetAbsSendTime(&value));
  EXPECT_EQ(value, 0u);

  RtpPacket copy = p;
  EXPECT_EQ(copy.buffer.block(), p.buffer.block());  // shared until written
  EXPECT_FALSE(copy.SetAbsSendTimeExtension(4, 0x123456));
  // The element holds 24 bits, so the top byte 0xAB is dropped and 12 34 56 is stored.
  ASSERT_TRUE(copy.SetAbsSendTimeExtension(3, 0xAB123456));
  // The successful write gave the copy a block of its own. Writing into the shared block would
  // have changed p too.
  EXPECT_NE(copy.buffer.block(), p.buffer.block());
  EXPECT_EQ(ToHex(copy.bytes()), "90 60 00 01 00 00 00 02 00 00 00 03 be de 00 01 32 12 34 56 aa bb");
  EXPECT_EQ(ToHex(p.bytes()), ToHex(bytes));
  ASSERT_TRUE(copy.GetAbsSendTime(&value));
  EXPECT_EQ(value, 0x123456u);
  // The parsed view agrees with the rewritten bytes.
  RtpPacket reparsed;
  ASSERT_TRUE(reparsed.Build(copy.bytes()));
  reparsed.abs_send_time_id = 3;
  ASSERT_TRUE(reparsed.GetAbsSendTime(&value));
  EXPECT_EQ(value, 0x123456u);
}

// NTP time has 32 bits of seconds above 32 bits of fraction; the extension keeps 6 and 18 of them.
// One second becomes 1 << 18, or 0x040000, and 64 s needs a seventh bit, which is cut off. The
// last row shows truncation, since rounding up would wrap to zero.
TEST(RtpPacketTest, AbsSendTimeFromNtp) {
  struct Row {
    uint64_t ntp;
    const char* bytes;  // the three value bytes after the element byte
  };
  const Row rows[] = {
      {uint64_t{1} << 32, "04 00 00"},                  // 1 s: 6.18 fixed point
      {(uint64_t{1} << 32) | 0x80000000u, "06 00 00"},  // 1.5 s
      {uint64_t{64} << 32, "00 00 00"},                 // wraps every 64 s
      {(uint64_t{63} << 32) | 0xFFFFFFFFu, "ff ff ff"},
  };
  const auto bytes = Hex("90 60 00 01 00 00 00 02 00 00 00 03 be de 00 01 32 00 00 00");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    RtpPacket p;
    ASSERT_TRUE(p.Build(bytes.data(), bytes.size()));
    ASSERT_TRUE(p.SetAbsSendTimeExtension(3, NtpToAbsSendTime(row.ntp)));
    EXPECT_EQ(ToHex(p.bytes().subspan(17)), row.bytes);
  }
}

// The setter neither widens a 2-byte element nor inserts a missing extension; it returns false in
// both cases.
TEST(RtpPacketTest, AbsSendTimeWrongLengthOrProfile) {
  auto bytes = Hex("90 60 00 01 00 00 00 02 00 00 00 03 be de 00 01 31 00 00 00");  // id 3, length 2
  RtpPacket p;
  ASSERT_TRUE(p.Build(bytes.data(), bytes.size()));
  EXPECT_FALSE(p.SetAbsSendTimeExtension(3, 1));
  bytes = Hex("80 60 00 01 00 00 00 02 00 00 00 03 aa");
  ASSERT_TRUE(p.Build(bytes.data(), bytes.size()));
  EXPECT_FALSE(p.SetAbsSendTimeExtension(3, 1));
}

TEST(RtpPacketTest, RtxWithoutExtension) {
  const auto bytes = Hex("81 e0 00 64 00 00 10 00 11 22 33 44 00 00 00 07 aa bb cc");
  RtpPacketToSend p;
  ASSERT_TRUE(p.Build(bytes.data(), bytes.size()));
  EXPECT_FALSE(p.BuildRtxPacket());  // no original sequence number yet
  // BuildRtxPacket writes the header from these fields, so they must hold their new values before
  // the call.
  p.retransmitted_sequence_number = p.sequence_number;
  p.original_ssrc = p.ssrc;
  p.ssrc = 0x55667788;
  p.payload_type = 127;
  ASSERT_TRUE(p.BuildRtxPacket());
  EXPECT_EQ(p.size(), 12u + 4 + 2 + 3);
  // Here 0xff is the marker with payload type 127. The value 00 64 appears twice, because the test
  // leaves the header's sequence number alone and the rebuild also puts it before the payload.
  EXPECT_EQ(ToHex(p.bytes()), "81 ff 00 64 00 00 10 00 55 66 77 88 00 00 00 07 00 64 aa bb cc");
  EXPECT_EQ(p.payload_size, 5u);
  EXPECT_EQ(p.payload_view()[0], 0x00);
  EXPECT_EQ(p.payload_view()[1], 0x64);
}

// The first byte goes from 0xb0 to 0x90: the P bit is cleared and the X bit stays. Sequence
// numbers 7 and 100 differ so that a mix-up of the new and the original one would show.
TEST(RtpPacketTest, RtxKeepsExtensionAndDropsPadding) {
  const auto bytes = Hex("b0 60 00 64 00 00 10 00 11 22 33 44 be de 00 01 32 01 02 03 aa bb 00 02");
  RtpPacketToSend p;
  ASSERT_TRUE(p.Build(bytes.data(), bytes.size()));
  // Four bytes follow the extension block, and the final 02 takes two of them as padding.
  ASSERT_EQ(p.payload_size, 2u);
  p.retransmitted_sequence_number = 100;
  p.ssrc = 0x01010101;
  p.payload_type = 127;
  p.sequence_number = 7;
  ASSERT_TRUE(p.BuildRtxPacket());
  EXPECT_EQ(ToHex(p.bytes()), "90 7f 00 07 00 00 10 00 01 01 01 01 be de 00 01 32 01 02 03 00 64 aa bb");
  EXPECT_EQ(p.payload_size, 4u);
  EXPECT_EQ(p.padding_size, 0u);
  ASSERT_EQ(p.extensions.size(), 1u);
  EXPECT_EQ(p.extensions[0].offset, 17u);

  // Restoring the media packet from the RTX payload gives the original payload back.
  RtpPacket restored;
  const auto rtx = p.payload_view();
  EXPECT_EQ(ReadU16(rtx.data()), 100);
  EXPECT_EQ(ToHex(rtx.subspan(2)), "aa bb");
}

TEST(RtpPacketTest, SetKindRemembersMediaKind) {
  struct Row {
    std::optional<RtpPacketToSend::Kind> before;
    RtpPacketToSend::Kind after;
    std::optional<RtpPacketToSend::OriginalKind> original;
  };
  using K = RtpPacketToSend::Kind;
  using O = RtpPacketToSend::OriginalKind;
  const Row rows[] = {
      {std::nullopt, K::kVideo, std::nullopt},
      {K::kVideo, K::kRetransmission, O::kVideo},
      {K::kAudio, K::kRetransmission, O::kAudio},
      {K::kFec, K::kRetransmission, std::nullopt},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(i);
    RtpPacketToSend p;
    p.kind = rows[i].before;
    p.SetKind(rows[i].after);
    EXPECT_EQ(p.kind, rows[i].after);
    EXPECT_EQ(p.original_kind, rows[i].original);
  }
  // Repeating the retransmission kind must not erase the stored media kind. SetKind records audio
  // and video, so a current kind of kRetransmission leaves original_kind as it is.
  RtpPacketToSend p;
  p.SetKind(K::kVideo);
  p.SetKind(K::kRetransmission);
  p.SetKind(K::kRetransmission);
  EXPECT_EQ(p.original_kind, O::kVideo);
}

TEST(RtpPacketTest, CopiesShareBytes) {
  const auto bytes = Hex("80 60 00 01 00 00 00 02 00 00 00 03 aa");
  RtpPacketToSend p;
  ASSERT_TRUE(p.Build(bytes.data(), bytes.size()));
  p.label = "video";
  p.rtx_bytes = {1, 2};
  RtpPacketToSend copy(p);
  EXPECT_EQ(copy.buffer.block(), p.buffer.block());
  EXPECT_EQ(copy.label, "video");
  EXPECT_EQ(copy.rtx_bytes, p.rtx_bytes);

  webrtc::RtpPacketReceived r;
  EXPECT_EQ(r.arrival_time, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r.ecn, 0);
  EXPECT_FALSE(r.recovered);
}

// The input view points into the packet's own buffer. Build must therefore not release the old
// block before it has finished reading from it.
TEST(RtpPacketTest, RebuildFromOwnBytes) {
  const auto bytes = Hex("80 60 00 01 00 00 00 02 00 00 00 03 aa bb");
  RtpPacket p;
  ASSERT_TRUE(p.Build(bytes.data(), bytes.size()));
  ASSERT_TRUE(p.Build(p.bytes()));
  EXPECT_EQ(ToHex(p.bytes()), ToHex(bytes));
}

// A size of 100 would pass the minimum length check, so the null pointer must be caught
// separately.
TEST(RtpPacketTest, NullInputFails) {
  RtpPacket p;
  EXPECT_FALSE(p.Build(nullptr, 100));
}

}  // namespace
}  // namespace sorvane
