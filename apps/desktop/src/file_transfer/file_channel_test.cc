/*
 * Pins down the byte layout and the refusals of the chunk and feedback encoders and decoders. The
 * encoders signal a refusal with an empty vector and the decoders with false. The tests build one
 * good frame or record, then vary one field at a time in tables whose rows name the case in the
 * failure message. Expected offsets are written as plain numbers, so a change of layout on both
 * sides at once still fails here.
 */
#include "file_transfer/file_channel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace brennvale::file_transfer {
namespace {

// Copies the bytes instead of casting the pointer, because an offset in a frame need not be
// aligned for T. The value is read in the byte order of the machine running the test.
template <typename T>
T At(const std::vector<uint8_t>& bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The header takes 31 bytes: magic at 0, id at 4, offset at 8, total at 16, payload length at 24,
// name length at 28 and flags at 30. With a name of 5 and a payload of 5 the frame has 41 bytes.
TEST(FileChannelTest, EncodesTheHeaderLittleEndianWithNameAndPayload) {
  const std::string name = "a.txt";
  const std::vector<uint8_t> payload = Bytes("hello");
  const std::vector<uint8_t> frame = EncodeChunk(0x01020304, 0, 5, payload.data(), 5, &name, true, true);
  ASSERT_EQ(frame.size(), 31u + 5 + 5);
  EXPECT_EQ(std::string(frame.begin(), frame.begin() + 4), "MVKQ");
  // Little-endian puts the lowest byte of 0x01020304 first, so byte 4 holds 04 and byte 7 holds
  // 01.
  EXPECT_EQ(frame[4], 0x04);
  EXPECT_EQ(frame[7], 0x01);
  EXPECT_EQ(At<uint64_t>(frame, 8), 0u);
  EXPECT_EQ(At<uint64_t>(frame, 16), 5u);
  EXPECT_EQ(At<uint32_t>(frame, 24), 5u);
  EXPECT_EQ(At<uint16_t>(frame, 28), 5u);
  EXPECT_EQ(frame[30], 0x03);
  EXPECT_EQ(std::string(frame.begin() + 31, frame.begin() + 36), "a.txt");
  EXPECT_EQ(std::string(frame.begin() + 36, frame.end()), "hello");
}

TEST(FileChannelTest, EncodeChunkRefusals) {
  const std::vector<uint8_t> payload(16, 7);
  const std::string name = "n";
  // The name length field has 16 bits, so 65535 is the longest name it can describe and 65536
  // would wrap to 0.
  const std::string huge(65536, 'x');
  const std::string just_fits(65535, 'x');
  struct Row {
    const char* what;
    uint64_t offset, total;
    const uint8_t* payload;
    uint32_t length;
    const std::string* name;
    bool first;
    bool refused;
  };
  // The rows sit on both sides of each limit: 16 bytes at offset 0 fit a total of 16 but not 15.
  // An overlong name is refused only in a first frame, since other frames do not carry it.
  const Row rows[] = {
      {"total below offset", 10, 9, nullptr, 0, nullptr, false, true},
      {"payload beyond total", 0, 15, payload.data(), 16, nullptr, false, true},
      {"payload exactly to total", 0, 16, payload.data(), 16, nullptr, false, false},
      {"null payload with a length", 0, 16, nullptr, 1, nullptr, false, true},
      {"name of 65536 bytes", 0, 16, payload.data(), 16, &huge, true, true},
      {"name of 65535 bytes", 0, 16, payload.data(), 16, &just_fits, true, false},
      {"long name but not first", 0, 16, payload.data(), 16, &huge, false, false},
      {"end marker at the end", 10, 10, nullptr, 0, nullptr, false, false},
      {"first with a short name", 0, 16, payload.data(), 16, &name, true, false},
  };
  for (const Row& row : rows) {
    const auto frame = EncodeChunk(1, row.offset, row.total, row.payload, row.length, row.name, row.first, false);
    EXPECT_EQ(frame.empty(), row.refused) << row.what;
  }
}

// A name passed for a frame that is not the first is dropped without an error, and its length
// field stays 0.
TEST(FileChannelTest, NameIsWrittenOnlyInAFirstFrame) {
  const std::string name = "ignored";
  const std::vector<uint8_t> frame = EncodeChunk(3, 0, 0, nullptr, 0, &name, false, true);
  ASSERT_EQ(frame.size(), 31u);
  EXPECT_EQ(At<uint16_t>(frame, 28), 0u);
  EXPECT_EQ(frame[30], kFlagLast);
}

// An empty chunk whose offset equals its total is valid in both directions; it can close a file
// without carrying data.
TEST(FileChannelTest, EndMarkerAtTheEndIsThirtyOneBytes) {
  const std::vector<uint8_t> frame = EncodeChunk(9, 10, 10, nullptr, 0, nullptr, false, true);
  ASSERT_EQ(frame.size(), 31u);
  DecodedChunk chunk;
  ASSERT_TRUE(DecodeChunk(frame.data(), frame.size(), &chunk));
  EXPECT_EQ(chunk.offset, 10u);
  EXPECT_EQ(chunk.total, 10u);
  EXPECT_EQ(chunk.flags, kFlagLast);
}

// A cancel is a bare header: the id and total are kept, while offset, payload length and name
// length are 0.
TEST(FileChannelTest, CancelFrameLayout) {
  const std::vector<uint8_t> frame = EncodeCancel(77, 1234);
  ASSERT_EQ(frame.size(), 31u);
  EXPECT_EQ(At<uint32_t>(frame, 0), kChunkMagic);
  EXPECT_EQ(At<uint32_t>(frame, 4), 77u);
  EXPECT_EQ(At<uint64_t>(frame, 8), 0u);
  EXPECT_EQ(At<uint64_t>(frame, 16), 1234u);
  EXPECT_EQ(At<uint32_t>(frame, 24), 0u);
  EXPECT_EQ(At<uint16_t>(frame, 28), 0u);
  EXPECT_EQ(frame[30], kFlagCancel);
}

TEST(FileChannelTest, RoundTripKeepsEveryField) {
  const std::string name = "report.pdf";
  const std::vector<uint8_t> payload = Bytes("0123456789");
  const std::vector<uint8_t> frame = EncodeChunk(42, 0, 100, payload.data(), 10, &name, true, false);
  DecodedChunk chunk;
  ASSERT_TRUE(DecodeChunk(frame.data(), frame.size(), &chunk));
  EXPECT_EQ(chunk.magic, kChunkMagic);
  EXPECT_EQ(chunk.id, 42u);
  EXPECT_EQ(chunk.offset, 0u);
  EXPECT_EQ(chunk.total, 100u);
  EXPECT_EQ(chunk.payload_length, 10u);
  EXPECT_EQ(chunk.name_length, name.size());
  EXPECT_EQ(chunk.flags, kFlagFirst);
  EXPECT_EQ(chunk.name, name);
  ASSERT_EQ(chunk.payload_size, 10u);
  EXPECT_EQ(std::string(chunk.payload, chunk.payload + 10), "0123456789");
  // The decoded payload points into the frame itself, here at byte 31 + 10 = 41, so the frame must
  // outlive the chunk.
  EXPECT_EQ(chunk.payload, frame.data() + 31 + name.size());
}

TEST(FileChannelTest, DecodeChunkRefusals) {
  const std::string name = "abc";
  const std::vector<uint8_t> payload = Bytes("xyz");
  // This frame has 31 + 3 + 3 = 37 bytes, and the rows below patch copies of it.
  const std::vector<uint8_t> good = EncodeChunk(5, 0, 3, payload.data(), 3, &name, true, true);
  auto with = [&](size_t at, std::vector<uint8_t> value) {
    std::vector<uint8_t> frame = good;
    std::copy(value.begin(), value.end(), frame.begin() + static_cast<long>(at));
    return frame;
  };
  auto le64 = [](uint64_t v) {
    std::vector<uint8_t> b(8);
    std::memcpy(b.data(), &v, 8);
    return b;
  };
  std::vector<uint8_t> extra = good;
  extra.insert(extra.end(), 5, 0);
  struct Row {
    const char* what;
    std::vector<uint8_t> frame;
    bool decodes;
  };
  // A payload length of 4 would need 38 bytes, one more than there are. An offset of 4 passes the
  // total of 3, and a total of 2 cannot hold the 3 payload bytes. Extra bytes after the payload
  // are accepted, unlike in a feedback record.
  const Row rows[] = {
      {"well formed", good, true},
      {"30 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 30), false},
      {"wrong magic", with(0, Bytes("CVKQ")), false},
      {"name past the end", with(28, {0xff, 0x00}), false},
      {"payload past the end", with(24, {4, 0, 0, 0}), false},
      {"total below offset", with(8, le64(4)), false},
      {"payload beyond total minus offset", with(16, le64(2)), false},
      {"trailing bytes", extra, true},
  };
  for (const Row& row : rows) {
    DecodedChunk chunk;
    EXPECT_EQ(DecodeChunk(row.frame.data(), row.frame.size(), &chunk), row.decodes) << row.what;
  }
  DecodedChunk chunk;
  // Null input and a null output are refused even when the size alone would do.
  EXPECT_FALSE(DecodeChunk(nullptr, 31, &chunk));
  EXPECT_FALSE(DecodeChunk(good.data(), good.size(), nullptr));
}

TEST(FileChannelTest, FeedbackRoundTripAndRefusals) {
  FeedbackRecord record;
  record.id = 7;
  record.received = 10;
  record.total = 20;
  record.status = kFeedbackProgress;
  const std::vector<uint8_t> bytes = EncodeFeedback(record);
  ASSERT_EQ(bytes.size(), 28u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "CVKQ");
  // The first 28 bytes of the struct in memory match the encoded form, so reordering or padding
  // its fields breaks this check.
  EXPECT_EQ(0, std::memcmp(bytes.data(), &record, 28));

  // EncodeFeedback does not check received against total; only the decoder refuses 11 of 10.
  FeedbackRecord over = record;
  over.received = 11;
  over.total = 10;
  std::vector<uint8_t> long_record = bytes;
  long_record.push_back(0);
  std::vector<uint8_t> bad_magic = bytes;
  // Changing C to M turns the feedback magic into the one that chunks carry, so a chunk header
  // cannot pass as feedback.
  bad_magic[0] = 'M';
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
    bool decodes;
  };
  // A feedback record must have exactly 28 bytes; one more or one less is refused.
  const Row rows[] = {
      {"well formed", bytes, true},
      {"received above total", EncodeFeedback(over), false},
      {"29 bytes", long_record, false},
      {"27 bytes", std::vector<uint8_t>(bytes.begin(), bytes.end() - 1), false},
      {"data magic", bad_magic, false},
  };
  for (const Row& row : rows) {
    FeedbackRecord out;
    EXPECT_EQ(DecodeFeedback(row.bytes.data(), row.bytes.size(), &out), row.decodes) << row.what;
  }
  FeedbackRecord out;
  ASSERT_TRUE(DecodeFeedback(bytes.data(), bytes.size(), &out));
  EXPECT_EQ(out.id, 7u);
  EXPECT_EQ(out.received, 10u);
  EXPECT_EQ(out.total, 20u);
  EXPECT_EQ(out.status, 0u);
}

}  // namespace
}  // namespace brennvale::file_transfer
