// GalleryView through its generated class under Xvfb: the wall, the focus
// view, the toolbar with its menus and picker, the dialogs and overlays,
// driven by real pointer and key input and checked on the screen. The
// test window sits at the screen's origin and the gallery fills it, so
// gallery, window and screen coordinates agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "gui/ui/gallery_view_window.h"
#include "gui/ui_runtime/testing/english_gallery_texts.h"
#include "gui/ui_runtime/testing/gallery_test_support.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"

namespace brennvale::ui {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::Over;
using testing::PixelProbe;
using testing::PumpFor;
using testing::PumpUntil;
using testing::RunXdotool;
using testing::WaitForPixels;
using Action = std::pair<std::string, std::string>;

constexpr int kWidth = 1000;
constexpr int kHeight = 640;
// With tile_width 216 the cells are 216 x 150.75, four columns, three rows,
// from (29, 48).
constexpr double kCellW = testing::kWallCellW;
constexpr double kCellH = testing::kWallCellH;
using testing::kWallX;
using testing::kWallY;

constexpr uint32_t kTileColours[] = {0xc0392b, 0x27ae60, 0x2980b9, 0x8e44ad, 0xd35400, 0x16a085, 0x7f8c8d, 0xf1c40f};

std::string S(double v) { return std::to_string(static_cast<int>(std::lround(v))); }

Image Solid(uint32_t width, uint32_t height, uint32_t rgb) {
  Image img;
  img.width = width;
  img.height = height;
  img.rgba.resize(size_t(width) * height * 4);
  for (size_t i = 0; i < size_t(width) * height; ++i) {
    img.rgba[i * 4] = rgb >> 16;
    img.rgba[i * 4 + 1] = (rgb >> 8) & 0xFF;
    img.rgba[i * 4 + 2] = rgb & 0xFF;
    img.rgba[i * 4 + 3] = 0xFF;
  }
  return img;
}

GalleryTile Tile(int i, bool connected = true) {
  GalleryTile t = testing::WallTile<GalleryTile>(i, connected);
  t.no_preview_text = "Waiting";
  t.use_preview = true;
  t.video_frame = Solid(64, 36, kTileColours[i % 8]);
  return t;
}

GalleryTile ConnectedTile(int i) { return Tile(i); }
std::vector<GalleryTile> Tiles(int n) { return testing::WallTiles(n, &ConnectedTile); }

int PreviewX(int i) { return testing::WallPreviewX(i); }
int PreviewY(int i) { return testing::WallPreviewY(i); }

class GalleryViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(InstalledNodeRuntime(), nullptr);
    w_ = GalleryViewWindow::create();
    ASSERT_NE(w_, nullptr);
    w_->global<Motion>().set_reduced_motion(true);
    w_->global<GalleryStrings>().set_language(1);
    std::vector<SharedString> texts(testing::kEnglishGalleryTexts.begin(), testing::kEnglishGalleryTexts.end());
    texts[52] = "";  // English has no counting word after a number
    w_->global<GalleryStrings>().set_texts(texts);
    w_->set_window_width(kWidth);
    w_->set_content_height(kHeight);
    // The bottom bar's own grey shows the window is drawn.
    ASSERT_TRUE(testing::ShowAtOrigin(*w_, {500, kHeight - 20, 0xfafbfc, "bottom bar"}));
    w_->window().set_size(kWidth, kHeight);
  }
  static void TearDownTestSuite() {
    w_.reset();
    PumpFor(milliseconds(20));
  }

  void SetUp() override {
    RunXdotool({"mousemove", "500", "630"});
    w_->on_device_group_action([this](const SharedString& a, const SharedString& b) { actions_.emplace_back(a, b); });
    w_->on_swap_tiles([this](const SharedString& a, const SharedString& b) {
      swaps_.emplace_back(a, b);
      return swap_result_;
    });
    w_->set_focused_device(GalleryTile{});
    w_->set_selection_mode(false);
    w_->set_compact_mode(false);
    w_->set_focus_controlling(false);
    w_->set_group_control_active(false);
    w_->set_modal_open(false);
    w_->set_pending_action_device_count(0);
    w_->set_gallery_action_devices(std::vector<GalleryActionDevice>{});
    w_->set_tile_width(216);
    w_->set_wall_page_index(0);
    w_->set_wall_page_count(1);
    w_->set_gallery_tiles(Tiles(6));
    w_->set_wall_tile_count(6);
    ASSERT_TRUE(PumpUntil([] { return w_->get_wall_columns() == 4 && !w_->get_tile_drag_active(); }));
    PumpFor(milliseconds(30));
    actions_.clear();
  }
  void TearDown() override {
    RunXdotool({"mouseup", "1"});
    RunXdotool({"mousemove", "500", "630"});
    PumpFor(milliseconds(30));
  }

  static bool Move(double x, double y) { return RunXdotool({"mousemove", S(x), S(y)}); }
  // The toolbar and the focus header end 6 px before the window buttons.
  static int HeaderEnd() { return int(29 + (kWidth - 58) - w_->get_window_buttons_width() - 6); }
  bool WaitAction(const Action& a, milliseconds limit = milliseconds(3000)) {
    return PumpUntil([&] { return std::find(actions_.begin(), actions_.end(), a) != actions_.end(); }, limit);
  }
  static void SaveShot(const Image& shot, const std::string& name) {
    if (const char* dir = std::getenv("BV_UI_SCREENSHOT_DIR")) {
      testing::WritePng(shot, (std::filesystem::path(dir) / (name + ".png")).string());
    }
  }

  static std::shared_ptr<GalleryViewWindow> w_;
  std::vector<Action> actions_;
  std::vector<Action> swaps_;
  bool swap_result_ = true;
};
std::shared_ptr<GalleryViewWindow> GalleryViewTest::w_;

// The wall's geometry from the window and tile sizes, as the main window
// reads it back.
TEST_F(GalleryViewTest, WallGeometryFollowsWindowAndTileWidth) {
  struct Case {
    float window_width, content_height, tile_width;
    bool compact;
    int columns, rows;
    float cell_width, cell_height;
  } cases[] = {
      {1000, 640, 216, false, 4, 3, 216, 150.75f},
      {900, 640, 184, false, 4, 4, 184, 132.75f},   // 842 px of wall: four 184 px columns
      {300, 640, 216, false, 1, 3, 216, 150.75f},   // narrow: one column, never none
      {1000, 200, 216, false, 5, 1, 184, 132.75f},  // low: the cell stays 184 wide, one row
      {1000, 640, 2000, false, 1, 1, 918.6667f, 546},  // capped so that one row fits
      {1000, 640, 216, true, 4, 4, 216, 126.75f},   // compact: 12 px margins, 24 px shorter tiles
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.window_width) + "x" + std::to_string(c.content_height) + " tile " + std::to_string(c.tile_width));
    w_->set_window_width(c.window_width);
    w_->set_content_height(c.content_height);
    w_->set_tile_width(c.tile_width);
    w_->set_compact_mode(c.compact);
    EXPECT_EQ(w_->get_wall_columns(), c.columns);
    EXPECT_EQ(w_->get_wall_rows(), c.rows);
    EXPECT_NEAR(w_->get_wall_cell_width(), c.cell_width, 0.01);
    EXPECT_NEAR(w_->get_wall_cell_height(), c.cell_height, 0.01);
  }
  w_->set_window_width(kWidth);
  w_->set_content_height(kHeight);
  w_->set_compact_mode(false);
  w_->set_tile_width(216);
}

// Six tiles with their preview images in the four-column grid, with grid
// lines between the cells; tiles past one page are hidden.
TEST_F(GalleryViewTest, WallShowsPreviewImagesInTheGrid) {
  std::vector<PixelProbe> probes;
  for (int i = 0; i < 6; ++i) probes.push_back({PreviewX(i), PreviewY(i), kTileColours[i], "tile preview"});
  probes.push_back({PreviewX(6), PreviewY(6), 0xffffff, "empty cell"});
  probes.push_back({int(kWallX + kCellW), int(kWallY + 140), 0xe5e9f0, "column divider", 3});
  probes.push_back({kWallX + 100, int(kWallY + kCellH + 0.5), 0xe5e9f0, "row divider", 8});
  Image shot;
  EXPECT_EQ(WaitForPixels(probes, &shot), "");
  SaveShot(testing::WaitForSettledScreen(kWidth, kHeight), "gallery_wall");

  // A stale preview is dimmed; an unreachable tile shows grey and no image.
  std::vector<GalleryTile> tiles = Tiles(6);
  tiles[0].stale_preview = true;
  tiles[1].reachable = false;
  w_->set_gallery_tiles(tiles);
  EXPECT_EQ(WaitForPixels({{PreviewX(0) + 60, PreviewY(0), Over(0xc0392b00 | 0x73, 0x24272d), "stale: 0.45", 4},
                           {PreviewX(1) - 80, PreviewY(1), 0x626870, "unreachable preview area"}}),
            "");
  // With 14 tiles only 12 fit on the page.
  w_->set_gallery_tiles(Tiles(14));
  EXPECT_EQ(WaitForPixels({{PreviewX(11), PreviewY(11), kTileColours[11 % 8], "last tile of the page"}}), "");
}

