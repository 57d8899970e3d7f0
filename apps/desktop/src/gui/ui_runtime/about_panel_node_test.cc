// The about panel placed as the main window's about overlay places it:
// pages and their Back requests, the component list, licence documents and
// links, driven by real pointer and key input under Xvfb. Where a step back
// leads is the overlay's, tested on the main window.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gui/ui/about_panel_window.h"
#include "gui/ui_runtime/testing/english_gallery_texts.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"

namespace brennvale::ui {
namespace {

using testing::PumpFor;
using testing::PumpUntil;
using testing::RunXdotool;
using testing::WaitForPixels;

// 560 x 600 window: the panel is 480 x 520 at (40, 40); its pages start 24 px
// in and 64 px down; the footer's Back button sits at its right end.
constexpr int kPanelX = 40, kPanelY = 40;
constexpr int kPageX = kPanelX + 24, kPageY = kPanelY + 64, kPageW = 480 - 48;
constexpr int kPageBottom = kPanelY + 520 - 69 - 16;
constexpr int kBackX = kPageX + kPageW - 44, kBackY = kPanelY + 520 - 69 + 13 + 16;
// Right of the short titles and left of every glyph: white on a row.
constexpr int kRowProbeX = kPageX + 356;

std::string S(int v) { return std::to_string(v); }

// Runs of white pixels down one column: the rows of the current page.
std::vector<std::pair<int, int>> WhiteRuns(const Image& shot, int x, int y0, int y1) {
  std::vector<std::pair<int, int>> runs;
  int start = -1;
  for (int y = y0; y <= y1; ++y) {
    const bool white = y < y1 && testing::PixelAt(shot, x, y) == 0xFFFFFF;
    if (white && start < 0) start = y;
    if (!white && start >= 0) {
      if (y - start >= 20) runs.emplace_back(start, y - 1);
      start = -1;
    }
  }
  return runs;
}

AboutComponent Component(const std::string& id, const std::string& name, std::vector<AboutDocument> docs = {}) {
  return AboutComponent{id, name, "1.2.3", "MIT", "https://example.invalid/" + id, std::move(docs)};
}

class AboutPanelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(InstalledNodeRuntime(), nullptr);
    window_ = AboutPanelWindow::create();
    ASSERT_NE(window_, nullptr);
    window_->global<GalleryStrings>().set_texts(
        std::vector<SharedString>(testing::kEnglishGalleryTexts.begin(), testing::kEnglishGalleryTexts.end()));
    ASSERT_TRUE(testing::ShowAtOrigin(*window_, {kPanelX + 20, kPanelY + 10, 0xF8FAFC, "panel background"}));
  }
  static void TearDownTestSuite() {
    window_.reset();
    PumpFor(std::chrono::milliseconds(20));
  }
  void SetUp() override {
    ASSERT_NE(window_, nullptr);
    links_.clear();
    window_->on_open_url([this](const SharedString& url) { links_.push_back(url); });
    window_->set_about_view(0);
    ASSERT_EQ(WaitForPixels({{kPanelX + 20, kPanelY + 10, 0xFFFFFF, "no panel"}}), "");
    window_->set_license_components(std::make_shared<VectorModel<AboutComponent>>(std::vector<AboutComponent>{
        Component("brennvale", "Brennvale", {{"GNU GPL v3", "GNU GENERAL PUBLIC LICENSE\nVersion 3"}}),
        Component("openfec", "OpenFEC", {{"CeCILL-C", "CeCILL-C FREE SOFTWARE LICENSE AGREEMENT"}}),
        Component("zlib", "zlib", {{"zlib License", "This software is provided 'as-is'."}, {"NOTICE", "Notice text"}}),
        Component("libvpx", "libvpx"),
    }));
    window_->set_selected_license_component_index(1);
    window_->set_about_component_index(0);
    window_->set_license_source_revision("");
    window_->set_license_source_url("https://example.invalid/source");
    window_->set_license_build_url("https://example.invalid/build");
  }
  void TearDown() override { RunXdotool({"mousemove", "555", "595"}); }

