/*
 * Shrinks a frame's size to fit a target, keeping its proportions and never enlarging it.
 */
#include "video_frames/video_renderer.h"

#include <algorithm>
#include <cmath>

namespace brennvale {

DrawableSize FitDrawable(int frame_width, int frame_height, int target_width, int target_height) {
  if (frame_width < 1 || frame_height < 1 || target_width < 1 || target_height < 1) return {};
  // 1920x1080 into 1280x1024 takes the smaller ratio, 0.667, and gives 1280x720.
  const double scale = std::min({1.0, double(target_width) / frame_width, double(target_height) / frame_height});
  // A 4000x1 frame in 100x100 would round to no height.
  return {std::max(int(std::lround(scale * frame_width)), 1), std::max(int(std::lround(scale * frame_height)), 1)};
}

}  // namespace brennvale