// A click without travel focuses the tile; in selection mode it selects,
// in compact mode it always focuses.
TEST_F(GalleryViewTest, TileClicksFocusOrSelect) {
  struct Case {
    bool selection, compact;
    const char* action;
  } cases[] = {{false, false, "focus"}, {true, false, "select"}, {true, true, "focus"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    w_->set_selection_mode(c.selection);
    w_->set_compact_mode(c.compact);
    const int x = int((c.compact ? 12 : kWallX) + w_->get_wall_cell_width() * 2.5);
    ASSERT_TRUE(Move(x, PreviewY(2)));
    ASSERT_TRUE(PumpUntil([] { return w_->get_hover_tile_index() == 2; }));
    actions_.clear();
    ASSERT_TRUE(RunXdotool({"click", "1"}));
    ASSERT_TRUE(WaitAction({c.action, "100000002"}));
    EXPECT_FALSE(w_->get_tile_drag_active());
  }
  // A click in a gap between tiles does nothing; the next tile click is
  // the positive control.
  w_->set_selection_mode(false);
  w_->set_compact_mode(false);
  actions_.clear();
  ASSERT_TRUE(testing::ClickAt(int(kWallX + kCellW * 2 + 2), PreviewY(2)));
  ASSERT_TRUE(testing::ClickAt(PreviewX(1), PreviewY(1)));
  ASSERT_TRUE(WaitAction({"focus", "100000001"}));
  EXPECT_EQ(actions_.size(), 1u) << actions_[0].first;
}

// The hover toolbar sits flush in the bottom-right corner of the tile's
// inner area; its buttons raise their requests with the tile's values.
TEST_F(GalleryViewTest, HoverToolbarButtonsRaiseTheirRequests) {
  std::vector<std::pair<std::string, std::string>> renames;
  std::vector<std::tuple<std::string, std::string, std::string>> groups;
  std::vector<std::string> removals;
  w_->on_rename_device_requested([&](const SharedString& id, const SharedString& name) { renames.emplace_back(id, name); });
  w_->on_edit_device_groups_requested([&](const SharedString& id, const SharedString& name, const SharedString& lan) {
    groups.emplace_back(id, name, lan);
  });
  w_->on_remove_wall_device_requested([&](const SharedString& id) { removals.push_back(id); });
  std::vector<GalleryTile> tiles = Tiles(6);
  tiles[5].lan_endpoint = "10.0.0.5:52888";
  tiles[5].peer_connected = false;
  w_->set_gallery_tiles(tiles);

  // Tile 5: column 1, row 1. Its inner area ends 6 px inside the cell.
  const double cx = kWallX + kCellW, cy = kWallY + kCellH;
  const int bar_y = int(cy + kCellH - 6 - 11);
  ASSERT_TRUE(Move(cx + 60, cy + 40));
  ASSERT_TRUE(PumpUntil([] { return w_->get_hover_tile_index() == 5; }));
  const uint32_t bar = Over(0x4a4e55dc, 0xffffff);
  EXPECT_EQ(WaitForPixels({{int(cx + kCellW - 7), bar_y, bar, "bar reaches the inner corner", 3},
                           {int(cx + kCellW - 5), bar_y, 0xffffff, "card beyond it"},
                           {int(cx + kCellW - 6 - 104 + 1), bar_y, bar, "bar's left end", 3}}),
            "");

  const auto click_button = [&](int k) {
    return testing::ClickAt(int(cx + kCellW - 6 - 104 + 26 * k + 13), bar_y);
  };
  ASSERT_TRUE(click_button(0));
  ASSERT_TRUE(PumpUntil([&] { return renames.size() == 1; }));
  EXPECT_EQ(renames[0], std::make_pair(std::string("100000005"), std::string("Desk 5")));
  EXPECT_EQ(actions_, (std::vector<Action>{{"release", ""}})) << "release before the rename prompt";
  ASSERT_TRUE(click_button(1));
  ASSERT_TRUE(PumpUntil([&] { return groups.size() == 1; }));
  EXPECT_EQ(groups[0], std::make_tuple(std::string("100000005"), std::string("Desk 5"), std::string("10.0.0.5:52888")));
  EXPECT_EQ(actions_.size(), 1u) << "no release before the group dialog";
  ASSERT_TRUE(click_button(2));
  ASSERT_TRUE(PumpUntil([&] { return removals.size() == 1; }));
  EXPECT_EQ(removals[0], "100000005");
  EXPECT_EQ(actions_.back(), Action("release", ""));
  ASSERT_TRUE(click_button(3));
  ASSERT_TRUE(WaitAction({"connect", "100000005"}));
  // The fourth button follows the live connection state.
  tiles[5].peer_connected = true;
  w_->set_gallery_tiles(tiles);
  PumpFor(milliseconds(30));
  ASSERT_TRUE(click_button(3));
  ASSERT_TRUE(WaitAction({"disconnect", "100000005"}));
  // Its tooltip shows above it, right edges aligned.
  EXPECT_EQ(WaitForPixels({{int(cx + kCellW - 6 - 3), int(bar_y - 11 - 15), Over(0x22252be8, kTileColours[5]), "tooltip over the preview", 3}}), "");

  // No toolbar in selection mode.
  w_->set_selection_mode(true);
  EXPECT_EQ(WaitForPixels({{int(cx + kCellW - 7 - 40), bar_y, 0xe2e8f0, "hovered card in selection mode"}}), "");
}


// Dragging a divider resizes every tile: inner dividers scale the travel
// by their index, the wall's own edges invert it, and the width never
// goes below 184 px. Resting on a divider shows the grid hint after 450 ms.
TEST_F(GalleryViewTest, DividerDragResizesTilesWithinTheirLimits) {
  const double divider1 = kWallX + kCellW;
  const auto rested = Clock::now();
  ASSERT_TRUE(Move(divider1 + 2, kWallY + 60));
  ASSERT_TRUE(PumpUntil([] { return w_->get_column_divider_hover() == 1; }));
  ASSERT_TRUE(PumpUntil([] { return w_->get_hover_card_visible(); }));
  EXPECT_GE(Clock::now() - rested, milliseconds(450)) << "the hint waits for the pointer to rest";
  EXPECT_EQ(w_->get_hover_card_hint(), testing::kEnglishGalleryTexts[165]);
  // The bubble opens at the pointer (x + 29 - 29, y + 64) and stays inside the window.
  EXPECT_EQ(WaitForPixels({{int(divider1 + 40), int(kWallY + 60 + 16 + 20), Over(0x22252bf2, kTileColours[1]), "grid hint bubble", 3},
                           {int(divider1), int(kWallY + 140), 0x2563eb, "hovered divider turns blue", 8}}),
            "");

  struct Drag {
    double from_x, from_y, to_x, to_y;
    float expected_width;
  } drags[] = {
      {divider1 + 2, kWallY + 60, divider1 - 200, kWallY + 60, 184},  // never below 184
      {divider1 + 2, kWallY + 60, divider1 + 102, kWallY + 60, 316},  // first inner divider: the travel as it is
      {kWallX + 2 * kCellW + 1, kWallY + 60, kWallX + 2 * kCellW + 101, kWallY + 60, 266},  // second: half of it
      // The wall's top edge, inverted; vertical travel counts 16/9.
      {kWallX + 60, kWallY + 1, kWallX + 60, kWallY - 35, 280},
  };
  for (const Drag& d : drags) {
    SCOPED_TRACE(std::to_string(d.from_x) + "," + std::to_string(d.from_y) + " -> " + std::to_string(d.to_x));
    w_->set_tile_width(216);
    ASSERT_TRUE(PumpUntil([] { return w_->get_wall_cell_width() == 216; }));
    ASSERT_TRUE(Move(d.from_x, d.from_y));
    ASSERT_TRUE(PumpUntil([] { return w_->get_column_divider_hover() != 0 || w_->get_row_divider_hover() != 0; }));
    ASSERT_TRUE(RunXdotool({"mousedown", "1"}));
    ASSERT_TRUE(PumpUntil([] { return w_->get_layout_editing(); }));
    ASSERT_TRUE(Move((d.from_x + d.to_x) / 2, (d.from_y + d.to_y) / 2));
    ASSERT_TRUE(Move(d.to_x, d.to_y));
    EXPECT_TRUE(PumpUntil([&] { return std::abs(w_->get_tile_width() - d.expected_width) < 1.5; })) << w_->get_tile_width();
    ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
    ASSERT_TRUE(PumpUntil([] { return !w_->get_layout_editing(); }));
  }
  w_->set_tile_width(216);
}

// A tile dragged onto another asks to swap the two; a refused swap shows
// the banner for 4000 ms after the latest failure.
TEST_F(GalleryViewTest, TileDragOntoAnotherSwapsThem) {
  ASSERT_TRUE(Move(PreviewX(0), PreviewY(0)));
  ASSERT_TRUE(PumpUntil([] { return w_->get_hover_tile_index() == 0; }));
  ASSERT_TRUE(RunXdotool({"mousedown", "1"}));
  ASSERT_TRUE(PumpUntil([] { return w_->get_drag_device_id() == "100000000"; }));
  ASSERT_TRUE(Move(PreviewX(0) + 3, PreviewY(0)));
  PumpFor(milliseconds(30));
  EXPECT_FALSE(w_->get_tile_drag_active()) << "less than 6 px is still a click";
  ASSERT_TRUE(Move(PreviewX(0) + 60, PreviewY(0)));
  ASSERT_TRUE(Move(PreviewX(1), PreviewY(1)));
  ASSERT_TRUE(PumpUntil([] { return w_->get_tile_drag_active() && w_->get_drop_index() == 1; }));
  // The drag card follows the pointer, 14 px right and below; the source
  // tile is dimmed; the drop marker frames tile 1.
  Image shot;
  EXPECT_EQ(WaitForPixels({{PreviewX(1) + 14 + 100, PreviewY(1) + 14 + 45, 0xffffff, "drag card"},
                           {PreviewX(1) + 14 + 8 + 30, PreviewY(1) + 14 + 9 + 18, kTileColours[0], "the dragged tile's preview"},
                           {PreviewX(0), PreviewY(0), Over(0xc0392b73, 0xffffff), "dimmed source", 4},
                           {int(kWallX + kCellW + 1), int(kWallY + 2), 0x2563eb, "drop marker's outline", 30}},
                          &shot),
            "");
  SaveShot(testing::WaitForSettledScreen(kWidth, kHeight), "gallery_tile_drag");
  ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return swaps_.size() == 1; }));
  EXPECT_EQ(swaps_[0], Action("100000000", "100000001"));
  EXPECT_FALSE(w_->get_tile_drag_active());
  EXPECT_FALSE(w_->get_swap_failed());

  // Refused: the banner shows near the bottom, then leaves after 4000 ms.
  swap_result_ = false;
  const auto drop = [&](int from, int to) {
    ASSERT_TRUE(Move(PreviewX(from), PreviewY(from)));
    ASSERT_TRUE(PumpUntil([&] { return w_->get_hover_tile_index() == from; }));
    ASSERT_TRUE(RunXdotool({"mousedown", "1"}));
    ASSERT_TRUE(Move(PreviewX(from) + 40, PreviewY(from) + 10));
    ASSERT_TRUE(Move(PreviewX(to), PreviewY(to)));
    ASSERT_TRUE(PumpUntil([&] { return w_->get_drop_index() == to; }));
    ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
  };
  drop(2, 3);
  ASSERT_TRUE(PumpUntil([] { return w_->get_swap_failed(); }));
  const auto failed = Clock::now();
  EXPECT_EQ(WaitForPixels({{500, kHeight - 84 + 18, 0xfff2f0, "swap banner"}, {500 - 215, kHeight - 84 + 18, 0xffffff, "420 px wide"}}), "");
  // A second failure late in the first one's 4000 ms gets its own full
  // time: the press before it hid the banner, which must not then flash.
  ASSERT_TRUE(PumpUntil([&] { return Clock::now() - failed > milliseconds(2500); }, milliseconds(3000)));
  drop(4, 5);
  ASSERT_TRUE(PumpUntil([&] { return swaps_.size() == 3; }));
  const auto second = Clock::now();
  ASSERT_TRUE(w_->get_swap_failed());
  EXPECT_EQ(WaitForPixels({{500, kHeight - 84 + 18, 0xfff2f0, "swap banner again"}}), "");
  ASSERT_TRUE(PumpUntil([] { return !w_->get_swap_failed(); }, milliseconds(7000)));
  EXPECT_GE(Clock::now() - second, milliseconds(3800)) << "counted from the second failure";

  // Released on itself: no swap, no banner.
  ASSERT_TRUE(Move(PreviewX(1), PreviewY(1)));
  ASSERT_TRUE(PumpUntil([&] { return w_->get_hover_tile_index() == 1; }));
  ASSERT_TRUE(RunXdotool({"mousedown", "1"}));
  ASSERT_TRUE(Move(PreviewX(1) + 40, PreviewY(1)));
  ASSERT_TRUE(Move(PreviewX(1), PreviewY(1) + 2));
  ASSERT_TRUE(PumpUntil([&] { return w_->get_tile_drag_active(); }));
  EXPECT_EQ(w_->get_drop_index(), -1);
  ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return !w_->get_tile_drag_active(); }));
  EXPECT_EQ(swaps_.size(), 3u);
  EXPECT_FALSE(w_->get_swap_failed());
}

