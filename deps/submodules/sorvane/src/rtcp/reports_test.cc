/*
 * Checks sender and receiver reports, and the block they share, against exact bytes and by parsing
 * what was built. Build returns a pointer into the report object, so cases that parse the result
 * first copy it into a vector. SampleBlock supplies the common block, and the later cases exercise
 * the block's range limits and local record directly.
 */
#include <gtest/gtest.h>

#include "rtcp/receiver_report.h"
#include "rtcp/sender_report.h"
#include "rtcp/testing/rtcp_capture.h"
#include "rtp/testing/hex_bytes.h"

namespace sorvane {
namespace {

using testing::HeaderOf;
using testing::Hex;
using testing::ToHex;

ReportBlock SampleBlock() {
  ReportBlock b;
  b.source_ssrc = 0x01020304;
  b.fraction_lost = 0x10;
  // A negative loss count makes the 24-bit sign handling visible: it is ff ff ff on the wire and
  // must read back as -1.
  b.cumulative_lost = -1;
  b.extended_highest_sequence_number = 0x00010005;
  b.jitter = 0x20;
  b.last_sr = 0x30405060;
  b.delay_since_last_sr = 0x00008000;
  return b;
}

TEST(ReceiverReportTest, BuildWithoutBlocks) {
  ReceiverReport rr;
  rr.SetSenderSsrc(0x11223344);
  const uint8_t* data = rr.Build();
  ASSERT_NE(data, nullptr);
  // 0x80 is version 2 with no blocks, 0xc9 is type 201, and length 1 means two words.
  EXPECT_EQ(ToHex({data, rr.size()}), "80 c9 00 01 11 22 33 44");
}

TEST(ReceiverReportTest, BuildAndParseOneBlock) {
  ReceiverReport rr;
  rr.SetSenderSsrc(0x11223344);
  rr.AddReportBlock(SampleBlock());
  const uint8_t* data = rr.Build();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(ToHex({data, rr.size()}),
            "81 c9 00 07 11 22 33 44 01 02 03 04 10 ff ff ff 00 01 00 05 00 00 00 20 30 40 50 60 00 00 80 00");
  std::vector<uint8_t> bytes(data, data + rr.size());
  ReceiverReport parsed;
  // Parse counts payload bytes only: the 32-byte packet less its 4-byte header.
  EXPECT_EQ(parsed.Parse(HeaderOf(bytes)), 28u);
  EXPECT_EQ(parsed.sender_ssrc(), 0x11223344u);
  ASSERT_EQ(parsed.report_blocks().size(), 1u);
  const auto& b = parsed.report_blocks()[0];
  EXPECT_EQ(b.cumulative_lost, -1);
  EXPECT_EQ(b.source_ssrc, 0x01020304u);
  EXPECT_EQ(b.last_sr, 0x30405060u);
  EXPECT_EQ(b.delay_since_last_sr, 0x8000u);
}

TEST(ReceiverReportTest, ParseIgnoresTrailingBytesAndRejectsShort) {
  // One block and 8 extra bytes: length 9 words.
  auto bytes = Hex("81 c9 00 09 11 22 33 44 01 02 03 04 10 00 00 05 00 01 00 05 00 00 00 20 30 40 50 60 00 00 80 00"
                   " aa aa aa aa bb bb bb bb");
  ReceiverReport rr;
  // The payload is 36 bytes, but the result stays 28, so a caller can tell where the unread bytes
  // begin.
  EXPECT_EQ(rr.Parse(HeaderOf(bytes)), 28u);
  ASSERT_EQ(rr.report_blocks().size(), 1u);
  EXPECT_EQ(rr.report_blocks()[0].cumulative_lost, 5);
  // Count 2 with room for one block only.
  bytes[0] = 0x82;
  EXPECT_EQ(rr.Parse(HeaderOf(bytes)), 0u);
  EXPECT_TRUE(rr.report_blocks().empty());
}

TEST(ReceiverReportTest, TooManyBlocks) {
  ReceiverReport rr;
  // 31 is the largest count the 5-bit header field can hold; one more makes Build return null even
  // though the previous Build on this object worked.
  for (int i = 0; i < 31; ++i) rr.AddReportBlock(SampleBlock());
  ASSERT_NE(rr.Build(), nullptr);
  EXPECT_EQ(rr.size(), 8u + 24 * 31);
  rr.AddReportBlock(SampleBlock());
  EXPECT_EQ(rr.Build(), nullptr);
}

TEST(SenderReportTest, BuildWithoutBlocks) {
  SenderReport sr;
  // The values appear in the packet in this order: 90000 is 00 01 5f 90 and 12000 is 00 00 2e e0.
  sr.sender_info() = {0x11223344, 0xE1000000, 0x80000000, 90000, 10, 12000};
  const uint8_t* data = sr.Build();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(sr.size(), 28u);
  EXPECT_EQ(ToHex({data, sr.size()}),
            "80 c8 00 06 11 22 33 44 e1 00 00 00 80 00 00 00 00 01 5f 90 00 00 00 0a 00 00 2e e0");
}

TEST(SenderReportTest, RoundTripWithBlock) {
  SenderReport sr;
  sr.sender_info() = {7, 1, 2, 3, 4, 5};
  sr.AddReportBlock(SampleBlock());
  const uint8_t* data = sr.Build();
  ASSERT_NE(data, nullptr);
  std::vector<uint8_t> bytes(data, data + sr.size());
  EXPECT_EQ(bytes.size(), 52u);
  EXPECT_EQ(bytes[3], 12);  // length 6 * 1 + 6
  SenderReport parsed;
  ASSERT_TRUE(parsed.Parse(HeaderOf(bytes)));
  EXPECT_EQ(parsed.sender_ssrc(), 7u);
  EXPECT_EQ(parsed.sender_info().octet_count, 5u);
  ASSERT_EQ(parsed.report_blocks().size(), 1u);
  EXPECT_EQ(parsed.report_blocks()[0].jitter, 0x20u);
  bytes.resize(48);
  // The length is lowered to match 48 bytes (48 / 4 - 1 = 11), so the header stays consistent and
  // the refusal comes from the missing end of the block.
  bytes[3] = 11;
  EXPECT_FALSE(parsed.Parse(HeaderOf(bytes)));
}

TEST(ReportBlockTest, CumulativeLostRange) {
  struct Row {
    int32_t value;
    bool stored;
    std::string wire;
  };
  const Row rows[] = {{0x7FFFFF, true, "7f ff ff"}, {-0x800000, true, "80 00 00"}, {-1, true, "ff ff ff"},
                      {0x800000, false, "00 00 03"}, {-0x800001, false, "00 00 03"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    ReportBlock b;
    // The starting value 3 shows that a refused call changes nothing: rows out of range still
    // write 00 00 03.
    b.cumulative_lost = 3;
    EXPECT_EQ(b.SetCumulativeLost(row.value), row.stored);
    EXPECT_EQ(b.cumulative_lost, row.stored ? row.value : 3);
    uint8_t out[24];
    EXPECT_EQ(b.Write(out), 24u);
    EXPECT_EQ(ToHex({out + 5, 3}), row.wire);
    ReportBlock back;
    EXPECT_EQ(back.Read(out), 24u);
    EXPECT_EQ(back.cumulative_lost, b.cumulative_lost);
  }
}

TEST(ReportBlockTest, ReceivedRecordAndRtt) {
  ReportBlock parsed = SampleBlock();
  ReportBlock b;
  b.SetFromReceived(0x55, parsed, 1'700'000'000'000'000, 42);
  EXPECT_EQ(b.reporter_ssrc, 0x55u);
  EXPECT_EQ(b.source_ssrc, parsed.source_ssrc);
  EXPECT_EQ(b.cumulative_lost, -1);
  // The sample has nonzero values in both fields, so the zeros prove that SetFromReceived does not
  // copy them.
  EXPECT_EQ(b.last_sr, 0u);
  EXPECT_EQ(b.delay_since_last_sr, 0u);
  EXPECT_EQ(b.local_receive_time_us, 42);
  b.AddRttSample(30);
  b.AddRttSample(50);
  // The last sample replaces the previous one while the sum accumulates: 30 + 50 = 80 over 2
  // samples.
  EXPECT_EQ(b.last_rtt_ms, 50);
  EXPECT_EQ(b.rtt_sum_ms, 80);
  EXPECT_EQ(b.rtt_count, 2);
}

}  // namespace
}  // namespace sorvane
