#pragma once

// A picture's colour description as the stream signals it.

#include <cstdint>

namespace brennvale {

// The constant block the fragment shader reads: two 32-bit words.
struct FrameColour {
  uint32_t full_range = 0;
  uint32_t bt709 = 0;
  bool operator==(const FrameColour&) const = default;
};

}  // namespace brennvale
