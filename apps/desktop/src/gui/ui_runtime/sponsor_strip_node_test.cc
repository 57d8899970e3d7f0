// The special-sponsor strip hosted the way the about page hosts it: cards
// from the sponsor list, links out, and the back-and-forth scrolling of a
// row wider than the strip, driven by real pointer input under Xvfb.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gui/ui/sponsor_strip_window.h"
#include "gui/ui_runtime/testing/english_gallery_texts.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"

namespace brennvale::ui {
namespace {

using std::chrono::milliseconds;
using testing::Box;
using testing::FindColour;
using testing::PumpFor;
using testing::PumpUntil;
using testing::RunXdotool;
using testing::WaitForPixels;

// 480 x 160 window on the dialog face colour; the strip is at (20, 20).
constexpr int kWindowW = 480, kWindowH = 160;
constexpr int kStripX = 20, kStripY = 20;
constexpr uint32_t kFace = 0xF8FAFC;

std::string S(int v) { return std::to_string(v); }

Image Square(uint32_t rgb) {
  Image image{36, 36, {}};
  for (int i = 0; i < 36 * 36; ++i) {
    image.rgba.insert(image.rgba.end(), {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), 0xFF});
  }
  return image;
}

class SponsorStripTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(InstalledNodeRuntime(), nullptr);
    window_ = SponsorStripWindow::create();
    ASSERT_NE(window_, nullptr);
    window_->global<GalleryStrings>().set_texts(
        std::vector<SharedString>(testing::kEnglishGalleryTexts.begin(), testing::kEnglishGalleryTexts.end()));
    ASSERT_TRUE(testing::ShowAtOrigin(*window_, {5, 5, kFace, "window"}));
  }
  static void TearDownTestSuite() {
    window_.reset();
    PumpFor(milliseconds(20));
  }
  void SetUp() override {
    ASSERT_NE(window_, nullptr);
    urls_.clear();
    window_->on_open_url([this](const SharedString& url) { urls_.push_back(url); });
    SetSponsors({});
    ASSERT_TRUE(PumpUntil([&] { return !FindColour(Shot(), 0, 0, kWindowW, kWindowH, 0xFFFFFF).found(); })) << "no card left";
    window_->set_strip_width(400);
    window_->set_sponsor_auto_scroll(true);
  }
  void TearDown() override { RunXdotool({"mousemove", S(kWindowW - 3), S(kWindowH - 3)}); }

  static void SetSponsors(std::vector<Sponsor> sponsors) { window_->global<SponsorDirectory>().set_sponsors(sponsors); }
  static std::vector<Sponsor> Named(int count) {
    std::vector<Sponsor> sponsors;
    for (int i = 0; i < count; ++i) sponsors.push_back({"S" + std::to_string(i), {}, "https://s" + std::to_string(i) + ".example"});
    return sponsors;
  }
  static Image Shot() { return testing::WaitForSettledScreen(kWindowW, kWindowH); }
  // The white faces of the cards along one row of the screen, as drawn now:
  // a scrolling row never settles.
  static std::vector<std::pair<int, int>> CardsAt(int y) {
    const Image shot = testing::GrabScreen(kWindowW, kWindowH);
    std::vector<std::pair<int, int>> cards;
    int start = -1;
    for (int x = 0; x <= kWindowW; ++x) {
      const bool white = x < kWindowW && testing::PixelAt(shot, x, y) == 0xFFFFFF;
      if (white && start < 0) start = x;
      if (!white && start >= 0) {
        cards.emplace_back(start, x - 1);
        start = -1;
      }
    }
    return cards;
  }
  // The cards' band: below the title and 10 px of spacing.
  static int CardsTop() {
    const int card = CardHeight();
    PumpUntil([&] { return window_->get_strip_height() > card; });
    return kStripY + int(window_->get_strip_height()) - card;
  }
  static int CardHeight() {
    Box face;
    PumpUntil([&] {
      face = FindColour(testing::GrabScreen(kWindowW, kWindowH), kStripX + 10, kStripY, kStripX + 40, kWindowH, 0xFFFFFF);
      return face.found();
    });
    return face.found() ? face.bottom - face.top + 3 : 0;  // and the two border rows
  }

  static std::shared_ptr<SponsorStripWindow> window_;
  std::vector<std::string> urls_;
};
std::shared_ptr<SponsorStripWindow> SponsorStripTest::window_;

