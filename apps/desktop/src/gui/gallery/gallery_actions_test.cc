// The gallery's actions over an in-memory gallery window, its wall and
// request queue, and a stand-in runtime: paging, focus and selection, taking
// control and letting go, removal, actions on targets, file sends, the swap
// and the counts.

#include "gui/gallery/gallery_actions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "file_transfer/transfer_ids.h"
#include "gui/gallery/testing/idle_hub_runtime.h"
#include "gui/main_window/testing/main_window_sync_stand_ins.h"
#include "i18n/language.h"
#include "recent_connections/larvion_groups.h"

namespace brennvale {
namespace {

using Keys = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Nine digits, so a key passes the check that sets the connect target: Key(2) is "100000002". For
// the small numbers used here text order equals number order, which keeps sets of keys
// predictable.
std::string Key(int i) { return std::to_string(100000000 + i); }

// Gives the wall no live sessions and echoes each key as its display name. The session states the
// actions look at come from StandInRuntime, so the two are independent of each other.
class WallSessions : public GallerySessions {
 public:
  std::vector<Session> LiveSessions() const override { return {}; }
  std::string DisplayName(const std::string& key) const override { return key; }
  std::string RecordHostName(const std::string&) const override { return {}; }
  int32_t Language() const override { return kLanguageEnglish; }
  void ReleaseInputCapture() override {}
  bool ConnectQueued(const std::string&) const override { return false; }
  bool PasswordWanted(const std::string&) const override { return false; }
  std::optional<bool> FreshPresence(const std::string&) const override { return std::nullopt; }
  std::string StatusText(int32_t) const override { return {}; }
  void SetPresenceIds(std::vector<std::string>) override {}
};

// Answers from the `sessions` map and logs calls in order. The logged calls change no session:
// after Disconnect() the map entry is still there, so a test has to arrange each state itself.
class StandInRuntime : public GalleryActionRuntime {
 public:
  std::optional<SessionState> Session(const std::string& key) override {
    const auto it = sessions.find(key);
    if (it == sessions.end()) return std::nullopt;
    return it->second;
  }
  void ReleaseInputCapture() override { calls.push_back("release-input"); }
  void BeginHubControl(const std::string& key) override { calls.push_back("begin " + key); }
  void EndHubControl(const std::string& key) override { calls.push_back("end " + key); }
  // Kept in its own field and not logged, so the exact call lists below hold no entry for it
  // although each release sets it.
  void SetGroupControlTarget(const std::string& key) override { group_target = key; }
  void Mute(const std::string& key) override { calls.push_back("mute " + key); }
  void Unmute(const std::string& key) override { calls.push_back("unmute " + key); }
  void Disconnect(const std::string& key) override { calls.push_back("disconnect " + key); }
  void OpenSettings(int window) override { calls.push_back("settings " + std::to_string(window)); }
  void OpenFileDialog(const std::string& title, std::function<void(const std::string&)> done) override {
    dialog_title = title;
    // Parked instead of run: a test plays the user's answer later by calling it with a path, or
    // with "" for a cancelled dialog.
    pending_dialog = std::move(done);
  }
  bool SaveWorkspace(const LarvionWorkspace& workspace) override {
    // A refused save is not recorded and writes no file, so the size of `saved` counts the saves
    // that got as far as writing.
    if (!save_ok) return false;
    saved.push_back(workspace.display_order);
    return SaveLarvionWorkspace(workspace, path);
  }
  // The title's lookup text is itself Chinese, and the file test expects it back unchanged.
  int32_t Language() const override { return kLanguageSimplifiedChinese; }
  Clock::time_point Now() const override { return now; }

  // A connected session with a fresh picture.
  void Live(const std::string& key) {
    // Starts from a fresh state and replaces the whole entry, so flags set by an earlier case do
    // not leak into the next.
    SessionState state;
    state.has_peer = true;
    state.status = 1;
    // One second old, well inside the 5 s limit for taking control.
    state.last_frame = now - 1s;
    sessions[key] = state;
  }

