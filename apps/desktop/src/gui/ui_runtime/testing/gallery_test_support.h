#pragma once

// Colour arithmetic shared by the gallery's window tests.

#include <cstdint>

namespace brennvale::ui::testing {

// A colour with alpha (0xRRGGBBAA, as the markup writes it) drawn over an
// opaque 0xRRGGBB background.
constexpr uint32_t Over(uint32_t rgba, uint32_t background) {
  const uint32_t a = rgba & 0xFF;
  uint32_t out = 0;
  for (int shift : {24, 16, 8}) {
    const uint32_t fg = (rgba >> shift) & 0xFF;
    const uint32_t bg = (background >> (shift - 8)) & 0xFF;
    out |= ((fg * a + bg * (255 - a) + 127) / 255) << (shift - 8);
  }
  return out;
}

}  // namespace brennvale::ui::testing
