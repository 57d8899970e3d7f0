#pragma once

// A synthetic screen for end-to-end video tests: NV12, a dark background,
// the frame number stamped twice as bit blocks (once inverted) across the
// top, and a bright square that moves with the frame number. The check
// survives lossy coding: it reads block centres against a threshold.

#include <cstddef>
#include <cstdint>

namespace sorvane::testing {

inline constexpr uint32_t kPictureWidth = 640;
inline constexpr uint32_t kPictureHeight = 360;

struct PictureCheck {
  int frame_number = -1;  // -1 when the stamp cannot be read
  bool ok = false;        // stamp readable and the square where that frame had it
};

size_t SyntheticPictureSize(uint32_t width, uint32_t height);
// Writes width*height luma bytes and the interleaved chroma after them.
void DrawSyntheticPicture(int frame_number, uint32_t width, uint32_t height, uint8_t* nv12);
// Reads a decoded picture whose luma plane comes first at stride width
// (NV12 or I420), followed by its chroma.
PictureCheck CheckSyntheticPicture(const uint8_t* data, size_t size, uint32_t width, uint32_t height);

}  // namespace sorvane::testing