  std::map<std::string, SessionState> sessions;
  Keys calls;
  std::string group_target;
  std::string dialog_title;
  std::function<void(const std::string&)> pending_dialog;
  bool save_ok = true;
  std::vector<Keys> saved;
  std::filesystem::path path;
  // A fixed time that no test advances; ages are made by moving last_frame back from it. Starting
  // 1000 s after the clock's zero leaves room for that.
  Clock::time_point now = Clock::time_point{} + 1000s;
};

class GalleryActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test's name keep tests that run at the same time out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("gallery-actions-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    runtime_.path = dir_ / "larvion.json";
    hub_ = ui::MainWindow::create(factory_);
    hub_->set_larvion_mode(true);
    hub_->set_gallery_tiles(tiles_);
    // Two tiles per page, so five devices make pages {0, 1}, {2, 3} and {4}. The expected page
    // numbers and hidden counts rest on this.
    hub_->set_wall_columns(2);
    hub_->set_wall_rows(1);
    wall_ = std::make_unique<GallerySync>(*hub_, workspace_, sessions_, tiles_);
    actions_ = std::make_unique<GalleryActions>(*hub_, workspace_, *wall_, queue_, runtime_);
    // Plays the application's part. The sync comes before ShowCounts(), because the counts are
    // taken from the wall list and page that the sync has just produced.
    actions_->rebuild = [this] {
      ++rebuilds_;
      wall_->Sync(runtime_.now, true);
      actions_->ShowCounts();
    };
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Syncs directly and not through the rebuild callback, so filling the wall neither raises
  // rebuilds_ nor refreshes the counts.
  void Wall(int n, const std::string& group = "") {
    for (int i = 0; i < n; ++i) AddToWall(workspace_, Key(i), group);
    wall_->Invalidate();
    wall_->Sync(runtime_.now, true);
  }
  void Act(const std::string& action, const std::string& argument = "") { actions_->Act(action, argument, true); }
  // One text per request in queue order, such as "file 100000000 done"; only finished requests
  // carry the last word.
  Keys Queued() const {
    Keys out;
    for (const PendingGalleryAction& r : queue_.requests()) {
      out.push_back(r.action + " " + r.key + (r.state == PendingGalleryAction::kFinished ? " done" : ""));
    }
    return out;
  }
  // Focused and controlled, as the user would get there.
  void Control(const std::string& key, const char* action = "control") {
    runtime_.Live(key);
    // Focusing must come first: control is refused for a device that is not the focused one. It
    // also releases any control still held, so each call starts afresh.
    Act("focus", key);
    Act(action, key);
  }

