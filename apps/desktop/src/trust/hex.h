#pragma once

// Lowercase hexadecimal text; upper-case digits are refused on reading.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brennvale::trust {

inline bool IsLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

inline std::string EncodeLowerHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

// False (out cleared) for an odd length or a digit outside 0-9, a-f.
inline bool DecodeLowerHex(std::string_view text, std::vector<uint8_t>& out) {
  out.clear();
  if (text.size() % 2 != 0 || !IsLowerHex(text)) return false;
  const auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<uint8_t>(value(text[i]) << 4 | value(text[i + 1])));
  return true;
}

}  // namespace brennvale::trust
