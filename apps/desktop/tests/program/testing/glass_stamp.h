#pragma once

// The stamp a glass-to-glass meter reads: a frame number and the time it
// was painted (CLOCK_MONOTONIC milliseconds, low 24 bits), with a check
// byte, as a row of black and white cells on the probe's grey screen, once
// near the top and once near the bottom (a picture whose two rows disagree
// was shown torn).

#include <cstdint>
#include <ctime>
#include <optional>

namespace brennvale::testing {

constexpr int kStampBits = 48;  // 16 frame, 24 time, 8 check
// The row (40 to 1235) fits a 1280-wide screen.
constexpr int kStampCell = 20, kStampStride = 25, kStampLeft = 40, kStampTop = 40;
// The lower row's top, from the screen's bottom edge: clear of a viewer
// window's scroll bars when the window is a little shorter than the screen.
constexpr int kStampBottomMargin = 100;

struct Stamp {
  uint32_t frame = 0;     // 16 bits
  uint32_t paint_ms = 0;  // 24 bits
  bool operator==(const Stamp&) const = default;
};

inline uint32_t MonotonicMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint32_t(uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1'000'000);
}

// Milliseconds from a stamp's paint time to `now_ms`, across the 24-bit wrap.
inline int64_t StampAge(const Stamp& stamp, uint32_t now_ms) { return (now_ms - stamp.paint_ms) & 0xFFFFFF; }

inline uint32_t StampCheck(uint32_t frame, uint32_t paint_ms) {
  return (frame * 31 + paint_ms * 7 + (paint_ms >> 8) * 3 + (paint_ms >> 16)) & 0xFF;
}

inline uint64_t StampBits(const Stamp& s) {
  const uint32_t frame = s.frame & 0xFFFF, ms = s.paint_ms & 0xFFFFFF;
  return uint64_t(frame) << 32 | uint64_t(ms) << 8 | StampCheck(frame, ms);
}

constexpr int StampCellX(int bit) { return kStampLeft + bit * kStampStride; }
constexpr int StampBottomTop(int screen_height) { return screen_height - kStampBottomMargin; }

// Reads a stamp from the brightness at each cell's centre (bit 47 first);
// none when a cell is neither dark nor bright or the check fails.
template <typename Brightness>
std::optional<Stamp> ReadStamp(Brightness&& brightness_of_cell) {
  uint64_t bits = 0;
  for (int bit = 0; bit < kStampBits; ++bit) {
    const int g = brightness_of_cell(bit);
    if (g > 60 && g < 195) return std::nullopt;
    bits = bits << 1 | (g >= 195 ? 1u : 0u);
  }
  Stamp s{uint32_t(bits >> 32) & 0xFFFF, uint32_t(bits >> 8) & 0xFFFFFF};
  if (StampCheck(s.frame, s.paint_ms) != (bits & 0xFF)) return std::nullopt;
  return s;
}

}  // namespace brennvale::testing
