// The main window's host of the Larvion gallery in a test window bound as
// the main window binds it: inputs, forwarded requests and wall geometry,
// driven by real input under Xvfb.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "gui/ui/main_status_gallery_window.h"
#include "gui/ui_runtime/testing/gallery_test_support.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "gui/ui_runtime/testing/window_suite.h"

namespace brennvale::ui {
namespace {

using std::chrono::milliseconds;
using Action = std::pair<std::string, std::string>;

constexpr int kGalleryW = 1000, kGalleryH = 640;
constexpr double kCellW = testing::kWallCellW, kCellH = testing::kWallCellH;
using testing::kWallX;
using testing::kWallY;

// Fixes the shared template to this window's tile type. The tests rely on its values: tile 5 has
// the ID "100000005" and the name "Desk 5".
GalleryTile Tile(int i) { return testing::WallTile<GalleryTile>(i); }
std::vector<GalleryTile> Tiles(int n) { return testing::WallTiles(n, &Tile); }
int PreviewX(int i) { return testing::WallPreviewX(i); }
int PreviewY(int i) { return testing::WallPreviewY(i); }
// Wall positions are fractional, so they are rounded to the nearest pixel here and not cut off.
bool Move(double x, double y) { return testing::MovePointer(int(std::lround(x)), int(std::lround(y))); }

// Fixture around one shared gallery window. SetUp returns it to a plain wall of six tiles, and the
// handler it installs collects the device and group actions in actions_.
class MainStatusGalleryTest : public testing::SharedWindowTest<MainStatusGalleryWindow> {
 protected:
  // Texts, language and reduced motion are set once for the suite; no test changes them, so SetUp
  // does not repeat them.
  static void SetUpTestSuite() {
    Show({500, kGalleryH - 20, 0xfafbfc, "bottom bar"}, [](MainStatusGalleryWindow& w) {
      w.global<GalleryStrings>().set_texts(testing::EnglishGalleryTexts());
      w.global<GalleryStrings>().set_language(1);
      w.global<Motion>().set_reduced_motion(true);
      w.set_larvion_mode(true);
    });
  }
  void SetUp() override {
    SharedWindowTest::SetUp();
    // (500, 630) is in the bottom bar, away from the tiles, so no tile starts a test hovered.
    testing::MovePointer(500, 630);
    window_->set_larvion_mode(true);
    // An empty tile means that no device is focused, which brings back the plain wall.
    window_->set_focused_device(GalleryTile{});
    window_->set_larvion_controlling_device(false);
    window_->set_larvion_window_transition_active(false);
    window_->set_lan_password_prompt_open(false);
    window_->set_larvion_alternate_view(false);
    window_->set_gallery_network_dialog_open(false);
    window_->set_alias_dialog_open(false);
    window_->set_delete_confirm_open(false);
    window_->set_gallery_tiles(Tiles(6));
    // The count is separate from the model and has to match the six tiles given above.
    window_->set_wall_tile_count(6);
    actions_.clear();
    // Captures this, so it is set anew for each fixture object.
    window_->on_device_group_action([this](const SharedString& a, const SharedString& b) {
      actions_.emplace_back(std::string(a), std::string(b));
    });
    // The preview positions used by the tests hold only once the wall has been laid out in four
    // columns.
    ASSERT_TRUE(testing::PumpUntil([] { return window_->get_wall_columns() == 4; }));
    testing::PumpFor(milliseconds(30));
    // Drops whatever was recorded while the wall settled, so the tests see only the actions they
    // cause.
    actions_.clear();
  }
  // A test that stops between mousedown and mouseup would leave the button held on the X server
  // for the next test, so it is always released here.
  void TearDown() override {
    testing::RunXdotool({"mouseup", "1"});
    testing::MovePointer(500, 630);
    testing::PumpFor(milliseconds(30));
  }
  // Looks through the whole list, in any order and past other entries. An action recorded before
  // the call also counts, so a test that expects the same one twice must clear the list in
  // between.
  bool WaitAction(const Action& a) {
    return testing::PumpUntil([&] { return std::find(actions_.begin(), actions_.end(), a) != actions_.end(); }, milliseconds(3000));
  }
  // Focuses a tile and waits until both the rail and the focus area have a height, because callers
  // compute positions and sizes from these right afterwards.
  void Focus(const GalleryTile& tile) {
    window_->set_focused_device(tile);
    ASSERT_TRUE(testing::PumpUntil([] { return window_->get_rail_tile_height() > 0 && window_->get_focus_area_height() > 0; }));
    testing::PumpFor(milliseconds(30));
  }
  std::vector<Action> actions_;
};

TEST_F(MainStatusGalleryTest, HiddenInTheMainWindowAndTakesNoInput) {
  window_->set_larvion_mode(false);
  // The counter runs on through the shared window's life, so the test compares with its value at
  // the start.
  const int clicks = window_->get_page_clicks();
  ASSERT_TRUE(testing::ClickAt(PreviewX(1), PreviewY(1)));
  // The click falls through to the page below. Waiting for it there proves that it was delivered,
  // so the empty action list means something.
  ASSERT_TRUE(testing::PumpUntil([&] { return window_->get_page_clicks() == clicks + 1; }));
  EXPECT_TRUE(actions_.empty());
  window_->set_larvion_mode(true);
  // The same point as before now hits tile 1, and the page's count must stay where it was.
  ASSERT_TRUE(testing::ClickAt(PreviewX(1), PreviewY(1)));
  ASSERT_TRUE(WaitAction({"focus", "100000001"}));
  EXPECT_EQ(window_->get_page_clicks(), clicks + 1);
}

TEST_F(MainStatusGalleryTest, TransitionActiveWhileTheLanPromptIsOpen) {
  // All four combinations of the two flags. The first pair names the element type that the bare
  // braces after it take on.
  for (const auto& [transition, prompt] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    window_->set_larvion_window_transition_active(transition);
    window_->set_lan_password_prompt_open(prompt);
    EXPECT_EQ(window_->get_transition_active(), transition || prompt) << transition << prompt;
  }
}

// The tile toolbar's rename, groups and remove buttons reach the root's
// state and callbacks with the tile's values.
TEST_F(MainStatusGalleryTest, TileToolbarRequestsReachTheRoot) {
  std::vector<std::tuple<std::string, std::string, std::string>> group_dialogs;
  window_->on_open_device_group_dialog([&](const SharedString& a, const SharedString& b, const SharedString& c) {
    group_dialogs.emplace_back(std::string(a), std::string(b), std::string(c));
  });
  std::vector<GalleryTile> tiles = Tiles(6);
  // The tile gets an address but no group, so the check below can tell the two apart.
  tiles[5].lan_endpoint = "10.0.0.5:52888";
  tiles[5].peer_connected = false;
  window_->set_gallery_tiles(tiles);
  // Tile 5 in four columns is row 1, column 1, so its cell starts one cell right of and one below
  // the wall's corner.
  const double cx = kWallX + kCellW, cy = kWallY + kCellH;
  // Middle of the toolbar, 6 + 11 = 17 px above the cell's bottom edge.
  const int bar_y = int(cy + kCellH - 6 - 11);
  // Two small moves inside the tile bring up its toolbar by hovering.
  ASSERT_TRUE(Move(cx + 60, cy + 40));
  ASSERT_TRUE(Move(cx + 62, cy + 42));
  // Centre of button k. Four buttons of 26 px make a bar 104 wide that ends 6 px before the cell's
  // right edge, so button 0 is 97 px from that edge and button 3 is 19.
  const auto click_button = [&](int k) { return testing::ClickAt(int(cx + kCellW - 6 - 104 + 26 * k + 13), bar_y); };
  // Waits for the bar's own colour just inside its right end; a click before it is drawn would go
  // to the tile.
  ASSERT_TRUE(testing::PumpUntil([&] {
    const Image shot = testing::GrabScreen(kGalleryW, kGalleryH);
    return testing::Near(testing::PixelAt(shot, int(cx + kCellW - 7), bar_y), testing::Over(0x4a4e55dc, 0xffffff), 3);
  }));
  ASSERT_TRUE(click_button(0));
  ASSERT_TRUE(testing::PumpUntil([] { return window_->get_alias_dialog_open(); }));
  EXPECT_EQ(std::string(window_->get_connection_alias_device_id()), "100000005");
  EXPECT_EQ(std::string(window_->get_connection_alias_text()), "Desk 5");
  // Asking for the rename also sends a release with an empty second value.
  ASSERT_TRUE(WaitAction({"release", ""}));
  ASSERT_TRUE(click_button(1));
  ASSERT_TRUE(testing::PumpUntil([&] { return group_dialogs.size() == 1; }));
  // The tile's address is not the group: the dialog gets (device, group, name).
  EXPECT_EQ(group_dialogs[0], std::make_tuple(std::string("100000005"), std::string(""), std::string("Desk 5")));
  // The alias flag is still set at this point, and the toolbar goes on taking clicks.
  ASSERT_TRUE(click_button(2));
  ASSERT_TRUE(testing::PumpUntil([] { return window_->get_delete_confirm_open(); }));
  EXPECT_EQ(std::string(window_->get_delete_confirm_device_id()), "100000005");
  EXPECT_TRUE(window_->get_delete_confirm_device_mode());
  // The fourth button connects and goes out as an ordinary action, not as a dialog request.
  ASSERT_TRUE(click_button(3));
  ASSERT_TRUE(WaitAction({"connect", "100000005"}));
}

TEST_F(MainStatusGalleryTest, BottomBarNetworkAndViewModeReachTheRoot) {
  // (149, 618), in the left part of the bottom bar.
  ASSERT_TRUE(testing::ClickAt(29 + 120, kGalleryH - 22));
  ASSERT_TRUE(testing::PumpUntil([] { return window_->get_gallery_network_dialog_open(); }));
  // The view-mode button sits left of the full-screen button.
  const int fs_x = kGalleryW - 29 - 12;
  // From the full-screen button's centre at x = 959, 12 px reach its left edge, 6 cross the gap
  // and 20 go into the view-mode button, which gives 921.
  ASSERT_TRUE(testing::ClickAt(fs_x - 12 - 6 - 20, 24));
  ASSERT_TRUE(testing::PumpUntil([] { return window_->get_larvion_alternate_view(); }));
  window_->set_larvion_alternate_view(false);
}

// Dropping a tile on another asks the workspace to swap the two.
TEST_F(MainStatusGalleryTest, TileSwapReachesTheWorkspaceAction) {
  std::vector<Action> workspace;
  // This callback has a result, unlike the other handlers here, so the lambda must return a value.
  window_->on_larvion_workspace_action([&](const SharedString& a, const SharedString& b) {
    workspace.emplace_back(std::string(a), std::string(b));
    return true;
  });
  ASSERT_TRUE(Move(PreviewX(0), PreviewY(0)));
  ASSERT_TRUE(testing::RunXdotool({"mousedown", "1"}));
  // The drag goes in steps, first 60 px away from the press and then to just short of the target,
  // so that the gallery sees a moving pointer and not one jump.
  ASSERT_TRUE(Move(PreviewX(0) + 60, PreviewY(0)));
  ASSERT_TRUE(Move(PreviewX(1) - 20, PreviewY(1)));
  ASSERT_TRUE(Move(PreviewX(1), PreviewY(1)));
  // Lets the last move be handled before the release, as the drop goes by where the drag stands
  // then.
  testing::PumpFor(milliseconds(50));
  ASSERT_TRUE(testing::RunXdotool({"mouseup", "1"}));
  ASSERT_TRUE(testing::PumpUntil([&] { return workspace.size() == 1; }));
  // Both IDs travel in one string, the dragged tile first and the target second, split by a
  // newline.
  EXPECT_EQ(workspace[0], Action("swap", "100000000\n100000001"));
}

// While a member is controlled, the focus area's presses and wheel reach the
// root with the same values, and the meta key at the press is recorded.
TEST_F(MainStatusGalleryTest, FocusPointerAndScrollEventsReachTheRoot) {
  // Each entry is button, kind, x and y. Kind 1 is the press and kind 2 the event awaited after
  // it, at the end of the click.
  std::vector<std::tuple<int, int, float, float>> pointers;
  std::vector<std::tuple<float, float, float, float>> scrolls;
  window_->on_larvion_focus_pointer_event([&](int b, int k, float x, float y) { pointers.emplace_back(b, k, x, y); });
  window_->on_larvion_focus_scroll_event([&](float dx, float dy, float x, float y) { scrolls.emplace_back(dx, dy, x, y); });
  window_->set_larvion_controlling_device(true);
  Focus(Tile(1));
  // The focus area ends 58 px above the window's bottom, so this is its middle. It can be worked
  // out only after Focus, once the area has its height.
  const int x = 400, y = int(kGalleryH - 58 - window_->get_focus_area_height() / 2);
  ASSERT_TRUE(Move(x, y));
  // Simulated keys go to the window that has the focus, which the super key below depends on.
  ASSERT_TRUE(testing::FocusWindowUnderPointer());
  // Forgets the events caused by moving into place, so the search below finds this click's press.
  pointers.clear();
  ASSERT_TRUE(testing::RunXdotool({"click", "1"}));
  ASSERT_TRUE(testing::PumpUntil([&] {
    return std::any_of(pointers.begin(), pointers.end(), [](const auto& p) { return std::get<1>(p) == 2; });
  }));
  const auto press = std::find_if(pointers.begin(), pointers.end(), [](const auto& p) { return std::get<1>(p) == 1; });
  ASSERT_NE(press, pointers.end());
  EXPECT_EQ(std::get<0>(*press), 1) << "left button";
  // The view starts 33 px from the window's left edge, so x = 400 arrives as about 367.
  EXPECT_NEAR(std::get<2>(*press), x - 33, 1.5) << "in the view's own coordinates";
  EXPECT_FALSE(window_->get_larvion_pointer_command_key());
  ASSERT_TRUE(testing::TurnWheel(x, y, 1));
  ASSERT_TRUE(testing::PumpUntil([&] { return !scrolls.empty(); }));
  // Wheel down arrives as a negative second value.
  EXPECT_LT(std::get<1>(scrolls[0]), 0) << "wheel down";
  EXPECT_NEAR(std::get<2>(scrolls[0]), std::get<2>(*press), 1.5);
  ASSERT_TRUE(testing::RunXdotool({"keydown", "super"}));
  ASSERT_TRUE(testing::RunXdotool({"click", "1"}));
  // The result is kept and checked only after keyup, so a failed check cannot leave the super key
  // held down.
  const bool recorded = testing::PumpUntil([] { return window_->get_larvion_pointer_command_key(); });
  ASSERT_TRUE(testing::RunXdotool({"keyup", "super"}));
  EXPECT_TRUE(recorded) << "meta held at the press";
  // A press without the key must clear the flag again: it tells of the latest press, not of any
  // earlier one.
  ASSERT_TRUE(testing::RunXdotool({"click", "1"}));
  EXPECT_TRUE(testing::PumpUntil([] { return !window_->get_larvion_pointer_command_key(); }));
  window_->set_larvion_controlling_device(false);
}

TEST_F(MainStatusGalleryTest, WallGeometryOutputsFollowTheGallery) {
  EXPECT_EQ(window_->get_wall_columns(), 4);
  // Six tiles in four columns fill two rows, yet the wall reports three.
  EXPECT_EQ(window_->get_wall_rows(), 3);
  // The plain wall: 16:9 tiles from the cell width.
  EXPECT_FLOAT_EQ(window_->get_cell_width(), 216);
  // The 216 px cell less 12.
  EXPECT_FLOAT_EQ(window_->get_grid_tile_width(), 204);
  // 204 at 16:9 is 114.75.
  EXPECT_FLOAT_EQ(window_->get_grid_tile_height(), 204 / 1.7777778f);
  // 33 px on each side of the 1000 px window leave 934.
  EXPECT_FLOAT_EQ(window_->get_focus_tile_width(), kGalleryW - 66);
  EXPECT_FLOAT_EQ(window_->get_focus_tile_height(), window_->get_focus_area_height() - 8);
  // A focused member: from the rail's tile height.
  Focus(Tile(2));
  const float rail = window_->get_rail_tile_height();
  EXPECT_FLOAT_EQ(window_->get_grid_tile_height(), rail);
  // Multiplied in double and only then narrowed to float, so that rounding does not disturb the
  // comparison.
  EXPECT_FLOAT_EQ(window_->get_grid_tile_width(), float(double(rail) * 1.7777777777777777));
  EXPECT_FLOAT_EQ(window_->get_focus_tile_height(), window_->get_focus_area_height() - 8);
  window_->set_focused_device(GalleryTile{});
  // A narrower window.
  window_->set_test_width(900);
  // 900 - 66 = 834.
  ASSERT_TRUE(testing::PumpUntil([] { return window_->get_focus_tile_width() == 834; }));
  // SetUp does not reset the test width, so it must go back here or later tests would run in the
  // narrower window.
  window_->set_test_width(kGalleryW);
  ASSERT_TRUE(testing::PumpUntil([] { return window_->get_focus_tile_width() == kGalleryW - 66; }));
}

// Busy from a press on a grid divider until the button is released.
TEST_F(MainStatusGalleryTest, LayoutBusyWhileADividerIsHeld) {
  // The line between columns 0 and 1.
  const int divider = int(kWallX + kCellW);
  ASSERT_TRUE(Move(divider + 2, kWallY + 60));
  ASSERT_TRUE(Move(divider + 1, kWallY + 60));
  testing::PumpFor(milliseconds(30));
  // Hovering over the divider does not count as busy; only the press does.
  EXPECT_FALSE(window_->get_larvion_layout_busy());
  ASSERT_TRUE(testing::RunXdotool({"mousedown", "1"}));
  ASSERT_TRUE(testing::PumpUntil([] { return window_->get_larvion_layout_busy(); }));
  // Dragging 20 px aside must not end the busy state while the button is down.
  ASSERT_TRUE(Move(divider + 20, kWallY + 60));
  EXPECT_TRUE(window_->get_larvion_layout_busy());
  ASSERT_TRUE(testing::RunXdotool({"mouseup", "1"}));
  ASSERT_TRUE(testing::PumpUntil([] { return !window_->get_larvion_layout_busy(); }));
}

}  // namespace
}  // namespace brennvale::ui