// Holding a dragged tile on the next-page strip for 700 ms asks for the
// next page; the turn it asked for keeps the drag alive, and the hold
// goes on page by page. Escape ends the drag.
TEST_F(GalleryViewTest, HoldOnAPageStripTurnsThePageWithTheDragAlive) {
  w_->set_wall_page_count(3);
  ASSERT_TRUE(Move(PreviewX(4), PreviewY(4)));
  ASSERT_TRUE(PumpUntil([] { return w_->get_hover_tile_index() == 4; }));
  ASSERT_TRUE(RunXdotool({"mousedown", "1"}));
  ASSERT_TRUE(Move(PreviewX(4) + 200, PreviewY(4)));
  ASSERT_TRUE(PumpUntil([] { return w_->get_tile_drag_active(); }));
  EXPECT_EQ(WaitForPixels({{kWidth - 16, 20, Over(0x76aeea14, 0xffffff), "right strip, dim", 3}, {16, 20, 0xffffff, "no left strip on page 1"}}), "");
  const auto held = Clock::now();
  ASSERT_TRUE(Move(kWidth - 12, PreviewY(4)));
  ASSERT_TRUE(PumpUntil([] { return w_->get_drag_page_turn() == 1; }));
  EXPECT_EQ(WaitForPixels({{kWidth - 16, 20, Over(0x76aeea38, 0xffffff), "right strip lit", 3}}), "");
  ASSERT_TRUE(WaitAction({"page", "next"}, milliseconds(3000)));
  EXPECT_GE(Clock::now() - held, milliseconds(700));
  EXPECT_EQ(w_->get_page_turn_page(), 1);

  // The application turns the page: the drag goes on and the next turn
  // comes another 700 ms later.
  actions_.clear();
  w_->set_wall_page_index(1);
  const auto turned = Clock::now();
  ASSERT_TRUE(WaitAction({"page", "next"}, milliseconds(3000)));
  EXPECT_GE(Clock::now() - turned, milliseconds(650));
  EXPECT_TRUE(w_->get_tile_drag_active());
  EXPECT_EQ(WaitForPixels({{16, 20, Over(0x76aeea14, 0xffffff), "left strip now shown", 3}}), "");

  // Any other page change cancels the drag.
  w_->set_wall_page_index(0);
  ASSERT_TRUE(PumpUntil([] { return !w_->get_tile_drag_active(); }));
  ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
  EXPECT_TRUE(swaps_.empty());

  // Escape cancels a pressed tile: the gallery took the keyboard on the press.
  ASSERT_TRUE(Move(PreviewX(1), PreviewY(1)));
  ASSERT_TRUE(PumpUntil([] { return w_->get_hover_tile_index() == 1; }));
  ASSERT_TRUE(testing::FocusWindowUnderPointer());
  ASSERT_TRUE(RunXdotool({"mousedown", "1"}));
  ASSERT_TRUE(Move(PreviewX(1) + 50, PreviewY(1)));
  ASSERT_TRUE(PumpUntil([] { return w_->get_tile_drag_active(); }));
  ASSERT_TRUE(testing::PressKey("Escape"));
  ASSERT_TRUE(PumpUntil([] { return !w_->get_tile_drag_active() && w_->get_drag_device_id() == ""; }));
  ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
}


struct KeyCall {
  std::string text;
  bool pressed, control, alt, meta, shift;
  bool operator==(const KeyCall&) const = default;
};
struct PointerCall {
  int button, kind;
  float x, y;
};

class GalleryFocusViewTest : public GalleryViewTest {
 protected:
  void SetUp() override {
    GalleryViewTest::SetUp();
    keys_.clear();
    pointers_.clear();
    scrolls_.clear();
    w_->on_forward_key_event([this](const SharedString& text, bool pressed, bool control, bool alt, bool meta, bool shift) {
      keys_.push_back({text, pressed, control, alt, meta, shift});
    });
    w_->on_forward_pointer_event([this](int b, int k, float x, float y) { pointers_.push_back({b, k, x, y}); });
    w_->on_forward_scroll_event([this](float dx, float dy, float x, float y) { scrolls_.push_back({dx, dy, x, y}); });
    Focus(Tile(1));
  }
  void TearDown() override {
    w_->global<RemoteCursor>().invoke_reset_pointer();
    GalleryViewTest::TearDown();
  }
  void Focus(const GalleryTile& tile) {
    w_->set_focused_device(tile);
    ASSERT_TRUE(PumpUntil([] { return w_->get_rail_shown(); }));
    PumpFor(milliseconds(30));
  }
  // The primary button is the header's last 100 px, the group-control
  // button sits 8 px before it.
  static int PrimaryX() { return HeaderEnd() - 50; }
  static int GroupX() { return HeaderEnd() - 100 - 8 - 20; }
  // The video panel's inner area (the input area), in screen coordinates.
  static double InputTop() { return 12 + w_->get_focus_video_top() + 4; }
  static constexpr double kInputLeft = 29 + 4;

  std::vector<KeyCall> keys_;
  std::vector<PointerCall> pointers_;
  std::vector<std::tuple<float, float, float, float>> scrolls_;
};

