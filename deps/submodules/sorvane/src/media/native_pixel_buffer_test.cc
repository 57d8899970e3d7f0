#include "media/native_pixel_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "media/native_video_frame.h"
#include "media/nv12_color_signal.h"
#include "media/raw_frame.h"

namespace sorvane {
namespace {

// Fills the planes with a position pattern, row padding with 0xEE.
void Fill(NativePixelBuffer* buffer) {
  const size_t w = static_cast<size_t>(buffer->width());
  const size_t h = static_cast<size_t>(buffer->height());
  for (size_t r = 0; r < h; ++r) {
    for (size_t c = 0; c < buffer->bytes_per_row(0); ++c) {
      buffer->plane(0)[r * buffer->bytes_per_row(0) + c] = c < w ? static_cast<uint8_t>(16 + (r * 7 + c) % 200) : 0xEE;
    }
  }
  for (size_t r = 0; r < h / 2; ++r) {
    for (size_t c = 0; c < buffer->bytes_per_row(1); ++c) {
      buffer->plane(1)[r * buffer->bytes_per_row(1) + c] = c < w ? static_cast<uint8_t>(64 + (r + c * 3) % 128) : 0xEE;
    }
  }
}

struct Holder {
  NativePixelBuffer* buffer;
  ~Holder() {
    if (buffer) buffer->Release();
  }
};

TEST(NativePixelBufferTest, CopiesVideoRangeNv12RowByRow) {
  Holder h{NativePixelBuffer::Create(PixelFormat::k420VideoRange, 1920, 1080, YCbCrMatrix::kBt601, 2048, 1984)};
  ASSERT_NE(h.buffer, nullptr);
  Fill(h.buffer);
  const size_t size = 1920 * 1080 * 3 / 2;
  std::vector<uint8_t> out(size, 0);
  SorvaneNativeVideoFrame frame = MakeNativeVideoFrame(h.buffer);
  EXPECT_EQ(frame.struct_size, 80u);
  EXPECT_EQ(frame.format, 3);
  EXPECT_EQ(frame.width, 1920);
  EXPECT_EQ(frame.height, 1080);
  EXPECT_EQ(frame.handle, h.buffer);
  EXPECT_EQ(frame.plane0, h.buffer);
  EXPECT_EQ(h.buffer->references(), 1) << "making the descriptor takes no reference";
  ASSERT_EQ(frame.copy_planes(frame.handle, out.data(), out.size()), 0);
  for (size_t r = 0; r < 1080; r += 97) {
    for (size_t c = 0; c < 1920; c += 13) {
      ASSERT_EQ(out[r * 1920 + c], h.buffer->plane(0)[r * 2048 + c]) << r << "," << c;
    }
  }
  for (size_t r = 0; r < 540; r += 31) {
    for (size_t c = 0; c < 1920; c += 11) {
      ASSERT_EQ(out[1920 * 1080 + r * 1920 + c], h.buffer->plane(1)[r * 1984 + c]) << r << "," << c;
    }
  }
  EXPECT_EQ(h.buffer->locks(), 0);
  EXPECT_EQ(frame.copy_planes(frame.handle, out.data(), out.size() - 1), -1) << "one byte short";
}

TEST(NativePixelBufferTest, RefusalsTable) {
  struct Row {
    const char* name;
    PixelFormat format;
    void (*change)(NativePixelBuffer*);
    bool null_destination;
  };
  const Row rows[] = {
      {"BGRA is single-plane", PixelFormat::kBgra, [](NativePixelBuffer*) {}, false},
      {"no destination", PixelFormat::k420VideoRange, [](NativePixelBuffer*) {}, true},
      {"lock fails", PixelFormat::k420FullRange, [](NativePixelBuffer* b) { b->set_lock_fails(true); }, false},
      {"chroma rows narrower than the width", PixelFormat::k420VideoRange,
       [](NativePixelBuffer* b) { b->set_bytes_per_row(1, 62); }, false},
      {"luma rows narrower than the width", PixelFormat::k420VideoRange,
       [](NativePixelBuffer* b) { b->set_bytes_per_row(0, 10); }, false},
  };
  for (const Row& row : rows) {
    Holder h{NativePixelBuffer::Create(row.format, 64, 32)};
    ASSERT_NE(h.buffer, nullptr) << row.name;
    row.change(h.buffer);
    std::vector<uint8_t> out(64 * 32 * 4);
    EXPECT_EQ(CopyNv12PixelBuffer(h.buffer, row.null_destination ? nullptr : out.data(), out.size()), -1) << row.name;
    EXPECT_EQ(h.buffer->locks(), 0) << row.name << ": never left locked";
  }
  std::vector<uint8_t> out(16);
  EXPECT_EQ(CopyNv12PixelBuffer(nullptr, out.data(), out.size()), -1);
  EXPECT_EQ(NativePixelBuffer::Create(PixelFormat::k420VideoRange, 63, 32), nullptr) << "odd width";
  EXPECT_EQ(NativePixelBuffer::Create(PixelFormat::k420VideoRange, 64, 0), nullptr);
}

TEST(NativePixelBufferTest, ColorInfoAndNormalisation) {
  Holder full{NativePixelBuffer::Create(PixelFormat::k420FullRange, 4, 2, YCbCrMatrix::kBt709)};
  Nv12ColorInfo info = GetPixelBufferColorInfo(full.buffer);
  EXPECT_TRUE(info.full_range);
  EXPECT_TRUE(info.bt709);
  Holder plain{NativePixelBuffer::Create(PixelFormat::k420VideoRange, 4, 2)};
  info = GetPixelBufferColorInfo(plain.buffer);
  EXPECT_FALSE(info.full_range);
  EXPECT_FALSE(info.bt709) << "no matrix attachment";

  // Full-range black, white and neutral grey become limited-range 16, 235, 128.
  uint8_t picture[4 * 2 + 4] = {0, 255, 0, 255, 0, 255, 0, 255, 128, 128, 128, 128};
  NormalizeNv12Colors({true, false}, picture, 4, 2);
  EXPECT_EQ(picture[0], 16);
  EXPECT_EQ(picture[1], 235);
  EXPECT_EQ(picture[8], 128);
  EXPECT_EQ(picture[9], 128);
  // A limited-range BT.601 picture is left alone.
  uint8_t untouched[12] = {16, 200, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
  uint8_t copy[12];
  std::copy(std::begin(untouched), std::end(untouched), copy);
  NormalizeNv12Colors({false, false}, untouched, 4, 2);
  EXPECT_TRUE(std::equal(std::begin(untouched), std::end(untouched), copy));
  // BT.709 red turns into BT.601 red: luma rises, Cr stays high.
  uint8_t red709[12] = {63, 63, 63, 63, 63, 63, 63, 63, 102, 240, 102, 240};
  NormalizeNv12Colors({false, true}, red709, 4, 2);
  EXPECT_NEAR(red709[0], 81, 2);
  EXPECT_NEAR(red709[8], 90, 2);
  EXPECT_NEAR(red709[9], 240, 2);
}

// A copied picture reads exactly as the same bytes put through the adjustment
// the rest of the program applies, out-of-gamut samples included.
TEST(NativePixelBufferTest, CopyNormalisesWithTheSharedColourAdjustment) {
  struct Row {
    const char* name;
    PixelFormat format;
    YCbCrMatrix matrix;
    uint8_t y, cb, cr;
  };
  const Row rows[] = {
      {"limited BT.601 as it is", PixelFormat::k420VideoRange, YCbCrMatrix::kBt601, 235, 128, 240},
      {"full range", PixelFormat::k420FullRange, YCbCrMatrix::kNone, 0, 0, 255},
      {"BT.709 red", PixelFormat::k420VideoRange, YCbCrMatrix::kBt709, 63, 102, 240},
      {"BT.709 beyond the gamut", PixelFormat::k420VideoRange, YCbCrMatrix::kBt709, 235, 128, 240},
      {"full-range BT.709", PixelFormat::k420FullRange, YCbCrMatrix::kBt709, 255, 0, 255},
  };
  for (const Row& row : rows) {
    Holder h{NativePixelBuffer::Create(row.format, 4, 2, row.matrix)};
    ASSERT_NE(h.buffer, nullptr) << row.name;
    std::fill_n(h.buffer->plane(0), h.buffer->bytes_per_row(0) * 2, row.y);
    for (size_t c = 0; c + 1 < h.buffer->bytes_per_row(1); c += 2) {
      h.buffer->plane(1)[c] = row.cb;
      h.buffer->plane(1)[c + 1] = row.cr;
    }
    std::vector<uint8_t> expected = {row.y, row.y, row.y, row.y, row.y, row.y, row.y, row.y,
                                     row.cb, row.cr, row.cb, row.cr};
    const Nv12ColorInfo info = GetPixelBufferColorInfo(h.buffer);
    const uint8_t color[2] = {static_cast<uint8_t>(info.full_range), static_cast<uint8_t>(info.bt709)};
    NormalizeNv12ColorSignal(color, expected.data(), 4, 2);
    std::vector<uint8_t> copied(expected.size());
    ASSERT_EQ(CopyNv12PixelBuffer(h.buffer, copied.data(), copied.size()), 0) << row.name;
    EXPECT_EQ(copied, expected) << row.name;
  }
}

TEST(NativePixelBufferTest, RawFrameRetainsAndMaterialises) {
  Holder h{NativePixelBuffer::Create(PixelFormat::k420VideoRange, 8, 4)};
  Fill(h.buffer);
  SorvaneNativeVideoFrame descriptor = MakeNativeVideoFrame(h.buffer);
  ASSERT_EQ(ValidateNativeVideoFrame(&descriptor), &descriptor);
  {
    RawFrame frame(&descriptor);
    ASSERT_TRUE(frame.native_valid);
    EXPECT_EQ(h.buffer->references(), 2);
    ASSERT_TRUE(frame.Materialize());
    EXPECT_EQ(h.buffer->references(), 1) << "the copy released the frame's reference";
    ASSERT_EQ(frame.buffer.size(), 8u * 4 * 3 / 2);
    EXPECT_EQ(frame.buffer.data()[9], h.buffer->plane(0)[8 + 1]);
  }
  EXPECT_EQ(h.buffer->references(), 1);
}

TEST(NativePixelBufferTest, LastReleaseFreesTheBuffer) {
  NativePixelBuffer* buffer = NativePixelBuffer::Create(PixelFormat::k420VideoRange, 2, 2);
  RetainNativePixelBuffer(buffer);
  EXPECT_EQ(buffer->references(), 2);
  ReleaseNativePixelBuffer(buffer);
  EXPECT_EQ(buffer->references(), 1);
  ReleaseNativePixelBuffer(buffer);  // freed; ASan would report a leak otherwise
  RetainNativePixelBuffer(nullptr);
  ReleaseNativePixelBuffer(nullptr);
}

}  // namespace
}  // namespace sorvane
