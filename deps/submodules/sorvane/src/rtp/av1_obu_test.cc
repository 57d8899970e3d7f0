/*
 * Checks the byte cursor first and then the OBU split built on it, mostly through tables of hex
 * input and expected output. Malformed input must give an empty list, and two tests also match the
 * logged message with its numbers.
 */
#include "rtp/av1_obu.h"

#include <gtest/gtest.h>

#include "common/testing/log_capture.h"
#include "rtp/byte_reader.h"
#include "rtp/testing/hex_bytes.h"

namespace sorvane {
namespace {

using testing::Hex;
using testing::ToHex;

TEST(ByteReaderTest, Leb128Table) {
  struct Row {
    std::string hex;
    bool ok;
    uint64_t value;
    size_t bytes;
  };
  // Groups of seven bits come lowest first: e5 8e 26 is 101 + (14 << 7) + (38 << 14) = 624485. The
  // row 80 00 shows that a padded zero is accepted and reports two bytes.
  const Row rows[] = {
      {"00", true, 0, 1},
      {"7f", true, 127, 1},
      {"80 01", true, 128, 2},
      {"e5 8e 26", true, 624485, 3},
      {"80 00", true, 0, 2},
      {"80", false, 0, 0},
      {"", false, 0, 0},
      {"ff ff ff ff ff ff ff ff ff 01", true, 0xFFFFFFFFFFFFFFFFull, 10},
      {"80 80 80 80 80 80 80 80 80 80 00", false, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.hex);
    const auto bytes = Hex(row.hex);
    ByteReader reader(bytes.data(), bytes.size());
    // 99 is a marker: a failed read must leave both outputs as they were.
    uint64_t value = 99;
    size_t count = 99;
    EXPECT_EQ(reader.ReadLeb128(&value, &count), row.ok);
    if (row.ok) {
      EXPECT_EQ(value, row.value);
      EXPECT_EQ(count, row.bytes);
      EXPECT_EQ(reader.position(), row.bytes);
    } else {
      EXPECT_EQ(value, 99u);
      EXPECT_EQ(count, 99u);
    }
  }
  // A null range acts as empty, and a null output is refused.
  ByteReader reader(nullptr, 0);
  EXPECT_FALSE(reader.ReadLeb128(nullptr));
}

TEST(ByteReaderTest, ReadByteAndConsume) {
  const auto bytes = Hex("01 02 03");
  ByteReader reader(bytes.data(), bytes.size());
  uint8_t b = 0;
  EXPECT_FALSE(reader.ReadByte(nullptr));
  EXPECT_TRUE(reader.ReadByte(&b));
  EXPECT_EQ(b, 1);
  // Two bytes are left, so skipping three must fail without moving the cursor.
  EXPECT_FALSE(reader.Consume(3));
  EXPECT_EQ(reader.position(), 1u);
  EXPECT_TRUE(reader.Consume(2));
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_FALSE(reader.ReadByte(&b));
}

TEST(ParseObusTest, Table) {
  struct Row {
    const char* name;
    std::string hex;
    std::vector<std::string> obus;  // each OBU's data
  };
  // Bit 0x02 of the header announces a size field and 0x04 an extension byte: 12 has only the
  // first, 16 has both and 30 has neither. In the last three rows a fault in any OBU empties the
  // whole result, even after a good 12 00.
  const Row rows[] = {
      {"empty", "", {}},
      {"temporal delimiter", "12 00", {"12 00"}},
      {"sized obus", "12 00 0a 02 aa bb 32 01 cc", {"12 00", "0a 02 aa bb", "32 01 cc"}},
      {"extension byte", "16 e8 01 aa", {"16 e8 01 aa"}},
      {"no size field takes the rest", "30 aa bb 12 00", {"30 aa bb 12 00"}},
      {"zero size in two bytes", "12 80 00 32 01 cc", {"12 00", "32 01 cc"}},
      {"declared too large", "32 64 aa", {}},
      {"extension missing", "12 00 16", {}},
      {"size field cut", "32 80", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto bytes = Hex(row.hex);
    const auto obus = ParseObus(bytes.data(), bytes.size());
    ASSERT_EQ(obus.size(), row.obus.size());
    for (size_t i = 0; i < obus.size(); ++i) {
      EXPECT_EQ(ToHex(obus[i].data), row.obus[i]);
      EXPECT_EQ(obus[i].size, obus[i].data.size());
      // This holds for the rewritten OBU too, since its data still begins with the header byte.
      EXPECT_EQ(obus[i].header, obus[i].data[0]);
    }
  }
}

TEST(ParseObusTest, ExtensionField) {
  const auto bytes = Hex("16 e8 01 aa");
  const auto obus = ParseObus(bytes.data(), bytes.size());
  ASSERT_EQ(obus.size(), 1u);
  EXPECT_EQ(obus[0].extension, 0xe8);
}

TEST(ParseObusTest, DeclaredSizeLargerThanRest) {
  LogCapture capture;
  // 100 is below 128, so it is a complete one-byte size field.
  std::vector<uint8_t> bytes = {0x32, 100};
  // Of the 52 bytes, two are read before the check, which gives the 50 in the message.
  bytes.resize(52, 0xAB);  // 50 bytes follow
  EXPECT_TRUE(ParseObus(bytes.data(), bytes.size()).empty());
  EXPECT_TRUE(capture.WaitFor(
      "Malformed AV1 input: declared payload_size 100 is larger than remaining buffer size 50"));
}

TEST(ParseObusTest, ExtensionByteMissing) {
  LogCapture capture;
  const auto bytes = Hex("12 00 16");
  EXPECT_TRUE(ParseObus(bytes.data(), bytes.size()).empty());
  // The offset is where the missing byte should be, one past the header at offset 2.
  EXPECT_TRUE(capture.WaitFor(
      "Malformed AV1 input: expected extension_header, no more bytes in the buffer. Offset: 3"));
}

}  // namespace
}  // namespace sorvane