  void Open(int view) {
    window_->set_about_view(view);
    ASSERT_EQ(WaitForPixels({{kPanelX + 20, kPanelY + 10, 0xF8FAFC, "panel"}}), "");
  }
  // Clicks Back, which asks the host once and changes no view by itself.
  static void Back() {
    const int before = window_->get_back_requests();
    const int view = window_->get_about_view();
    ASSERT_TRUE(testing::ClickAt(kBackX, kBackY));
    ASSERT_TRUE(PumpUntil([&] { return window_->get_back_requests() == before + 1; })) << "Back asked nothing";
    EXPECT_EQ(window_->get_about_view(), view);
  }
  // The page's rows once they stop changing: their white runs down the probe column.
  static std::vector<std::pair<int, int>> Rows(size_t at_least) {
    std::vector<std::pair<int, int>> rows;
    PumpUntil([&] {
      rows = WhiteRuns(testing::WaitForSettledScreen(560, 600), kRowProbeX, kPageY, kPageBottom);
      return rows.size() >= at_least;
    });
    return rows;
  }
  static void ClickRow(const std::pair<int, int>& row) {
    ASSERT_TRUE(testing::ClickAt(kPageX + 100, (row.first + row.second) / 2));
  }

  static std::shared_ptr<AboutPanelWindow> window_;
  std::vector<std::string> links_;
};
std::shared_ptr<AboutPanelWindow> AboutPanelTest::window_;

TEST_F(AboutPanelTest, ComponentListHidesTheAppAndTheFecLibraryAndOpensTheirPages) {
  Open(1);
  EXPECT_EQ(window_->get_panel_title(), "Open-source components");
  Image shot = testing::WaitForSettledScreen(560, 600);
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
    EXPECT_TRUE(testing::WritePng(shot, std::string(dir) + "/about_components.png"));
  }
  // The notice box, with the OpenFEC card inside it, then one row per
  // component but the app's own and the FEC library's.
  std::vector<std::pair<int, int>> rows = Rows(3);
  ASSERT_EQ(rows.size(), 3u) << "OpenFEC card, zlib, libvpx";
  EXPECT_EQ(testing::PixelAt(shot, kPageX + 4, rows[0].first), 0xE8ECF2u) << "the card sits in the notice box";
  // The two hidden entries keep empty cells: three spacings before zlib.
  int notice_bottom = rows[0].second;
  while (testing::PixelAt(shot, kPageX + 4, notice_bottom + 1) == 0xE8ECF2) ++notice_bottom;
  EXPECT_NEAR(rows[1].first - notice_bottom, 30, 3);
  EXPECT_NEAR(rows[2].first - rows[1].second, 10, 3);

  // The first visible row is index 2, hidden entries counted.
  ClickRow(rows[1]);
  ASSERT_TRUE(PumpUntil([&] { return window_->get_about_view() == 2; }));
  EXPECT_EQ(window_->get_about_component_index(), 2);
  EXPECT_EQ(window_->get_panel_title(), "zlib");
  // Back asks the host, which returns to the list.
  Back();
  window_->set_about_view(1);
  // The OpenFEC card opens the FEC library's page.
  rows = Rows(3);
  ClickRow(rows[0]);
  ASSERT_TRUE(PumpUntil([&] { return window_->get_about_view() == 2; }));
  EXPECT_EQ(window_->get_about_component_index(), 1);
  EXPECT_EQ(window_->get_panel_title(), "OpenFEC");

  // Without the library in the catalogue the card goes.
  window_->set_about_view(1);
  window_->set_selected_license_component_index(-1);
  // Drawn some frames later.
  EXPECT_TRUE(PumpUntil([&] {
    rows = Rows(2);
    return rows.size() == 2;
  }, std::chrono::seconds(10))) << rows.size() << " rows";
}

TEST_F(AboutPanelTest, DocumentsPageLinksAndTheDocumentText) {
  window_->set_about_component_index(2);
  Open(2);
  // Source link, then the two documents.
  std::vector<std::pair<int, int>> rows = Rows(3);
  ASSERT_EQ(rows.size(), 3u);
  ClickRow(rows[0]);
  ASSERT_TRUE(PumpUntil([&] { return links_.size() == 1; }));
  EXPECT_EQ(links_[0], "https://example.invalid/zlib");

  ClickRow(rows[2]);
  ASSERT_TRUE(PumpUntil([&] { return window_->get_about_view() == 3; }));
  EXPECT_EQ(window_->get_panel_title(), "Licenses and copyright notices");
  // Escape in the text view steps back to the documents.
  const Image shot = testing::WaitForSettledScreen(560, 600);
  if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
    EXPECT_TRUE(testing::WritePng(shot, std::string(dir) + "/about_document.png"));
  }
  ASSERT_TRUE(testing::ClickAt(kPageX + 100, kPageY + 120));
  ASSERT_TRUE(testing::FocusWindowUnderPointer());
  ASSERT_TRUE(testing::PressKey("a"));
  PumpFor(std::chrono::milliseconds(100));
  EXPECT_EQ(window_->get_about_view(), 3) << "other keys stay the text view's";
  const int before = window_->get_back_requests();
  ASSERT_TRUE(testing::PressKey("Escape"));
  ASSERT_TRUE(PumpUntil([&] { return window_->get_back_requests() == before + 1; })) << "Escape asks for a step back";
  EXPECT_EQ(window_->get_about_view(), 3) << "the host takes the step";
  // The Back button of the text and of the documents asks the same.
  window_->set_about_view(2);
  rows = Rows(3);
  ClickRow(rows[1]);
  ASSERT_TRUE(PumpUntil([&] { return window_->get_about_view() == 3; }));
  Back();
  window_->set_about_view(2);
  Back();
}

