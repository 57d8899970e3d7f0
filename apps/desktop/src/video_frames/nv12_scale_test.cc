/*
 * Checks the NV12 scaler on flat colours, where the expected result is known exactly, then checks
 * its scratch reuse and its refusal of bad arguments.
 */
#include "video_frames/nv12_scale.h"

#include <gtest/gtest.h>

namespace brennvale {
namespace {

TEST(ScaleNv12Test, HalvesAFullHdFrameAndReusesTheScratch) {
  const int sw = 1920, sh = 1080, dw = 960, dh = 540;
  std::vector<uint8_t> src(size_t(sw) * sh * 3 / 2);
  // A constant plane stays constant when averaged, so the results can be compared exactly.
  for (size_t i = 0; i < size_t(sw) * sh; ++i) src[i] = 200;
  // Distinct U and V values would reveal swapped or unmerged chroma.
  for (size_t i = size_t(sw) * sh; i < src.size(); i += 2) {
    src[i] = 60;       // U
    src[i + 1] = 170;  // V
  }
  std::vector<uint8_t> dst(size_t(dw) * dh * 3 / 2, 0), scratch;
  ASSERT_EQ(ScaleNv12(src.data(), sw, src.data() + sw * sh, sw, sw, sh, dst.data(), dw, dst.data() + dw * dh, dw, dw,
                      dh, 3, &scratch),
            0);
  EXPECT_EQ(scratch.size(), size_t(2 * (960 * 540 + 480 * 270)));
  EXPECT_EQ(dst[0], 200);
  EXPECT_EQ(dst[size_t(dw) * dh - 1], 200);
  EXPECT_EQ(dst[size_t(dw) * dh], 60) << "chroma kept interleaved";
  EXPECT_EQ(dst.back(), 170);
  const uint8_t* before = scratch.data();
  // The same sizes need the same scratch length, so the vector keeps its storage and the pointer
  // stays equal.
  ASSERT_EQ(ScaleNv12(src.data(), sw, src.data() + sw * sh, sw, sw, sh, dst.data(), dw, dst.data() + dw * dh, dw, dw,
                      dh, 3, &scratch),
            0);
  EXPECT_EQ(scratch.size(), size_t(2 * (960 * 540 + 480 * 270)));
  EXPECT_EQ(scratch.data(), before) << "no new allocation";
}

TEST(ScaleNv12Test, InvalidArgumentsLeaveTheDestinationUntouched) {
  // Rows of 1922 bytes leave room for the odd width of 1921, and the destination's 9s differ from
  // the source's 1s, so any write would show.
  std::vector<uint8_t> src(1922 * 1080 * 3 / 2, 1), dst(64 * 64 * 3 / 2, 9), scratch;
  struct Row {
    const char* what;
    int sw, sh, dw, dh;
    std::vector<uint8_t>* scratch;
  } rows[] = {
      {"odd source width", 1921, 1080, 64, 64, &scratch},
      {"zero height", 1920, 1080, 64, 0, &scratch},
      {"no scratch", 1920, 1080, 64, 64, nullptr},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ScaleNv12(src.data(), 1922, src.data() + 1922 * 1080, 1922, r.sw, r.sh, dst.data(), 64,
                        dst.data() + 64 * 64, 64, r.dw, r.dh, 3, r.scratch),
              -1)
        << r.what;
  }
  EXPECT_EQ(dst, std::vector<uint8_t>(64 * 64 * 3 / 2, 9));
}

}  // namespace
}  // namespace brennvale