// The header's chip colour and what its two buttons do, by device state.
TEST_F(GalleryFocusViewTest, HeaderStatesAsATable) {
  struct Case {
    const char* what;
    bool connected, preview, stale, controlling, group;
    const char* primary;  // "" when the button is disabled
    const char* group_action;
    uint32_t chip;
  } cases[] = {
      {"not connected", false, false, false, false, false, "connect", "", 0xf0f2f5},
      {"live", true, true, false, false, false, "control", "group-control", 0xf0f2f5},
      {"controlling", true, true, false, true, false, "release", "group-control", 0xe7f1fd},
      {"stale picture", true, true, true, false, false, "", "", 0xf0f2f5},
      {"group control", true, true, false, true, true, "release", "group-release", 0xe7f1fd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GalleryTile tile = Tile(1, c.connected);
    tile.use_preview = c.preview;
    tile.stale_preview = c.stale;
    w_->set_focused_device(tile);
    w_->set_focus_controlling(c.controlling);
    w_->set_group_control_active(c.group);
    PumpFor(milliseconds(40));
    // The chip lies left of the group-control button.
    const Image shot = testing::WaitForSettledScreen(kWidth, 40);
    EXPECT_TRUE(testing::FindColour(shot, 90, 14, GroupX() - 40, 34, c.chip, 1).found()) << "chip colour";
    EXPECT_EQ(testing::PixelAt(shot, PrimaryX() - 40, 16), c.primary[0] ? 0xa8d0fau : 0xf1f5f9u) << "primary fill";
    actions_.clear();
    ASSERT_TRUE(testing::ClickAt(PrimaryX(), 24));
    ASSERT_TRUE(testing::ClickAt(GroupX(), 24));
    // A click on Back always answers: the positive control for the disabled cases.
    ASSERT_TRUE(testing::ClickAt(29 + 26, 24));
    ASSERT_TRUE(WaitAction({"focus", ""}));
    std::vector<Action> expected;
    if (c.primary[0]) expected.emplace_back(c.primary, "100000001");
    if (c.group_action[0]) expected.emplace_back(c.group_action, "100000001");
    expected.emplace_back("focus", "");
    EXPECT_EQ(actions_, expected);
  }
}

// The rail shows every other member; a slot click focuses that one. With a
// single member there is no rail and the video starts right under the header.
// A rail slot's device card is anchored at the pointer, as on the wall;
// a picture of another shape keeps its own in the slot's frame.
TEST_F(GalleryFocusViewTest, ARailSlotsCardSitsAtThePointerAndItsPictureKeepsItsShape) {
  std::vector<GalleryTile> tiles = Tiles(3);
  tiles[0].video_frame = Solid(40, 30, kTileColours[0]);
  w_->set_gallery_tiles(tiles);
  // Slot 0's 126 x 70.875 frame at (38, 53): a 4:3 picture leaves 15.75 px
  // of frame on each side.
  EXPECT_EQ(WaitForPixels({{38 + 7, 53 + 35, 0x24272d, "frame beside the 4:3 picture"},
                           {38 + 63, 53 + 35, kTileColours[0], "the picture in the middle"}}),
            "");
  ASSERT_TRUE(Move(173 + 70, 48 + 40));
  ASSERT_TRUE(PumpUntil([] { return w_->get_hover_device_id() == "100000002"; }));
  PumpUntil([] { return std::abs(w_->get_hover_card_y() - (48 + 40)) <= 1; });
  EXPECT_NEAR(w_->get_hover_card_x(), 173 + 70, 1.0);
  EXPECT_NEAR(w_->get_hover_card_y(), 48 + 40, 1.0);
  ASSERT_TRUE(Move(500, int(InputTop() + 200)));
  ASSERT_TRUE(PumpUntil([] { return w_->get_hover_device_id() == ""; }));
}

TEST_F(GalleryFocusViewTest, RailSlotsFocusTheirDevice) {
  // Slots are 144 px (126 px previews at the 70.875 px rail), the focused
  // one takes no room: slot 0 at 29, slot 2 at 173.
  Image shot;
  EXPECT_EQ(WaitForPixels({{29 + 4 + 5 + 63, 48 + 5 + 35, kTileColours[0], "slot 0 preview"},
                           {173 + 4 + 5 + 63, 48 + 5 + 35, kTileColours[2], "slot 2 preview, the focused one closed up"},
                           {500, int(InputTop() + 200), kTileColours[1], "focused device's picture"}},
                          &shot),
            "");
  SaveShot(testing::WaitForSettledScreen(kWidth, kHeight), "gallery_focus_view");
  ASSERT_TRUE(testing::ClickAt(173 + 70, 48 + 40));
  ASSERT_TRUE(WaitAction({"focus", "100000002"}));
  EXPECT_EQ(w_->get_hover_device_id(), "") << "a click hides the device card";

  w_->set_gallery_tiles(Tiles(1));
  ASSERT_TRUE(PumpUntil([] { return !w_->get_rail_shown(); }));
  EXPECT_EQ(w_->get_focus_video_top(), 36);
  EXPECT_EQ(w_->get_focus_area_height(), kHeight - 58 - 36);
  // Back to the wall when nothing is focused.
  w_->set_focused_device(GalleryTile{});
  EXPECT_EQ(WaitForPixels({{PreviewX(0), PreviewY(0), kTileColours[0], "wall again"}}), "");
}

// While controlling, the video area forwards keys, pointer and wheel; the
// release chord releases instead; a modal prompt stops all of it.
TEST_F(GalleryFocusViewTest, ControllingForwardsInputUntilReleased) {
  w_->set_focus_controlling(true);
  const int x = 400, y = int(InputTop() + 150);
  ASSERT_TRUE(Move(x, y));
  ASSERT_TRUE(testing::FocusWindowUnderPointer());
  ASSERT_TRUE(PumpUntil([] { return w_->get_input_has_focus(); })) << "taking control moves the keyboard into the video";

  ASSERT_TRUE(testing::PressKey("a"));
  ASSERT_TRUE(PumpUntil([&] { return keys_.size() >= 2; }));
  EXPECT_EQ(keys_[0], (KeyCall{"a", true, false, false, false, false}));
  EXPECT_EQ(keys_[1], (KeyCall{"a", false, false, false, false, false}));
  keys_.clear();
  ASSERT_TRUE(testing::PressKey("shift+b"));
  ASSERT_TRUE(PumpUntil([&] { return std::any_of(keys_.begin(), keys_.end(), [](const KeyCall& k) { return k.text == "B" && k.pressed; }); }));
  EXPECT_TRUE(std::any_of(keys_.begin(), keys_.end(), [](const KeyCall& k) { return k.text == "B" && k.shift; }));
  // Escape alone goes to the device.
  keys_.clear();
  ASSERT_TRUE(testing::PressKey("Escape"));
  ASSERT_TRUE(PumpUntil([&] { return !keys_.empty(); }));
  EXPECT_EQ(keys_[0].text, "\x1b");

  // Moves come as kind 3 with no button; the click as down (1) and up (2)
  // of button 1.
  pointers_.clear();
  ASSERT_TRUE(Move(x + 10, y));
  ASSERT_TRUE(PumpUntil([&] { return !pointers_.empty(); }));
  EXPECT_EQ(pointers_.back().kind, 3);
  EXPECT_NEAR(pointers_.back().x, x + 10 - kInputLeft, 1.5);
  pointers_.clear();
  ASSERT_TRUE(RunXdotool({"click", "1"}));
  std::vector<PointerCall> presses;
  ASSERT_TRUE(PumpUntil([&] {
    presses.clear();
    std::copy_if(pointers_.begin(), pointers_.end(), std::back_inserter(presses), [](const PointerCall& p) { return p.kind != 3; });
    return presses.size() >= 2;
  }));
  EXPECT_EQ(presses[0].button, 1);
  EXPECT_EQ(presses[0].kind, 1) << "down";
  EXPECT_NEAR(presses[0].x, x + 10 - kInputLeft, 1.5);
  EXPECT_NEAR(presses[0].y, y - InputTop(), 1.5);
  EXPECT_EQ(presses[1].button, 1);
  EXPECT_EQ(presses[1].kind, 2) << "up";
  ASSERT_TRUE(RunXdotool({"click", "5"}));
  ASSERT_TRUE(PumpUntil([&] { return !scrolls_.empty(); }));
  EXPECT_LT(std::get<1>(scrolls_[0]), 0) << "wheel down scrolls towards negative y";
  EXPECT_NEAR(std::get<2>(scrolls_[0]), x + 10 - kInputLeft, 1.5);

  // Modal prompt open: nothing is forwarded; after it closes the next key
  // is (the positive control).
  w_->set_modal_open(true);
  keys_.clear();
  pointers_.clear();
  scrolls_.clear();
  ASSERT_TRUE(testing::PressKey("m"));
  ASSERT_TRUE(RunXdotool({"click", "1"}));
  ASSERT_TRUE(RunXdotool({"click", "4"}));
  PumpFor(milliseconds(80));
  w_->set_modal_open(false);
  ASSERT_TRUE(testing::PressKey("n"));
  ASSERT_TRUE(PumpUntil([&] { return !keys_.empty(); }));
  EXPECT_EQ(keys_[0].text, "n");
  EXPECT_TRUE(pointers_.empty());
  EXPECT_TRUE(scrolls_.empty());

  // The release chord: meta with control (or shift) and Escape.
  for (const char* chord : {"super+ctrl+Escape", "super+shift+Escape"}) {
    SCOPED_TRACE(chord);
    actions_.clear();
    keys_.clear();
    ASSERT_TRUE(testing::PressKey(chord));
    ASSERT_TRUE(WaitAction({"release", ""}));
    EXPECT_FALSE(std::any_of(keys_.begin(), keys_.end(), [](const KeyCall& k) { return k.text == "\x1b" && k.pressed; }));
  }

  // Not controlling: nothing is forwarded, a key included.
  w_->set_focus_controlling(false);
  keys_.clear();
  ASSERT_TRUE(testing::PressKey("z"));
  ASSERT_TRUE(RunXdotool({"click", "1"}));
  PumpFor(milliseconds(80));
  w_->set_focus_controlling(true);
  ASSERT_TRUE(PumpUntil([] { return w_->get_input_has_focus(); }));
  ASSERT_TRUE(testing::PressKey("y"));
  ASSERT_TRUE(PumpUntil([&] { return !keys_.empty(); }));
  EXPECT_EQ(keys_[0].text, "y");
}

// The controlled device's pointer: the arrow at the remote position, only
// while the pointer is over the video and the device draws one.
TEST_F(GalleryFocusViewTest, RemotePointerArrowFollowsTheRemotePosition) {
  w_->set_focus_controlling(true);
  w_->set_remote_cursor_shape(3);
  ASSERT_TRUE(Move(600, InputTop() + 300));
  w_->global<RemoteCursor>().set_pointer_x(100);
  w_->global<RemoteCursor>().set_pointer_y(80);
  const int ax = int(kInputLeft + 100 + 3), ay = int(InputTop() + 80 + 12);
  EXPECT_EQ(WaitForPixels({{ax, ay, 0x202020, "arrow body"}}), "");
  // Shape 1 without the plain-arrow flag: the device shows no pointer.
  w_->set_remote_cursor_shape(1);
  EXPECT_EQ(WaitForPixels({{ax, ay, kTileColours[1], "no arrow"}}), "");
  w_->global<RemoteCursor>().set_use_default_cursor(true);
  EXPECT_EQ(WaitForPixels({{ax, ay, 0x202020, "plain arrow"}}), "");
  // Leaving the video clears the remote pointer.
  ASSERT_TRUE(Move(500, 630));
  ASSERT_TRUE(PumpUntil([] { return w_->global<RemoteCursor>().get_pointer_x() < 0; }));
}



// In a gallery narrower than the 320 px hint card the card keeps 8 px
// from both edges instead of running past the right one.
TEST_F(GalleryViewTest, ResizeHintStaysInsideANarrowGallery) {
  w_->set_window_width(300);
  w_->set_gallery_tiles(Tiles(2));
  w_->set_wall_tile_count(2);
  ASSERT_TRUE(PumpUntil([] { return w_->get_wall_columns() == 1; }));
  ASSERT_TRUE(Move(kWallX + 216, kWallY + 52));
  ASSERT_TRUE(PumpUntil([] { return w_->get_hover_card_visible(); }));
  // The card's top is 64 px below the pointer's y within the wall; y 130
  // is the middle of its single line.
  EXPECT_EQ(WaitForPixels({{10, 130, Over(0x22252bf2, 0xffffff), "card from x 8", 3},
                           {289, 130, Over(0x22252bf2, 0xffffff), "to 292", 3},
                           {295, 130, 0xffffff, "not past it"}}),
            "");
  w_->set_window_width(kWidth);
}

// An empty wall shows its hint in place of the grid.
TEST_F(GalleryViewTest, EmptyWallShowsItsHint) {
  w_->set_gallery_tiles(std::vector<GalleryTile>{});
  w_->set_wall_tile_count(0);
  EXPECT_TRUE(PumpUntil([] {
    const Image shot = testing::GrabScreen(kWidth, kHeight);
    return testing::FindColour(shot, 300, 300, 700, 340, 0x808080, 40, 1).found()
        && testing::PixelAt(shot, int(kWallX + kCellW), kWallY + 100) == 0xffffff;
  })) << "grey hint centred in the wall, no dividers";
}

class GalleryToolbarTest : public GalleryViewTest {
 protected:
  void SetUp() override {
    GalleryViewTest::SetUp();
    w_->set_ip_direct_enabled(false);
    w_->set_larvion_group_names(std::vector<SharedString>{"All devices", "Lab", "Office"});
    w_->set_larvion_group_index(0);
    w_->on_add_device([this](const SharedString& id, const SharedString& password, const SharedString& group, bool remember, bool by_ip) {
      adds_.push_back({id, password, group, remember, by_ip});
      return add_result_;
    });
    w_->on_add_recent_devices([this](const SharedString& group) {
      recent_adds_.push_back(group);
      return true;
    });
    adds_.clear();
    recent_adds_.clear();
  }
  void TearDown() override {
    RunXdotool({"key", "Escape"});
    GalleryViewTest::TearDown();
    w_->set_selection_mode(false);
  }
  // The vertical borders of the outlined buttons at the right end of the
  // toolbar, right to left: Select's right and left, then the Add menu's.
  static std::vector<int> ToolbarBordersFromRight() {
    const Image shot = testing::WaitForSettledScreen(kWidth, 40);
    std::vector<int> xs;
    for (int x = HeaderEnd() - 1; x > 200; --x) {
      if (testing::Near(testing::PixelAt(shot, x, 24), 0xcbd5e1, 8) && (xs.empty() || xs.back() - x > 2)) xs.push_back(x);
    }
    return xs;
  }
  static int AddMenuX() { return ToolbarBordersFromRight().at(2) - 15; }

  struct AddCall {
    std::string id, password, group;
    bool remember, by_ip;
    bool operator==(const AddCall&) const = default;
  };
  std::vector<AddCall> adds_;
  std::vector<std::string> recent_adds_;
  bool add_result_ = true;
};

// The Add menu opens below its button, moves its highlight with the arrow
// keys over enabled rows only, and opens the dialogs.
TEST_F(GalleryToolbarTest, AddMenuKeyboardAndRows) {
  const int menu_x = AddMenuX();
  ASSERT_TRUE(Move(menu_x, 24));
  ASSERT_TRUE(testing::FocusWindowUnderPointer());
  ASSERT_TRUE(RunXdotool({"click", "1"}));
  ASSERT_TRUE(PumpUntil([] { return w_->get_add_menu_open(); }));
  EXPECT_EQ(actions_, (std::vector<Action>{{"release", ""}})) << "control is released before the menu opens";
  // Rows of 30 px from 4 px inside the 232 px menu, which is right-aligned
  // with the button; row 0 is highlighted on opening.
  // (row_x, row_y(i)) lies right of every caption.
  const int row_x = menu_x - 5;
  const auto row_y = [](int i) { return 36 + 4 + 4 + 30 * i + 15; };
  EXPECT_EQ(WaitForPixels({{row_x, row_y(0), 0xe2e8f0, "row 0 highlighted"}, {row_x, row_y(2), 0xffffff, "row 2 not"}}), "");
  // Down onto the disabled "Add by IP": not drawn highlighted, Return does nothing.
  ASSERT_TRUE(testing::PressKey("Down"));
  EXPECT_EQ(WaitForPixels({{row_x, row_y(1), 0xffffff, "disabled row never highlighted"}, {row_x, row_y(0), 0xffffff, "row 0 left"}}), "");
  ASSERT_TRUE(testing::PressKey("Return"));
  PumpFor(milliseconds(60));
  EXPECT_TRUE(w_->get_add_menu_open());
  // Down twice stops at the last row; Return opens the recent picker.
  ASSERT_TRUE(testing::PressKey("Down"));
  ASSERT_TRUE(testing::PressKey("Down"));
  EXPECT_EQ(WaitForPixels({{row_x, row_y(2), 0xe2e8f0, "last row highlighted"}}), "");
  actions_.clear();
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(PumpUntil([] { return w_->get_recent_dialog_open(); }));
  EXPECT_FALSE(w_->get_add_menu_open());
  ASSERT_TRUE(WaitAction({"release", ""}));
  EXPECT_EQ(actions_.front(), Action("recent-open", ""));
  // Cancel closes the picker: one "recent-close".
  actions_.clear();
  ASSERT_TRUE(testing::ClickAt(280 + 192 + 36, 131 + 336 + 12));
  ASSERT_TRUE(WaitAction({"recent-close", ""}));
  EXPECT_EQ(actions_.size(), 1u);

  // Escape closes an open menu; a click outside it does too, without
  // reaching the tile beneath.
  ASSERT_TRUE(testing::ClickAt(menu_x, 24));
  ASSERT_TRUE(PumpUntil([] { return w_->get_add_menu_open(); }));
  ASSERT_TRUE(testing::PressKey("Escape"));
  ASSERT_TRUE(PumpUntil([] { return !w_->get_add_menu_open(); }));
  ASSERT_TRUE(testing::ClickAt(menu_x, 24));
  ASSERT_TRUE(PumpUntil([] { return w_->get_add_menu_open(); }));
  actions_.clear();
  ASSERT_TRUE(testing::ClickAt(PreviewX(0), PreviewY(0)));
  ASSERT_TRUE(PumpUntil([] { return !w_->get_add_menu_open(); }));
  PumpFor(milliseconds(60));
  EXPECT_TRUE(actions_.empty());

  // With IP connections allowed the second row opens the dialog by address.
  w_->set_ip_direct_enabled(true);
  ASSERT_TRUE(testing::ClickAt(menu_x, 24));
  ASSERT_TRUE(PumpUntil([] { return w_->get_add_menu_open(); }));
  actions_.clear();
  ASSERT_TRUE(testing::ClickAt(row_x, row_y(1)));
  ASSERT_TRUE(PumpUntil([] { return w_->get_add_dialog_open(); }));
  EXPECT_TRUE(w_->get_add_by_ip());
  EXPECT_EQ(actions_, (std::vector<Action>{{"add-open", ""}, {"release", ""}}));
  ASSERT_TRUE(testing::ClickAt(300 + 136 + 36, 167 + 274));
  ASSERT_TRUE(PumpUntil([] { return !w_->get_add_dialog_open(); }));
}

// The gallery's reset (the window's when the hub closes or another
// server's history comes in) leaves no menu, picker, dialog or
// confirmation open; a closed picker still says it closed.
TEST_F(GalleryToolbarTest, TheResetClosesEveryMenuDialogAndConfirmation) {
  const int menu_x = AddMenuX();
  const int row_x = menu_x - 5;
  const auto row_y = [](int i) { return 36 + 4 + 4 + 30 * i + 15; };
  ASSERT_TRUE(Move(menu_x, 24));
  ASSERT_TRUE(testing::FocusWindowUnderPointer());
  ASSERT_TRUE(RunXdotool({"click", "1"}));
  ASSERT_TRUE(PumpUntil([] { return w_->get_add_menu_open(); }));
  w_->invoke_reset_view_state();
  ASSERT_TRUE(PumpUntil([] { return !w_->get_add_menu_open(); }));

  ASSERT_TRUE(testing::ClickAt(menu_x, 24));
  ASSERT_TRUE(PumpUntil([] { return w_->get_add_menu_open(); }));
  ASSERT_TRUE(testing::ClickAt(row_x, row_y(2)));
  ASSERT_TRUE(PumpUntil([] { return w_->get_recent_dialog_open(); }));
  actions_.clear();
  w_->invoke_reset_view_state();
  ASSERT_TRUE(PumpUntil([] { return !w_->get_recent_dialog_open(); }));
  ASSERT_TRUE(WaitAction({"recent-close", ""}));

  w_->set_ip_direct_enabled(true);
  ASSERT_TRUE(testing::ClickAt(menu_x, 24));
  ASSERT_TRUE(PumpUntil([] { return w_->get_add_menu_open(); }));
  ASSERT_TRUE(testing::ClickAt(row_x, row_y(1)));
  ASSERT_TRUE(PumpUntil([] { return w_->get_add_dialog_open(); }));
  w_->invoke_reset_view_state();
  ASSERT_TRUE(PumpUntil([] { return !w_->get_add_dialog_open(); }));

  w_->invoke_open_confirmation("disconnect", "Disconnect");
  ASSERT_TRUE(PumpUntil([] { return w_->get_confirm_visible(); }));
  w_->invoke_reset_view_state();
  ASSERT_TRUE(PumpUntil([] { return !w_->get_confirm_visible(); }));
  EXPECT_EQ(w_->get_pending_action(), "");
  EXPECT_EQ(w_->get_pending_action_title(), "");
  EXPECT_FALSE(w_->get_group_picker_open());
  EXPECT_FALSE(w_->get_layout_editing());
  EXPECT_FALSE(w_->get_tile_drag_active());
}

// A label longer than its button is cut short inside it: the card between
// the picker's two buttons stays white.
TEST_F(GalleryToolbarTest, ALongButtonLabelStaysInsideItsButton) {
  std::vector<SharedString> texts(testing::kEnglishGalleryTexts.begin(), testing::kEnglishGalleryTexts.end());
  texts[52] = "";
  texts[33] = "Cancel and go back to the gallery without adding anything";
  w_->global<GalleryStrings>().set_texts(texts);
  const int menu_x = AddMenuX();
  ASSERT_TRUE(testing::ClickAt(menu_x, 24));
  ASSERT_TRUE(PumpUntil([] { return w_->get_add_menu_open(); }));
  ASSERT_TRUE(testing::ClickAt(menu_x, 44 + 60 + 15));
  ASSERT_TRUE(PumpUntil([] { return w_->get_recent_dialog_open(); }));
  // Card (280, 131): Cancel at x 192..264, the submit button from 274, both
  // at y 336..360 of the card.
  const Image shot = testing::WaitForSettledScreen(kWidth, kHeight);
  int ink = 0;
  for (int y = 131 + 338; y < 131 + 358; ++y) {
    for (int x = 280 + 160; x < 280 + 190; ++x) ink += !testing::Near(testing::PixelAt(shot, x, y), 0xffffff, 6);
    for (int x = 280 + 266; x < 280 + 272; ++x) ink += !testing::Near(testing::PixelAt(shot, x, y), 0xffffff, 6);
  }
  EXPECT_EQ(ink, 0);
  if (ink) SaveShot(shot, "gallery_picker_long_label");
  ASSERT_TRUE(testing::ClickAt(280 + 192 + 36, 131 + 336 + 12));
  ASSERT_TRUE(PumpUntil([] { return !w_->get_recent_dialog_open(); }));
  texts[33] = testing::kEnglishGalleryTexts[33];
  w_->global<GalleryStrings>().set_texts(texts);
}

// The add dialog by device ID: the field takes digits only, the button
// needs an ID and a password, Return in the group field submits anyway,
// a refusal keeps the dialog open.
TEST_F(GalleryToolbarTest, AddDeviceDialogSubmitRules) {
  const int menu_x = AddMenuX();
  ASSERT_TRUE(testing::ClickAt(menu_x, 24));
  ASSERT_TRUE(PumpUntil([] { return w_->get_add_menu_open(); }));
  ASSERT_TRUE(testing::ClickAt(menu_x, 44 + 15));
  ASSERT_TRUE(PumpUntil([] { return w_->get_add_dialog_open(); }));
  EXPECT_FALSE(w_->get_add_by_ip());
  // The card: (300, 167), 400 x 306; fields end at x 682.
  const int field_x = 300 + 300;
  ASSERT_TRUE(testing::FocusWindowUnderPointer());
  ASSERT_TRUE(testing::ClickAt(field_x, 167 + 71));
  ASSERT_TRUE(testing::TypeText("12ab34"));
  const int submit_x = 300 + 218 + 82, submit_y = 167 + 274;
  Image shot;
  EXPECT_EQ(WaitForPixels({{submit_x - 70, submit_y - 10, 0xf1f5f9, "submit pale without a password"}}, &shot), "");
  SaveShot(testing::WaitForSettledScreen(kWidth, kHeight), "gallery_add_dialog");
  ASSERT_TRUE(testing::ClickAt(submit_x, submit_y));
  // Return moves from the ID to the password and on to the group field,
  // where it submits even so.
  add_result_ = false;
  w_->set_larvion_notice_text("Enter the device password");
  ASSERT_TRUE(testing::ClickAt(field_x, 167 + 71));
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(testing::TypeText("Lab"));
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(PumpUntil([&] { return adds_.size() == 1; }));
  EXPECT_EQ(adds_[0], (AddCall{"1234", "", "Lab", false, false})) << "digits only, and the pale button sent nothing";
  EXPECT_TRUE(w_->get_add_dialog_open()) << "a refusal keeps the dialog";
  EXPECT_TRUE(PumpUntil([] {
    return testing::FindColour(testing::GrabScreen(kWidth, kHeight), 318, 383, 682, 411, 0x8e4740, 40, 1).found();
  })) << "notice line";
  // Password typed, remember ticked through its label: the button submits.
  add_result_ = true;
  ASSERT_TRUE(testing::ClickAt(field_x, 167 + 115));
  ASSERT_TRUE(testing::TypeText("s3cret"));
  EXPECT_EQ(WaitForPixels({{submit_x - 70, submit_y - 10, 0xa8d0fa, "submit enabled"}}), "");
  ASSERT_TRUE(testing::ClickAt(300 + 170 + 27 + 20, 167 + 198));
  ASSERT_TRUE(testing::ClickAt(submit_x, submit_y));
  ASSERT_TRUE(PumpUntil([&] { return adds_.size() == 2; }));
  EXPECT_EQ(adds_[1], (AddCall{"1234", "s3cret", "Lab", true, false}));
  ASSERT_TRUE(PumpUntil([] { return !w_->get_add_dialog_open(); }));
  w_->set_larvion_notice_text("");
}

// The recent-device picker: row clicks ask to pick, rows on the wall are
// inert, select-all asks for all, submit passes the group field.
TEST_F(GalleryToolbarTest, RecentPickerRowsAndSubmit) {
  std::vector<GalleryRecentDevice> rows;
  for (int i = 0; i < 5; ++i) {
    GalleryRecentDevice d;
    d.device_id = std::to_string(200000000 + i);
    d.name = "Recent " + std::to_string(i);
    d.placed = i == 0;
    d.picked = i <= 1;
    d.reachable = i == 2;
    rows.push_back(d);
  }
  w_->set_gallery_recent_devices(rows);
  w_->set_recent_device_count(4);
  w_->set_recent_selected_count(1);
  w_->set_recent_group_name("Lab");
  const int menu_x = AddMenuX();
  ASSERT_TRUE(testing::ClickAt(menu_x, 24));
  ASSERT_TRUE(PumpUntil([] { return w_->get_add_menu_open(); }));
  ASSERT_TRUE(testing::ClickAt(menu_x, 44 + 60 + 15));
  ASSERT_TRUE(PumpUntil([] { return w_->get_recent_dialog_open(); }));
  // Card (280, 131); the list's rows from (299, 234), 44 px each.
  const auto row_y = [](int i) { return 131 + 102 + 1 + 44 * i + 22; };
  Image shot;
  EXPECT_EQ(WaitForPixels({{299 + 200, row_y(0), 0xf1f5f9, "placed row"}, {299 + 200, row_y(1), 0xdbeafe, "picked row"},
                           {299 + 200, row_y(2), 0xffffff, "other row"}},
                          &shot),
            "");
  SaveShot(testing::WaitForSettledScreen(kWidth, kHeight), "gallery_recent_picker");
  actions_.clear();
  ASSERT_TRUE(testing::ClickAt(299 + 200, row_y(0)));
  ASSERT_TRUE(testing::ClickAt(299 + 8 + 10, row_y(2)));  // on the check box: the row takes it
  ASSERT_TRUE(WaitAction({"recent-select", "200000002"}));
  EXPECT_EQ(actions_.size(), 1u) << "the placed row ignores its click";
  ASSERT_TRUE(testing::ClickAt(280 + 18 + 40, 131 + 74 + 10));
  ASSERT_TRUE(WaitAction({"recent-all", ""}));
  // The list scrolls: five rows of 44 px in 158 px.
  ASSERT_TRUE(Move(299 + 200, row_y(1)));
  ASSERT_TRUE(RunXdotool({"click", "5"}));
  ASSERT_TRUE(PumpUntil([] { return w_->get_recent_dialog_open(); }));
  ASSERT_TRUE(testing::ClickAt(280 + 274 + 74, 131 + 336 + 12));
  ASSERT_TRUE(PumpUntil([&] { return recent_adds_.size() == 1; }));
  EXPECT_EQ(recent_adds_[0], "Lab");
  ASSERT_TRUE(PumpUntil([] { return !w_->get_recent_dialog_open(); }));
  ASSERT_TRUE(WaitAction({"recent-close", ""}));
}

// A dialog's backdrop keeps the wheel from the controlled member beneath
// it; once the dialog closes the wheel reaches the member again.
TEST_F(GalleryToolbarTest, ADialogsBackdropKeepsTheWheelFromTheMemberBeneath) {
  struct Case {
    const char* what;
    int row_y;  // the Add menu row that opens the dialog
    int cancel_x, cancel_y;
  } cases[] = {
      {"add by device ID", 44 + 15, 300 + 136 + 36, 167 + 274},
      {"recent-device picker", 44 + 60 + 15, 280 + 192 + 36, 131 + 336 + 12},
  };
  // Each forwarded wheel notes whether a dialog was up when it came.
  const auto under_dialog = std::make_shared<std::vector<bool>>();
  w_->on_forward_scroll_event([under_dialog](float, float, float, float) {
    under_dialog->push_back(w_->get_add_dialog_open() || w_->get_recent_dialog_open());
  });
  const auto dialog_open = [] { return w_->get_add_dialog_open() || w_->get_recent_dialog_open(); };
  const int menu_x = AddMenuX();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    w_->set_focus_controlling(false);
    w_->set_focused_device(GalleryTile{});
    ASSERT_TRUE(PumpUntil([] { return !w_->get_rail_shown(); }));
    ASSERT_TRUE(testing::ClickAt(menu_x, 24));
    ASSERT_TRUE(PumpUntil([] { return w_->get_add_menu_open(); }));
    ASSERT_TRUE(testing::ClickAt(menu_x, c.row_y));
    ASSERT_TRUE(PumpUntil(dialog_open));
    // The hub focuses a member and takes control while the dialog is up.
    w_->set_focused_device(Tile(1));
    w_->set_focus_controlling(true);
    ASSERT_TRUE(PumpUntil([] { return w_->get_rail_shown(); }));
    // Inside the member's video, left of the dialog's card.
    const int x = 100, y = int(12 + w_->get_focus_video_top() + 4 + 150);
    under_dialog->clear();
    ASSERT_TRUE(testing::TurnWheel(x, y, 1));
    ASSERT_TRUE(testing::ClickAt(c.cancel_x, c.cancel_y));
    ASSERT_TRUE(PumpUntil([&] { return !dialog_open(); }));
    ASSERT_TRUE(testing::TurnWheel(x, y, 1));
    ASSERT_TRUE(PumpUntil([&] { return !under_dialog->empty(); })) << "the wheel reaches the member after the dialog";
    EXPECT_TRUE(std::none_of(under_dialog->begin(), under_dialog->end(), [](bool b) { return b; }));
  }
  w_->set_focus_controlling(false);
  w_->set_focused_device(GalleryTile{});
  w_->on_forward_scroll_event([](float, float, float, float) {});
}

