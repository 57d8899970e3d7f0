/*
 * Checks which frames the video send path accepts and that the exported NV12 rewrite yields
 * limited-range BT.601. The native table starts each row from a fresh descriptor and applies that
 * row's change, so a refusal points to one condition. The raw-frame test instead keeps changing a
 * single frame, so each expectation depends on the fields left by the steps before it.
 */
#include "api/video_frame_check.h"

#include <gtest/gtest.h>

#include <vector>

namespace sorvane {
namespace {

void Noop(void*) {}
int32_t Copy(void*, uint8_t*, size_t) { return 0; }

// The pixel array is static, so plane0 and handle stay valid after the return. Planes 1 and 2 and
// the strides stay zero from the value initialisation; rows that need them must fill them in.
SorvaneNativeVideoFrame Native(int32_t format) {
  static uint8_t pixels[16];
  SorvaneNativeVideoFrame f{};
  f.struct_size = sizeof f;
  f.format = format;
  f.width = 4;
  f.height = 2;
  f.plane0 = pixels;
  f.handle = pixels;
  f.retain = Noop;
  f.release = Noop;
  f.copy_planes = Copy;
  return f;
}

TEST(VideoFrameCheckTest, NativeDescriptorTable) {
  struct Row {
    const char* name;
    void (*change)(SorvaneNativeVideoFrame&);
    int32_t format;
    bool accepted;
  };
  // The lambdas must capture nothing to convert to the plain function pointer in Row, and a static
  // array can be named without a capture.
  static uint8_t plane[16];
  const Row rows[] = {
      {"format 3 with plane0 only", [](SorvaneNativeVideoFrame&) {}, 3, true},
      {"format 6 with plane0 only", [](SorvaneNativeVideoFrame&) {}, 6, true},
      {"format 4", [](SorvaneNativeVideoFrame&) {}, 4, false},
      {"struct one byte short", [](SorvaneNativeVideoFrame& f) { f.struct_size -= 1; }, 3, false},
      {"no copy_planes", [](SorvaneNativeVideoFrame& f) { f.copy_planes = nullptr; }, 3, false},
      {"no handle", [](SorvaneNativeVideoFrame& f) { f.handle = nullptr; }, 3, false},
      {"odd width", [](SorvaneNativeVideoFrame& f) { f.width = 3; }, 3, false},
      {"negative height", [](SorvaneNativeVideoFrame& f) { f.height = -2; }, 3, false},
      {"format 1 without plane1", [](SorvaneNativeVideoFrame& f) { f.stride0 = f.stride1 = 4; },
       1, false},
      {"format 1 complete",
       [](SorvaneNativeVideoFrame& f) {
         f.plane1 = plane;
         f.stride0 = f.stride1 = 4;
       },
       1, true},
      {"format 1 short stride",
       [](SorvaneNativeVideoFrame& f) {
         // The width is 4 and only stride1 is below it, so the refusal comes from the second
         // plane's stride alone.
         f.plane1 = plane;
         f.stride0 = 4;
         f.stride1 = 3;
       },
       1, false},
      {"format 2 without plane2",
       [](SorvaneNativeVideoFrame& f) {
         f.plane1 = plane;
         f.stride0 = f.stride1 = 4;
       },
       2, false},
      {"format 5 with two planes", [](SorvaneNativeVideoFrame& f) { f.plane1 = plane; }, 5, true},
  };
  for (const auto& row : rows) {
    SorvaneNativeVideoFrame f = Native(row.format);
    row.change(f);
    EXPECT_EQ(ValidateNativeVideoFrame(&f) != nullptr, row.accepted) << row.name;
  }
  EXPECT_EQ(ValidateNativeVideoFrame(nullptr), nullptr);
}

TEST(VideoFrameCheckTest, RawFrameSizeAndOverflow) {
  // 64 x 48 needs 3072 luma and 1536 chroma bytes, 4608 in all, so the buffer is an exact fit and
  // one byte less must fail.
  std::vector<uint8_t> buffer(64 * 48 * 3 / 2);
  SorvaneVideoFrame frame{buffer.data(), buffer.size(), 64, 48, 0, nullptr};
  EXPECT_TRUE(IsUsableVideoFrame(frame));
  frame.size -= 1;
  EXPECT_FALSE(IsUsableVideoFrame(frame));
  frame.size = buffer.size();
  frame.width = 63;
  EXPECT_FALSE(IsUsableVideoFrame(frame)) << "odd width";
  frame.width = 64;
  frame.height = 0;
  EXPECT_FALSE(IsUsableVideoFrame(frame)) << "zero height";
  // Dimensions whose 4:2:0 size is beyond any buffer are refused, never wrapped.
  frame.width = 0xFFFFFFFEu;
  // Both sides are even, so the parity check passes. The luma product is 2^64 - 2^34 + 4, which
  // still fits, but adding half of it does not; a wrapped sum would be below SIZE_MAX and pass the
  // size comparison.
  frame.height = 0xFFFFFFFEu;
  frame.size = SIZE_MAX;
  EXPECT_FALSE(IsUsableVideoFrame(frame));
  frame.data = nullptr;
  frame.width = 64;
  frame.height = 48;
  frame.size = buffer.size();
  EXPECT_FALSE(IsUsableVideoFrame(frame)) << "no data and no native frame";
  SorvaneNativeVideoFrame native = Native(3);
  native.width = 64;
  native.height = 48;
  frame.native_frame = &native;
  EXPECT_TRUE(IsUsableVideoFrame(frame));
  // The descriptor is still valid by itself, but its width no longer matches, so the check falls
  // back to the raw buffer, and data is still null.
  native.width = 32;
  EXPECT_FALSE(IsUsableVideoFrame(frame)) << "native size differs from the frame's";
}

// The exported colour rewrite, on 2x2 pictures of one colour.
TEST(VideoFrameCheckTest, NormalizeNv12ColorsRewritesToLimitedBt601) {
  struct Row {
    uint8_t full_range, bt709;
    std::vector<uint8_t> in, out;
  };
  // Each picture is four luma bytes followed by one U and one V byte. Full-range white in the
  // second row becomes 16 + 255 * 219 / 255 = 235, while chroma of 128 is neutral and stays.
  const Row rows[] = {
      {0, 0, {100, 100, 100, 100, 90, 200}, {100, 100, 100, 100, 90, 200}},
      {1, 0, {255, 255, 255, 255, 128, 128}, {235, 235, 235, 235, 128, 128}},
      {0, 1, {63, 63, 63, 63, 102, 240}, {81, 81, 81, 81, 90, 240}},  // limited BT.709 red to BT.601 red
      {1, 1, {0, 0, 0, 0, 128, 128}, {16, 16, 16, 16, 128, 128}},
  };
  for (const Row& row : rows) {
    std::vector<uint8_t> picture = row.in;
    SorvaneNormalizeNv12Colors(row.full_range, row.bt709, picture.data(), 2, 2);
    for (size_t i = 0; i < picture.size(); ++i) {
      // A difference of one step is allowed for rounding in the conversion.
      EXPECT_NEAR(picture[i], row.out[i], 1) << int(row.full_range) << int(row.bt709) << " byte " << i;
    }
  }
  std::vector<uint8_t> picture = rows[1].in;
  SorvaneNormalizeNv12Colors(1, 1, picture.data(), 0, 2);
  SorvaneNormalizeNv12Colors(1, 1, nullptr, 2, 2);
  EXPECT_EQ(picture, rows[1].in) << "empty picture left alone";
}

}  // namespace
}  // namespace sorvane