TEST_F(AboutPanelTest, TheAppsOwnLicenceHasItsBackButtonToo) {
  window_->set_about_component_index(0);
  Open(2);
  EXPECT_EQ(window_->get_panel_title(), "Brennvale");
  Back();
}

TEST_F(AboutPanelTest, ComponentWithoutDocumentsAndAnIndexOutOfRange) {
  window_->set_about_component_index(3);
  Open(2);
  // The source link and no document rows.
  EXPECT_EQ(Rows(1).size(), 1u);
  window_->set_about_component_index(9);
  ASSERT_TRUE(PumpUntil([&] { return window_->get_panel_title().empty(); }));
  EXPECT_EQ(Rows(1).size(), 1u) << "the link row stays; nothing fails";
  ClickRow(Rows(1)[0]);
  ASSERT_TRUE(PumpUntil([&] { return links_.size() == 1; }));
  EXPECT_EQ(links_[0], "");
}

TEST_F(AboutPanelTest, SourcePageLinksEachAddress) {
  Open(4);
  EXPECT_EQ(window_->get_panel_title(), "Source code and build instructions");
  std::vector<std::pair<int, int>> rows = Rows(3);
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) ClickRow(row);
  ASSERT_TRUE(PumpUntil([&] { return links_.size() == 3; }));
  EXPECT_EQ(links_[0], "https://example.invalid/source");
  EXPECT_EQ(links_[1], "https://example.invalid/build");
  EXPECT_EQ(links_[2].rfind("https://", 0), 0u) << "the website is a fixed https address";
  // A revision moves nothing but the first line's text.
  ASSERT_TRUE(RunXdotool({"mousemove", "555", "595"}));
  window_->set_license_source_revision("4f2a9c1");
  EXPECT_EQ(Rows(3), rows);
}

TEST_F(AboutPanelTest, RowsAndBackButtonFollowThePointer) {
  Open(4);
  const std::vector<std::pair<int, int>> rows = Rows(3);
  ASSERT_EQ(rows.size(), 3u);
  const int y = (rows[0].first + rows[0].second) / 2;
  ASSERT_TRUE(RunXdotool({"mousemove", S(kPageX + 100), S(y)}));
  EXPECT_EQ(WaitForPixels({{kRowProbeX, y, 0xE2E8F0, "hovered row"}}), "");
  Image shot = testing::WaitForSettledScreen(560, 600);
  bool blue_glyph = false;
  for (int gy = rows[0].first; gy < rows[0].second && !blue_glyph; ++gy) {
    for (int gx = kPageX + kPageW - 30; gx < kPageX + kPageW - 12 && !blue_glyph; ++gx) {
      const uint32_t p = testing::PixelAt(shot, gx, gy);
      blue_glyph = (p & 0xFF) > 0xC0 && ((p >> 16) & 0xFF) < 0x80;
    }
  }
  EXPECT_TRUE(blue_glyph) << "the glyph turns blue under the pointer";
  ASSERT_TRUE(RunXdotool({"mousedown", "1"}));
  EXPECT_EQ(WaitForPixels({{kRowProbeX, y, 0xCBD5E1, "pressed row"}}), "");
  ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return links_.size() == 1; }));

  window_->global<Motion>().set_reduced_motion(true);
  ASSERT_TRUE(RunXdotool({"mousemove", S(kBackX + 30), S(kBackY)}));
  EXPECT_EQ(WaitForPixels({{kBackX + 40, kBackY, 0xF8FAFC, "hovered Back"}}), "");
  ASSERT_TRUE(RunXdotool({"mousemove", "555", "595"}));
  EXPECT_EQ(WaitForPixels({{kBackX + 40, kBackY, 0xFFFFFF, "resting Back"}}), "");
  window_->global<Motion>().set_reduced_motion(false);
}

}  // namespace
}  // namespace brennvale::ui