// The selection toolbar's Disconnect asks first; Cancel keeps everything,
// Confirm sends the action for the selection; the backdrop swallows clicks.
TEST_F(GalleryToolbarTest, ConfirmationBeforeDisconnectingTheSelection) {
  std::vector<GalleryActionDevice> devices(2);
  devices[0].device_id = "100000000";
  devices[0].name = "Desk 0";
  devices[0].session_active = true;
  devices[1].device_id = "100000001";
  devices[1].lan_endpoint = "10.0.0.9:52888";
  devices[1].name = "Desk 1";
  w_->set_gallery_action_devices(devices);
  w_->set_pending_action_device_count(2);
  w_->invoke_open_confirmation("disconnect", "Disconnect");
  ASSERT_TRUE(PumpUntil([] { return w_->get_confirm_visible(); }));
  // Two rows: a 106 px list, a 224 px card at (320, 208).
  const int buttons_y = 208 + 106 + 72 + 14;
  Image shot;
  EXPECT_EQ(WaitForPixels({{320 + 234 + 54, buttons_y - 10, 0xa8d0fa, "confirm button"},
                           // Each badge beside its row's name, the address under both.
                           {320 + 21 + 306 - 104 - 12 + 3, 208 + 59 + 17, 0xeaf6ee, "connected badge"},
                           {320 + 21 + 306 - 104 - 12 + 3, 208 + 59 + 52 + 17, 0xf0f2f5, "not connected badge"}},
                          &shot),
            "");
  SaveShot(testing::WaitForSettledScreen(kWidth, kHeight), "gallery_confirmation");
  ASSERT_TRUE(testing::ClickAt(60, 300));
  ASSERT_TRUE(testing::ClickAt(320 + 152 + 36, buttons_y));
  ASSERT_TRUE(PumpUntil([] { return !w_->get_confirm_visible(); }));
  EXPECT_TRUE(actions_.empty()) << "the backdrop and Cancel send nothing";
  w_->invoke_open_confirmation("disconnect", "Disconnect");
  ASSERT_TRUE(PumpUntil([] { return w_->get_confirm_visible(); }));
  ASSERT_TRUE(testing::ClickAt(320 + 234 + 54, buttons_y));
  ASSERT_TRUE(WaitAction({"disconnect", ""}));
  EXPECT_FALSE(w_->get_confirm_visible());
}

