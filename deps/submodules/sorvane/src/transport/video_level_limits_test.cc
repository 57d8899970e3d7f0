/*
 * Checks how browser level parameters become limits and how those limits shape encoder settings.
 * Table-driven cases cover which parameter strings are accepted; the later tests take the parsed
 * AV1 level 3.1 row, or limits written by hand, and push sizes and rates through them. Expected
 * numbers follow from the level's sample rate divided by the frame rate. Sizes are compared with a
 * tolerance of 2 where a square root or a division may land just below an even number.
 */
#include "transport/video_level_limits.h"

#include <gtest/gtest.h>

namespace sorvane {
namespace {

// Same packing as LevelSizeCap: width in the low half, height in the high half. The height is
// widened before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t Pack(uint32_t width, uint32_t height) { return width | (static_cast<uint64_t>(height) << 32); }
int32_t WidthOf(uint64_t packed) { return static_cast<int32_t>(packed & 0xFFFFFFFFu); }
int32_t HeightOf(uint64_t packed) { return static_cast<int32_t>(packed >> 32); }

TEST(FmtpParametersTest, PiecesAreLowerCasedWithoutBlanksAndNeedAnEqualsSign) {
  // Covers a blank, a tab, a trailing semicolon that leaves an empty piece, a flag without a
  // value, a second equals sign and an empty line.
  const auto pairs = ParseFmtpParameters({"Profile-Level-Id = 42E01F;\tpacketization-mode=1;", "flag;y=a=b", ""});
  const FmtpParameters expected = {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}, {"y", "a=b"}};
  EXPECT_EQ(pairs, expected);
}

TEST(Av1FmtpTest, LevelIndexChoosesTheLevelAndBadValuesRuleThePayloadTypeOut) {
  struct Case {
    const char* fmtp;
    bool valid;
    int32_t code;
  };
  // The indexes sit on both sides of the places where the table changes rows, such as 3 and 4 or
  // 23 and 24. The last case mixes upper case with an unknown key, which has to be ignored.
  const Case cases[] = {
      {"", true, 31},  // level-idx 5 when absent
      {"level-idx=0", true, 20},          {"level-idx=3", true, 21},        {"level-idx=4", true, 30},
      {"level-idx=7", true, 31},          {"level-idx=8", true, 40},        {"level-idx=11", true, 41},
      {"level-idx=12", true, 50},         {"level-idx=13", true, 51},       {"level-idx=23", true, 52},
      {"level-idx=31", true, 52},         {"level-idx=24", false, 0},       {"level-idx=30", false, 0},
      {"level-idx=32", false, 0},         {"level-idx=", false, 0},         {"level-idx=5x", false, 0},
      {"level-idx=-1", false, 0},         {"profile=2;tier=1", true, 31},   {"profile=3", false, 0},
      {"tier=2", false, 0},               {"PROFILE=1;Level-Idx=8;other=9", true, 40},
  };
  for (const Case& c : cases) {
    const ParsedLevelLimits parsed = ParseAv1Fmtp({c.fmtp});
    EXPECT_EQ(parsed.valid, c.valid) << c.fmtp;
    // Rejected parameters carry no meaningful limits, so the code is compared for valid ones
    // alone.
    if (c.valid) {
      EXPECT_EQ(parsed.limits.level_code, c.code) << c.fmtp;
    }
  }
  // No lines at all must give the same default level as an empty line.
  const VideoLevelLimits l31 = ParseAv1Fmtp({}).limits;
  EXPECT_EQ(l31.max_picture_size, 1065024);
  EXPECT_EQ(l31.max_sample_rate, 31950720);
  EXPECT_EQ(l31.max_bitrate, 10000000);
  EXPECT_EQ(l31.max_width, 5504);
  EXPECT_EQ(l31.max_height, 3096);
}

TEST(H265FmtpTest, ProfileTierAndModeMustMatchAndTheLargerLevelCounts) {
  struct Case {
    const char* fmtp;
    bool valid;
    int32_t sample_rate;
  };
  // The sample rate identifies the chosen row. In the last two cases the larger of the two level
  // parameters decides, whichever one holds it.
  const Case cases[] = {
      {"", true, 33177600},  // level 3.1
      {"profile-id=1;profile-space=0;tier-flag=0;tx-mode=SRST;level-id=120", true, 66846720},
      {"profile-id=2", false, 0},
      {"profile-space=1", false, 0},
      {"tier-flag=1", false, 0},
      {"tx-mode=MRST", false, 0},
      {"level-id=30", true, 552960},
      {"level-id=63", true, 7372800},
      {"level-id=150", true, 267386880},
      {"level-id=153", true, 534773760},
      {"level-id=156", true, 534773760},  // 5.2 is treated as 5.1
      {"level-id=100", false, 0},
      {"level-id=0", false, 0},
      {"level-id=256", false, 0},
      {"level-id=9a", false, 0},
      {"level-id=93;max-recv-level-id=123", true, 133693440},
      {"level-id=123;max-recv-level-id=60", true, 133693440},
  };
  for (const Case& c : cases) {
    const ParsedLevelLimits parsed = ParseH265Fmtp({c.fmtp});
    EXPECT_EQ(parsed.valid, c.valid) << c.fmtp;
    if (c.valid) {
      EXPECT_EQ(parsed.limits.max_sample_rate, c.sample_rate) << c.fmtp;
    }
  }
  const VideoLevelLimits l31 = ParseH265Fmtp({}).limits;
  EXPECT_EQ(l31.max_picture_size, 983040);
  EXPECT_EQ(l31.max_bitrate, 10000000);
  // 8 x 983,040 = 7,864,320, whose root is 2804.3, truncated.
  EXPECT_EQ(l31.max_width, 2804);  // square root of 8 x MaxLumaPs
  EXPECT_EQ(l31.max_height, 2804);
  // H.265 limits carry no code, which tells ApplyLevelLimits to leave the encoder's level alone.
  EXPECT_EQ(l31.level_code, 0);
}

TEST(ApplyLevelLimitsTest, UnlimitedH264StillCapsTheInitialSizeToFourK) {
  EncoderConfig settings;
  settings.width = 7680;
  settings.height = 4320;
  ApplyLevelLimits(VideoLevelLimits{}, settings);
  // The sample rate allows 2,147,483,647 / 60, about 35.8 million samples, so the fixed 3840 x
  // 2160 budget decides and halves both sides.
  EXPECT_EQ(settings.width, 3840);
  EXPECT_EQ(settings.height, 2160);
  EXPECT_EQ(settings.level, 0);
  EXPECT_EQ(settings.max_luma_sample_rate, 0);
  EXPECT_EQ(settings.frame_rate, 60);
  EXPECT_EQ(settings.max_bitrate, 30000000);

  EncoderConfig small;
  small.width = 1920;
  small.height = 1080;
  ApplyLevelLimits(VideoLevelLimits{}, small);
  EXPECT_EQ(small.width, 1920) << "never scaled up";
  EXPECT_EQ(small.height, 1080);
}

TEST(ApplyLevelLimitsTest, Av1LevelCapsRateOnlyWhenResolutionIsKept) {
  const VideoLevelLimits l31 = ParseAv1Fmtp({}).limits;
  EncoderConfig keep;  // maintain resolution, 1920 x 1080 at 60
  ApplyLevelLimits(l31, keep);
  // 1920 x 1080 exceeds the level's picture size, so the rate is worked out for the 1,065,024
  // samples that remain after shrinking.
  EXPECT_EQ(keep.frame_rate, 30) << "31,950,720 / 1,065,024";
  EXPECT_EQ(keep.level, 31);
  EXPECT_EQ(keep.max_luma_sample_rate, 31950720);
  EXPECT_EQ(keep.max_bitrate, 10000000);
  // The start and target bitrates were already below the level's 10,000,000 and must not be raised
  // to it.
  EXPECT_EQ(keep.start_bitrate, 2500000);
  EXPECT_EQ(keep.target_bitrate, 1000000);
  EXPECT_LE(static_cast<int64_t>(keep.width) * keep.height, 1065024);
  // The exact result is 1376 x 774, which fills the budget completely; a rounding error in the
  // scale may drop the width to the next lower even number.
  EXPECT_NEAR(keep.width, 1376, 2);
  EXPECT_EQ(keep.width % 2, 0);
  EXPECT_EQ(keep.height % 2, 0);

  EncoderConfig rate;
  rate.degradation_preference = kDegradationMaintainFrameRate;
  rate.width = 2560;
  rate.height = 1440;
  ApplyLevelLimits(l31, rate);
  EXPECT_EQ(rate.frame_rate, 60) << "the level does not cap the rate";
  // 31,950,720 / 60 samples per picture at 16:9.
  EXPECT_EQ(rate.width, 972);
  // The budget is 532,512 samples, giving 972.98 x 547.3 before both sides are cut to even
  // numbers.
  EXPECT_EQ(rate.height, 546);
}

TEST(ApplyLevelLimitsTest, SidesBelowTwoOrNoBudgetGiveNoSize) {
  struct Case {
    int32_t width, height, frame_rate, max_side;
  };
  // In order: a width below 2, a height below 2, a side limit below 2, and a frame rate that
  // leaves no sample budget.
  const Case cases[] = {{1, 1080, 60, 4096}, {1920, 0, 60, 4096}, {1920, 1080, 60, 1}, {1920, 1080, 0, 4096}};
  for (const Case& c : cases) {
    EncoderConfig settings;
    settings.degradation_preference = kDegradationMaintainFrameRate;
    settings.width = c.width;
    settings.height = c.height;
    settings.frame_rate = c.frame_rate;
    VideoLevelLimits limits;
    limits.max_width = limits.max_height = c.max_side;
    ApplyLevelLimits(limits, settings);
    EXPECT_EQ(settings.width, 0) << c.width << "x" << c.height << " max " << c.max_side;
    EXPECT_EQ(settings.height, 0);
  }
}

TEST(LevelCapsTest, FrameRateCapFollowsTheSampleRate) {
  const VideoLevelLimits l31 = ParseAv1Fmtp({}).limits;
  // The picture is counted as 1,065,024 samples, not its own 2,073,600, which would have given 15.
  EXPECT_EQ(LevelFrameRateCap(l31, 60, 1920, 1080, true), 30);
  EXPECT_EQ(LevelFrameRateCap(l31, 60, 1920, 1080, false), 60);
  EXPECT_EQ(LevelFrameRateCap(l31, 24, 1920, 1080, true), 24);
  EXPECT_EQ(LevelFrameRateCap(VideoLevelLimits{}, 60, 7680, 4320, true), 60) << "unlimited";
  VideoLevelLimits starved;
  // A picture size other than the unlimited value is needed, or the cap would return the rate
  // unchanged.
  starved.max_picture_size = 100;
  starved.max_sample_rate = 50;
  EXPECT_EQ(LevelFrameRateCap(starved, 60, 0, 0, true), 50) << "no pixels count as one";
  // The picture counts as 100 samples, and 50 / 100 truncates to 0, which is raised to 1.
  EXPECT_EQ(LevelFrameRateCap(starved, 60, 640, 360, true), 1) << "never below one";
}

TEST(LevelCapsTest, SizeCapHonoursLevelEncoderAndPixelCap) {
  const uint64_t four_k = Pack(3840, 2160);
  const uint64_t same = LevelSizeCap(VideoLevelLimits{}, 1920, 1080, 60, four_k, 8294400);
  EXPECT_EQ(WidthOf(same), 1920);
  EXPECT_EQ(HeightOf(same), 1080);

  // The width sets the scale: 1000 / 1920 takes 1080 down to 562.5, so the shape is kept although
  // the encoder would accept a height of 1000.
  const uint64_t by_encoder = LevelSizeCap(VideoLevelLimits{}, 1920, 1080, 60, Pack(1000, 1000), 8294400);
  EXPECT_NEAR(WidthOf(by_encoder), 1000, 2);
  EXPECT_NEAR(HeightOf(by_encoder), 562, 2);
  EXPECT_EQ(HeightOf(by_encoder) % 2, 0);

  // A quarter of the pixels means half of each side.
  const uint64_t by_pixels = LevelSizeCap(VideoLevelLimits{}, 1920, 1080, 60, four_k, 1920 * 1080 / 4);
  EXPECT_NEAR(WidthOf(by_pixels), 960, 2);
  EXPECT_NEAR(HeightOf(by_pixels), 540, 2);

  const VideoLevelLimits l31 = ParseAv1Fmtp({}).limits;
  const uint64_t by_level = LevelSizeCap(l31, 2560, 1440, 60, four_k, 8294400);
  // Matches what ApplyLevelLimits gives for the same level, size and rate, as both go through the
  // same fitting.
  EXPECT_EQ(WidthOf(by_level), 972);
  EXPECT_EQ(HeightOf(by_level), 546);

  EXPECT_EQ(LevelSizeCap(l31, 1920, 1080, 0, four_k, 8294400), 0u) << "no frame rate";
  EXPECT_EQ(LevelSizeCap(l31, 1920, 1080, 30, four_k, 3), 0u) << "fewer than four pixels";
  EXPECT_EQ(LevelSizeCap(l31, 1, 1080, 30, four_k, 8294400), 0u);
  // An encoder that allows a width of 1 fits nothing, because sides stay even and at least 2.
  EXPECT_EQ(LevelSizeCap(l31, 1920, 1080, 30, Pack(1, 2160), 8294400), 0u);
}

}  // namespace
}  // namespace sorvane
