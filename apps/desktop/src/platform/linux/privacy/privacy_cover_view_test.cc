#include "platform/linux/privacy/privacy_cover_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace brennvale {
namespace {

// Every character is half the font size wide and the font size high; the
// hint wraps at the given width.
CoverTextSize Measure(const std::string& text, CoverFont, double size, double wrap) {
  const double width = static_cast<double>(text.size()) * size / 2;
  if (wrap > 0 && width > wrap) return {wrap, size * std::ceil(width / wrap)};
  return {width, size};
}

TEST(PrivacyCoverViewTest, ScaleFollowsTheSmallerRatio) {
  struct Row {
    double width, height, scale;
  };
  const Row rows[] = {{1920, 1080, 1}, {960, 280, 1}, {480, 280, 0.5}, {960, 140, 0.5}, {480, 70, 0.25}};
  for (const Row& row : rows) {
    const PrivacyCoverLayout layout =
        LayoutPrivacyCover(row.width, row.height, true, false, "hint", PrivacyUnlockCapLabels(), Measure);
    EXPECT_DOUBLE_EQ(layout.scale, row.scale) << row.width << "x" << row.height;
    EXPECT_DOUBLE_EQ(layout.logo.width, 60 * row.scale);
  }
}

TEST(PrivacyCoverViewTest, BlackScreenDrawsNothing) {
  EXPECT_FALSE(LayoutPrivacyCover(1920, 1080, true, true, "hint", PrivacyUnlockCapLabels(), Measure).draw);
  EXPECT_FALSE(LayoutPrivacyCover(0, 1080, true, false, "hint", PrivacyUnlockCapLabels(), Measure).draw);
}

TEST(PrivacyCoverViewTest, LockedCoverShowsOnlyLogoAndTitle) {
  const PrivacyCoverLayout layout =
      LayoutPrivacyCover(1920, 1080, false, false, "hint", PrivacyUnlockCapLabels(), Measure);
  EXPECT_TRUE(layout.draw);
  EXPECT_FALSE(layout.unlock);
  EXPECT_TRUE(layout.caps.empty());
  EXPECT_EQ(layout.logo, (CoverRect{32, 1080 - 92, 60, 60}));
  // Bottoms aligned 32 px above the lower edge, 8 px right of the logo.
  EXPECT_DOUBLE_EQ(layout.title.x, 100);
  EXPECT_DOUBLE_EQ(layout.title.y + layout.title.height, 1080 - 32);
}

TEST(PrivacyCoverViewTest, HintAndCapsAreCentred) {
  const PrivacyCoverLayout layout = LayoutPrivacyCover(1920, 1080, true, false, "To turn off", {"Ctrl", "Q"}, Measure);
  ASSERT_TRUE(layout.unlock);
  EXPECT_EQ(layout.hint, (CoverRect{750, (1080 - (17 + 16 + 44)) / 2.0, 420, 17}));
  ASSERT_EQ(layout.caps.size(), 2u);
  // "Ctrl" is 32 wide: 60 with padding; "Q" 8: the 48 minimum.
  const double row = 60 + 28 + 48;
  const double y = layout.hint.y + 17 + 16;
  EXPECT_EQ(layout.caps[0].cap, (CoverRect{(1920 - row) / 2 + 0.5, y + 0.5, 59, 43}));
  EXPECT_EQ(layout.caps[1].cap, (CoverRect{(1920 - row) / 2 + 88 + 0.5, y + 0.5, 47, 43}));
  EXPECT_DOUBLE_EQ(layout.caps[0].plus_rect.x, (1920 - row) / 2 + 60 + (28 - 8) / 2.0);
  EXPECT_EQ(layout.caps[1].plus_rect, CoverRect{});
  EXPECT_DOUBLE_EQ(layout.caps[1].label_rect.x, (1920 - row) / 2 + 88 + (48 - 8) / 2.0);
}

TEST(PrivacyCoverViewTest, EmptyHintIsDrawnAsTheFallback) {
  struct Row {
    std::string given, drawn;
  };
  const Row rows[] = {{"", "To turn off the privacy screen, press"}, {"Press", "Press"}};
  for (const Row& row : rows) {
    const PrivacyCoverLayout layout =
        LayoutPrivacyCover(1920, 1080, true, false, row.given, PrivacyUnlockCapLabels(), Measure);
    EXPECT_EQ(layout.hint_text, row.drawn) << row.given;
  }
}

TEST(PrivacyCoverViewTest, FontsHaveTheCoverSizesAndWeights) {
  struct Row {
    CoverFont font;
    double px;
    bool semibold;
  };
  const Row rows[] = {{CoverFont::kTitle, 29, true},
                      {CoverFont::kHint, 17, false},
                      {CoverFont::kCapLabel, 16, true},
                      {CoverFont::kPlus, 16, false}};
  for (const Row& row : rows) {
    EXPECT_DOUBLE_EQ(PrivacyCoverFontPx(row.font, 1), row.px);
    EXPECT_DOUBLE_EQ(PrivacyCoverFontPx(row.font, 0.5), row.px / 2);
    EXPECT_EQ(PrivacyCoverFontSemibold(row.font), row.semibold);
  }
  // The layout measures every text at its font's size, the hint wrapped
  // to 420 px at the scale.
  struct Call {
    CoverFont font;
    double size, wrap;
  };
  std::vector<Call> calls;
  const CoverTextMeasure recording = [&](const std::string& text, CoverFont font, double size, double wrap) {
    calls.push_back({font, size, wrap});
    return Measure(text, font, size, wrap);
  };
  LayoutPrivacyCover(480, 280, true, false, "hint", {"Esc"}, recording);
  ASSERT_EQ(calls.size(), 4u);
  for (const Call& call : calls) {
    EXPECT_DOUBLE_EQ(call.size, PrivacyCoverFontPx(call.font, 0.5));
    EXPECT_DOUBLE_EQ(call.wrap, call.font == CoverFont::kHint ? 210 : 0);
  }
}

TEST(PrivacyCoverViewTest, WrapBreaksAtSpacesThenBetweenCharacters) {
  // Ten pixels per character, whatever its UTF-8 length.
  const auto width = [](const std::string& text) {
    double characters = 0;
    for (const char byte : text) characters += (static_cast<unsigned char>(byte) & 0xC0) == 0x80 ? 0 : 1;
    return characters * 10;
  };
  struct Row {
    std::string text;
    double width;
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {"To turn off the privacy", 100, {"To turn", "off the", "privacy"}},
      {"abcdefghijkl", 50, {"abcde", "fghij", "kl"}},
      {"远程控制中", 20, {"远程", "控制", "中"}},
      {"hi averyveryverylongword x", 60, {"hi", "averyv", "eryver", "ylongw", "ord x"}},
      {"one\ntwo", 1000, {"one", "two"}},
      {"a b c", 0, {"a b c"}},
      {"", 100, {""}},
  };
  for (const Row& row : rows) EXPECT_EQ(WrapCoverText(row.text, row.width, width), row.lines) << row.text;
}

// The shortcut the X11 backend watches, in the cap order of the chord.
TEST(PrivacyCoverViewTest, CapsNameTheLinuxUnlockShortcut) {
  EXPECT_EQ(PrivacyUnlockCapLabels(), (std::vector<std::string>{"Ctrl", "Alt", "Shift", "Esc"}));
}

TEST(PrivacyCoverViewTest, TallHintIsPushedUpButNeverAbove32) {
  // The hint wraps into many lines on a small screen.
  const std::string hint(2000, 'h');
  const PrivacyCoverLayout layout = LayoutPrivacyCover(960, 280, true, false, hint, PrivacyUnlockCapLabels(), Measure);
  EXPECT_DOUBLE_EQ(layout.hint.y, 32);
  const PrivacyCoverLayout medium =
      LayoutPrivacyCover(960, 400, true, false, std::string(60, 'h'), PrivacyUnlockCapLabels(), Measure);
  // Branding row at 400 - 32 - 60; the block stays 32 above it.
  const double block = medium.hint.height + 16 + 44;
  EXPECT_LE(medium.hint.y + block, 400 - 32 - 60 - 32 + 1e-9);
}

}  // namespace
}  // namespace brennvale