// The group picker: opens under its box, keys move the choice and scroll
// to it, F2 and Delete never act on the first entry.
TEST_F(GalleryToolbarTest, GroupPickerKeysScrollRenameAndDelete) {
  std::vector<SharedString> names{"All devices"};
  for (int i = 1; i < 8; ++i) names.push_back("Group " + std::to_string(i));
  w_->set_larvion_group_names(names);
  std::vector<std::string> renames, deletes;
  w_->on_open_group_rename([&](const SharedString& n) { renames.push_back(n); });
  w_->on_open_group_delete([&](const SharedString& n) { deletes.push_back(n); });
  ASSERT_TRUE(Move(100, 24));
  ASSERT_TRUE(testing::FocusWindowUnderPointer());
  ASSERT_TRUE(RunXdotool({"click", "1"}));
  ASSERT_TRUE(PumpUntil([] { return w_->get_group_picker_open(); }));
  // The 155 x 170 panel from (29, 40); the current row 0 is tinted.
  Image shot;
  EXPECT_EQ(WaitForPixels({{33 + 100, 40 + 4 + 13, 0xdbeafe, "current row"}, {33 + 100, 40 + 4 + 32 + 13, 0xffffff, "row 1"}}, &shot), "");
  SaveShot(testing::WaitForSettledScreen(kWidth, kHeight), "gallery_group_picker");
  ASSERT_TRUE(testing::PressKey("F2"));
  ASSERT_TRUE(testing::PressKey("Delete"));
  ASSERT_TRUE(testing::PressKey("Down"));
  ASSERT_TRUE(WaitAction({"group", "1"}));
  EXPECT_TRUE(renames.empty() && deletes.empty()) << "row 0 is never renamed or deleted";
  ASSERT_TRUE(testing::PressKey("F2"));
  ASSERT_TRUE(PumpUntil([&] { return renames.size() == 1; }));
  EXPECT_EQ(renames[0], "Group 1");
  EXPECT_FALSE(w_->get_group_picker_open());
  // F2 while closed does nothing; Return opens again.
  ASSERT_TRUE(testing::PressKey("F2"));
  ASSERT_TRUE(testing::PressKey("Return"));
  ASSERT_TRUE(PumpUntil([] { return w_->get_group_picker_open(); }));
  EXPECT_EQ(renames.size(), 1u);
  // Choosing the last of eight (214 px of list in 162 px) scrolls its row
  // to the bottom edge.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(testing::PressKey("Down"));
  ASSERT_TRUE(WaitAction({"group", "7"}));
  EXPECT_EQ(w_->get_larvion_group_index(), 7);
  EXPECT_FLOAT_EQ(w_->get_group_list_scroll_y(), 162 - (7 * 26 + 6) - 26);
  ASSERT_TRUE(testing::PressKey("Delete"));
  ASSERT_TRUE(PumpUntil([&] { return deletes.size() == 1; }));
  EXPECT_EQ(deletes[0], "Group 7");
  // Up past the start stays on row 0 and scrolls back to the top.
  w_->invoke_select_group_index(-3);
  EXPECT_EQ(w_->get_larvion_group_index(), 0);
  EXPECT_FLOAT_EQ(w_->get_group_list_scroll_y(), 0);
  // A row's delete button raises only its request, not a group change.
  w_->invoke_open_group_picker();
  ASSERT_TRUE(PumpUntil([] { return w_->get_group_picker_open(); }));
  actions_.clear();
  ASSERT_TRUE(testing::ClickAt(29 + 4 + 147 - 18 - 12, 40 + 4 + 32 + 26 + 13));
  ASSERT_TRUE(PumpUntil([&] { return deletes.size() == 2; }));
  EXPECT_EQ(deletes[1], "Group 2");
  EXPECT_TRUE(actions_.empty());
  // A row click chooses and closes.
  w_->invoke_open_group_picker();
  ASSERT_TRUE(PumpUntil([] { return w_->get_group_picker_open(); }));
  ASSERT_TRUE(testing::ClickAt(29 + 4 + 40, 40 + 4 + 32 + 13));
  ASSERT_TRUE(WaitAction({"group", "1"}));
  EXPECT_FALSE(w_->get_group_picker_open());
}