  std::filesystem::path dir_;
  testing::CountingBackendFactory factory_;
  std::shared_ptr<ui::MainWindow> hub_;
  std::shared_ptr<ui::VectorModel<ui::GalleryTile>> tiles_ = std::make_shared<ui::VectorModel<ui::GalleryTile>>();
  LarvionWorkspace workspace_;
  WallSessions sessions_;
  testing::IdleHubRuntime queue_runtime_;
  // Takes queue_runtime_ in its initialiser, so it has to stay declared after it.
  HubRequestQueue queue_{queue_runtime_};
  StandInRuntime runtime_;
  std::unique_ptr<GallerySync> wall_;
  std::unique_ptr<GalleryActions> actions_;
  int rebuilds_ = 0;
};

// The cases run in sequence on one wall, each from the state the one before it left. With five
// devices the last page is 2, so the third "next" goes to 3 and is brought back to 2 by the sync.
TEST_F(GalleryActionsTest, PageFocusAndSelectChangeTheViewAndRebuild) {
  Wall(5);
  struct Case {
    const char* action;
    std::string argument;
    int page;  // after the rebuild's clamp
    std::string focused;
    std::set<std::string> selection;
  };
  const std::vector<Case> cases = {
      {"page", "next", 1, "", {}},
      {"page", "next", 2, "", {}},
      {"page", "next", 2, "", {}},  // clamped at the last page
      {"focus", Key(0), 0, Key(0), {}},
      {"select", Key(1), 0, Key(0), {Key(1)}},
      {"select", Key(3), 0, Key(0), {Key(1), Key(3)}},
      {"select", Key(1), 0, Key(0), {Key(3)}},  // twice: out again
      {"page", "previous", 0, "", {Key(3)}},    // page -1 clamped to 0; the focus goes
      {"all-select", "", 0, "", {Key(0), Key(1), Key(2), Key(3), Key(4)}},
      {"all-select", "", 0, "", {}},
      {"select", Key(2), 0, "", {Key(2)}},
      {"selection", "", 0, "", {}},
      {"select", Key(4), 0, "", {Key(4)}},
      {"group", "", 0, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.argument);
    const int before = rebuilds_;
    Act(c.action, c.argument);
    // Exactly one rebuild: Act() invalidates at its start but calls the callback only at its end.
    EXPECT_EQ(rebuilds_, before + 1);
    EXPECT_EQ(workspace_.page_index, c.page);
    EXPECT_EQ(hub_->get_wall_page_index(), c.page);
    EXPECT_EQ(wall_->focused_member(), c.focused);
    EXPECT_EQ(workspace_.selection, c.selection);
    // Holds because the selected keys are all on the wall; ShowCounts() walks the wall list and
    // would not count others.
    EXPECT_EQ(hub_->get_selected_count(), static_cast<int>(c.selection.size()));
  }
}

TEST_F(GalleryActionsTest, PagePreviousOnTheFirstPageGoesBelowZeroUntilTheRebuildClamps) {
  Wall(3);
  // Without the callback nothing syncs after the action, which makes the raw index visible.
  actions_->rebuild = nullptr;
  // "back" is no special word: anything other than "next" steps back.
  Act("page", "back");
  EXPECT_EQ(workspace_.page_index, -1);
  wall_->Sync(runtime_.now, true);
  EXPECT_EQ(workspace_.page_index, 0);
}

// Each case starts from a state that allows control and then changes one thing, so a refusal can
// only come from that change. The two old pictures sit on either side of the limit: 5000 ms
// passes, 5001 ms does not.
TEST_F(GalleryActionsTest, ControlNeedsTheFocusedConnectedMemberWithAFreshPicture) {
  Wall(2);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"fresh and focused", [] {}, true},
      {"not focused", [&] { wall_->SetFocusedMember(Key(1)); }, false},
      {"no session", [&] { runtime_.sessions.erase(Key(0)); }, false},
      {"closing", [&] { runtime_.sessions[Key(0)].closing = true; }, false},
      {"no peer", [&] { runtime_.sessions[Key(0)].has_peer = false; }, false},
      {"stopping", [&] { runtime_.sessions[Key(0)].stopping = true; }, false},
      {"connecting", [&] { runtime_.sessions[Key(0)].status = 0; }, false},
      {"no picture yet", [&] { runtime_.sessions[Key(0)].last_frame.reset(); }, false},
      {"picture 5 s old", [&] { runtime_.sessions[Key(0)].last_frame = runtime_.now - 5s; }, true},
      {"picture older than 5 s", [&] { runtime_.sessions[Key(0)].last_frame = runtime_.now - 5001ms; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_.Live(Key(0));
    Act("focus", Key(0));
    c.arrange();
    // Drops the release that focusing has just logged, leaving only what "control" does.
    runtime_.calls.clear();
    const int before = rebuilds_;
    Act("control", Key(0));
    EXPECT_EQ(actions_->capture_target(), c.taken ? Key(0) : "");
    EXPECT_EQ(hub_->get_larvion_controlling_device(), c.taken);
    // A refused attempt returns before the rebuild.
    EXPECT_EQ(rebuilds_, before + (c.taken ? 1 : 0));
    // The release runs before the checks, so it is the last call logged on a refusal; on success
    // "begin" follows it.
    EXPECT_EQ(runtime_.calls.back(), c.taken ? "begin " + Key(0) : "release-input");
    EXPECT_FALSE(hub_->get_larvion_group_control());
    Act("release");
    EXPECT_EQ(actions_->capture_target(), "");
    EXPECT_FALSE(hub_->get_larvion_controlling_device());
  }
}

TEST_F(GalleryActionsTest, ViewChangesEndTheControlFirst) {
  Wall(4);
  for (const char* action : {"page", "focus", "group", "selection", "view-mode", "settings-open", "network-open",
                             "release", "remove", "disconnect", "connect"}) {
    SCOPED_TRACE(action);
    Control(Key(0));
    ASSERT_EQ(actions_->capture_target(), Key(0));
    // Focusing and taking control have logged calls of their own, which would shift the positions
    // checked below.
    runtime_.calls.clear();
    // These three act on a device and do nothing without one. The others get "", which for "page"
    // means a step back and for "focus" no focused tile.
    Act(action, std::string(action) == "remove" || std::string(action) == "disconnect" ||
                        std::string(action) == "connect" ? Key(3) : "");
    EXPECT_EQ(actions_->capture_target(), "");
    EXPECT_FALSE(hub_->get_larvion_controlling_device());
    ASSERT_FALSE(runtime_.calls.empty());
    EXPECT_EQ(runtime_.calls[0], "release-input");
    // The end must follow the release directly, ahead of the action's own calls such as
    // "disconnect".
    EXPECT_EQ(runtime_.calls[1], "end " + Key(0));
    // Removal took Key(3) off the wall and marked it dismissed. Both are undone so that the
    // actions after it meet the same four devices.
    if (std::string(action) == "remove") {
      AddToWall(workspace_, Key(3), "");
      wall_->dismissed().clear();
      wall_->Invalidate();
      wall_->Sync(runtime_.now, true);
    }
  }
  // Selecting keeps it.
  Control(Key(1));
  // "select" changes only the set of selected keys and reaches the rebuild without a release.
  Act("select", Key(2));
  EXPECT_EQ(actions_->capture_target(), Key(1));
}

TEST_F(GalleryActionsTest, GroupControlSendsToAllUntilReleased) {
  Wall(2);
  // Group control is control of one device plus a group target, so both keys name Key(0) here.
  Control(Key(0), "group-control");
  EXPECT_EQ(actions_->group_control_target(), Key(0));
  EXPECT_EQ(runtime_.group_target, Key(0));
  EXPECT_TRUE(hub_->get_larvion_group_control());
  EXPECT_TRUE(hub_->get_larvion_controlling_device());

  // "group-release" ends the group only; the member stays controlled.
  Act("group-release");
  EXPECT_EQ(runtime_.group_target, "");
  EXPECT_FALSE(hub_->get_larvion_group_control());
  // "group-release" leaves capture_target_ alone, unlike "release" further down, which clears
  // both.
  EXPECT_EQ(actions_->capture_target(), Key(0));

  // Focusing ends the control that was kept above, so the group is taken anew.
  Control(Key(0), "group-control");
  hub_->set_larvion_remote_cursor_shape(3);  // the host's text cursor
  Act("release");
  EXPECT_EQ(hub_->get_larvion_remote_cursor_shape(), 0);
  EXPECT_EQ(actions_->capture_target(), "");
  EXPECT_EQ(actions_->group_control_target(), "");
  EXPECT_EQ(runtime_.group_target, "");
  EXPECT_FALSE(hub_->get_larvion_group_control());
}

TEST_F(GalleryActionsTest, RemoveLeavesTheGroupOrTheWall) {
  // Groups are listed in the order they are first used, so "Lab" has index 1 and "Desk" index 2; 0
  // shows all devices.
  AddToWall(workspace_, Key(0), "Lab");
  AddToWall(workspace_, Key(1), "Lab");
  AddToWall(workspace_, Key(2), "Desk");
  wall_->Invalidate();
  wall_->Sync(runtime_.now, true);
  ASSERT_EQ(workspace_.groups, (Keys{"Lab", "Desk"}));

  // In "Desk", its last device: the group goes and all devices show.
  hub_->set_larvion_group_index(2);
  // Index 2 picks groups[1], "Desk". Once it is gone its name is not found after the commit, and
  // the index falls back to 0.
  Act("remove", Key(2));
  EXPECT_EQ(workspace_.groups, (Keys{"Lab"}));
  EXPECT_EQ(hub_->get_larvion_group_index(), 0);
  // Leaving a group is not leaving the wall: the device stays and is not dismissed.
  EXPECT_TRUE(workspace_.wall.count(Key(2)));
  EXPECT_FALSE(wall_->dismissed().count(Key(2)));

  // In "Lab" with another device left: still the same group.
  hub_->set_larvion_group_index(1);
  Act("remove", Key(0));
  // "Lab" is found at position 0, which gives index 1 again.
  EXPECT_EQ(hub_->get_larvion_group_index(), 1);
  EXPECT_EQ(wall_->wall_list(), (Keys{Key(1)}));

  // All devices: off the wall and dismissed.
  hub_->set_larvion_group_index(0);
  // With index 0 the group name is empty, and that is the case that takes the device off the wall
  // itself.
  Act("remove", Key(1));
  EXPECT_FALSE(workspace_.wall.count(Key(1)));
  EXPECT_TRUE(wall_->dismissed().count(Key(1)));
  EXPECT_EQ(runtime_.saved.size(), 3u);
  // Read back from the file, which shows that the removal was written and not only applied in
  // memory.
  LarvionWorkspace stored;
  ASSERT_TRUE(LoadLarvionWorkspace(stored, runtime_.path));
  EXPECT_FALSE(stored.wall.count(Key(1)));

  // A failed save changes nothing.
  runtime_.save_ok = false;
  const std::set<std::string> wall = workspace_.wall;
  // Key(0) left only "Lab" above and is still on the wall, so a removal that went through would
  // show here.
  Act("remove", Key(0));
  EXPECT_EQ(workspace_.wall, wall);
  EXPECT_FALSE(wall_->dismissed().count(Key(0)));
}

TEST_F(GalleryActionsTest, ActionsOnTargetsTakeTheArgumentOrTheSelectionInWallOrder) {
  Wall(4);
  runtime_.Live(Key(0));
  runtime_.Live(Key(2));
  // Indexing creates an entry with default values: a session exists, but it has no peer and is not
  // connected.
  runtime_.sessions[Key(3)].status = 0;  // not connected
  struct Case {
    const char* action;
    std::string argument;
    std::set<std::string> selection;
    Keys calls;
  };
  // The first case selects 3, 2 and 0; in wall order that is 0, 2, 3, and 3 is skipped because it
  // is not connected. "disconnect" makes no such check, so Key(1) is passed on even without a
  // session.
  const std::vector<Case> cases = {
      {"mute", "", {Key(3), Key(2), Key(0)}, {"mute " + Key(0), "mute " + Key(2)}},
      {"unmute", Key(2), {Key(0)}, {"unmute " + Key(2)}},
      {"unmute", Key(1), {}, {}},  // no session
      {"mute", "", {}, {}},        // no target: nothing, no rebuild
      {"disconnect", "", {Key(2), Key(1)}, {"release-input", "disconnect " + Key(1), "disconnect " + Key(2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.argument);
    workspace_.selection = c.selection;
    runtime_.calls.clear();
    const int before = rebuilds_;
    Act(c.action, c.argument);
    EXPECT_EQ(runtime_.calls, c.calls);
    // Only a missing target skips the rebuild. "unmute" for Key(1) calls nothing on the runtime
    // but still rebuilds.
    EXPECT_EQ(rebuilds_, before + (c.argument.empty() && c.selection.empty() ? 0 : 1));
  }
}

TEST_F(GalleryActionsTest, ConnectQueuesOncePerDeviceAndNamesTheHubTarget) {
  Wall(3);
  workspace_.selection = {Key(2), Key(0)};
  Act("connect");
  EXPECT_EQ(Queued(), (Keys{"connect " + Key(0), "connect " + Key(2)}));
  // Two devices came from the selection, so there is no single one to name.
  EXPECT_EQ(queue_.connect_target, "");
  // Adds no second request, since the first is not finished, but it does set connect_target; the
  // next call then replaces it with Key(1).
  Act("connect", Key(2));  // already waiting
  Act("connect", Key(1));
  EXPECT_EQ(Queued(), (Keys{"connect " + Key(0), "connect " + Key(2), "connect " + Key(1)}));
  EXPECT_EQ(queue_.connect_target, Key(1));
  for (const PendingGalleryAction& r : queue_.requests()) {
    EXPECT_EQ(r.argument, "");
    EXPECT_FALSE(r.password);
    EXPECT_EQ(r.transfer_id, 0u);
  }

  // A host that asks for a password gets its prompt.
  runtime_.Live(Key(1));
  runtime_.sessions[Key(1)].waiting_for_password = true;
  // Key(1) is already queued, so this call adds nothing. The prompt is still raised because it is
  // set before the duplicate test.
  Act("connect", Key(1));
  EXPECT_EQ(queue_.password_prompt_device, Key(1));
  EXPECT_TRUE(queue_.password_prompt_wanted);

  // Nothing selected, no argument: nothing at all.
  workspace_.selection.clear();
  const int before = rebuilds_;
  Act("connect");
  EXPECT_EQ(queue_.requests().size(), 3u);
  EXPECT_EQ(rebuilds_, before);
}

TEST_F(GalleryActionsTest, FilesGoThroughThePickerWithTargetsFixedWhenItOpened) {
  Wall(3);
  const std::filesystem::path file = dir_ / "report.txt";
  std::ofstream(file) << "numbers";
  workspace_.selection = {Key(0), Key(1)};
  // Queues nothing yet: the requests are made when the dialog answers.
  Act("file");
  EXPECT_EQ(runtime_.dialog_title, "选择分发文件");
  ASSERT_TRUE(runtime_.pending_dialog);
  // The two requests expected below are for the devices selected earlier, since the dialog's
  // callback carries its own copy of the targets.
  workspace_.selection = {Key(2)};  // changed while the picker is open
  runtime_.pending_dialog(file.string());
  EXPECT_EQ(Queued(), (Keys{"file " + Key(0), "file " + Key(1)}));
  ASSERT_EQ(queue_.file_jobs().size(), 2u);
  const uint32_t first = queue_.requests()[0].transfer_id, second = queue_.requests()[1].transfer_id;
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, second);
  EXPECT_EQ(queue_.file_jobs().at(first).path, file.string());

  // The same device again gets a second send.
  Act("file", Key(0));
  // The earlier send to Key(0) is still unfinished, which would block a second connect but not a
  // second file.
  runtime_.pending_dialog(file.string());
  EXPECT_EQ(Queued().back(), "file " + Key(0));
  EXPECT_EQ(queue_.requests().size(), 3u);

  // Cancelled: nothing.
  Act("file", Key(1));
  // An empty path ends in the dialog's callback, before any request is made.
  runtime_.pending_dialog("");
  EXPECT_EQ(queue_.requests().size(), 3u);

  // A file that cannot be read: one finished request per target.
  Act("file", Key(2));
  runtime_.pending_dialog((dir_ / "missing").string());
  EXPECT_EQ(Queued().back(), "file " + Key(2) + " done");
  // Two jobs from the first send and one from the second. The failed one adds a finished request
  // but no job, so there is nothing for it to send.
  EXPECT_EQ(queue_.file_jobs().size(), 3u);
}

// The transfer notice and its Cancel know a send by its ID alone: a gallery
// send must never carry one another transfer of the run holds.
TEST_F(GalleryActionsTest, FileSendsDrawTheirIdsFromTheFileTransfersCounter) {
  Wall(2);
  const std::filesystem::path file = dir_ / "report.txt";
  std::ofstream(file) << "numbers";
  struct Case {
    const char* name;
    std::string path;
    bool done;
  };
  const std::vector<Case> cases = {
      {"a readable file", file.string(), false},
      {"a file that cannot be read", (dir_ / "missing").string(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t queued = queue_.requests().size();
    // Reading the counter uses up a number. If this gives 7, the send must get 8 and the next
    // reading 9; a failed send takes its number as well.
    const uint32_t before = file_transfer::NextTransferId();
    Act("file", Key(0));
    ASSERT_TRUE(runtime_.pending_dialog);
    runtime_.pending_dialog(c.path);
    const uint32_t after = file_transfer::NextTransferId();
    ASSERT_EQ(queue_.requests().size(), queued + 1);
    const PendingGalleryAction& sent = queue_.requests().back();
    EXPECT_EQ(sent.state == PendingGalleryAction::kFinished, c.done);
    EXPECT_EQ(sent.transfer_id, before + 1);
    EXPECT_EQ(after, before + 2);
  }
}

// The dialog asks for its rows at once; the wall is not rebuilt for it.
TEST_F(GalleryActionsTest, OpeningTheNetworkDialogMakesItsRowsDueWithoutARebuild) {
  Wall(2);
  int opened = 0;
  actions_->network_opened = [&] { ++opened; };
  const int before = rebuilds_;
  Act("network-open");
  EXPECT_EQ(opened, 1);
  // "network-open" returns before the rebuild at the end of Act().
  EXPECT_EQ(rebuilds_, before);
  Act("settings-open");
  EXPECT_EQ(opened, 1);
}

TEST_F(GalleryActionsTest, SwapExchangesTwoDevicesInTheSavedOrder) {
  Wall(4);
  struct Case {
    std::string first, second;
    bool from_hub;
    Keys wall;  // afterwards
    size_t saves;
  };
  // The saves add up over the cases. The first four are refused: the same device twice, a key that
  // is not on the wall in two forms, and a swap from the main window. Then 0 and 2 trade places,
  // giving 2, 1, 0, 3, and from there 3 and 2 do, giving 3, 1, 0, 2; the devices between them do
  // not move.
  const std::vector<Case> cases = {
      {Key(0), Key(0), true, {Key(0), Key(1), Key(2), Key(3)}, 0},
      {Key(0), "lan-zz", true, {Key(0), Key(1), Key(2), Key(3)}, 0},
      {Key(0), Key(9), true, {Key(0), Key(1), Key(2), Key(3)}, 0},   // not on the wall
      {Key(0), Key(2), false, {Key(0), Key(1), Key(2), Key(3)}, 0},  // the main window
      {Key(0), Key(2), true, {Key(2), Key(1), Key(0), Key(3)}, 1},
      {Key(3), Key(2), true, {Key(3), Key(1), Key(0), Key(2)}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " " + c.second);
    // True for the refused swaps too, as false is kept for a failed save.
    EXPECT_TRUE(actions_->Swap(c.first, c.second, c.from_hub));
    EXPECT_EQ(wall_->wall_list(), c.wall);
    EXPECT_EQ(runtime_.saved.size(), c.saves);
  }
  // The order is in the file for the next start.
  LarvionWorkspace stored;
  ASSERT_TRUE(LoadLarvionWorkspace(stored, runtime_.path));
  EXPECT_EQ(OrderByDeviceOrder(stored, WallMemberIds(stored, "")), (Keys{Key(3), Key(1), Key(0), Key(2)}));

  runtime_.save_ok = false;
  EXPECT_FALSE(actions_->Swap(Key(1), Key(2), true));
  // The swap was made on a copy only, so the shown order is still the last one saved.
  EXPECT_EQ(wall_->wall_list(), (Keys{Key(3), Key(1), Key(0), Key(2)}));
}

TEST_F(GalleryActionsTest, CountsFollowTheSelectionAndTheSessions) {
  Wall(5);  // two per page
  runtime_.Live(Key(0));
  runtime_.Live(Key(3));
  runtime_.Live(Key(4));
  runtime_.sessions[Key(3)].muted = true;
  Act("select", Key(3));
  EXPECT_EQ(hub_->get_larvion_connected_count(), 3);
  EXPECT_EQ(hub_->get_selected_count(), 1);
  EXPECT_EQ(hub_->get_selected_hidden_count(), 1);  // page 0 shows 0 and 1
  EXPECT_TRUE(hub_->get_selection_has_connected());
  // The one selected device is live and muted. Key(0) and Key(4) are live and not muted, but they
  // are not selected and do not matter here.
  EXPECT_TRUE(hub_->get_selection_all_muted());
  Act("select", Key(4));
  Act("select", Key(1));
  EXPECT_EQ(hub_->get_selected_count(), 3);
  // Page 0 shows 0 and 1, so 3 and 4 of the selected 1, 3 and 4 are hidden.
  EXPECT_EQ(hub_->get_selected_hidden_count(), 2);
  // Key(4) is live and not muted, which is enough. Key(1) has no session and takes no part in this
  // flag.
  EXPECT_FALSE(hub_->get_selection_all_muted());
  Act("page", "next");
  EXPECT_EQ(hub_->get_selected_hidden_count(), 2);  // 1 and 4 off page 1
  runtime_.sessions.clear();
  // Clearing the sessions alone updates nothing; this action brings the rebuild that counts again.
  Act("select", Key(0));
  EXPECT_EQ(hub_->get_larvion_connected_count(), 0);
  EXPECT_FALSE(hub_->get_selection_has_connected());
  // With nobody connected "all muted" must be false, although no device contradicts it.
  EXPECT_FALSE(hub_->get_selection_all_muted());
}

// Which members have a session, and whether its picture has come: some
// connected needs one live member, all ready needs every live one pictured.
TEST_F(GalleryActionsTest, ConnectedStatesFollowTheMembersSessions) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, bool>> sessions;  // member, picture arrived
    bool any, all_ready;
  };
  const std::vector<Case> cases = {
      {"none connected", {}, false, false},
      {"one with its picture", {{0, true}}, true, true},
      {"one still waiting", {{2, false}}, true, false},
      {"every live one pictured", {{0, true}, {1, true}, {3, true}}, true, true},
      {"one of three waiting", {{0, true}, {1, false}, {3, true}}, true, false},
  };
  Wall(4);
  for (const Case& c : cases) {
    runtime_.sessions.clear();
    for (const auto& [member, pictured] : c.sessions) {
      runtime_.Live(Key(member));
      // Still live, but without a first frame: it counts as connected and keeps "all ready" false.
      if (!pictured) runtime_.sessions[Key(member)].last_frame.reset();
    }
    // A closing session counts as none.
    GalleryActionRuntime::SessionState closing;
    closing.has_peer = true;
    closing.status = 1;
    closing.closing = true;
    // Key(2) gets the closing session unless the case uses it. If it were counted, "none
    // connected" would report a connection, and, having no picture, it would also spoil the "all
    // ready" cases.
    if (!runtime_.sessions.count(Key(2))) runtime_.sessions[Key(2)] = closing;
    // Paging serves only to cause a rebuild. The counts cover the whole wall, so the page it lands
    // on makes no difference.
    Act("page", "next");
    EXPECT_EQ(hub_->get_larvion_any_connected(), c.any) << c.name;
    EXPECT_EQ(hub_->get_larvion_all_connected_ready(), c.all_ready) << c.name;
  }
}

TEST_F(GalleryActionsTest, UnknownActionsOnlyRebuild) {
  Wall(2);
  workspace_.selection = {Key(0)};
  const int before = rebuilds_;
  Act("no-such-action", Key(1));
  EXPECT_EQ(rebuilds_, before + 1);
  EXPECT_EQ(workspace_.selection, (std::set<std::string>{Key(0)}));
  // An unknown name reaches the final rebuild without a release, so even control held at that
  // moment would stay.
  EXPECT_TRUE(runtime_.calls.empty());
}

}  // namespace
}  // namespace brennvale
