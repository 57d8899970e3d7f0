/*
 * Checks the congestion control feedback packet against fixed hex, against its own parser and
 * against size limits. A case builds the object from reports, lets WriteAll collect the datagrams
 * it emits, then compares their bytes or parses them back through HeaderOf. Arrival offsets travel
 * in units of 1/1024 second, so a value read back can differ slightly from the one written.
 */
#include "rtcp/congestion_control_feedback.h"

#include <gtest/gtest.h>

#include "rtcp/testing/rtcp_capture.h"
#include "rtp/testing/hex_bytes.h"

namespace sorvane::webrtc::rtcp {
namespace {

using sorvane::testing::HeaderOf;
using sorvane::testing::Hex;
using sorvane::testing::ToHex;
using sorvane::testing::WriteAll;
using Report = CongestionControlFeedback::PacketReport;

TEST(CongestionControlFeedbackTest, Empty) {
  CongestionControlFeedback fb({}, 0xAABBCCDD);
  fb.SetSenderSsrc(0x01020304);
  // Twelve bytes are the 4-byte header, the sender SSRC and the timestamp. The length field counts
  // 32-bit words minus one, so 12 / 4 - 1 gives 2.
  EXPECT_EQ(fb.EncodedSize(), 12u);
  auto out = WriteAll(fb, 1200);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(ToHex(out[0]), "8b cd 00 02 01 02 03 04 aa bb cc dd");
  CongestionControlFeedback parsed;
  ASSERT_TRUE(parsed.Parse(HeaderOf(out[0])));
  EXPECT_TRUE(parsed.packets().empty());
  EXPECT_EQ(parsed.sender_ssrc(), 0x01020304u);
  EXPECT_EQ(parsed.report_timestamp_compact_ntp(), 0xAABBCCDDu);
}

// The 28 bytes are 12 fixed, 8 of block header (SSRC, first sequence number, count), three 2-byte
// reports and 2 bytes of zero padding up to a word boundary. An offset of 500000 us is 512 units,
// hence 0x8200 with the received bit set.
TEST(CongestionControlFeedbackTest, OneBlockExactBytes) {
  CongestionControlFeedback fb({{0xA, 10, 0, 0}, {0xA, 11, 1000, 0}, {0xA, 12, 500000, 0}}, 0x00010000);
  fb.SetSenderSsrc(0x55);
  EXPECT_EQ(fb.EncodedSize(), 28u);
  auto out = WriteAll(fb, 1200);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(ToHex(out[0]), "8b cd 00 06 00 00 00 55 00 00 00 0a 00 0a 00 03 80 00 80 01 82 00 00 00 00 01 00 00");
}

// A report word holds the received bit, two ECN bits and a 13-bit offset. One millisecond becomes
// 1 unit and reads back as 976 us; 8 s would be 8192 units and is capped at 0x1FFE. Both marker
// offsets are written as 0x0000 and lose their ECN value, while an ECN of 7 is written as 0, not
// masked down to 3.
TEST(CongestionControlFeedbackTest, ReportEncodingTable) {
  struct Row {
    const char* name;
    int64_t offset_us;
    int32_t ecn;
    uint16_t wire;
    int64_t read_back;
  };
  const int64_t kMax = CongestionControlFeedback::kOffsetTooLarge;
  const int64_t kMin = CongestionControlFeedback::kNotReceived;
  const Row rows[] = {
      {"zero", 0, 0, 0x8000, 0},
      {"1 ms", 1000, 0, 0x8001, 976},
      {"1 s", 1000000, 0, 0x8400, 1000000},
      {"8 s caps", 8000000, 0, 0x9FFE, kMax},
      {"negative", -5, 0, 0x9FFF, kMin},
      {"not received", kMin, 3, 0x0000, kMin},
      {"too large marker", kMax, 1, 0x0000, kMin},
      {"ecn CE", 0, 3, 0xE000, 0},
      {"ecn out of range", 0, 7, 0x8000, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CongestionControlFeedback fb({{1, 5, row.offset_us, row.ecn}}, 0);
    auto out = WriteAll(fb, 1200);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), 24u);
    // The report word sits at offset 16, after the header (4), the sender SSRC (4) and the block
    // header (8). Two padding bytes follow it, then the timestamp, which makes 24.
    EXPECT_EQ(sorvane::testing::ToHex({out[0].data() + 16, 2}),
              sorvane::testing::ToHex(std::vector<uint8_t>{uint8_t(row.wire >> 8), uint8_t(row.wire)}));
    CongestionControlFeedback parsed;
    ASSERT_TRUE(parsed.Parse(HeaderOf(out[0])));
    ASSERT_EQ(parsed.packets().size(), 1u);
    EXPECT_EQ(parsed.packets()[0].arrival_time_offset_us, row.read_back);
    EXPECT_EQ(parsed.packets()[0].sequence_number, 5);
  }
}

// The second stream runs from 65535 to 0, so the parser has to wrap sequence numbers at 16 bits.
// Its last report was not received and must still come back as an entry.
TEST(CongestionControlFeedbackTest, TwoSsrcsTwoBlocks) {
  CongestionControlFeedback fb({{1, 100, 0, 0}, {1, 101, 0, 1}, {2, 65535, 2000, 0}, {2, 0, CongestionControlFeedback::kNotReceived, 0}},
                               7);
  auto out = WriteAll(fb, 1200);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), fb.EncodedSize());
  CongestionControlFeedback parsed;
  ASSERT_TRUE(parsed.Parse(HeaderOf(out[0])));
  ASSERT_EQ(parsed.packets().size(), 4u);
  EXPECT_EQ(parsed.packets()[1].ecn, 1);
  EXPECT_EQ(parsed.packets()[2].ssrc, 2u);
  EXPECT_EQ(parsed.packets()[3].sequence_number, 0);
  EXPECT_EQ(parsed.packets()[3].arrival_time_offset_us, CongestionControlFeedback::kNotReceived);
}