// Select switches the toolbar; with nothing selected its buttons and the
// More menu are disabled; the More menu mutes or asks before sending a file.
TEST_F(GalleryToolbarTest, SelectionToolbarAndMoreMenu) {
  std::vector<int> borders = ToolbarBordersFromRight();
  const int select_x = (borders.at(0) + borders.at(1)) / 2;
  ASSERT_TRUE(testing::ClickAt(select_x, 24));
  ASSERT_TRUE(PumpUntil([] { return w_->get_selection_mode(); }));
  ASSERT_TRUE(WaitAction({"selection", ""}));
  EXPECT_EQ(WaitForPixels({{select_x, 15, 0xb8d9fb, "Done is active (and hovered)"}}), "");
  // Nothing selected: Connect, Disconnect and More are disabled.
  actions_.clear();
  const Image idle = testing::WaitForSettledScreen(kWidth, 40);
  int disabled = 0;
  for (int x = 29; x < 600; ++x) disabled += testing::PixelAt(idle, x, 15) == 0xf1f5f9;
  EXPECT_GT(disabled, 3 * 30) << "three pale buttons";
  // The buttons lie left to right after the selected count; click across
  // the row: nothing is sent while they are disabled except select-all.
  for (int x = 120; x < 480; x += 20) ASSERT_TRUE(testing::ClickAt(x, 24));
  PumpFor(milliseconds(80));
  for (const Action& a : actions_) EXPECT_EQ(a, Action("all-select", ""));
  EXPECT_FALSE(actions_.empty()) << "select-all is enabled with tiles on the wall";
  EXPECT_FALSE(w_->get_more_menu_open());

  w_->set_pending_action_device_count(2);
  w_->set_mute_available(true);
  PumpFor(milliseconds(40));
  // The More menu is the last outlined button before Select.
  borders = ToolbarBordersFromRight();
  const int more_x = borders.at(0) - 15;  // Done's own border is blue
  ASSERT_TRUE(testing::ClickAt(more_x, 24));
  ASSERT_TRUE(PumpUntil([] { return w_->get_more_menu_open(); }));
  actions_.clear();
  ASSERT_TRUE(testing::ClickAt(more_x - 20, 44 + 15));
  ASSERT_TRUE(WaitAction({"mute", ""}));
  w_->set_selection_muted(true);
  ASSERT_TRUE(testing::ClickAt(more_x, 24));
  ASSERT_TRUE(PumpUntil([] { return w_->get_more_menu_open(); }));
  ASSERT_TRUE(testing::ClickAt(more_x - 20, 44 + 15));
  ASSERT_TRUE(WaitAction({"unmute", ""}));
  ASSERT_TRUE(testing::ClickAt(more_x, 24));
  ASSERT_TRUE(PumpUntil([] { return w_->get_more_menu_open(); }));
  ASSERT_TRUE(testing::ClickAt(more_x - 20, 44 + 30 + 15));
  ASSERT_TRUE(PumpUntil([] { return w_->get_confirm_visible(); }));
  EXPECT_EQ(w_->get_pending_action(), "file");
  EXPECT_EQ(w_->get_pending_action_title(), "Send file");
  // Leaving selection mode closes an open menu. (No rows: the card is
  // 172 px high at y 234.)
  ASSERT_TRUE(testing::ClickAt(320 + 152 + 36, 234 + 54 + 72 + 14));
  ASSERT_TRUE(PumpUntil([] { return !w_->get_confirm_visible(); }));
  ASSERT_TRUE(testing::ClickAt(more_x, 24));
  ASSERT_TRUE(PumpUntil([] { return w_->get_more_menu_open(); }));
  w_->set_selection_mode(false);
  ASSERT_TRUE(PumpUntil([] { return !w_->get_more_menu_open(); }));
  w_->set_pending_action_device_count(0);
  w_->set_selection_muted(false);
}

