#pragma once

// A line form of input actions for the end-to-end test's two processes; the
// product's peers carry them as JSON on their data streams.

#include <cstdio>
#include <sstream>
#include <string>

#include "gui/features/input/remote_action.h"

namespace brennvale::testing {

inline std::string HexOf(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out.empty() ? "-" : out;
}

inline std::string TextOfHex(const std::string& hex) {
  std::string out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string EncodeLine(const RemoteAction& a) {
  std::ostringstream out;
  out << a.type << ' ' << a.seq << ' ' << a.x << ' ' << a.y << ' ' << a.s << ' ' << a.flag << ' ' << a.relative << ' '
      << a.display << ' ' << a.dx << ' ' << a.dy << ' ' << a.key_value << ' ' << a.scan_code << ' ' << a.extended
      << ' ' << a.state_seq << ' ' << HexOf(a.text) << ' ' << a.pressed_keys.size();
  for (const PressedKey& k : a.pressed_keys) out << ' ' << k.key_value << ' ' << k.scan_code << ' ' << k.extended;
  return out.str();
}

inline bool DecodeLine(const std::string& line, RemoteAction& a) {
  std::istringstream in(line);
  std::string hex;
  size_t keys = 0;
  in >> a.type >> a.seq >> a.x >> a.y >> a.s >> a.flag >> a.relative >> a.display >> a.dx >> a.dy >> a.key_value >>
      a.scan_code >> a.extended >> a.state_seq >> hex >> keys;
  if (!in || keys > 32) return false;
  a.text = TextOfHex(hex);
  a.pressed_keys.resize(keys);
  for (PressedKey& k : a.pressed_keys) in >> k.key_value >> k.scan_code >> k.extended;
  return bool(in);
}

}  // namespace brennvale::testing
