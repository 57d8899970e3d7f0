/*
 * Shrinks a picture to the tightest of three limits, the side limit, the preferred box and the
 * pixel count, with one scale for both sides so the shape is nearly kept.
 */
#include "capture/pixel_budget.h"

#include <algorithm>
#include <cmath>

namespace brennvale {

FittedSize FitSizeToPixelBudget(int64_t source_width, int64_t source_height, int64_t preferred_max_width,
                                int64_t preferred_max_height, int64_t max_side, int64_t max_pixels) {
  if (max_pixels < 4 || source_width < 2 || source_height < 2 || max_side < 2) return {};
  int64_t width_limit = max_side;
  int64_t height_limit = max_side;
  if (preferred_max_width > 0 && preferred_max_height > 0) {
    width_limit = std::min(width_limit, preferred_max_width);
    height_limit = std::min(height_limit, preferred_max_height);
  }
  // The other side is at least 2, so a side above max_pixels / 2 would break the budget by itself.
  width_limit = std::min(width_limit, max_pixels / 2);
  height_limit = std::min(height_limit, max_pixels / 2);
  double scale = std::min(std::min(1.0, static_cast<double>(width_limit) / static_cast<double>(source_width)),
                          static_cast<double>(height_limit) / static_cast<double>(source_height));
  const double area = static_cast<double>(source_width) * static_cast<double>(source_height);
  // Area grows with the square of the scale, hence the root: 7680 x 4320 against 8294400 pixels
  // gives sqrt(0.25) = 0.5 and thus 3840 x 2160.
  if (area > static_cast<double>(max_pixels)) scale = std::min(scale, std::sqrt(static_cast<double>(max_pixels) / area));
  const auto fit = [scale](int64_t side) {
    int64_t fitted = static_cast<int64_t>(scale * static_cast<double>(side));
    fitted -= fitted % 2;
    return static_cast<int32_t>(fitted <= 2 ? 2 : fitted);
  };
  return {fit(source_width), fit(source_height)};
}

FittedSize FitCaptureSize(int64_t width, int64_t height) {
  return FitSizeToPixelBudget(width, height, 0, 0, 2147483647, kCapturePixelBudget);
}

}  // namespace brennvale
