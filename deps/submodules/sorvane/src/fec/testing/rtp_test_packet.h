/*
 * Turns plain fields into the wire bytes of one RTP packet: fixed header, CSRC list, optional
 * extension, then payload. Callers set the fields and call Build, which changes none of them, so
 * one object can give a run of packets.
 */
#pragma once

// Builds RTP packets byte by byte for FEC tests.

#include <cstdint>
#include <vector>

namespace sorvane::testing {

struct RtpTestPacket {
  uint8_t payload_type = 96;
  bool marker = false;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0x11111111;
  uint8_t csrc_count = 0;
  uint16_t extension_words = 0;  // with the extension bit when > 0
  size_t payload_size = 100;
  uint8_t fill = 0;              // payload byte i is fill + i

  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> p;
    // Version 2 with no padding. csrc_count has to stay within 15, as 16 would set the extension
    // bit.
    p.push_back(static_cast<uint8_t>(0x80 | (extension_words ? 0x10 : 0) | csrc_count));
    p.push_back(static_cast<uint8_t>((marker ? 0x80 : 0) | payload_type));
    p.push_back(static_cast<uint8_t>(sequence >> 8));
    p.push_back(static_cast<uint8_t>(sequence));
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<uint8_t>(timestamp >> s));
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<uint8_t>(ssrc >> s));
    for (int c = 0; c < csrc_count; ++c) {
      for (int b = 0; b < 4; ++b) p.push_back(static_cast<uint8_t>(0xC0 + c));
    }
    if (extension_words) {
      p.push_back(0xBE);
      p.push_back(0xDE);
      p.push_back(static_cast<uint8_t>(extension_words >> 8));
      p.push_back(static_cast<uint8_t>(extension_words));
      for (int w = 0; w < extension_words * 4; ++w) p.push_back(0);
    }
    // The pattern wraps at 256: with fill 250, byte 6 is 0.
    for (size_t i = 0; i < payload_size; ++i) p.push_back(static_cast<uint8_t>(fill + i));
    return p;
  }
};

}  // namespace sorvane::testing
