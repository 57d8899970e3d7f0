#include "lan/websocket_frames.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace brennvale::lan {
namespace {

// Masking eight bytes at a time gives the library's byte-by-byte result for
// every length and every start within the key, across pieces.
TEST(LanWebSocketFramesTest, MaskingMatchesTheLibrarysByteLoop) {
  std::mt19937 random(11);
  for (size_t length : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{63}, size_t{65536 + 3}}) {
    std::vector<uint8_t> data(length);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    websocketpp::frame::masking_key_type key;
    key.i = random();
    // One piece, as a sender masks a frame.
    std::vector<uint8_t> expected(length);
    websocketpp::frame::byte_mask(data.begin(), data.end(), expected.begin(), key);
    std::vector<uint8_t> ours(length);
    MaskWords(data.data(), ours.data(), length, websocketpp::frame::prepare_masking_key(key));
    EXPECT_EQ(ours, expected) << length;
    // Pieces of odd sizes in place, as a receiver unmasks reads.
    std::vector<uint8_t> in_place = data;
    size_t prepared = websocketpp::frame::prepare_masking_key(key);
    for (size_t at = 0; at < length;) {
      const size_t piece = std::min<size_t>(length - at, 1 + random() % 37);
      prepared = MaskWords(in_place.data() + at, in_place.data() + at, piece, prepared);
      at += piece;
    }
    EXPECT_EQ(in_place, expected) << length;
  }
}

TEST(LanWebSocketFramesTest, Utf8CheckAgreesWithTheLibraryAcrossPieces) {
  const std::string ascii(4096, 'a');
  struct Row {
    const char* name;
    std::string text;
  } rows[] = {
      {"ascii", ascii},
      {"two-byte letters", ascii + "\xC3\xA9\xC3\xB6" + ascii},
      {"four-byte sign after seven ascii", "abcdefg\xF0\x9F\x98\x80" + ascii},
      {"letter in the last word of a 32-byte step", std::string(27, 'a') + "\xC3\xA9" + ascii},
      {"stray byte in the last word of a 32-byte step", ascii + std::string(30, 'a') + "\xBF" + ascii},
      {"stray continuation", ascii + "\x80" + ascii},
      {"overlong", ascii + "\xC0\xAF"},
      {"surrogate", ascii + "\xED\xA0\x80"},
      {"truncated at the end", ascii + "\xE2\x82"},
      {"above U+10FFFF", "\xF4\x90\x80\x80"},
  };
  for (const Row& row : rows) {
    const bool expected = websocketpp::utf8_validator::validate(row.text);
    EXPECT_EQ(IsUtf8(row.text), expected) << row.name;
    // In pieces: the check carries a character across a piece's end.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{8}, size_t{13}, size_t{40}, size_t{100}}) {
      websocketpp::utf8_validator::validator validator;
      const auto* bytes = reinterpret_cast<const uint8_t*>(row.text.data());
      bool ok = true;
      for (size_t at = 0; at < row.text.size() && ok; at += piece) {
        ok = ValidateUtf8(validator, bytes + at, bytes + std::min(row.text.size(), at + piece));
      }
      EXPECT_EQ(ok && validator.complete(), expected) << row.name << " in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace brennvale::lan
