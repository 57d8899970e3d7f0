/*
 * Draws repeatable NV12 test pictures and scores how close a luma plane is to its source. The same
 * size and index give the same bytes, so a test can redraw a source picture instead of keeping it.
 */
#include "media/testing/synthetic_video.h"

#include <algorithm>
#include <cmath>

namespace sorvane {

std::vector<uint8_t> MakeScreenPicture(int width, int height, int index) {
  const size_t pixels = static_cast<size_t>(width) * height;
  std::vector<uint8_t> nv12(pixels * 3 / 2);
  // The scene slides left by 4 pixels per picture, which gives an encoder motion to follow.
  const int shift = index * 4;
  const int glyph = std::max(8, width / 80);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = nv12.data() + static_cast<size_t>(y) * width;
    for (int x = 0; x < width; ++x) {
      // A diagonal gradient that slides with the picture number.
      int value = 40 + ((x + y + shift) * 160 / (width + height));
      // "Text": a band of blocky glyph strokes in the upper third.
      if (y > height / 6 && y < height / 3) {
        const int cx = (x + shift) % glyph;
        const int cy = y % glyph;
        // Codes 0 to 3 draw a left, top, diagonal or right stroke and 4 leaves the cell blank.
        // Neighbouring cells never share a code, since a step across adds 7 and a step down adds
        // 3, modulo 5.
        const int code = ((x + shift) / glyph * 7 + y / glyph * 3) % 5;
        if ((code == 0 && cx < 2) || (code == 1 && cy < 2) || (code == 2 && cx == cy) || (code == 3 && cx > glyph - 3)) {
          value = 20;
        }
      }
      // A window frame with a bright title bar.
      if (y > height / 2 && y < height / 2 + glyph && x > width / 4 && x < 3 * width / 4) value = 230;
      if ((x == width / 4 || x == 3 * width / 4) && y > height / 2) value = 16;
      // At 320x180 the last pixel is 199 in picture 0 and reaches 256 in picture 45, where the
      // cast wraps it to 0.
      row[x] = static_cast<uint8_t>(value);
    }
  }
  uint8_t* chroma = nv12.data() + pixels;
  for (int y = 0; y < height / 2; ++y) {
    for (int x = 0; x < width / 2; ++x) {
      chroma[static_cast<size_t>(y) * width + 2 * x] = static_cast<uint8_t>(100 + ((x + shift) * 50 / width));
      chroma[static_cast<size_t>(y) * width + 2 * x + 1] = static_cast<uint8_t>(140 - (y * 40 / height));
    }
  }
  return nv12;
}

RawFrame MakeScreenFrame(int width, int height, int index, int64_t capture_time_us) {
  const std::vector<uint8_t> nv12 = MakeScreenPicture(width, height, index);
  RawFrame frame(nv12.data(), nv12.size(), static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  frame.capture_time_us = capture_time_us;
  return frame;
}

double LumaPsnr(const uint8_t* a, const uint8_t* b, int width, int height) {
  const size_t pixels = static_cast<size_t>(width) * height;
  double squared = 0;
  for (size_t i = 0; i < pixels; ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    squared += d * d;
  }
  // Equal planes have no error to divide by. For scale, an error of 1 in each sample gives about
  // 48.1 dB.
  if (squared == 0) return 99.0;
  const double mse = squared / static_cast<double>(pixels);
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace sorvane