TEST(CongestionControlFeedbackTest, SplitsLongRunsAt1200Bytes) {
  std::vector<Report> reports;
  // The reports alone take 2000 bytes, which forces a split. Sequence numbers wrap to 0 at i =
  // 536, inside the run.
  for (int i = 0; i < 1000; ++i) reports.push_back({0x77, static_cast<uint16_t>(65000 + i), i * 100, 0});
  CongestionControlFeedback fb(reports, 0x12345678);
  fb.SetSenderSsrc(0x99);
  auto out = WriteAll(fb, 1200);
  ASSERT_GT(out.size(), 1u);
  std::vector<Report> joined;
  // Tracks the sequence number the next datagram must start with, so a gap or overlap at a split
  // shows up at that datagram.
  uint16_t expected_begin = 65000;
  for (const auto& datagram : out) {
    EXPECT_LE(datagram.size(), 1200u);
    CongestionControlFeedback parsed;
    ASSERT_TRUE(parsed.Parse(HeaderOf(datagram)));
    EXPECT_EQ(parsed.sender_ssrc(), 0x99u);
    EXPECT_EQ(parsed.report_timestamp_compact_ntp(), 0x12345678u);
    ASSERT_FALSE(parsed.packets().empty());
    EXPECT_EQ(parsed.packets()[0].sequence_number, expected_begin);
    expected_begin = static_cast<uint16_t>(expected_begin + parsed.packets().size());
    joined.insert(joined.end(), parsed.packets().begin(), parsed.packets().end());
  }
  ASSERT_EQ(joined.size(), 1000u);
  for (size_t i = 0; i < joined.size(); ++i) {
    EXPECT_EQ(joined[i].sequence_number, static_cast<uint16_t>(65000 + i));
    // One offset unit is about 976.6 us, so rounding down to a unit loses less than 977 us.
    EXPECT_LE(std::abs(joined[i].arrival_time_offset_us - reports[i].arrival_time_offset_us), 977);
  }
}

// The last four bytes of the payload are the timestamp, and blocks must fill the space between it
// and the sender SSRC. In the third row a count of 4 needs 8 bytes where 4 are left. In the last
// row the four ee bytes are too few for another block header.
TEST(CongestionControlFeedbackTest, ParseRejects) {
  struct Row {
    const char* name;
    std::string hex;
    bool ok;
  };
  const Row rows[] = {
      {"12-byte payload", "8b cd 00 03 00 00 00 01 00 00 00 00 00 00 00 02", false},
      {"16-byte payload with an empty block", "8b cd 00 04 00 00 00 01 00 00 00 05 00 01 00 00 00 00 00 02", false},
      {"reports past end", "8b cd 00 05 00 00 00 01 00 00 00 05 00 01 00 04 80 00 80 00 00 00 00 02", false},
      {"one report", "8b cd 00 05 00 00 00 01 00 00 00 05 00 01 00 01 80 00 00 00 00 00 00 02", true},
      {"trailing bytes", "8b cd 00 06 00 00 00 01 00 00 00 05 00 01 00 01 80 00 00 00 ee ee ee ee 00 00 00 02",
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto bytes = Hex(row.hex);
    CongestionControlFeedback fb;
    EXPECT_EQ(fb.Parse(HeaderOf(bytes)), row.ok);
  }
}

TEST(CongestionControlFeedbackTest, NoRoomFails) {
  CongestionControlFeedback fb({{1, 1, 0, 0}}, 0);
  bool ok = true;
  // One report needs 24 bytes, so a limit of 23 fails without emitting anything. With no reports,
  // a limit of exactly 12 is enough.
  EXPECT_TRUE(WriteAll(fb, 23, &ok).empty());
  EXPECT_FALSE(ok);
  CongestionControlFeedback empty({}, 0);
  EXPECT_EQ(WriteAll(empty, 12, &ok).size(), 1u);
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace sorvane::webrtc::rtcp
