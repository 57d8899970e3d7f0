#pragma once

#include <cstdint>

namespace brennvale {

struct FittedSize {
  int32_t width = 0;
  int32_t height = 0;
  friend bool operator==(const FittedSize&, const FittedSize&) = default;
};

// Scales a source size down (never up) into the side limits and the pixel
// budget; sides stay even and at least 2. 0x0 for unusable arguments.
FittedSize FitSizeToPixelBudget(int64_t source_width, int64_t source_height, int64_t preferred_max_width,
                                int64_t preferred_max_height, int64_t max_side, int64_t max_pixels);

// The capture stream's limit: 3840 x 2160 pixels, no limit per side.
constexpr int64_t kCapturePixelBudget = 8294400;
FittedSize FitCaptureSize(int64_t width, int64_t height);

}  // namespace brennvale
