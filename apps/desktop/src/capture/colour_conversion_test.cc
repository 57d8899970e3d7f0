#include "capture/colour_conversion.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "capture/capture_pixel_buffer.h"

namespace brennvale {
namespace {

// A 2x2 NV12 frame: four luma samples and one chroma pair.
std::array<uint8_t, 6> Block(uint8_t y, uint8_t cb, uint8_t cr) { return {y, y, y, y, cb, cr}; }

struct ConversionRow {
  const char* name;
  bool full_range;
  bool bt709;
  std::array<uint8_t, 3> in;   // Y, Cb, Cr
  std::array<uint8_t, 3> out;  // Y, Cb, Cr
};

TEST(ConvertNv12ToBt601VideoRangeTest, NumericExamples) {
  const ConversionRow rows[] = {
      {"video-range BT.601 is left alone", false, false, {100, 90, 200}, {100, 90, 200}},
      {"video-range BT.709", false, true, {100, 90, 200}, {110, 82, 202}},
      {"full-range BT.601", true, false, {100, 90, 200}, {102, 95, 191}},
      {"full-range white", true, false, {255, 128, 128}, {235, 128, 128}},
      {"full-range black", true, false, {0, 128, 128}, {16, 128, 128}},
      {"BT.709 neutral chroma keeps luma", false, true, {77, 128, 128}, {77, 128, 128}},
      {"BT.709 clamps luma", false, true, {250, 128, 128}, {235, 128, 128}},
  };
  for (const ConversionRow& row : rows) {
    auto block = Block(row.in[0], row.in[1], row.in[2]);
    ConvertNv12ToBt601VideoRange(row.full_range, row.bt709, block.data(), 2, 2);
    EXPECT_EQ(block, Block(row.out[0], row.out[1], row.out[2])) << row.name;
  }
}

TEST(ConvertNv12ToBt601VideoRangeTest, UnusableSizesChangeNothing) {
  const std::pair<int, int> sizes[] = {{0, 2}, {2, 0}, {3, 2}, {2, 3}, {-2, 2}};
  for (const auto& [width, height] : sizes) {
    auto block = Block(100, 90, 200);
    ConvertNv12ToBt601VideoRange(true, true, block.data(), width, height);
    EXPECT_EQ(block, Block(100, 90, 200)) << width << "x" << height;
  }
  ConvertNv12ToBt601VideoRange(true, true, nullptr, 2, 2);  // must not crash
}

// Every chroma pair and every luma sample of a larger frame follows the rule,
// not just the first block.
TEST(ConvertNv12ToBt601VideoRangeTest, ConvertsEveryBlockOfAFrame) {
  constexpr int kWidth = 6, kHeight = 4;
  std::vector<uint8_t> frame(Nv12Size(kWidth, kHeight));
  for (int i = 0; i < kWidth * kHeight; ++i) frame[i] = 100;
  for (size_t i = kWidth * kHeight; i < frame.size(); i += 2) {
    frame[i] = 90;
    frame[i + 1] = 200;
  }
  ConvertNv12ToBt601VideoRange(false, true, frame.data(), kWidth, kHeight);
  for (int i = 0; i < kWidth * kHeight; ++i) EXPECT_EQ(frame[i], 110) << "luma " << i;
  for (size_t i = kWidth * kHeight; i < frame.size(); i += 2) {
    EXPECT_EQ(frame[i], 82) << "cb " << i;
    EXPECT_EQ(frame[i + 1], 202) << "cr " << i;
  }
}

struct ColourRow {
  const char* name;
  uint8_t r, g, b;
  uint8_t y, cb, cr;
};

// The capture path's own conversion of known colours (BT.601 video range).
TEST(ConvertBgrxToNv12Test, KnownColours) {
  const ColourRow rows[] = {
      {"black", 0, 0, 0, 16, 128, 128},     {"white", 255, 255, 255, 235, 128, 128},
      {"red", 255, 0, 0, 82, 90, 240},      {"green", 0, 255, 0, 145, 54, 34},
      {"blue", 0, 0, 255, 41, 240, 110},    {"grey", 128, 128, 128, 126, 128, 128},
  };
  constexpr int kWidth = 8, kHeight = 4;
  for (const ColourRow& row : rows) {
    std::vector<uint8_t> bgrx(kWidth * kHeight * 4);
    for (size_t i = 0; i < bgrx.size(); i += 4) {
      bgrx[i] = row.b;
      bgrx[i + 1] = row.g;
      bgrx[i + 2] = row.r;
      bgrx[i + 3] = 0;
    }
    std::vector<uint8_t> nv12(Nv12Size(kWidth, kHeight));
    ASSERT_TRUE(ConvertBgrxToNv12(bgrx, kWidth * 4, kWidth, kHeight, nv12)) << row.name;
    for (int i = 0; i < kWidth * kHeight; ++i) ASSERT_NEAR(nv12[i], row.y, 1) << row.name << " luma " << i;
    for (size_t i = kWidth * kHeight; i < nv12.size(); i += 2) {
      ASSERT_NEAR(nv12[i], row.cb, 1) << row.name << " cb";
      ASSERT_NEAR(nv12[i + 1], row.cr, 1) << row.name << " cr";
    }
  }
}

TEST(ConvertBgrxToNv12Test, RefusesShortBuffersAndOddSizes) {
  std::vector<uint8_t> bgrx(4 * 4 * 4);
  std::vector<uint8_t> nv12(Nv12Size(4, 4));
  EXPECT_FALSE(ConvertBgrxToNv12(bgrx, 16, 4, 4, std::span<uint8_t>(nv12).first(nv12.size() - 1)));
  EXPECT_FALSE(ConvertBgrxToNv12(std::span<const uint8_t>(bgrx).first(bgrx.size() - 1), 16, 4, 4, nv12));
  EXPECT_FALSE(ConvertBgrxToNv12(bgrx, 16, 3, 4, nv12));
  EXPECT_FALSE(ConvertBgrxToNv12(bgrx, 12, 4, 4, nv12));
  EXPECT_TRUE(ConvertBgrxToNv12(bgrx, 16, 4, 4, nv12));
}

TEST(ScaleBgrxToNv12Test, ScalesDownAndKeepsTheColour) {
  constexpr int kSourceWidth = 64, kSourceHeight = 36, kWidth = 48, kHeight = 28;
  std::vector<uint8_t> bgrx(kSourceWidth * kSourceHeight * 4);
  for (size_t i = 0; i < bgrx.size(); i += 4) {
    bgrx[i] = 0;      // blue
    bgrx[i + 1] = 0;  // green
    bgrx[i + 2] = 255;  // red
  }
  std::vector<uint8_t> nv12(Nv12Size(kWidth, kHeight));
  std::vector<uint8_t> scratch(kWidth * kHeight * 4);
  ASSERT_TRUE(ScaleBgrxToNv12(bgrx, kSourceWidth * 4, kSourceWidth, kSourceHeight, nv12, kWidth, kHeight, scratch));
  // The filter's rounding may take a step or two off a full channel.
  for (int i = 0; i < kWidth * kHeight; ++i) ASSERT_NEAR(nv12[i], 82, 3) << i;
  for (size_t i = kWidth * kHeight; i < nv12.size(); i += 2) {
    ASSERT_NEAR(nv12[i], 90, 3);
    ASSERT_NEAR(nv12[i + 1], 240, 3);
  }
  // Too small a scratch buffer is refused.
  EXPECT_FALSE(ScaleBgrxToNv12(bgrx, kSourceWidth * 4, kSourceWidth, kSourceHeight, nv12, kWidth, kHeight,
                               std::span<uint8_t>(scratch).first(10)));
}

TEST(CapturePixelBufferTest, DescriptorCopiesAndConverts) {
  CapturePixelBuffer* buffer = CapturePixelBuffer::Create(2, 2);
  ASSERT_NE(buffer, nullptr);
  const auto block = Block(100, 90, 200);
  std::copy(block.begin(), block.end(), buffer->bytes().begin());
  buffer->bt709 = true;
  SorvaneNativeVideoFrame frame = buffer->Describe();
  EXPECT_EQ(frame.struct_size, 80u);
  EXPECT_EQ(frame.format, SORVANE_NATIVE_FORMAT_PIXEL_BUFFER);
  EXPECT_EQ(frame.width, 2);
  EXPECT_EQ(frame.height, 2);
  EXPECT_EQ(frame.plane0, buffer);
  EXPECT_EQ(frame.handle, buffer);

  // Too small a destination: -1 and untouched.
  std::array<uint8_t, 5> small{};
  small.fill(7);
  EXPECT_EQ(frame.copy_planes(frame.handle, small.data(), small.size()), -1);
  for (uint8_t b : small) EXPECT_EQ(b, 7);
  EXPECT_EQ(frame.copy_planes(nullptr, small.data(), small.size()), -1);

  std::array<uint8_t, 6> out{};
  ASSERT_EQ(frame.copy_planes(frame.handle, out.data(), out.size()), 0);
  EXPECT_EQ(out, Block(110, 82, 202));
  // The buffer itself keeps its bytes.
  EXPECT_EQ(buffer->bytes()[0], 100);

  frame.retain(frame.handle);
  EXPECT_EQ(buffer->References(), 2);
  frame.release(frame.handle);
  EXPECT_EQ(buffer->References(), 1);
  buffer->Release();
  EXPECT_EQ(CapturePixelBuffer::Create(3, 2), nullptr);
}

}  // namespace
}  // namespace brennvale
