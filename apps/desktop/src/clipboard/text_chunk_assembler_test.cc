/*
 * Tests the UTF-8 rule, the splitting of text into chunks and its reassembly, including sequences
 * that must be refused. Frames come either from BuildTextChunks, for the round trip, or from the
 * Chunk helper, which can put any values in the header and so build frames the sender would not
 * produce. Tables of cases drive the first three tests, and a failed expectation prints the name
 * or length of its case.
 */
#include "clipboard/text_chunk_assembler.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

namespace brennvale::clipboard {
namespace {

// The span borrows the string's storage, so the string must outlive its use; a temporary passed
// straight into Append lives until the full expression ends.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string Chunk(uint32_t id, uint32_t total, uint32_t offset, const std::string& payload, uint32_t kind = 1) {
  std::string out;
  AppendChunkHeader({kind, id, total, offset}, &out);
  return out + payload;
}

TEST(ClipboardTextTest, ValidityFollowsUtf8AndTheLimit) {
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    bool valid;
  };
  // The NUL case gives its length explicitly, since a string built from the bare literal would end
  // at the NUL.
  const std::vector<Case> cases = {
      {"ascii", "hello", 16, true},
      {"two, three and four byte forms", "\xC3\xA5\xE2\x9C\x93\xF0\x9F\x98\x80", 16, true},
      {"empty", "", 16, false},
      {"over the limit", "abcde", 4, false},
      {"exactly the limit", "abcd", 4, true},
      {"NUL byte", std::string("a\0b", 3), 16, false},
      {"overlong two-byte", "\xC0\xAF", 16, false},
      {"overlong three-byte", "\xE0\x80\xAF", 16, false},
      {"surrogate", "\xED\xA0\x80", 16, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 16, false},
      {"stray continuation", "a\x80", 16, false},
      {"truncated sequence", "a\xE2\x9C", 16, false},
      {"F5 lead byte", "\xF5\x80\x80\x80", 16, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidClipboardText(c.text, c.limit), c.valid) << c.name;
}

TEST(ClipboardTextTest, ChunksCoverTheTextInOrder) {
  struct Case {
    size_t length;
    size_t chunks;
    size_t last_payload;
  };
  // 131073 bytes are 8 full payloads of 16368 (130944) plus 129, hence 9 chunks; 4194304 are 256
  // full ones plus 4096.
  for (const Case& c : std::vector<Case>{{131073, 9, 129}, {4194304, 257, 4194304 - 256 * 16368}, {10, 1, 10}}) {
    const std::string text(c.length, 'x');
    const std::vector<std::string> chunks = BuildTextChunks(text, 1, 0);
    ASSERT_EQ(chunks.size(), c.chunks) << c.length;
    EXPECT_EQ(chunks.back().size() - kChunkHeaderBytes, c.last_payload) << c.length;
    TextChunkAssembler assembler;
    std::optional<std::string> out;
    for (size_t i = 0; i < chunks.size(); ++i) {
      ASSERT_LE(chunks[i].size(), kMaxChunkMessageBytes);
      const ChunkHeader header = *ReadChunkHeader(Bytes(chunks[i]));
      EXPECT_EQ(header.offset, i * kSentChunkPayloadBytes);
      EXPECT_EQ(header.total, c.length);
      out = assembler.Append(Bytes(chunks[i]), kMaxTextBytes);
      EXPECT_EQ(out.has_value(), i + 1 == chunks.size()) << c.length << " chunk " << i;
    }
    EXPECT_EQ(out, text);
  }
}

TEST(ClipboardTextTest, BadSequencesResetTheAssembler) {
  const std::string a(16368, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    size_t limit;
  };
  // Follow-up frames are sized to fit their own header, so that the named defect is what fails: in
  // the gap case 32736 + 7264 is exactly 40000, and it is the 16368 bytes held so far that
  // disagree with the offset.
  const std::vector<Case> cases = {
      {"second chunk first", {Chunk(0, 20000, 16368, std::string(3632, 'b'))}, kMaxTextBytes},
      {"repeated chunk", {Chunk(0, 40000, 0, a), Chunk(0, 40000, 16368, a), Chunk(0, 40000, 16368, a)}, kMaxTextBytes},
      {"changed total", {Chunk(0, 20000, 0, a), Chunk(0, 20001, 16368, std::string(3632, 'b'))}, kMaxTextBytes},
      {"changed transfer id", {Chunk(7, 20000, 0, a), Chunk(8, 20000, 16368, std::string(3632, 'b'))}, kMaxTextBytes},
      {"gap", {Chunk(0, 40000, 0, a), Chunk(0, 40000, 32736, std::string(7264, 'b'))}, kMaxTextBytes},
      {"NUL in payload", {Chunk(0, 3, 0, std::string("a\0b", 3))}, kMaxTextBytes},
      {"ends inside a UTF-8 sequence", {Chunk(0, 3, 0, "a\xE2\x9C")}, kMaxTextBytes},
      {"total over the limit", {Chunk(0, 131073, 0, a)}, kMaxRawTextBytes},
      {"zero total", {Chunk(0, 0, 0, "a")}, kMaxTextBytes},
      {"no payload", {Chunk(0, 1, 0, "")}, kMaxTextBytes},
      {"payload past total", {Chunk(0, 2, 0, "abc")}, kMaxTextBytes},
      {"wrong kind", {Chunk(0, 1, 0, "a", 2)}, kMaxTextBytes},
      {"oversized message", {Chunk(0, 20000, 0, std::string(16385, 'a'))}, kMaxTextBytes},
  };
  for (const Case& c : cases) {
    TextChunkAssembler assembler;
    std::optional<std::string> out;
    // Just the last frame's result is kept; the earlier ones in a case set up the state it meets.
    for (const std::string& frame : c.frames) out = assembler.Append(Bytes(frame), c.limit);
    EXPECT_FALSE(out) << c.name;
    EXPECT_EQ(assembler.received(), 0u) << c.name;
  }
}

TEST(ClipboardTextTest, ATransferIdIsKeptAcrossChunks) {
  TextChunkAssembler assembler;
  // The total is 16368 + 1 bytes, so the first chunk leaves one byte due and the id can be read
  // while the transfer is open.
  EXPECT_FALSE(assembler.Append(Bytes(Chunk(42, 16369, 0, std::string(16368, 'a'))), kMaxTextBytes));
  EXPECT_EQ(assembler.transfer_id(), 42u);
  EXPECT_EQ(assembler.Append(Bytes(Chunk(42, 16369, 16368, "b")), kMaxTextBytes), std::string(16368, 'a') + "b");
  EXPECT_EQ(assembler.transfer_id(), 0u);
}

}  // namespace
}  // namespace brennvale::clipboard
