#include <string>

#include "gui/features/automation/desktop_snapshot.h"

namespace brennvale {
namespace {

// Length of the valid UTF-8 sequence at `i`, 0 when invalid.
size_t SequenceLength(const std::string& s, size_t i) {
  const auto b0 = uint8_t(s[i]);
  size_t n = 0;
  uint32_t cp = 0;
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = uint8_t(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string CleanUiText(const std::string& text, size_t limit) {
  std::string cut = text;
  if (cut.size() > limit) {
    size_t end = limit;
    // Never inside a multi-byte sequence.
    while (end > 0 && (uint8_t(cut[end]) & 0xC0) == 0x80) --end;
    cut.resize(end);
  }
  for (char& c : cut) {
    if (uint8_t(c) < 0x20 && c != '\n') c = ' ';
  }
  std::string out;
  out.reserve(cut.size());
  for (size_t i = 0; i < cut.size();) {
    const size_t n = SequenceLength(cut, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(cut, i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace brennvale
