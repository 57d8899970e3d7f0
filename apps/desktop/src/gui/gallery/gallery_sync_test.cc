// The gallery's wall on an in-memory hub window: paging and focus, the group
// picker and filter, the live sessions beside the workspace's devices, the
// tiles' content and the rebuild's rate.

#include "gui/gallery/gallery_sync.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "gui/gallery/testing/gallery_sessions_stand_in.h"
#include "gui/main_window/testing/main_window_sync_stand_ins.h"
#include "i18n/language.h"
#include "i18n/translation.h"
#include "recent_connections/larvion_groups.h"

namespace brennvale {
namespace {

using Keys = std::vector<std::string>;
using namespace std::chrono_literals;

using StandInSessions = testing::GallerySessionsStandIn;

class GalleryWallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = ui::MainWindow::create(factory_);
    hub_->set_larvion_mode(true);
    hub_->set_gallery_tiles(tiles_);
    Columns(3, 2);
    wall_ = std::make_unique<GallerySync>(*hub_, workspace_, sessions_, tiles_);
  }

  void Columns(int columns, int rows) {
    hub_->set_wall_columns(columns);
    hub_->set_wall_rows(rows);
  }
  // Devices Key(0) .. Key(n - 1) on the wall, ungrouped.
  void Wall(int n) {
    for (int i = 0; i < n; ++i) AddToWall(workspace_, Key(i), "");
  }
  // A rebuild now, whatever the rate.
  void Rebuild() {
    wall_->Invalidate();
    wall_->Sync(now_, true);
  }
  Keys TileIds() const {
    Keys ids;
    for (const ui::GalleryTile& tile : hub_->get_gallery_tiles()) ids.push_back(tile.device_id);
    return ids;
  }
  static std::string Key(int i) { return std::to_string(100000000 + i); }
  static Keys Range(int from, int to) {
    Keys keys;
    for (int i = from; i < to; ++i) keys.push_back(Key(i));
    return keys;
  }

