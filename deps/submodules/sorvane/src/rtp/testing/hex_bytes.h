/*
 * Converts between bytes and lowercase, space-separated hex text, so that tests can write and
 * compare packets as readable strings.
 */
#pragma once

// Test helpers: bytes written as hex text ("80 60 00 01"), and back.

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace sorvane::testing {

inline std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    // -1 means that no first digit is waiting. Other characters are skipped without resetting it,
    // so "8 0" reads as 80, and a lone digit at the end is dropped.
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

inline std::string ToHex(std::span<const uint8_t> bytes) {
  std::string out;
  // Room for a space, two digits and the terminating zero.
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof(buf), i ? " %02x" : "%02x", bytes[i]);
    out += buf;
  }
  return out;
}

}  // namespace sorvane::testing