TEST_F(SponsorStripTest, OneOrTwoSponsorsFillTheStripAndOpenTheirLinks) {
  SetSponsors({{"Alpine Studio", {}, "https://alpine.example"}});
  ASSERT_TRUE(PumpUntil([&] { return window_->get_strip_height() > 44; }));
  const int mid = CardsTop() + 10;  // above the centred title
  EXPECT_EQ(CardHeight(), 44);
  auto cards = CardsAt(mid);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_NEAR(cards[0].first, kStripX + 1, 1);
  EXPECT_NEAR(cards[0].second, kStripX + 400 - 2, 1);
  // The title reads the shared text table.
  EXPECT_TRUE(FindColour(Shot(), kStripX, kStripY, kStripX + 200, CardsTop() - 10, 0x111827, 60, 1).found());

  SetSponsors({{"Alpine Studio", {}, "https://alpine.example"}, {"Birch", {}, ""}});
  ASSERT_TRUE(PumpUntil([&] { return CardsAt(mid).size() == 2; }));
  cards = CardsAt(mid);
  EXPECT_NEAR(cards[0].second - cards[0].first + 3, 196, 1);
  EXPECT_NEAR(cards[1].first - 1, kStripX + 196 + 8, 1);
  Image shot;
  EXPECT_EQ(WaitForPixels({{kStripX + 200, mid, kFace, "8 px gap"}}, &shot), "");
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
    EXPECT_TRUE(testing::WritePng(shot, std::string(dir) + "/sponsor_strip.png"));
  }
  ASSERT_TRUE(RunXdotool({"mousemove", S(kStripX + 100), S(mid)}));
  EXPECT_EQ(WaitForPixels({{kStripX + 100, mid, 0xE2E8F0, "hovered card"}, {kStripX + 300, mid, 0xFFFFFF, "other card"}}), "");
  ASSERT_TRUE(testing::ClickAt(kStripX + 100, mid));
  ASSERT_TRUE(testing::ClickAt(kStripX + 300, mid));
  ASSERT_TRUE(PumpUntil([&] { return urls_.size() == 2; }));
  EXPECT_EQ(urls_, (std::vector<std::string>{"https://alpine.example", ""})) << "passed on unchanged, empty too";
  EXPECT_EQ(window_->get_strip_offset(), 0) << "nothing to scroll";
}

TEST_F(SponsorStripTest, PictureMakesEveryCardTaller) {
  SetSponsors({{"Alpine Studio", Square(0xC81E1E), "https://alpine.example"}, {"Birch", {}, "https://birch.example"}});
  ASSERT_TRUE(PumpUntil([&] { return window_->get_strip_height() > 56; }));
  EXPECT_EQ(CardHeight(), 56);
  const int top = CardsTop();
  EXPECT_EQ(WaitForPixels({{kStripX + 10 + 18, top + 28, 0xC81E1E, "picture at 10 px"},
                           {kStripX + 196 + 8 + 100, top + 50, 0xFFFFFF, "the second card is as tall"}}),
            "");
  SetSponsors({{"Birch", {}, "https://birch.example"}, {"Cedar", {}, "https://cedar.example"}});
  ASSERT_TRUE(PumpUntil([&] { return CardHeight() == 44; }));
}

