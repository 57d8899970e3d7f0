#pragma once

#include <cstdint>
#include <span>

namespace brennvale {

// Converts an NV12 frame in place to BT.601 video range; does nothing unless
// the frame is full range or BT.709, or when the size is not usable.
void ConvertNv12ToBt601VideoRange(bool full_range, bool bt709, uint8_t* buffer, int width, int height);

// 32-bit X pixels (B, G, R, X in memory) to contiguous NV12 in BT.601 video
// range, the range the capture stream is configured for. Sizes must be even.
// Returns false for unusable arguments.
bool ConvertBgrxToNv12(std::span<const uint8_t> source, int source_stride, int width, int height,
                       std::span<uint8_t> destination);

// As above with a scale from the source size to the destination size.
bool ScaleBgrxToNv12(std::span<const uint8_t> source, int source_stride, int source_width, int source_height,
                     std::span<uint8_t> destination, int width, int height, std::span<uint8_t> scratch);

constexpr size_t Nv12Size(int width, int height) {
  return static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2;
}

}  // namespace brennvale
