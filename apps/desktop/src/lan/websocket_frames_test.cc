#include "lan/websocket_frames.h"

#include <gtest/gtest.h>

#include <memory>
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

// One LAN data frame as its sender prepares it: the bytes the connection
// writes, header first.
template <typename Config>
std::string PrepareLanFrame(bool server, const std::string& text) {
  auto manager = std::make_shared<typename Config::con_msg_manager_type>();
  typename Config::rng_type rng;
  websocketpp::processor::hybi13<Config> processor(true, server, manager, rng);
  auto in = manager->get_message(websocketpp::frame::opcode::text, text.size());
  in->set_payload(text);
  auto out = manager->get_message();
  EXPECT_FALSE(processor.prepare_data_frame(in, out));
  EXPECT_TRUE(out->get_prepared());
  return out->get_header() + out->get_payload();
}

// What a peer running the library's own frame reader takes from `bytes`;
// empty when it is not exactly one whole text frame.
template <typename Config>
std::string ReadWithLibrary(bool server, std::string bytes) {
  auto manager = std::make_shared<typename Config::con_msg_manager_type>();
  typename Config::rng_type rng;
  websocketpp::processor::hybi13<Config> reader(true, server, manager, rng);
  std::error_code ec;
  const size_t consumed = reader.consume(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size(), ec);
  if (ec || consumed != bytes.size() || !reader.ready()) return {};
  auto message = reader.get_message();
  if (!message || message->get_opcode() != websocketpp::frame::opcode::text) return {};
  return message->get_payload();
}

// The word-at-a-time framing keeps the wire RFC 6455's: a peer with the
// library's own reader gets each text back, masked from the client and
// unmasked from the listener, for every length form.
TEST(LanWebSocketFramesTest, LibraryPeersReadOurFrames) {
  for (size_t length : {size_t{1}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}, size_t{70001}}) {
    std::string text(length, 'a');
    for (size_t i = 0; i < length; i += 7) text[i] = static_cast<char>('a' + i % 26);
    const std::string from_client = PrepareLanFrame<LanClientConfig>(false, text);
    // Masked: a longer text is not found as such on the wire.
    if (length > 8) {
      EXPECT_EQ(from_client.find(text), std::string::npos) << length;
    }
    EXPECT_EQ(ReadWithLibrary<websocketpp::config::asio_tls>(true, from_client), text) << length;
    const std::string from_listener = PrepareLanFrame<LanServerConfig>(true, text);
    EXPECT_EQ(from_listener.size() - text.size(), length < 126 ? 2u : length < 65536 ? 4u : 10u) << length;
    EXPECT_EQ(ReadWithLibrary<websocketpp::config::asio_tls_client>(false, from_listener), text) << length;
  }
}

// A text that is not UTF-8 is refused before anything is framed.
TEST(LanWebSocketFramesTest, InvalidTextIsNotFramed) {
  auto manager = std::make_shared<LanClientConfig::con_msg_manager_type>();
  LanClientConfig::rng_type rng;
  websocketpp::processor::hybi13<LanClientConfig> processor(true, false, manager, rng);
  auto in = manager->get_message(websocketpp::frame::opcode::text, 4);
  in->set_payload(std::string("ab\xC0\xAF"));
  auto out = manager->get_message();
  EXPECT_EQ(processor.prepare_data_frame(in, out),
            websocketpp::processor::error::make_error_code(websocketpp::processor::error::invalid_payload));
  EXPECT_FALSE(out->get_prepared());
  EXPECT_TRUE(out->get_payload().empty());
}

}  // namespace
}  // namespace brennvale::lan
