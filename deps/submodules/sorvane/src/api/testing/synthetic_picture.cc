/*
 * Draws numbered NV12 test pictures and judges decoded ones without a reference copy. The checker
 * first recovers the frame number from the stamp, then works out from that number where the square
 * must be. Drawer and checker therefore share SquareLeft and the layout constants, and the
 * brightness thresholds must stay between the drawn levels.
 */
#include "api/testing/synthetic_picture.h"

#include <cstdlib>
#include <cstring>

namespace sorvane::testing {
namespace {

constexpr int kBits = 16;
constexpr uint32_t kBandHeight = 32;  // each stamp band
constexpr uint8_t kDark = 40;
constexpr uint8_t kBright = 220;
constexpr uint32_t kSquare = 96;
constexpr uint32_t kSquareTop = 128;

// Moves 8 pixels a frame and wraps before the square would cross the right edge. At width 640 the
// range is 544, so frame 300 gives 2400 % 544 = 224 and positions repeat every 68 frames.
uint32_t SquareLeft(int frame_number, uint32_t width) {
  return static_cast<uint32_t>(frame_number * 8) % (width - kSquare);
}

void Fill(uint8_t* luma, uint32_t stride, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint8_t value) {
  for (uint32_t y = y0; y < y0 + h; ++y) std::memset(luma + y * stride + x0, value, w);
}

}  // namespace

size_t SyntheticPictureSize(uint32_t width, uint32_t height) {
  return static_cast<size_t>(width) * height * 3 / 2;
}

// Does no bounds checks: width must exceed 96, height be at least 224, and the buffer hold
// SyntheticPictureSize bytes.
void DrawSyntheticPicture(int frame_number, uint32_t width, uint32_t height, uint8_t* nv12) {
  std::memset(nv12, kDark, static_cast<size_t>(width) * height);
  std::memset(nv12 + static_cast<size_t>(width) * height, 128, static_cast<size_t>(width) * height / 2);
  const uint32_t block = width / kBits;
  for (int bit = 0; bit < kBits; ++bit) {
    const bool one = (frame_number >> bit) & 1;
    Fill(nv12, width, bit * block, 0, block, kBandHeight, one ? kBright : kDark);
    Fill(nv12, width, bit * block, kBandHeight, block, kBandHeight, one ? kDark : kBright);
  }
  Fill(nv12, width, SquareLeft(frame_number, width), kSquareTop, kSquare, kSquare, kBright);
}

PictureCheck CheckSyntheticPicture(const uint8_t* data, size_t size, uint32_t width, uint32_t height) {
  PictureCheck check;
  if (!data || width < kBits * 8 || height < kSquareTop + kSquare || size < SyntheticPictureSize(width, height)) {
    return check;
  }
  auto at = [&](uint32_t x, uint32_t y) { return data[static_cast<size_t>(y) * width + x]; };
  const uint32_t block = width / kBits;
  int number = 0;
  for (int bit = 0; bit < kBits; ++bit) {
    const uint32_t x = bit * block + block / 2;
    const bool one = at(x, kBandHeight / 2) > 128;
    const bool inverted_one = at(x, kBandHeight + kBandHeight / 2) > 128;
    // A flat or smeared area reads the same in both bands, so it is rejected with frame_number
    // still -1.
    if (one == inverted_one) return check;
    if (one) number |= 1 << bit;
  }
  // Set before the content checks, so a spoiled picture with a readable stamp still reports its
  // number.
  check.frame_number = number;
  // The square's centre is bright, the background beside it dark, chroma neutral.
  const uint32_t left = SquareLeft(number, width);
  const uint32_t middle = kSquareTop + kSquare / 2;
  const bool square = at(left + kSquare / 2, middle) > 180 && at(left + 8, middle) > 180 &&
                      at(left + kSquare - 8, middle) > 180;
  // Samples 48 pixels left of the square, or 48 past its right edge when there is no room: left
  // 224 gives 176, left 0 gives 144.
  const uint32_t outside = left >= kSquare ? left - kSquare / 2 : left + kSquare + kSquare / 2;
  const bool background = at(outside, middle) < 80 && at(width / 2, height - 16) < 80;
  const uint8_t* chroma = data + static_cast<size_t>(width) * height;
  const size_t chroma_size = static_cast<size_t>(width) * height / 2;
  const bool neutral = std::abs(chroma[0] - 128) < 16 && std::abs(chroma[chroma_size / 2] - 128) < 16 &&
                       std::abs(chroma[chroma_size - 1] - 128) < 16;
  check.ok = square && background && neutral;
  return check;
}

}  // namespace sorvane::testing
