/*
 * Round-trips drawn pictures through the checker, then spoils one picture in several ways to show
 * that each part of the check can fail on its own. No codec is involved; small byte offsets stand
 * in for coding loss.
 */
#include "api/testing/synthetic_picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace sorvane::testing {
namespace {

TEST(SyntheticPictureTest, ReadsBackTheStampedNumberOfEveryFrame) {
  std::vector<uint8_t> picture(SyntheticPictureSize(kPictureWidth, kPictureHeight));
  // The stamp has 16 bits, so 65535, with every bit set, is the highest number that reads back.
  for (int number : {0, 1, 2, 77, 255, 1000, 40000, 65535}) {
    DrawSyntheticPicture(number, kPictureWidth, kPictureHeight, picture.data());
    const PictureCheck check = CheckSyntheticPicture(picture.data(), picture.size(), kPictureWidth, kPictureHeight);
    EXPECT_EQ(check.frame_number, number);
    EXPECT_TRUE(check.ok) << number;
  }
}

TEST(SyntheticPictureTest, SurvivesCodingNoiseButNotWrongContent) {
  std::vector<uint8_t> picture(SyntheticPictureSize(kPictureWidth, kPictureHeight));
  DrawSyntheticPicture(300, kPictureWidth, kPictureHeight, picture.data());
  std::vector<uint8_t> noisy = picture;
  // Adds -3 to +3 in a repeating pattern; the drawn levels 40, 128 and 220 stay far from the byte
  // limits, so nothing wraps.
  for (size_t i = 0; i < noisy.size(); ++i) noisy[i] = static_cast<uint8_t>(noisy[i] + (i % 7) - 3);
  EXPECT_TRUE(CheckSyntheticPicture(noisy.data(), noisy.size(), kPictureWidth, kPictureHeight).ok);

  struct Case {
    const char* name;
    void (*spoil)(std::vector<uint8_t>&);
    int frame_number;
  };
  const Case cases[] = {
      {"square of another frame",
       [](std::vector<uint8_t>& p) {
         // Frame 340's square (at the left edge) under frame 300's stamp.
         std::vector<uint8_t> stamp = p;
         DrawSyntheticPicture(340, kPictureWidth, kPictureHeight, p.data());
         // Puts back the 64 rows of both stamp bands. The number reads 300, which expects the
         // square at x 224, but frame 340 drew it at 2720 % 544 = 0.
         std::copy(stamp.begin(), stamp.begin() + kPictureWidth * 64, p.begin());
       },
       300},
      {"stamp and its inverse disagree",
       [](std::vector<uint8_t>& p) { std::fill(p.begin(), p.begin() + kPictureWidth * 64, 40); }, -1},
      {"green chroma",
       [](std::vector<uint8_t>& p) { std::fill(p.begin() + kPictureWidth * kPictureHeight, p.end(), 0); }, 300},
      {"grey picture", [](std::vector<uint8_t>& p) { std::fill(p.begin(), p.end(), 128); }, -1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> spoiled = picture;
    c.spoil(spoiled);
    const PictureCheck check = CheckSyntheticPicture(spoiled.data(), spoiled.size(), kPictureWidth, kPictureHeight);
    EXPECT_FALSE(check.ok) << c.name;
    // Tells the failure stages apart: -1 means the stamp was rejected, 300 means it was read and a
    // later check failed.
    EXPECT_EQ(check.frame_number, c.frame_number) << c.name;
  }
  // One byte short or a null pointer must be refused before any pixel is read.
  EXPECT_FALSE(CheckSyntheticPicture(picture.data(), picture.size() - 1, kPictureWidth, kPictureHeight).ok);
  EXPECT_FALSE(CheckSyntheticPicture(nullptr, picture.size(), kPictureWidth, kPictureHeight).ok);
}

}  // namespace
}  // namespace sorvane::testing
