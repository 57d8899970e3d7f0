/*
 * Checks that striped conversion writes byte for byte what a single libyuv call writes, and that
 * the worker pool runs each part exactly once. Source and output strides are wider than their
 * rows, and whole buffers are compared, padding included, so a write past the end of a row shows
 * up too.
 */
#include "media/video/striped_nv12_conversion.h"

#include <gtest/gtest.h>
#include <libyuv/convert_from.h>

#include <atomic>
#include <string>
#include <vector>

namespace sorvane {
namespace {

// An I420 picture with padded strides and bytes that differ per row and
// column, so a stripe taking the wrong rows shows.
struct I420Picture {
  int width, height;
  int y_stride, uv_stride;
  std::vector<uint8_t> y, u, v;

  // Chroma sizes round up: a 3x5 picture has 2x3 chroma planes, with strides of 10 for luma and 7
  // for chroma.
  I420Picture(int w, int h) : width(w), height(h), y_stride(w + 7), uv_stride((w + 1) / 2 + 5) {
    const int chroma_height = (h + 1) / 2;
    y.resize(static_cast<size_t>(y_stride) * h);
    u.resize(static_cast<size_t>(uv_stride) * chroma_height);
    v.resize(u.size());
    for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i * 7 + i / y_stride * 13);
    for (size_t i = 0; i < u.size(); ++i) {
      u[i] = static_cast<uint8_t>(i * 5 + i / uv_stride * 29 + 1);
      v[i] = static_cast<uint8_t>(i * 3 + i / uv_stride * 17 + 2);
    }
  }
  I420Planes planes() const { return {y.data(), y_stride, u.data(), uv_stride, v.data(), uv_stride}; }
};

// NV12 output, filled with a marker so bytes nobody wrote show as well.
struct Nv12Picture {
  int y_stride, uv_stride;
  std::vector<uint8_t> y, uv;

  // A chroma row holds one U and one V byte per pair, so width 3 needs 4 bytes, and 3 of padding
  // make the stride 7.
  Nv12Picture(int w, int h) : y_stride(w + 3), uv_stride((w + 1) / 2 * 2 + 3) {
    y.assign(static_cast<size_t>(y_stride) * h, 0xAB);
    uv.assign(static_cast<size_t>(uv_stride) * ((h + 1) / 2), 0xAB);
  }
};

Nv12Picture Reference(const I420Picture& in) {
  Nv12Picture out(in.width, in.height);
  EXPECT_EQ(libyuv::I420ToNV12(in.y.data(), in.y_stride, in.u.data(), in.uv_stride, in.v.data(), in.uv_stride,
                               out.y.data(), out.y_stride, out.uv.data(), out.uv_stride, in.width, in.height),
            0);
  return out;
}

TEST(StripedNv12ConversionTest, StripesGiveTheSingleCallBytes) {
  struct Size {
    int width, height;
  };
  const Size sizes[] = {{1, 1}, {2, 2}, {3, 5}, {17, 9}, {64, 33}, {63, 64}, {101, 7}, {640, 361}, {3840, 2160}};
  // Includes more stripes than a small picture can fill: height 5 with 64 requested falls back to
  // 2 rows a stripe and gives 3 stripes.
  const int stripe_counts[] = {1, 2, 3, 4, 7, 8, 64};
  StripeWorkers workers(3);
  for (const Size& size : sizes) {
    const I420Picture in(size.width, size.height);
    const Nv12Picture expected = Reference(in);
    for (const int stripes : stripe_counts) {
      // The null pool runs the same stripes in order on the calling thread, and must give the same
      // bytes.
      for (StripeWorkers* pool : {&workers, static_cast<StripeWorkers*>(nullptr)}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " in " +
                     std::to_string(stripes) + (pool ? " stripes on workers" : " stripes inline"));
        Nv12Picture out(size.width, size.height);
        ASSERT_EQ(I420ToNv12Striped(in.planes(), out.y.data(), out.y_stride, out.uv.data(), out.uv_stride, size.width,
                                    size.height, stripes, pool),
                  0);
        EXPECT_EQ(out.y, expected.y);
        EXPECT_EQ(out.uv, expected.uv);
      }
    }
  }
}

TEST(StripedNv12ConversionTest, RefusesEmptyPictures) {
  const I420Picture in(4, 4);
  Nv12Picture out(4, 4);
  StripeWorkers workers(2);
  // Planes and buffers are valid for 4x4, so the size alone causes the refusal.
  for (const auto& [width, height] : {std::pair{0, 4}, std::pair{4, 0}, std::pair{-4, 4}, std::pair{4, -4}}) {
    EXPECT_EQ(I420ToNv12Striped(in.planes(), out.y.data(), out.y_stride, out.uv.data(), out.uv_stride, width, height,
                                4, &workers),
              -1)
        << width << "x" << height;
  }
  EXPECT_EQ(out.y, std::vector<uint8_t>(out.y.size(), 0xAB)) << "nothing written";
}

TEST(StripedNv12ConversionTest, WorkersRunEveryPartOnceAndAreReusable) {
  StripeWorkers workers(3);
  EXPECT_EQ(workers.helpers(), 3);
  // Twenty rounds for each count on the same helpers put jobs close together, so a helper that
  // wakes late for one job may meet the next. A count of 0 must return without running anything.
  for (const int count : {0, 1, 2, 3, 4, 5, 16, 100}) {
    for (int round = 0; round < 20; ++round) {
      // Atomic because parts run on several threads, and new each round so that a part run twice
      // shows as 2.
      std::vector<std::atomic<int>> runs(count);
      workers.Run(count, [&](int part) { runs[part].fetch_add(1); });
      for (int part = 0; part < count; ++part) ASSERT_EQ(runs[part].load(), 1) << count << " parts, part " << part;
    }
  }
  StripeWorkers none(0);
  // A plain int is enough, since with no helpers only this thread runs the task.
  int sum = 0;
  none.Run(4, [&](int part) { sum += part; });
  EXPECT_EQ(sum, 0 + 1 + 2 + 3) << "without helpers the caller runs every part";
}

}  // namespace
}  // namespace sorvane
