#pragma once

// The LAN transport's WebSocket configurations. Their data frames are the
// library's (text frames, masked from the client, checked as UTF-8 on both
// ends), but masking and the UTF-8 check go a word at a time instead of a
// byte: the library's byte loops cost more than TLS for large messages. Only
// the LAN transport uses these configurations, so the library's own code is
// what every other WebSocket of the program runs.
//
// Include only from C++17 sources that use the WebSocket layer.

#include <cstdint>
#include <cstring>
#include <string>

#include <websocketpp/config/asio.hpp>
#include <websocketpp/config/asio_client.hpp>
#include <websocketpp/frame.hpp>
#include <websocketpp/processors/hybi13.hpp>
#include <websocketpp/utf8_validator.hpp>

#include "websocket_handshake/rfc6455_request.h"

namespace brennvale::lan {

// The listener takes only RFC 6455 opening handshakes (rfc6455_request.h).
// One thread runs each transport's I/O, so its handlers need no strand,
// which would add a dispatch and a lock to every read and write.
struct LanServerConfig : websocketpp::config::asio_tls {
  using type = LanServerConfig;
  using base = websocketpp::config::asio_tls;
  using request_type = websocket::Rfc6455Request;
  struct transport_config : base::transport_config {
    using request_type = websocket::Rfc6455Request;
    static const bool enable_multithreading = false;
  };
  using transport_type = websocketpp::transport::asio::endpoint<transport_config>;
};
struct LanClientConfig : websocketpp::config::asio_tls_client {
  using type = LanClientConfig;
  using base = websocketpp::config::asio_tls_client;
  struct transport_config : base::transport_config {
    static const bool enable_multithreading = false;
  };
  using transport_type = websocketpp::transport::asio::endpoint<transport_config>;
};

// XORs `length` bytes with the prepared (word-repeated) key, starting at
// the key's first byte; returns the key turned for the byte after the last.
inline size_t MaskWords(const uint8_t* in, uint8_t* out, size_t length, size_t prepared_key) {
  size_t i = 0;
  for (; i + sizeof(size_t) <= length; i += sizeof(size_t)) {
    size_t word;
    std::memcpy(&word, in + i, sizeof word);
    word ^= prepared_key;
    std::memcpy(out + i, &word, sizeof word);
  }
  uint8_t key_bytes[sizeof(size_t)];
  std::memcpy(key_bytes, &prepared_key, sizeof key_bytes);
  const size_t rest = length - i;
  for (size_t j = 0; j < rest; ++j) out[i + j] = static_cast<uint8_t>(in[i + j] ^ key_bytes[j]);
  return websocketpp::frame::circshift_prepared_key(prepared_key, rest);
}

// Advances the validator over [begin, end): runs of ASCII between whole
// characters go a word or four at a time, everything else byte by byte.
inline bool ValidateUtf8(websocketpp::utf8_validator::validator& validator, const uint8_t* begin,
                         const uint8_t* end) {
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  const uint8_t* p = begin;
  while (p < end) {
    if (validator.complete()) {
      // Four words per step while they are all ASCII, then one word.
      while (end - p >= 32) {
        uint64_t words[4];
        std::memcpy(words, p, sizeof words);
        if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) != 0) break;
        p += 32;
      }
      while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        if ((word & kHighBits) != 0) break;
        p += 8;
      }
      if (p == end) break;
    }
    if (!validator.consume(*p++)) return false;
  }
  return true;
}

inline bool IsUtf8(const std::string& text) {
  websocketpp::utf8_validator::validator validator;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  return ValidateUtf8(validator, bytes, bytes + text.size()) && validator.complete();
}

}  // namespace brennvale::lan

namespace websocketpp::processor {

// The library's data-frame preparation and payload intake (compression is
// never negotiated here), with the word-at-a-time helpers above.
#define BV_LAN_FRAMES(Config)                                                                              \
  template <>                                                                                                \
  inline lib::error_code hybi13<Config>::prepare_data_frame(message_ptr in, message_ptr out) {               \
    if (!in || !out) return make_error_code(error::invalid_arguments);                                       \
    const frame::opcode::value op = in->get_opcode();                                                       \
    if (frame::opcode::is_control(op)) return make_error_code(error::invalid_opcode);                       \
    std::string& i = in->get_raw_payload();                                                                  \
    std::string& o = out->get_raw_payload();                                                                 \
    if (op == frame::opcode::TEXT && !brennvale::lan::IsUtf8(i)) {                                           \
      return make_error_code(error::invalid_payload);                                                        \
    }                                                                                                        \
    if (m_permessage_deflate.is_enabled() && in->get_compressed()) return make_error_code(error::general);   \
    frame::masking_key_type key;                                                                             \
    const bool masked = !base::m_server;                                                                     \
    key.i = masked ? m_rng() : 0;                                                                            \
    /* The unprepared message is dropped once prepared: take its bytes, and */                               \
    /* mask them where they are instead of into a fresh buffer. */                                           \
    o.swap(i);                                                                                               \
    if (masked && !o.empty()) {                                                                              \
      auto* bytes = reinterpret_cast<uint8_t*>(&o[0]);                                                       \
      brennvale::lan::MaskWords(bytes, bytes, o.size(), frame::prepare_masking_key(key));                    \
    }                                                                                                        \
    frame::basic_header h(op, o.size(), in->get_fin(), masked, false);                                       \
    if (masked) {                                                                                            \
      frame::extended_header e(o.size(), key.i);                                                             \
      out->set_header(frame::prepare_header(h, e));                                                          \
    } else {                                                                                                 \
      frame::extended_header e(o.size());                                                                    \
      out->set_header(frame::prepare_header(h, e));                                                          \
    }                                                                                                        \
    out->set_prepared(true);                                                                                 \
    out->set_opcode(op);                                                                                     \
    return lib::error_code();                                                                                \
  }                                                                                                          \
  template <>                                                                                                \
  inline size_t hybi13<Config>::process_payload_bytes(uint8_t* buf, size_t len, lib::error_code& ec) {       \
    if (frame::get_masked(m_basic_header)) {                                                                 \
      m_current_msg->prepared_key = brennvale::lan::MaskWords(buf, buf, len, m_current_msg->prepared_key);   \
    }                                                                                                        \
    std::string& out = m_current_msg->msg_ptr->get_raw_payload();                                            \
    const size_t offset = out.size();                                                                        \
    if (m_permessage_deflate.is_enabled() && m_current_msg->msg_ptr->get_compressed()) {                     \
      ec = m_permessage_deflate.decompress(buf, len, out);                                                   \
      if (ec) return 0;                                                                                      \
    } else {                                                                                                 \
      out.append(reinterpret_cast<char*>(buf), len);                                                         \
    }                                                                                                        \
    if (m_current_msg->msg_ptr->get_opcode() == frame::opcode::TEXT) {                                       \
      const auto* begin = reinterpret_cast<const uint8_t*>(out.data()) + offset;                             \
      if (!brennvale::lan::ValidateUtf8(m_current_msg->validator, begin,                                     \
                                        reinterpret_cast<const uint8_t*>(out.data()) + out.size())) {        \
        ec = make_error_code(error::invalid_utf8);                                                           \
        return 0;                                                                                            \
      }                                                                                                      \
    }                                                                                                        \
    m_bytes_needed -= len;                                                                                   \
    return len;                                                                                              \
  }

BV_LAN_FRAMES(brennvale::lan::LanServerConfig)
BV_LAN_FRAMES(brennvale::lan::LanClientConfig)
#undef BV_LAN_FRAMES

}  // namespace websocketpp::processor
