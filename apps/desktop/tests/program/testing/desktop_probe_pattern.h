#pragma once

// The picture the installation box's probe client paints on the host's
// screen, and how a test reads it back from a screenshot of the
// controller's stream window: a grey screen with the frame number as 16
// black or white blocks (bit 15 first) in a row near its top left.

#include <cstdint>

#include "gui/ui_runtime/testing/screen_grab.h"

namespace brennvale::testing {

constexpr unsigned long kProbeGrey = 0x808080, kProbeBlack = 0x000000, kProbeWhite = 0xffffff;
constexpr int kProbeFramesPerSecond = 30;
constexpr int kProbeBits = 16;
constexpr int kProbeBitSize = 40, kProbeBitStride = 48, kProbeBitLeft = 40, kProbeBitTop = 40;

// In motion, everything below this row moves.
constexpr int kProbeMotionTop = kProbeBitTop + kProbeBitSize + 40;

constexpr int ProbeBitX(int bit) { return kProbeBitLeft + bit * kProbeBitStride; }

// Where the host's screen lies in a screenshot, and its scale there.
struct ProbePicture {
  ui::testing::Box box;
  double scale_x = 0, scale_y = 0;
  bool found() const { return box.found(); }
  // A host screen position as a position on the controller's screen.
  int X(int host_x) const { return box.left + int((host_x + 0.5) * scale_x); }
  int Y(int host_y) const { return box.top + int((host_y + 0.5) * scale_y); }
};

// The grey screen inside a region of the shot (the stream window).
inline ProbePicture FindProbePicture(const ui::Image& shot, int x0, int y0, int x1, int y1, int host_width,
                                     int host_height) {
  ProbePicture picture;
  picture.box = ui::testing::FindColour(shot, x0, y0, x1, y1, uint32_t(kProbeGrey), 12, 32);
  if (!picture.found()) return picture;
  picture.scale_x = double(picture.box.right - picture.box.left + 1) / host_width;
  picture.scale_y = double(picture.box.bottom - picture.box.top + 1) / host_height;
  return picture;
}

// The frame number the picture shows; -1 when a block is neither black nor
// white (no picture, or one caught mid-change).
inline int ReadProbeFrame(const ui::Image& shot, const ProbePicture& picture) {
  if (!picture.found()) return -1;
  int number = 0;
  for (int bit = 0; bit < kProbeBits; ++bit) {
    const uint32_t rgb =
        ui::testing::PixelAt(shot, picture.X(ProbeBitX(bit) + kProbeBitSize / 2), picture.Y(kProbeBitTop + kProbeBitSize / 2));
    const int green = int((rgb >> 8) & 0xff);
    if (green > 60 && green < 195) return -1;
    number = number << 1 | (green >= 195 ? 1 : 0);
  }
  return number;
}

}  // namespace brennvale::testing
