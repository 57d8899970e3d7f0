#pragma once

// What the application answers when the connect form asks it to format a
// typed device ID: digits only, at most nine, a blank after the third and
// the sixth.

#include <string>

namespace brennvale::ui::testing {

inline std::string Grouped(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9' && digits.size() < 9) digits += c;
  }
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i == 3 || i == 6) out += ' ';
    out += digits[i];
  }
  return out;
}

}  // namespace brennvale::ui::testing
