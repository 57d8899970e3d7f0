/*
 * Runs 2x2 pictures of one colour through the conversion and compares the bytes with a table of
 * expected colours. A second test passes null pointers and sizes that are not positive, and
 * expects the picture to stay as it was.
 */
#include "media/nv12_color_signal.h"

#include <gtest/gtest.h>

#include <vector>

namespace sorvane {
namespace {

// A 2x2 NV12 picture of one colour.
std::vector<uint8_t> Solid(uint8_t y, uint8_t cb, uint8_t cr) { return {y, y, y, y, cb, cr}; }

TEST(Nv12ColorSignalTest, ConversionTable) {
  struct Row {
    const char* name;
    uint8_t full_range, bt709;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
  };
  const Row rows[] = {
      {"limited 601 unchanged", 0, 0, Solid(100, 90, 200), Solid(100, 90, 200)},
      {"full-range black", 1, 0, Solid(0, 128, 128), Solid(16, 128, 128)},
      {"full-range white", 1, 0, Solid(255, 128, 128), Solid(235, 128, 128)},
      {"full-range grey", 1, 0, Solid(128, 128, 128), Solid(126, 128, 128)},
      {"full-range chroma extremes", 1, 0, Solid(128, 0, 255), Solid(126, 16, 240)},
      {"709 grey stays grey", 0, 1, Solid(126, 128, 128), Solid(126, 128, 128)},
      // Limited BT.709 pure red (Y 63, Cb 102, Cr 240) is BT.601 red (Y 81, Cb 90, Cr 240).
      {"709 red to 601 red", 0, 1, Solid(63, 102, 240), Solid(81, 90, 240)},
      {"full-range 709 black", 1, 1, Solid(0, 128, 128), Solid(16, 128, 128)},
  };
  for (const Row& row : rows) {
    std::vector<uint8_t> picture = row.in;
    const uint8_t color[2] = {row.full_range, row.bt709};
    NormalizeNv12ColorSignal(color, picture.data(), 2, 2);
    for (size_t i = 0; i < picture.size(); ++i) {
      // The tolerance of one code value absorbs rounding in the table's colours: for the BT.709
      // red the map gives luma 63 - 2.58 + 21.47 = 81.89, stored as 82, where the table says 81.
      EXPECT_NEAR(picture[i], row.out[i], 1) << row.name << " byte " << i;
    }
  }
}

TEST(Nv12ColorSignalTest, IgnoresMissingInput) {
  // A conversion would lift these zero bytes to at least 16, the lower clamp, so an unchanged
  // picture shows that no call wrote to it.
  std::vector<uint8_t> picture = Solid(0, 0, 0);
  const uint8_t color[2] = {1, 1};
  NormalizeNv12ColorSignal(color, nullptr, 2, 2);
  NormalizeNv12ColorSignal(color, picture.data(), 0, 2);
  NormalizeNv12ColorSignal(color, picture.data(), 2, -2);
  NormalizeNv12ColorSignal(nullptr, picture.data(), 2, 2);
  EXPECT_EQ(picture, Solid(0, 0, 0));
}

}  // namespace
}  // namespace sorvane
