/*
 * Tests header parsing and the RtcpPacket helpers against literal bytes. Parsing is covered by
 * accepted and rejected inputs, by the logged reason for each rejection and by a walk over two
 * joined packets. The helper tests pin header bits, index movement, flushing and length
 * calculation.
 */
#include "rtcp/common_header.h"

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "rtcp/rtcp_packet.h"
#include "rtp/testing/hex_bytes.h"

namespace sorvane {
namespace {

using testing::Hex;
using testing::ToHex;

TEST(CommonHeaderTest, ParseTable) {
  struct Row {
    const char* name;
    std::string hex;
    bool ok;
    uint8_t type;
    uint8_t format;
    uint32_t payload_size;
    uint8_t padding_size;
  };
  // The first byte holds version, padding bit and count: 9f is version 2 without padding and count
  // 31. In the row "past end" the length 3 promises 12 bytes but only 8 follow.
  const Row rows[] = {
      {"3 bytes", "81 cd 00", false, 0, 0, 0, 0},
      {"1 byte", "81", false, 0, 0, 0, 0},
      {"empty", "", false, 0, 0, 0, 0},
      {"version 1", "40 c9 00 00", false, 0, 0, 0, 0},
      {"length 0", "80 c9 00 00", true, 201, 0, 0, 0},
      {"length 0 padded", "a0 c9 00 00", false, 0, 0, 0, 0},
      {"nack", "81 cd 00 02 00 00 00 01 00 00 00 02", true, 205, 1, 8, 0},
      {"past end", "81 cd 00 03 00 00 00 01 00 00 00 02", false, 0, 0, 0, 0},
      {"padded 4", "a0 c8 00 02 11 22 33 44 00 00 00 04", true, 200, 0, 4, 4},
      {"padding zero", "a0 c8 00 01 11 22 33 00", false, 0, 0, 0, 0},
      {"padding too many", "a0 c8 00 01 11 22 33 05", false, 0, 0, 0, 0},
      {"format bits", "9f ce 00 00", true, 206, 31, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto bytes = Hex(row.hex);
    CommonHeader h;
    ASSERT_EQ(CommonHeader::Parse(&h, bytes.data(), bytes.size()), row.ok);
    // A failed parse may leave the header partly filled, so its fields are compared only after
    // success.
    if (!row.ok) continue;
    EXPECT_EQ(h.packet_type, row.type);
    EXPECT_EQ(h.count_or_format, row.format);
    EXPECT_EQ(h.payload_size, row.payload_size);
    EXPECT_EQ(h.padding_size, row.padding_size);
    EXPECT_EQ(h.payload, bytes.data() + 4);
  }
}

// Pins the exact log text, including the singular "byte" for a size of one.
TEST(CommonHeaderTest, FailureMessages) {
  struct Row {
    std::string hex;
    const char* message;
  };
  // Every text differs, so a message from an earlier row does not match a later one.
  const Row rows[] = {
      {"81 cd 00", "Too little data (3 bytes) remaining in buffer to parse RTCP header (4 bytes)."},
      {"81", "Too little data (1 byte) remaining in buffer to parse RTCP header (4 bytes)."},
      {"40 c9 00 00", "Invalid RTCP header: Version must be 2 but was 1"},
      {"81 cd 00 03 00 00 00 01", "Buffer too small (8 bytes) to fit an RtcpPacket with a header and 12 bytes."},
      {"a0 c9 00 00", "Invalid RTCP header: Padding bit set but 0 payload size specified."},
      {"a0 c8 00 01 11 22 33 00", "Invalid RTCP header: Padding bit set but 0 padding size specified."},
      {"a0 c8 00 01 11 22 33 05",
       "Invalid RTCP header: Too many padding bytes (5) for a packet payload size of 4 bytes."},
  };
  LogCapture capture;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    const auto bytes = Hex(row.hex);
    CommonHeader h;
    EXPECT_FALSE(CommonHeader::Parse(&h, bytes.data(), bytes.size()));
    EXPECT_TRUE(capture.WaitFor(row.message));
  }
}

// Shows that payload plus padding leads to the next header: the first packet takes 4 + 4 + 4 of
// the 20 bytes, the second the remaining 8.
TEST(CommonHeaderTest, WalksCompoundPacket) {
  // A padded SR-sized packet, then an RR without blocks.
  const auto bytes = Hex("a0 c8 00 02 11 22 33 44 00 00 00 04 80 c9 00 01 55 66 77 88");
  const uint8_t* p = bytes.data();
  size_t remaining = bytes.size();
  std::vector<uint8_t> types;
  while (remaining > 0) {
    CommonHeader h;
    ASSERT_TRUE(CommonHeader::Parse(&h, p, remaining));
    types.push_back(h.packet_type);
    p = h.payload + h.payload_size + h.padding_size;
    // Must shrink by the same amount as the pointer moves, or the next length check would use a
    // wrong limit.
    remaining -= h.packet_size();
  }
  EXPECT_EQ(types, (std::vector<uint8_t>{200, 201}));
}

// Each call writes 4 bytes at the index and advances it, so the second header lands behind the
// first. Its a4 is version 2 (80), the padding bit (20) and format 4.
TEST(RtcpPacketTest, CreateHeader) {
  uint8_t buf[8] = {};
  size_t index = 0;
  RtcpPacket::CreateHeader(1, 205, 3, buf, &index);
  EXPECT_EQ(index, 4u);
  EXPECT_EQ(ToHex(std::span<const uint8_t>(buf, 4)), "81 cd 00 03");
  RtcpPacket::CreateHeader(4, 206, 2, true, buf, &index);
  EXPECT_EQ(index, 8u);
  EXPECT_EQ(ToHex(std::span<const uint8_t>(buf + 4, 4)), "a4 ce 00 02");
}

// An empty buffer reports false without a callback, which lets writers detect that flushing gains
// no room. Otherwise the callback gets the filled length and the index returns to 0.
TEST(RtcpPacketTest, FlushBuffer) {
  uint8_t buf[4] = {1, 2, 3, 4};
  size_t index = 0;
  int calls = 0;
  auto cb = [&](const uint8_t*, size_t len) {
    ++calls;
    EXPECT_EQ(len, 3u);
  };
  EXPECT_FALSE(RtcpPacket::FlushBuffer(buf, &index, cb));
  index = 3;
  EXPECT_TRUE(RtcpPacket::FlushBuffer(buf, &index, cb));
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(calls, 1);
}

// Reports whatever size a test gives it, so that HeaderLength can be tested without encoding
// anything.
class SizedPacket : public RtcpPacket {
 public:
  explicit SizedPacket(size_t size) : size_(size) {}
  size_t EncodedSize() const override { return size_; }
  bool WriteTo(uint8_t*, size_t*, size_t, const PacketReadyCallback&) const override { return true; }

 private:
  size_t size_;
};

// The length field counts words minus one, so 20 bytes give 20 / 4 - 1 = 4. Zero and sizes that
// are not a multiple of 4 have no valid length and give SIZE_MAX.
TEST(RtcpPacketTest, HeaderLength) {
  EXPECT_EQ(SizedPacket(20).HeaderLength(), 4u);
  EXPECT_EQ(SizedPacket(4).HeaderLength(), 0u);
  EXPECT_EQ(SizedPacket(0).HeaderLength(), SIZE_MAX);
  EXPECT_EQ(SizedPacket(10).HeaderLength(), SIZE_MAX);
}

// A null output writes nothing and returns 0. In the second call a3 combines version 2 (80),
// padding (20) and count 3.
TEST(RtcpPacketTest, ReportHeaderWriter) {
  uint8_t out[4];
  EXPECT_EQ(WriteRtcpReportHeader(2, false, 1, 201, 7, nullptr), 0u);
  EXPECT_EQ(WriteRtcpReportHeader(2, true, 3, 200, 0x0102, out), 4u);
  EXPECT_EQ(ToHex(out), "a3 c8 01 02");
}

}  // namespace
}  // namespace sorvane