// A click on Select (Done) while the Add or More menu is open only closes
// the menu, as a click anywhere else outside it does: the mode, and with it
// the application's selection, stays.
TEST_F(GalleryToolbarTest, AClickOnSelectWhileAMenuIsOpenOnlyClosesIt) {
  std::vector<int> borders = ToolbarBordersFromRight();
  const int select_x = (borders.at(0) + borders.at(1)) / 2;
  w_->set_pending_action_device_count(2);
  struct Case {
    bool selection_mode;
    int menu_border;  // the menu button's right border, counted from the right
    bool (*menu_open)();
  } cases[] = {
      {false, 2, [] { return w_->get_add_menu_open(); }},
      {true, 0, [] { return w_->get_more_menu_open(); }},  // Done's own border is blue
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selection_mode ? "More menu, then Done" : "Add menu, then Select");
    w_->set_selection_mode(c.selection_mode);
    borders = ToolbarBordersFromRight();
    ASSERT_TRUE(testing::ClickAt(borders.at(c.menu_border) - 15, 24));
    ASSERT_TRUE(PumpUntil(c.menu_open));
    actions_.clear();
    ASSERT_TRUE(testing::ClickAt(select_x, 24));
    ASSERT_TRUE(PumpUntil([&] { return !c.menu_open(); }));
    EXPECT_EQ(w_->get_selection_mode(), c.selection_mode);
    EXPECT_TRUE(actions_.empty()) << "the click reached the button beneath";
    // With no menu open the same click switches the mode.
    ASSERT_TRUE(testing::ClickAt(select_x, 24));
    ASSERT_TRUE(WaitAction({"selection", ""}));
    EXPECT_NE(w_->get_selection_mode(), c.selection_mode);
  }
  w_->set_pending_action_device_count(0);
}

// In selection mode a second line under the selected count tells how many
// selected devices lie on other pages; it leaves with the last of them.
TEST_F(GalleryToolbarTest, OffPageLineShowsUnderTheSelectedCount) {
  w_->set_selection_mode(true);
  w_->set_pending_action_device_count(2);
  // Below the count's glyphs (which end at y 28 on the full-height row and
  // at 22 above the line), left of the Select all button.
  const auto ink_under_count = [] {
    const Image shot = testing::WaitForSettledScreen(kWidth, 40);
    int ink = 0;
    for (int y = 29; y < 39; ++y) {
      for (int x = 29; x < 80; ++x) ink += !testing::Near(testing::PixelAt(shot, x, y), 0xffffff, 6);
    }
    return ink;
  };
  for (int offpage : {0, 3, 12, 0}) {
    SCOPED_TRACE(offpage);
    w_->set_offpage_selected_count(offpage);
    if (offpage > 0) {
      EXPECT_TRUE(PumpUntil([&] { return ink_under_count() > 20; })) << "the off-page line";
    } else {
      EXPECT_TRUE(PumpUntil([&] { return ink_under_count() == 0; })) << "no line";
    }
  }
  w_->set_pending_action_device_count(0);
}

// The bottom bar and the window buttons raise their callbacks; the pager
// asks for pages only where there are some.
TEST_F(GalleryToolbarTest, BottomBarAndWindowButtons) {
  int network = 0, fullscreen = 0, compact = 0;
  w_->on_open_network_dialog([&] { ++network; });
  w_->on_toggle_fullscreen([&] { ++fullscreen; });
  w_->on_toggle_compact_mode([&] { ++compact; });
  const int bar_top = kHeight - 34, bar_y = kHeight - 22;
  // "0 / 6 connected", then the Network button 12 px after it, found by its
  // white face above the label. Its border keeps one pale colour whatever the
  // pointer does; a press and release on it opens the dialog.
  const Image bar = testing::WaitForSettledScreen(kWidth, kHeight);
  const testing::Box face = testing::FindColour(bar, 29, bar_top + 2, 29 + 400, bar_top + 3, 0xffffff, 1);
  ASSERT_TRUE(face.found());
  EXPECT_GT(face.right - face.left, 48) << "one 64 px button";
  EXPECT_LT(face.right - face.left, 64) << "one 64 px button";
  struct Look {
    const char* what;
    std::vector<std::string> input;
    uint32_t colour;
  } looks[] = {
      {"idle", {}, 0xffffff},
      {"hovered", {"mousemove", std::to_string(face.cx()), std::to_string(bar_y)}, 0xf8fafc},
      {"pressed", {"mousedown", "1"}, 0xeef2f7},
  };
  for (const Look& look : looks) {
    SCOPED_TRACE(look.what);
    if (!look.input.empty()) {
      ASSERT_TRUE(RunXdotool(look.input));
    }
    EXPECT_EQ(WaitForPixels({{face.cx(), bar_top, 0xe2e8f0, "Network border", 3},
                             {face.cx(), bar_top + 2, look.colour, "Network face", 1}}),
              "");
  }
  ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return network == 1; }));
  // The pager: previous at the row's last 112 px, next at its last 24.
  const int pager = 29 + (kWidth - 58) - 112;
  w_->set_wall_page_count(2);
  PumpFor(milliseconds(40));
  actions_.clear();
  ASSERT_TRUE(testing::ClickAt(pager + 12, bar_y));
  ASSERT_TRUE(testing::ClickAt(pager + 100, bar_y));
  ASSERT_TRUE(WaitAction({"page", "next"}));
  EXPECT_EQ(actions_.size(), 1u) << "no previous page on the first";
  w_->set_wall_page_index(1);
  PumpFor(milliseconds(40));
  actions_.clear();
  ASSERT_TRUE(testing::ClickAt(pager + 100, bar_y));
  ASSERT_TRUE(testing::ClickAt(pager + 12, bar_y));
  ASSERT_TRUE(WaitAction({"page", "previous"}));
  EXPECT_EQ(actions_.size(), 1u) << "no next page on the last";

  // Full screen: the glyph button at the window's right margin, its hint below it.
  const int fs_x = kWidth - 29 - 12;
  ASSERT_TRUE(Move(fs_x, 24));
  EXPECT_EQ(WaitForPixels({{fs_x + 10, 12 + 27 + 12, Over(0x22252be8, 0xffffff), "hint under the button", 3},
                           {fs_x + 14, 12 + 27 + 12, 0xffffff, "right edges aligned"}}),
            "");
  ASSERT_TRUE(RunXdotool({"click", "1"}));
  ASSERT_TRUE(PumpUntil([&] { return fullscreen == 1; }));
  // Compact: the button keeps its width whichever label it shows.
  const float width = w_->get_window_buttons_width();
  ASSERT_TRUE(testing::ClickAt(fs_x - 12 - 6 - 20, 24));
  ASSERT_TRUE(PumpUntil([&] { return compact == 1; }));
  w_->set_compact_mode(true);
  PumpFor(milliseconds(40));
  EXPECT_EQ(w_->get_window_buttons_width(), width);
  // Compact mode: no toolbar, previews only, tiles from x 12.
  EXPECT_EQ(WaitForPixels({{12 + 100, 24, 0xffffff, "no toolbar"}, {12 + 108, kWallY + 6 + 57, kTileColours[0], "tile 0 at 12"}}), "");
  w_->set_compact_mode(false);
  w_->set_wall_page_index(0);
  w_->set_wall_page_count(1);
}

// Size, page, group, focus and mode changes end a tile drag; hiding the
// gallery or leaving hub mode also ends a divider drag.
TEST_F(GalleryViewTest, LayoutChangesCancelATileDrag) {
  struct Case {
    const char* what;
    std::function<void()> change, undo;
  } cases[] = {
      {"window width", [] { w_->set_window_width(990); }, [] { w_->set_window_width(kWidth); }},
      {"content height", [] { w_->set_content_height(630); }, [] { w_->set_content_height(kHeight); }},
      {"selection mode", [] { w_->set_selection_mode(true); }, [] { w_->set_selection_mode(false); }},
      {"group", [] { w_->set_larvion_group_index(1); }, [] { w_->set_larvion_group_index(0); }},
      {"page", [] { w_->set_wall_page_index(1); }, [] { w_->set_wall_page_index(0); }},
      {"view hidden", [] { w_->set_view_active(false); }, [] { w_->set_view_active(true); }},
      {"hub mode left", [] { w_->set_larvion_mode(false); }, [] { w_->set_larvion_mode(true); }},
  };
  w_->set_wall_page_count(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Move(PreviewX(0), PreviewY(0)));
    ASSERT_TRUE(PumpUntil([] { return w_->get_hover_tile_index() == 0; }));
    ASSERT_TRUE(RunXdotool({"mousedown", "1"}));
    ASSERT_TRUE(Move(PreviewX(0) + 40, PreviewY(0) + 20));
    ASSERT_TRUE(PumpUntil([] { return w_->get_tile_drag_active(); }));
    c.change();
    EXPECT_TRUE(PumpUntil([] { return !w_->get_tile_drag_active() && w_->get_drag_device_id() == ""; }));
    ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
    c.undo();
    PumpFor(milliseconds(30));
  }
  EXPECT_TRUE(swaps_.empty());
  w_->set_wall_page_count(1);
}

// The handle between rail and video resizes the rail, never below 54 px;
// its keys step by 8 px.
TEST_F(GalleryFocusViewTest, RailHandleResizesTheRail) {
  // The handle: 12 px at the rail's foot (y 12 + 94.875 + 50).
  const double handle_y = 12 + w_->get_rail_height() + 50 + 6;
  ASSERT_TRUE(Move(500, handle_y));
  ASSERT_TRUE(testing::FocusWindowUnderPointer());
  ASSERT_TRUE(RunXdotool({"mousedown", "1"}));
  ASSERT_TRUE(PumpUntil([] { return w_->get_focus_resize_active(); }));
  ASSERT_TRUE(Move(500, handle_y + 40));
  EXPECT_TRUE(PumpUntil([] { return std::abs(w_->get_focus_rail_height() - (70.875 + 40)) < 1.5; })) << w_->get_focus_rail_height();
  ASSERT_TRUE(Move(500, 20));
  EXPECT_TRUE(PumpUntil([] { return w_->get_focus_rail_height() == 54; })) << w_->get_focus_rail_height();
  ASSERT_TRUE(RunXdotool({"mouseup", "1"}));
  ASSERT_TRUE(PumpUntil([] { return !w_->get_focus_resize_active(); }));
  EXPECT_EQ(w_->get_rail_preview_height(), 54);
  // The handle kept the keyboard: Down grows by 8, Up never below 54.
  ASSERT_TRUE(testing::PressKey("Down"));
  EXPECT_TRUE(PumpUntil([] { return w_->get_focus_rail_height() == 62; }));
  ASSERT_TRUE(testing::PressKey("Up"));
  ASSERT_TRUE(testing::PressKey("Up"));
  EXPECT_TRUE(PumpUntil([] { return w_->get_focus_rail_height() == 54; }));
  w_->set_focus_rail_height(70.875);
}

}  // namespace
}  // namespace brennvale::ui
