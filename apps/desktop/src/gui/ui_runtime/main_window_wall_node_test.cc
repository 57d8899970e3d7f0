// The hub instance of the main window root under Xvfb, with the program's
// own wall and input: the wall's refresh writes its device counts for the
// page the gallery lays out, and a real click on a tile of the controlled
// member goes through the gallery's input as remote mouse buttons.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/gallery/gallery_input.h"
#include "gui/gallery/gallery_sync.h"
#include "gui/gallery/testing/gallery_sessions_stand_in.h"
#include "gui/ui/main_window.h"
#include "gui/ui_runtime/testing/gallery_test_support.h"
#include "gui/ui_runtime/testing/hub_window_suite.h"
#include "gui/ui_runtime/testing/pointer_moves.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "gui/ui_runtime/testing/window_suite.h"
#include "recent_connections/larvion_groups.h"
#include "recent_connections/larvion_workspace.h"

namespace brennvale::ui {
namespace {

using std::chrono::milliseconds;
using testing::PumpFor;
using testing::PumpUntil;
using testing::RunXdotool;

using testing::kHubH;
using testing::kHubW;

std::string Key(int i) { return std::to_string(100000000 + i); }
GalleryTile Tile(int i) { return testing::WallTile<GalleryTile>(i); }

// The session under control, as the gallery's input sees it; every mouse
// message it is asked to send is kept.
class RecordingInputPort : public GalleryInputPort {
 public:
  struct Sent {
    uint32_t flag;
    float x, y;
  };
  std::optional<Target> ControlledTarget() override {
    if (!controlled) return std::nullopt;
    return Target{100, 100, true, false};
  }
  float FocusTileWidth() override { return 100; }
  float FocusTileHeight() override { return 100; }
  void SendRemoteInput(RemoteAction& action, bool, float) override {
    if (action.Is(RemoteActionType::Mouse)) sent.push_back({action.mouse.flag, action.mouse.x, action.mouse.y});
  }
  void SendKey(int32_t, bool, bool) override {}
  void SyncShiftState(bool) override {}
  bool RemoteKeyDown(int32_t) override { return false; }
  void ReleaseKeys() override {}
  void EndControl() override { controlled = false; }

  bool controlled = true;
  std::vector<Sent> sent;
};

class MainWindowWallTest : public testing::HubWindowTest {
 public:
  static void SetUpTestSuite() { ShowHub(); }

  void SetUp() override {
    SharedWindowTest::SetUp();
    testing::MovePointer(500, 630);
    window_->set_focused_device(GalleryTile{});
    window_->set_larvion_window_transition_active(false);
    ASSERT_TRUE(PumpUntil([] { return window_->get_wall_columns() == 4; }));
  }
  void TearDown() override {
    RunXdotool({"mouseup", "1"});
    RunXdotool({"mouseup", "3"});
    testing::MovePointer(500, 630);
    PumpFor(milliseconds(30));
  }
};

// The counts of one refresh for a table of wall sizes and pages: every
// member, the tiles of the page shown, and the members after its last tile.
TEST_F(MainWindowWallTest, EachRefreshWritesTheWallsCounts) {
  // The gallery lays out 4 x 3 tiles at this size.
  ASSERT_TRUE(PumpUntil([] { return window_->get_wall_rows() == 3; }));
  struct Case {
    int devices, page;
    int total, visible, remaining;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 0, 0},    {5, 0, 5, 5, 0},     {12, 0, 12, 12, 0}, {13, 0, 13, 12, 1},
      {13, 1, 13, 1, 0},  {30, 1, 30, 12, 6},  {30, 2, 30, 6, 0},  {30, 9, 30, 6, 0},  // past the end: the last page
      {3, 0, 3, 3, 0},
  };
  for (const Case& c : cases) {
    LarvionWorkspace workspace;
    for (int i = 0; i < c.devices; ++i) AddToWall(workspace, Key(i), "");
    workspace.page_size = 12;
    workspace.page_index = c.page;
    brennvale::testing::GallerySessionsStandIn sessions;
    auto tiles = std::make_shared<VectorModel<GalleryTile>>();
    GallerySync wall(*window_, workspace, sessions, tiles);
    wall.Sync(GallerySync::Clock::now(), true);
    const std::string name = std::to_string(c.devices) + " devices, page " + std::to_string(c.page);
    EXPECT_EQ(window_->get_wall_total_count(), c.total) << name;
    EXPECT_EQ(window_->get_wall_visible_count(), c.visible) << name;
    EXPECT_EQ(window_->get_wall_remaining_count(), c.remaining) << name;
    EXPECT_EQ(int(tiles->RowCount()), c.visible) << name;
  }
}

// A press and release on a tile reach the controlled session as that
// button's down and up, where its pointer last was; with nobody under
// control nothing goes.
TEST_F(MainWindowWallTest, AClickOnATileGoesThroughTheGallerysInput) {
  struct Case {
    const char* xdotool_button;
    bool controlled;
    std::vector<uint32_t> flags;
  };
  const std::vector<Case> cases = {
      {"1", true, {1, 2}},  // left
      {"3", true, {3, 4}},  // right
      {"1", false, {}},
  };
  window_->set_gallery_tiles(testing::WallTiles(6, &Tile));
  window_->set_wall_tile_count(6);
  for (const Case& c : cases) {
    RecordingInputPort port;
    GalleryInput input(port);
    // The member's pointer was last at a quarter across, three down.
    input.SendPointerButton(1, GalleryInput::kMove, false, 25, 75);
    port.sent.clear();
    port.controlled = c.controlled;
    int events = 0;
    window_->on_larvion_tile_pointer_event([&](const SharedString& device_id, const Value& event) {
      ++events;
      EXPECT_EQ(std::string(device_id), Key(2));
      input.SendTilePointerEvent(event);
    });
    ASSERT_TRUE(testing::MovePointer(testing::WallPreviewX(2), testing::WallPreviewY(2)));
    ASSERT_TRUE(RunXdotool({"mousedown", c.xdotool_button}));
    ASSERT_TRUE(RunXdotool({"mouseup", c.xdotool_button}));
    // Down and up, and the moves that come with the pointer.
    ASSERT_TRUE(PumpUntil([&] { return events >= 2 && (port.sent.size() >= c.flags.size()); }, milliseconds(3000)))
        << c.xdotool_button;
    PumpFor(milliseconds(50));
    std::vector<uint32_t> flags;
    for (const RecordingInputPort::Sent& s : port.sent) {
      flags.push_back(s.flag);
      EXPECT_FLOAT_EQ(s.x, 0.25f);
      EXPECT_FLOAT_EQ(s.y, 0.75f);
    }
    EXPECT_EQ(flags, c.flags) << c.xdotool_button << (c.controlled ? " controlled" : " not controlled");
  }
  window_->on_larvion_tile_pointer_event([](const SharedString&, const Value&) {});
}

}  // namespace
}  // namespace brennvale::ui