  testing::CountingBackendFactory factory_;
  std::shared_ptr<ui::MainWindow> hub_;
  std::shared_ptr<ui::VectorModel<ui::GalleryTile>> tiles_ = std::make_shared<ui::VectorModel<ui::GalleryTile>>();
  LarvionWorkspace workspace_;
  StandInSessions sessions_;
  std::unique_ptr<GallerySync> wall_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

TEST_F(GalleryWallTest, AnEmptyWallHasOneEmptyPageAndNoFocus) {
  Rebuild();
  EXPECT_EQ(hub_->get_wall_page_index(), 0);
  EXPECT_EQ(hub_->get_wall_page_count(), 1);
  EXPECT_EQ(hub_->get_wall_tile_count(), 0);
  EXPECT_TRUE(hub_->get_gallery_tiles().empty());
  EXPECT_EQ(hub_->get_focused_device(), ui::GalleryTile{});
}

TEST_F(GalleryWallTest, FewerTilesPerPageKeepTheFirstShownTileInView) {
  Wall(18);
  workspace_.page_index = 2;
  Rebuild();
  EXPECT_EQ(hub_->get_wall_page_index(), 2);
  EXPECT_EQ(hub_->get_wall_page_count(), 3);
  EXPECT_EQ(hub_->get_wall_tile_count(), 18);
  EXPECT_EQ(TileIds(), Range(12, 18));

  // Six per page become four: tile 12 leads page 3.
  Columns(2, 2);
  Rebuild();
  EXPECT_EQ(hub_->get_wall_page_index(), 3);
  EXPECT_EQ(workspace_.page_size, 4);
  EXPECT_EQ(hub_->get_wall_page_count(), 5);
  EXPECT_EQ(TileIds(), Range(12, 16));

  // A page past the end comes back to the last one; none below 0.
  workspace_.page_index = 40;
  Rebuild();
  EXPECT_EQ(hub_->get_wall_page_index(), 4);
  EXPECT_EQ(TileIds(), Range(16, 18));
  workspace_.page_index = -3;
  Rebuild();
  EXPECT_EQ(hub_->get_wall_page_index(), 0);
}

TEST_F(GalleryWallTest, TheFocusedMemberPicksThePageAndLeavingTheWallReleasesIt) {
  Wall(18);
  AddToWall(workspace_, Key(13), "A");
  sessions_.names[Key(13)] = "Office PC";
  wall_->SetFocusedMember(Key(13));
  Rebuild();
  EXPECT_EQ(hub_->get_wall_page_index(), 2);
  EXPECT_EQ(hub_->get_focused_device().device_id, Key(13));
  EXPECT_EQ(hub_->get_focused_device().display_name, "Office PC");
  EXPECT_EQ(sessions_.releases, 0);

  // Filtered out by group B: the focus and the local input are let go.
  AddToWall(workspace_, Key(2), "B");
  hub_->set_larvion_group_index(2);
  Rebuild();
  EXPECT_EQ(wall_->wall_list(), Keys{Key(2)});
  EXPECT_EQ(sessions_.releases, 1);
  EXPECT_TRUE(wall_->focused_member().empty());
  EXPECT_EQ(hub_->get_focused_device(), ui::GalleryTile{});
}

TEST_F(GalleryWallTest, GroupPickerFilterAndLiveSessions) {
  AddToWall(workspace_, Key(1), "A");
  AddToWall(workspace_, Key(2), "B");
  AddToWall(workspace_, Key(1), "B");
  sessions_.live = {{"900000002", true, "", ""}, {"900000001", false, "", ""}, {Key(1), true, "", ""}};
  Rebuild();
  EXPECT_EQ(hub_->get_larvion_group_options(), (Keys{"全部设备", "A", "B"}));
  // Sessions the workspace lacks come after its devices, in byte order.
  EXPECT_EQ(wall_->wall_list(), (Keys{Key(1), Key(2), "900000001", "900000002"}));

  struct Case {
    int index;
    std::vector<std::string> wall;
  };
  const std::vector<Case> cases = {
      {1, {Key(1)}},
      {2, {Key(2), Key(1)}},  // in member order
      {9, {Key(2), Key(1)}},  // past the end: the last group
      {-1, {Key(1), Key(2), "900000001", "900000002"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    hub_->set_larvion_group_index(c.index);
    Rebuild();
    EXPECT_EQ(wall_->wall_list(), c.wall);
  }

  // A dismissed session stays off; the display order places the rest.
  hub_->set_larvion_group_index(0);
  wall_->dismissed().insert("900000001");
  workspace_.display_order = {"900000002", Key(2)};
  Rebuild();
  EXPECT_EQ(wall_->wall_list(), (Keys{"900000002", Key(2), Key(1)}));

  // The picker is written again only when its text changes.
  const int writes = testing::Counting(*hub_).Writes("larvion_group_options");
  Rebuild();
  EXPECT_EQ(testing::Counting(*hub_).Writes("larvion_group_options"), writes);
  ASSERT_TRUE(RenameGroup(workspace_, "B", "Lab"));
  sessions_.language = kLanguageEnglish;
  Rebuild();
  EXPECT_EQ(hub_->get_larvion_group_options(), (Keys{"All devices", "A", "Lab"}));
}

// The wall's devices reached by ID, whatever group is picked, are the
// wall's presence subscription; it is handed on only when it changes. A
// device taken off the wall keeps its groups but leaves the subscription.
TEST_F(GalleryWallTest, TheWallsDevicesByIdAreWatchedForPresence) {
  const std::string lan = RegisterLanEndpoint(workspace_, "10.0.0.7:6000");
  AddToWall(workspace_, Key(1), "A");
  AddToWall(workspace_, lan, "A");
  AddToWall(workspace_, Key(2), "B");
  AddToWall(workspace_, Key(1), "B");
  hub_->set_larvion_group_index(2);
  Rebuild();
  EXPECT_EQ(sessions_.presence_ids, (Keys{Key(1), Key(2)}));
  EXPECT_EQ(sessions_.presence_id_updates, 1);
  Rebuild();
  EXPECT_EQ(sessions_.presence_id_updates, 1) << "unchanged";
  AddToWall(workspace_, Key(3), "");
  Rebuild();
  EXPECT_EQ(sessions_.presence_ids, (Keys{Key(1), Key(2), Key(3)}));
  EXPECT_EQ(sessions_.presence_id_updates, 2);
  RemoveFromGroupOrWall(workspace_, Key(2), "");
  Rebuild();
  EXPECT_EQ(sessions_.presence_ids, (Keys{Key(1), Key(3)}));
  EXPECT_EQ(sessions_.presence_id_updates, 3);
}

TEST_F(GalleryWallTest, TilesShowNameGroupsAddressStateAndSelection) {
  const std::string lan = RegisterLanEndpoint(workspace_, "10.0.0.7:6000");
  AddToWall(workspace_, Key(1), "A");
  AddToWall(workspace_, Key(1), "B");
  AddToWall(workspace_, lan, "");
  sessions_.names = {{Key(1), "Office PC"}, {lan, "10.0.0.7:6000"}};
  sessions_.record_hosts[Key(1)] = "office-host";
  sessions_.live = {{lan, true, "lab-host", "10.0.0.9:1"}};
  workspace_.selection = {Key(1), "999999999"};
  Rebuild();
  const std::vector<ui::GalleryTile> tiles = hub_->get_gallery_tiles();
  ASSERT_EQ(tiles.size(), 2u);
  EXPECT_EQ(tiles[0].display_name, "Office PC");
  EXPECT_EQ(tiles[0].extra_line, "office-host");
  EXPECT_EQ(tiles[0].network_line, "A · B");
  EXPECT_EQ(tiles[0].no_preview_text, "未连接");
  EXPECT_FALSE(tiles[0].peer_connected);
  EXPECT_FALSE(tiles[0].reachable);
  EXPECT_TRUE(tiles[0].tile_selected);
  EXPECT_EQ(tiles[1].lan_endpoint, "10.0.0.7:6000") << "the workspace's address first";
  EXPECT_EQ(tiles[1].extra_line, "lab-host");
  EXPECT_EQ(tiles[1].no_preview_text, "等待画面");
  EXPECT_TRUE(tiles[1].peer_connected);
  EXPECT_TRUE(tiles[1].reachable);
  EXPECT_FALSE(tiles[1].tile_selected);
  EXPECT_EQ(workspace_.selection, std::set<std::string>{Key(1)}) << "keys off the wall leave the selection";

  // Not connected, the tile says what the service's presence says: nothing
  // known without a fresh report, else online or offline.
  EXPECT_FALSE(tiles[0].reported_presence);
  for (const bool online : {true, false}) {
    sessions_.presence[Key(1)] = online;
    Rebuild();
    EXPECT_TRUE(hub_->get_gallery_tiles()[0].reported_presence) << online;
    EXPECT_EQ(hub_->get_gallery_tiles()[0].reachable, online);
    EXPECT_EQ(hub_->get_gallery_tiles()[0].no_preview_text, "未连接");
  }
  sessions_.presence.clear();

  // A queued connect, the host's password question, then a session that
  // is not connected: it says its status.
  sessions_.queued.insert(Key(1));
  Rebuild();
  EXPECT_EQ(hub_->get_gallery_tiles()[0].no_preview_text, "队列中");
  sessions_.queued.clear();
  sessions_.asked.insert(Key(1));
  Rebuild();
  EXPECT_EQ(hub_->get_gallery_tiles()[0].no_preview_text, "需要密码");
  sessions_.live.push_back({Key(1), false, "", "", 8});
  Rebuild();
  EXPECT_EQ(hub_->get_gallery_tiles()[0].no_preview_text, "需要密码") << "the question comes first";
  sessions_.asked.clear();
  Rebuild();
  EXPECT_EQ(hub_->get_gallery_tiles()[0].no_preview_text, "status 8");
  sessions_.live.pop_back();

  // Same length: rows written in place, the bound model kept.
  const auto model = tiles_;
  sessions_.language = kLanguageEnglish;
  Rebuild();
  EXPECT_EQ(tiles_, model);
  EXPECT_EQ(hub_->get_gallery_tiles()[0].no_preview_text, "Not connected");
  // Another length: a new model, bound.
  AddToWall(workspace_, Key(3), "");
  Rebuild();
  EXPECT_NE(tiles_, model);
  EXPECT_EQ(hub_->get_gallery_tiles().size(), 3u);
}

// The confirmation dialog's rows: every selected member of the wall, on
// any page, with its address and whether its session is connected.
TEST_F(GalleryWallTest, TheSelectedMembersOnEveryPageAreTheConfirmationsRows) {
  auto actions = std::make_shared<ui::VectorModel<ui::GalleryActionDevice>>();
  hub_->set_gallery_action_devices(actions);
  wall_ = std::make_unique<GallerySync>(*hub_, workspace_, sessions_, tiles_, &actions);
  Columns(1, 1);
  const std::string lan = RegisterLanEndpoint(workspace_, "10.0.0.7:6000");
  Wall(2);
  AddToWall(workspace_, lan, "");
  sessions_.names = {{Key(0), "Office PC"}, {lan, "10.0.0.7:6000"}};
  sessions_.live = {{lan, true, "lab-host", "10.0.0.9:1"}};
  workspace_.selection = {Key(0), lan};
  Rebuild();
  const std::vector<ui::GalleryActionDevice> rows = hub_->get_gallery_action_devices();
  ASSERT_EQ(rows.size(), 2u) << "one tile per page, yet both selected members";
  EXPECT_EQ(rows[0], (ui::GalleryActionDevice{Key(0), "", "Office PC", false}));
  EXPECT_EQ(rows[1], (ui::GalleryActionDevice{lan, "10.0.0.7:6000", "10.0.0.7:6000", true}));

  // Same length: written in place; another: a new model, bound.
  const auto model = actions;
  sessions_.live.clear();
  Rebuild();
  EXPECT_EQ(actions, model);
  EXPECT_FALSE(hub_->get_gallery_action_devices()[1].session_active);
  workspace_.selection.erase(lan);
  Rebuild();
  EXPECT_NE(actions, model);
  EXPECT_EQ(hub_->get_gallery_action_devices().size(), 1u);
}

TEST_F(GalleryWallTest, RebuildsAtMostEvery16msShownAnd200msHidden) {
  Wall(1);
  wall_->Sync(now_, true);
  EXPECT_EQ(hub_->get_wall_tile_count(), 1);
  Wall(2);
  wall_->Sync(now_ + 15ms, true);
  EXPECT_EQ(hub_->get_wall_tile_count(), 1) << "not due yet";
  wall_->Sync(now_ + 16ms, true);
  EXPECT_EQ(hub_->get_wall_tile_count(), 2);
  Wall(3);
  wall_->Sync(now_ + 200ms, false);
  EXPECT_EQ(hub_->get_wall_tile_count(), 2) << "184 ms since the last, hidden";
  wall_->Sync(now_ + 216ms, false);
  EXPECT_EQ(hub_->get_wall_tile_count(), 3);
  Wall(4);
  wall_->Invalidate();
  wall_->Sync(now_ + 217ms, false);
  EXPECT_EQ(hub_->get_wall_tile_count(), 4) << "invalidated: at once";
}

TEST_F(GalleryWallTest, EachRebuildRunsTheQueueFirstAndThePreviewRequestsLast) {
  Wall(8);
  std::vector<std::string> calls;
  wall_->before_rebuild = [&](std::chrono::steady_clock::time_point) {
    calls.push_back("queue, tiles " + std::to_string(hub_->get_wall_tile_count()));
  };
  wall_->after_rebuild = [&](std::chrono::steady_clock::time_point, bool shown) {
    calls.push_back(std::string("previews ") + (shown ? "shown" : "hidden") + ", page of " +
                    std::to_string(wall_->page_keys().size()));
  };
  wall_->Sync(now_, true);
  wall_->Sync(now_ + 1ms, true);  // not due: neither runs
  workspace_.page_index = 1;
  wall_->Sync(now_ + 300ms, false);
  EXPECT_EQ(calls, (std::vector<std::string>{"queue, tiles 0", "previews shown, page of 6", "queue, tiles 8",
                                             "previews hidden, page of 2"}));
  EXPECT_EQ(wall_->page_keys(), Range(6, 8));
}

}  // namespace
}  // namespace brennvale
