#pragma once

// Pictures made in code for window tests that show images.

#include <cstdint>
#include <functional>
#include <vector>

#include "gui/ui_runtime/ui_value.h"

namespace brennvale::ui::testing {

// An opaque RGBA picture whose pixels `colour` gives as 0xRRGGBB.
inline Image Picture(uint32_t width, uint32_t height, const std::function<uint32_t(uint32_t, uint32_t)>& colour) {
  Image img{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
  for (uint32_t i = 0; i < width * height; ++i) {
    const uint32_t c = colour(i % width, i / width);
    img.rgba[i * 4] = c >> 16;
    img.rgba[i * 4 + 1] = (c >> 8) & 0xff;
    img.rgba[i * 4 + 2] = c & 0xff;
    img.rgba[i * 4 + 3] = 0xff;
  }
  return img;
}

}  // namespace brennvale::ui::testing
