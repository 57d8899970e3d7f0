/*
 * Checks the policy against fixed sizes and tolerances, largely through tables: bitrate to size,
 * the bitrate model alone, single steps up and down, and the static helpers. The last test runs
 * frames through ScaleFrame and measures how much of the picture survives a round trip. Table rows
 * carry a name that is printed when their check fails.
 */
#include "media/video/video_resolution_policy.h"

#include <gtest/gtest.h>

#include "media/testing/synthetic_video.h"

namespace sorvane {
namespace {

using Policy = VideoResolutionPolicy;

// kNoStep has all bits set and would unpack to two huge sides, so it is mapped to {-1, -1}, which
// a table row can state.
std::pair<int64_t, int64_t> Unpack(uint64_t packed) {
  if (packed == Policy::kNoStep) return {-1, -1};
  return {PackedWidth(packed), PackedHeight(packed)};
}

TEST(VideoResolutionPolicyTest, ResolutionForBitrateTable) {
  struct Row {
    const char* name;
    int32_t quality, fps;
    bool screen;
    uint8_t degradation;
    int64_t bitrate;
    int32_t sw, sh;
    int result;
    int32_t width, height;
  };
  // In the third row 1000000 bit/s affords about 209500 pixels, so k = 38 with the 16:9 unit of
  // 144, hence 608x342. The second row affords more than the source holds and stops at 1920x1080.
  // Where resolution is maintained a bitrate of 1 is enough, because the model is not consulted.
  const Row rows[] = {
      {"preset 1 keeps 8:5 within 1080p pixels", 1, 60, true, kDegradationMaintainResolution, 1, 2560, 1600, 0, 1808, 1130},
      {"realtime 2 Mbit/s preset 2 keeps the source", 2, 60, false, kDegradationBalanced, 2000000, 1920, 1080, 0, 1920, 1080},
      {"screen 1 Mbit/s 60 fps maintain frame rate", 1, 60, true, kDegradationMaintainFrameRate, 1000000, 1920, 1080, 0, 608, 342},
      {"floor answers the minimum resolution", 1, 60, true, kDegradationMaintainFrameRate, 1000, 1920, 1080, 0, 320, 180},
      {"preset 0 caps at 720p", 0, 30, true, kDegradationMaintainResolution, 1, 1920, 1080, 0, 1280, 720},
      {"unknown preset treated as 0", 7, 30, true, kDegradationMaintainResolution, 1, 1920, 1080, 0, 1280, 720},
      {"zero bitrate refused", 1, 60, true, kDegradationBalanced, 0, 1920, 1080, -1, 0, 0},
      {"tiny source refused", 1, 60, true, kDegradationBalanced, 100000, 1, 1080, -1, 0, 0},
  };
  for (const Row& row : rows) {
    Policy policy(row.quality, row.fps, row.screen, row.degradation, false);
    int32_t width = 0;
    int32_t height = 0;
    EXPECT_EQ(policy.ResolutionForBitrate(row.bitrate, row.sw, row.sh, &width, &height), row.result) << row.name;
    // Refused rows list 0x0 as filler; their outputs are not compared.
    if (row.result == 0) {
      EXPECT_EQ(width, row.width) << row.name;
      EXPECT_EQ(height, row.height) << row.name;
    }
  }
}

TEST(VideoResolutionPolicyTest, BitrateModel) {
  Policy screen(1, 60, true, kDegradationMaintainFrameRate, false);
  // The divisor is sqrt(60 / 30) * 2.7 * 1.25, about 4.77.
  EXPECT_NEAR(screen.AffordablePixels(1000000), 209500, 300);
  Policy realtime(2, 60, false, kDegradationBalanced, false);
  // 2000000 / 10.025 raised to 1.216545 is about 2.8 million; the frame rate plays no part for
  // content that is not screen content.
  EXPECT_NEAR(realtime.AffordablePixels(2000000), 2.8e6, 0.1e6);
  Policy h265(2, 60, true, kDegradationBalanced, true);
  EXPECT_TRUE(h265.IsH265BalancedScreenMode());
  EXPECT_NEAR(h265.AffordablePixels(1500000), 2e6, 1);
  // Preset 1 alone turns the mode off; the other inputs still meet its conditions.
  EXPECT_FALSE(Policy(1, 60, true, kDegradationBalanced, true).IsH265BalancedScreenMode());
  EXPECT_EQ(Policy(0, 60, true, 1, false).MaxPixels(), 921600);
  EXPECT_EQ(Policy(1, 60, true, 1, false).MaxPixels(), 2073600);
  EXPECT_EQ(Policy(2, 60, true, 1, false).MaxPixels(), 8294400);
}

TEST(VideoResolutionPolicyTest, StepsTable) {
  Policy policy(1, 60, true, kDegradationBalanced, false);
  struct Row {
    const char* name;
    bool down;
    int32_t cw, ch, sw, sh;
    int64_t width, height;
  };
  // Preset 1 has its ladder top at 1920x1080, so both that and the source size stop the sixth row.
  // 320x180 is exactly the pixel floor, where StepDown gives up.
  const Row rows[] = {
      {"down from the source", true, 1920, 1080, 1920, 1080, 1696, 954},
      {"down when above the source answers the source", true, 2560, 1440, 1920, 1080, 1920, 1080},
      {"down at the floor: no step", true, 320, 180, 1920, 1080, -1, -1},
      {"down with a bad argument: no step", true, 0, 1080, 1920, 1080, -1, -1},
      {"up from 720p", false, 1280, 720, 1920, 1080, 1440, 810},
      {"up at the ceiling: no step", false, 1920, 1080, 1920, 1080, -1, -1},
      {"up with a bad argument: no step", false, 1280, 720, 1920, -5, -1, -1},
  };
  for (const Row& row : rows) {
    const auto [w, h] = Unpack(row.down ? policy.StepDown(row.cw, row.ch, row.sw, row.sh)
                                        : policy.StepUp(row.cw, row.ch, row.sw, row.sh));
    EXPECT_EQ(w, row.width) << row.name;
    EXPECT_EQ(h, row.height) << row.name;
  }
}

TEST(VideoResolutionPolicyTest, HelpersTable) {
  EXPECT_EQ(Unpack(Policy::MinimumResolution(1920, 1080)), std::make_pair(int64_t{320}, int64_t{180}));
  // Below the pixel floor the scale stays 1, and even sides come back as given.
  EXPECT_EQ(Unpack(Policy::MinimumResolution(100, 50)), std::make_pair(int64_t{100}, int64_t{50}));
  EXPECT_EQ(Policy::MinimumResolution(1, 50), 0u);
  int32_t w = 0;
  int32_t h = 0;
  ASSERT_EQ(Policy::ClampToPixelCap(3840, 2160, &w, &h), 0);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
  // Under the cap the source's own pixel count is the budget, so its size is kept.
  ASSERT_EQ(Policy::ClampToPixelCap(640, 360, &w, &h), 0);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 360);
  EXPECT_EQ(Policy::ClampToPixelCap(1, 360, &w, &h), -1);
  EXPECT_FALSE(ScaleToPixelBudget(1920, 1080, 100, 200, 100, &w, &h)) << "max below min";
  EXPECT_FALSE(ScaleToPixelBudget(1920, 1080, 100, 100, 200, nullptr, &h));
  ASSERT_TRUE(ScaleToPixelBudget(1920, 1080, 921600, 57600, 2073600, &w, &h));
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
  // Rates under 16 become 15, while 16 itself passes unchanged.
  EXPECT_EQ(Policy(1, 10, true, 1, false).frame_rate(), 15);
  EXPECT_EQ(Policy(1, 200, true, 1, false).frame_rate(), 160);
  EXPECT_EQ(Policy(1, 16, true, 1, false).frame_rate(), 16);
}

TEST(VideoResolutionPolicyTest, ScaleFrameKeepsThePicture) {
  Policy policy(1, 60, true, kDegradationBalanced, false);
  RawFrame source = MakeScreenFrame(640, 360, 2, 1234);
  RawFrame half;
  ASSERT_EQ(policy.ScaleFrame(source, 320, 180, half), 0);
  EXPECT_EQ(half.width, 320u);
  EXPECT_EQ(half.height, 180u);
  EXPECT_EQ(half.size, 320u * 180 * 3 / 2);
  // Box-filtered down and back up, the picture stays recognisable.
  RawFrame back;
  // The same policy object scales both ways, so its scratch buffers are reused for different frame
  // sizes.
  ASSERT_EQ(policy.ScaleFrame(half, 640, 360, back), 0);
  EXPECT_GT(LumaPsnr(source.buffer.data(), back.buffer.data(), 640, 360), 20.0);
  EXPECT_EQ(policy.ScaleFrame(source, 0, 180, half), -1);
  // An odd width has no whole half for the 4:2:0 chroma planes.
  EXPECT_EQ(policy.ScaleFrame(source, 321, 180, half), -1);
  RawFrame empty;
  EXPECT_EQ(policy.ScaleFrame(empty, 320, 180, half), -1);
}

}  // namespace
}  // namespace sorvane