TEST_F(SponsorStripTest, WideRowScrollsToItsEndAndBack) {
  // Three 96 px cards in a 200 px strip: 304 px of row, 104 px to scroll.
  window_->set_strip_width(200);
  SetSponsors(Named(3));
  // Once the cards show, the offset read is the new strip's.
  const int mid = CardsTop() + 10;
  std::vector<float> seen{0};
  const auto follow = [&] {
    const float offset = window_->get_strip_offset();
    if (offset != seen.back()) seen.push_back(offset);
  };
  ASSERT_TRUE(PumpUntil([&] { follow(); return seen.back() == 104; }, milliseconds(20000))) << "reached " << seen.back();
  ASSERT_TRUE(PumpUntil([&] { follow(); return seen.back() < 104; }, milliseconds(5000)));
  ASSERT_EQ(seen.size(), 106u);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(std::abs(seen[i] - seen[i - 1]), 1) << "one pixel per step, at " << i;
  EXPECT_EQ(seen.back(), 103) << "turned at the end";
  // The row is drawn where the offset puts it, clipped at the strip's edges.
  window_->set_sponsor_auto_scroll(false);
  PumpFor(milliseconds(100));
  const int offset = int(window_->get_strip_offset());
  const auto cards = CardsAt(mid);
  ASSERT_GE(cards.size(), 2u);
  EXPECT_NEAR(cards[cards.size() - 2].first, kStripX + 96 + 8 + 1 - offset, 1) << "second card at offset " << offset;
  // The last card's face ends 2 px before its right edge, or is cut at the strip's.
  EXPECT_NEAR(cards.back().second, std::min(kStripX + 200 - 1, kStripX + 304 - offset - 2), 1);
}

TEST_F(SponsorStripTest, PointerOverTheRowOrAutoScrollOffHolds) {
  window_->set_strip_width(200);
  SetSponsors(Named(3));
  const int mid = CardsTop() + 10;  // above the centred title
  ASSERT_TRUE(PumpUntil([&] { return window_->get_strip_offset() >= 3; }, milliseconds(5000)));
  ASSERT_LT(window_->get_strip_offset(), 20);
  // A click on a card proves the pointer is over the row.
  ASSERT_TRUE(testing::ClickAt(kStripX + 50, mid));
  ASSERT_TRUE(PumpUntil([&] { return urls_.size() == 1; }));
  const float held = window_->get_strip_offset();
  PumpFor(milliseconds(400));
  EXPECT_EQ(window_->get_strip_offset(), held) << "no step while the pointer rests on the row";
  ASSERT_TRUE(RunXdotool({"mousemove", S(kWindowW - 3), S(kWindowH - 3)}));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_strip_offset() != held; }, milliseconds(3000)));
  EXPECT_EQ(window_->get_strip_offset(), held + 1) << "resumes in the same direction";

  // A step already due may still land: the hold starts after it.
  window_->set_sponsor_auto_scroll(false);
  PumpFor(milliseconds(100));
  const float stopped = window_->get_strip_offset();
  PumpFor(milliseconds(400));
  EXPECT_EQ(window_->get_strip_offset(), stopped);
  window_->set_sponsor_auto_scroll(true);
  ASSERT_TRUE(PumpUntil([&] { return window_->get_strip_offset() != stopped; }, milliseconds(3000)));
}

TEST_F(SponsorStripTest, ResizingOrChangingTheListRestartsTheRow) {
  window_->set_strip_width(200);
  SetSponsors(Named(3));
  const int mid = CardsTop() + 10;
  ASSERT_TRUE(PumpUntil([&] { return window_->get_strip_offset() >= 2; }, milliseconds(5000)));
  window_->set_strip_width(220);
  ASSERT_TRUE(PumpUntil([&] { return window_->get_strip_offset() == 0; }));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_strip_offset() >= 2; }, milliseconds(5000)));
  SetSponsors(Named(4));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_strip_offset() == 0; }));
  // Two sponsors: nothing to scroll.
  SetSponsors(Named(2));
  ASSERT_TRUE(PumpUntil([&] { return CardsAt(mid).size() == 2; }));
  EXPECT_EQ(window_->get_strip_offset(), 0);
}

}  // namespace
}  // namespace brennvale::ui
