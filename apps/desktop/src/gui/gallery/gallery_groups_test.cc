// The group dialogs of both windows, the gallery's recent-devices picker
// and its add-device form on in-memory windows and a stand-in host: what
// the workspace, the file, the request queue and the views show after each.

#include "gui/gallery/gallery_groups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gui/gallery/gallery_add_device.h"
#include "gui/gallery/hub_requests.h"
#include "gui/gallery/testing/idle_hub_runtime.h"
#include "gui/main_window/testing/main_window_sync_stand_ins.h"
#include "i18n/language.h"
#include "i18n/translation.h"
#include "recent_connections/larvion_groups.h"
#include "recent_connections/thumbnail.h"
#include "shell/testing/temp_dir.h"

namespace brennvale {
namespace {

using Names = std::vector<std::string>;

// Nine digits each, the length the add-device form takes as an ID; shorter ones such as 12345678
// are refused further down.
constexpr char kA[] = "111111111";
constexpr char kB[] = "222222222";
constexpr char kC[] = "333333333";

// Answers about records, names, presence and login come from the public fields below, which a test
// sets directly, even between two calls. Calls that return nothing are counted, recorded or
// applied to those fields, so a test can check that they took place and how often.
class StandInHost : public GalleryEditHost {
 public:
  int32_t Language() const override { return language; }
  std::vector<runtime::RecentRecord> RecentRecords() const override { return records; }
  std::string AliasFor(const runtime::RecentRecord& record) const override {
    const auto alias = aliases.find(record.remote_id);
    // Without an alias the name is built from remote_id, so a LAN record, whose remote_id is
    // "host" in these tests, shows as "name host".
    return alias != aliases.end() ? alias->second : "name " + record.remote_id;
  }
  bool FreshlyOnline(const std::string& id) const override { return online.count(id) != 0; }
  void RequestPresenceRefresh() override { ++presence_refreshes; }
  void ReleaseHubCapture() override { ++captures_released; }
  void AdoptHubSession(const std::string& key) override { adopted.push_back(key); }
  // The prefix marks text that came through the host, so the form's tests can tell it from a
  // message of the form itself.
  std::string LanErrorText(const std::string& message) override { return "lan: " + message; }
  bool IsLanReady() const override { return lan_ready; }
  bool SignalLoggedIn() const override { return logged_in; }
  std::optional<std::string> HomeGroupFilter() const override { return home_filter; }
  void SetHomeGroupFilter(std::optional<std::string> filter) override { home_filter = std::move(filter); }
  // Hands out the set itself: the code under test erases from it in place, and tests then look at
  // the same field.
  std::set<std::string>& Dismissed() override { return dismissed; }
  void ClearFocusedMember() override { focused.clear(); }
  void InvalidateGallery() override { ++invalidations; }
  void SyncViews() override { ++view_syncs; }

  int32_t language = kLanguageSimplifiedChinese;
  std::vector<runtime::RecentRecord> records;
  std::map<std::string, std::string> aliases;
  std::set<std::string> online;
  int presence_refreshes = 0;
  int captures_released = 0;
  std::vector<std::string> adopted;
  bool lan_ready = true;
  bool logged_in = true;
  std::optional<std::string> home_filter;
  std::set<std::string> dismissed;
  // Starts filled so that a call to ClearFocusedMember can be seen: it is the one thing here that
  // empties the field.
  std::string focused = "999999999";
  int invalidations = 0;
  int view_syncs = 0;
};

class GalleryGroupsTest : public ::testing::Test {
 protected:
  // Both windows share one factory, and only the second is put into larvion mode. GalleryAddDevice
  // takes the GalleryGroups object, so that one has to be built first. Nothing is written to path_
  // here; the file first appears when a test saves.
  void SetUp() override {
    main_ = ui::MainWindow::create(factory_);
    hub_ = ui::MainWindow::create(factory_);
    hub_->set_larvion_mode(true);
    path_ = (dir_.Path() / "larvion.json").string();
    groups_ = std::make_unique<GalleryGroups>(*main_, *hub_, live_, path_, options_, recent_, host_);
    add_ = std::make_unique<GalleryAddDevice>(*hub_, live_, path_, queue_, *groups_, host_);
  }

  // The window number used throughout: 1 is the hub window, anything else the main window.
  // options_ is indexed the same way, so w picks a window and its list together.
  ui::MainWindow& Window(int w) { return w == 1 ? *hub_ : *main_; }
  // Devices with their groups, on the wall, saved.
  void Place(const std::vector<std::pair<std::string, std::string>>& entries) {
    // Adds to whatever live_ already holds, so tests that loop over cases reset live_ first. An
    // empty list of entries just saves the current workspace.
    for (const auto& [key, group] : entries) AddToWall(live_, key, group);
    // ASSERT_TRUE leaves this helper only; the calling test runs on after a failure here.
    ASSERT_TRUE(SaveLarvionWorkspace(live_, path_));
  }
  // The group list follows first appearance, so it becomes A, B, C. Device kA is in two groups, A
  // and C, while B has kB as its one member and disappears when kB leaves it.
  void ThreeGroups() { Place({{kA, "A"}, {kB, "B"}, {kC, "C"}, {kA, "C"}}); }
  // Copies the rows out of the model so that a whole list can be compared in one expectation.
  std::vector<ui::DeviceGroupOption> Options(int w) const {
    std::vector<ui::DeviceGroupOption> rows;
    for (size_t i = 0; i < options_[w]->RowCount(); ++i) rows.push_back(*options_[w]->row_data(i));
    return rows;
  }
  // Gives the groups in member order. A single empty name means the device is on the wall without
  // a group; an empty list means it is not on the wall at all.
  Names GroupsOf(const LarvionWorkspace& workspace, const std::string& key) const {
    Names names;
    for (const LarvionMember& m : workspace.members)
      if (m.device_key == key) names.push_back(m.group);
    return names;
  }
  // Reads the file back into a fresh workspace, so a change made in memory but not saved shows up
  // as a difference from live_. A failed load fails the test but does not stop it.
  LarvionWorkspace OnDisk() const {
    LarvionWorkspace loaded;
    EXPECT_TRUE(LoadLarvionWorkspace(loaded, path_));
    return loaded;
  }
  // The raw bytes, for tests that must show a call left the file's content alone. A missing file
  // reads as an empty string.
  std::string FileText() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Looks the text up in the host's current language, so the result changes when a test sets
  // host_.language.
  std::string Text(const char* source) const { return LookupTranslation(source, host_.language); }
  // A path whose folder does not exist: every save fails.
  void BreakSaving() { path_ = (dir_.Path() / "missing" / "larvion.json").string(); }

  // Members are destroyed in reverse order of declaration: add_ and groups_ go first, before the
  // queue, host, models, workspace and windows they were given. Keep them last when adding
  // members. Likewise hub_runtime_ has to stand before queue_, which is built from it.
  testing::CountingBackendFactory factory_;
  std::shared_ptr<ui::MainWindow> main_, hub_;
  brennvale::testing::TempDir dir_{"bv-gallery-groups"};
  std::string path_;
  LarvionWorkspace live_;
  std::array<DeviceGroupOptions, 2> options_{std::make_shared<ui::VectorModel<ui::DeviceGroupOption>>(),
                                             std::make_shared<ui::VectorModel<ui::DeviceGroupOption>>()};
  RecentDeviceRows recent_ = std::make_shared<ui::VectorModel<ui::GalleryRecentDevice>>();
  StandInHost host_;
  testing::IdleHubRuntime hub_runtime_;
  HubRequestQueue queue_{hub_runtime_};
  std::unique_ptr<GalleryGroups> groups_;
  std::unique_ptr<GalleryAddDevice> add_;
};

// ---------------------------------------------------------------- options list

TEST_F(GalleryGroupsTest, TheOptionsListShowsTheDevicesGroupsAndTogglesThem) {
  ThreeGroups();
  for (int w : {0, 1}) {
    groups_->GroupOptionsAction("open", kA, w);
    // Row 0 has an empty name and stands for no group. It is unticked here because kA is in A and
    // C.
    EXPECT_EQ(Options(w), (std::vector<ui::DeviceGroupOption>{{"", false}, {"A", true}, {"B", false}, {"C", true}}));
    EXPECT_EQ(Window(w).get_device_group_options().size(), 4u);
    Window(w).set_device_group_dialog_name("typed");
    // Two toggles of B cancel out, and neither touches the name typed into the dialog.
    groups_->GroupOptionsAction("toggle", "B", w);
    groups_->GroupOptionsAction("toggle", "B", w);
    EXPECT_EQ(Options(w), (std::vector<ui::DeviceGroupOption>{{"", false}, {"A", true}, {"B", false}, {"C", true}}));
    EXPECT_EQ(Window(w).get_device_group_dialog_name(), "typed");
    // Ticking row 0 excludes all else: every group loses its tick and the typed name is cleared.
    groups_->GroupOptionsAction("toggle", "", w);
    EXPECT_EQ(Options(w), (std::vector<ui::DeviceGroupOption>{{"", true}, {"A", false}, {"B", false}, {"C", false}}));
    EXPECT_EQ(Window(w).get_device_group_dialog_name(), "");
    groups_->GroupOptionsAction("close", "", w);
    EXPECT_TRUE(Options(w).empty());
    // Closed, toggles do nothing.
    groups_->GroupOptionsAction("toggle", "A", w);
    EXPECT_TRUE(Options(w).empty());
  }
  // An ungrouped device: only row 0 is ticked.
  Place({{"444444444", ""}});
  groups_->GroupOptionsAction("open", "444444444", 0);
  EXPECT_EQ(Options(0), (std::vector<ui::DeviceGroupOption>{{"", true}, {"A", false}, {"B", false}, {"C", false}}));
}

// Saving turns the ticks plus the typed name into the device's full set of groups. Device kB
// starts out in B alone, so B is ticked when the list opens.
TEST_F(GalleryGroupsTest, SavingTheOptionsListAppliesTicksAndTheTypedGroup) {
  struct Case {
    std::string name;
    std::vector<std::string> toggles;
    std::string typed;
    Names groups;           // of device B afterwards
    Names group_list;
  };
  // Toggling the empty name unticks B. With no name typed, kB stays on the wall ungrouped, and B,
  // now without members, drops out of the group list. In the third case A is ticked beside B and "
  // New  " is trimmed, giving A, B, New. In the last, typing C joins the existing group instead of
  // listing C twice.
  const std::vector<Case> cases = {
      {"no tick, no name", {""}, "", {""}, {"A", "C"}},
      {"no tick, new name", {""}, "New", {"New"}, {"A", "C", "New"}},
      {"ticks and a name", {"A"}, "  New  ", {"A", "B", "New"}, {"A", "B", "C", "New"}},
      {"an existing group typed", {"B"}, "C", {"C"}, {"A", "C"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the memberships left by the case before; ThreeGroups would otherwise add to them.
    live_ = {};
    ThreeGroups();
    // The same ticks are set in both windows, though one of them saves, so either window's list
    // can supply the result.
    for (int w : {0, 1}) {
      groups_->GroupOptionsAction("open", kB, w);
      for (const std::string& t : c.toggles) groups_->GroupOptionsAction("toggle", t, w);
    }
    // The length of the case's name picks the saving window. The four names have 16, 17, 16 and 23
    // characters, so the cases alternate between 0 and 1; rewording a name can move its case to
    // the other window.
    const int w = c.name.size() % 2;
    EXPECT_TRUE(groups_->SaveDeviceGroups(c.typed, w));
    EXPECT_EQ(GroupsOf(live_, kB), c.groups);
    EXPECT_EQ(live_.groups, c.group_list);
    EXPECT_EQ(GroupsOf(OnDisk(), kB), c.groups);
    EXPECT_EQ(Window(w).get_device_group_dialog_error_text(), "");
  }
}

TEST_F(GalleryGroupsTest, RefusedGroupNamesShowTheirTextInTheUiLanguage) {
  struct Case {
    std::string typed;
    const char* message;
  };
  // The character takes three bytes in UTF-8, so 65 of them are 195 bytes and 64 are 192.
  // Accepting the 192 bytes shows that the limit counts characters and not bytes.
  std::string sixty_five;
  for (int i = 0; i < 65; ++i) sixty_five += "组";
  std::string sixty_four;
  for (int i = 0; i < 64; ++i) sixty_four += "组";
  for (int32_t language : {kLanguageSimplifiedChinese, kLanguageEnglish}) {
    host_.language = language;
    // Built inside the loop because the last entry depends on the language: the built-in name is
    // refused as the current UI shows it, and the fixed Chinese and English spellings are refused
    // under both languages. A tab inside a name gets the same message as a blank name.
    const std::vector<Case> cases = {
        {"   ", "请输入分组名称"},
        {"a\tb", "请输入分组名称"},
        {sixty_five, "分组名称过长"},
        {"全部设备", "不能使用系统保留分组名称"},
        {"Ungrouped", "不能使用系统保留分组名称"},
        {LookupTranslation("全部设备", language), "不能使用系统保留分组名称"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.typed + " in language " + std::to_string(language));
      live_ = {};
      ThreeGroups();
      const std::string before = FileText();
      const std::string shown = Text(c.message);
      // With an empty translation the comparisons below would also pass when no message is shown.
      ASSERT_FALSE(shown.empty());
      // The source strings are Simplified Chinese, so there the lookup has to give back its own
      // key.
      if (language == kLanguageSimplifiedChinese) {
        EXPECT_EQ(shown, c.message);
      }
      for (int w : {0, 1}) {
        groups_->GroupOptionsAction("open", kB, w);
        EXPECT_FALSE(groups_->SaveDeviceGroups(c.typed, w));
        EXPECT_EQ(Window(w).get_device_group_dialog_error_text(), shown);
        // ID and password are valid here, which leaves the group name as the reason for the
        // refusal. The form reports in the hub window whatever w is, while the dialog and the
        // rename report in window w.
        EXPECT_FALSE(add_->AddHubDevice("555555555", "abc", c.typed, false, false));
        EXPECT_EQ(hub_->get_larvion_notice_text(), shown);
        EXPECT_FALSE(groups_->RenameDeviceGroup("A", c.typed, w));
        EXPECT_EQ(Window(w).get_group_notice_text(), shown);
      }
      // Checked after all three ways in and both windows: no group was made, the file is byte for
      // byte the same and no connection was queued.
      EXPECT_EQ(live_.groups, (Names{"A", "B", "C"}));
      EXPECT_EQ(FileText(), before);
      EXPECT_TRUE(queue_.requests().empty());
    }
  }
  // Exactly 64 characters is a name.
  host_.language = kLanguageSimplifiedChinese;
  groups_->GroupOptionsAction("open", kB, 0);
  EXPECT_TRUE(groups_->SaveDeviceGroups(sixty_four, 0));
  // A new group goes to the end of the list.
  EXPECT_EQ(live_.groups.back(), sixty_four);
}

// Each change has to reach the disk before it counts; when the save fails, the workspace in memory
// must go back to what it was.
TEST_F(GalleryGroupsTest, AFailedSaveLeavesTheWorkspaceAsItWas) {
  ThreeGroups();
  const LarvionWorkspace before = live_;
  // Comes after ThreeGroups, whose own save has to succeed. The objects were built in SetUp, so
  // the test also relies on them seeing the changed path_.
  BreakSaving();
  groups_->GroupOptionsAction("open", kB, 1);
  EXPECT_FALSE(groups_->SaveDeviceGroups("New", 1));
  EXPECT_EQ(hub_->get_device_group_dialog_error_text(), "保存失败，请重试");
  EXPECT_FALSE(groups_->RenameDeviceGroup("A", "Z", 0));
  EXPECT_EQ(main_->get_group_notice_text(), "保存失败，请重试");
  EXPECT_FALSE(groups_->DeleteDeviceGroup("A"));
  EXPECT_FALSE(add_->AddHubDevice("555555555", "abc", "", false, false));
  EXPECT_EQ(hub_->get_larvion_notice_text(), "保存失败，请重试");
  EXPECT_EQ(live_.members, before.members);
  EXPECT_EQ(live_.groups, before.groups);
  // A device that could not be saved must not be connected either.
  EXPECT_TRUE(queue_.requests().empty());
}

// ---------------------------------------------------------------- rename and delete

TEST_F(GalleryGroupsTest, RenamingFromEitherWindowKeepsEveryViewOnTheGroup) {
  for (int w : {0, 1}) {
    SCOPED_TRACE(w);
    live_ = {};
    ThreeGroups();
    // Index 0 is the view of all devices and groups count from 1, so with A, B, C the index 2
    // means B.
    hub_->set_larvion_group_index(2);  // B
    hub_->set_larvion_group_name("B");
    host_.home_filter = "B";
    // The list is open in the window that does not rename, to show that a rename in one window
    // reaches the other's open dialog.
    groups_->GroupOptionsAction("open", kB, 1 - w);
    const int syncs = host_.view_syncs;
    // The name is trimmed to "Bee" and keeps B's position in the list. That is why index 2 stays
    // right while the name shown, the home filter and the ticked row all change.
    EXPECT_TRUE(groups_->RenameDeviceGroup("B", "  Bee ", w));
    EXPECT_EQ(live_.groups, (Names{"A", "Bee", "C"}));
    EXPECT_EQ(OnDisk().groups, (Names{"A", "Bee", "C"}));
    EXPECT_EQ(hub_->get_larvion_group_index(), 2);
    EXPECT_EQ(host_.home_filter, std::optional<std::string>("Bee"));
    EXPECT_EQ(hub_->get_larvion_group_name(), "Bee");
    EXPECT_EQ(Options(1 - w),
              (std::vector<ui::DeviceGroupOption>{{"", false}, {"A", false}, {"Bee", true}, {"C", false}}));
    EXPECT_EQ(Window(w).get_group_notice_text(), "");
    // One sync for the whole rename. It is compared with the count taken just before, since the
    // counter runs on through both rounds.
    EXPECT_EQ(host_.view_syncs, syncs + 1);
    groups_->GroupOptionsAction("close", "", 1 - w);
  }
  // The same name, or only blanks more: nothing to do.
  const std::string before = FileText();
  EXPECT_TRUE(groups_->RenameDeviceGroup("A", " A ", 0));
  EXPECT_EQ(FileText(), before);
  // Another group's name, or a group gone meanwhile.
  EXPECT_FALSE(groups_->RenameDeviceGroup("A", "C", 1));
  EXPECT_EQ(hub_->get_group_notice_text(), "分组名称已存在");
  // B became Bee in the loop above, so this asks for a group that no longer exists.
  EXPECT_FALSE(groups_->RenameDeviceGroup("B", "D", 0));
  EXPECT_EQ(main_->get_group_notice_text(), "此分组已更名或删除，请重新选择。");
  EXPECT_EQ(FileText(), before);
}

TEST_F(GalleryGroupsTest, DeletingAGroupMovesTheGalleryOffItAndClearsTheHomeFilter) {
  struct Case {
    std::string deleted;
    int index_after;
    std::optional<std::string> filter_after;
  };
  // The gallery stands on B, index 2. Deleting A shifts B down to 1 and the filter stays. Deleting
  // B itself sends the gallery to index 0 and clears the filter. Deleting C, which comes after B,
  // changes neither.
  const std::vector<Case> cases = {
      {"A", 1, "B"},
      {"B", 0, std::nullopt},
      {"C", 2, "B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deleted);
    live_ = {};
    ThreeGroups();
    hub_->set_larvion_group_index(2);
    host_.home_filter = "B";
    groups_->GroupOptionsAction("open", kA, 0);
    groups_->GroupOptionsAction("open", kB, 1);
    EXPECT_TRUE(groups_->DeleteDeviceGroup(c.deleted));
    EXPECT_EQ(std::count(live_.groups.begin(), live_.groups.end(), c.deleted), 0);
    EXPECT_EQ(OnDisk().groups, live_.groups);
    EXPECT_EQ(hub_->get_larvion_group_index(), c.index_after);
    EXPECT_EQ(host_.home_filter, c.filter_after);
    for (int w : {0, 1}) {
      const std::vector<ui::DeviceGroupOption> rows = Options(w);
      // Four rows less the deleted group, with row 0 among the three.
      ASSERT_EQ(rows.size(), 3u);
      EXPECT_TRUE(std::none_of(rows.begin(), rows.end(), [&](const auto& r) { return r.name == c.deleted; }));
      // Row 0 has to be ticked exactly when no group is. Deleting B takes kB's last group, so row
      // 0 becomes ticked in window 1; deleting A leaves kA in C, and row 0 stays unticked in
      // window 0.
      EXPECT_EQ(rows[0].selected, std::none_of(rows.begin() + 1, rows.end(), [](const auto& r) { return r.selected; }));
    }
  }
  // Not a group: true, and not even the file changes.
  const std::string before = FileText();
  EXPECT_TRUE(groups_->DeleteDeviceGroup("nothing"));
  EXPECT_EQ(FileText(), before);
}

// ---------------------------------------------------------------- picker

runtime::RecentRecord IdRecord(const std::string& id) {
  runtime::RecentRecord r;
  r.remote_id = id;
  return r;
}
// All LAN records share the remote_id "host", so they can be told apart by address and port alone,
// which is what their key is made from.
runtime::RecentRecord LanRecord(const std::string& address, int32_t port) {
  runtime::RecentRecord r;
  r.remote_id = "host";
  r.address = address;
  r.port = port;
  r.is_lan = true;
  return r;
}

TEST_F(GalleryGroupsTest, ThePickerListsRecentOutgoingDevicesOnce) {
  Place({{kC, "Office"}});
  runtime::RecentRecord incoming = IdRecord("444444444");
  incoming.controller_id = "C-444444444";
  // Seven records give four rows: the repeated LAN endpoint is listed once, the record with a
  // controller_id is left out as incoming, and "12345" is not a nine-digit ID.
  host_.records = {IdRecord(kA), LanRecord("10.1.2.3", 52888), LanRecord("10.1.2.3", 52888), incoming,
                   IdRecord(kB), IdRecord(kC), IdRecord("12345")};
  host_.online = {kB};
  hub_->set_larvion_group_index(1);
  ASSERT_TRUE(groups_->PickerAction("recent-open", ""));
  const std::string lan_key = Thumbnail::LanEndpointKey("10.1.2.3", 52888);
  std::vector<ui::GalleryRecentDevice> rows;
  for (size_t i = 0; i < recent_->RowCount(); ++i) rows.push_back(*recent_->row_data(i));
  // The three flags are picked, placed and reachable, in that order. Device kC is already on the
  // wall, so it comes ticked and placed.
  EXPECT_EQ(rows, (std::vector<ui::GalleryRecentDevice>{
                      {kA, "", "name 111111111", false, false, false},
                      {lan_key, "10.1.2.3:52888", "name host", false, false, false},
                      {kB, "", "name 222222222", false, false, true},
                      {kC, "", "name 333333333", true, true, false},
                  }));
  // Counts the rows that can still be added; the placed one is left out here and in the selected
  // count.
  EXPECT_EQ(hub_->get_recent_device_count(), 3);
  EXPECT_EQ(hub_->get_recent_selected_count(), 0);
  EXPECT_EQ(hub_->get_larvion_group_name(), "Office");
  EXPECT_EQ(host_.presence_refreshes, 1);
  EXPECT_EQ(host_.captures_released, 1);

  // Two of three ticked: all ticks the third, again clears them; the placed
  // row stays ticked and uncounted, and cannot be toggled.
  groups_->PickerAction("recent-select", kA);
  groups_->PickerAction("recent-select", kB);
  // The placed row ignores the toggle, so the count stays at the two ticked before.
  groups_->PickerAction("recent-select", kC);
  EXPECT_EQ(hub_->get_recent_selected_count(), 2);
  groups_->PickerAction("recent-all", "");
  EXPECT_EQ(hub_->get_recent_selected_count(), 3);
  EXPECT_TRUE(recent_->row_data(1)->picked);
  groups_->PickerAction("recent-all", "");
  EXPECT_EQ(hub_->get_recent_selected_count(), 0);
  EXPECT_TRUE(recent_->row_data(3)->picked);
  // Nothing is ticked apart from the placed row, which does not count as a choice. Adding is
  // refused without a notice.
  EXPECT_FALSE(groups_->AddRecentDevicesToWall("Office"));
  EXPECT_EQ(hub_->get_larvion_notice_text(), "");

  groups_->PickerAction("recent-close", "");
  EXPECT_EQ(recent_->RowCount(), 0u);
  EXPECT_EQ(hub_->get_recent_device_count(), 0);
}

TEST_F(GalleryGroupsTest, PickedDevicesGoIntoANewGroupOnThePageOfTheFirst) {
  // Seven members at six a page: the group New already reaches its second page before anything is
  // picked.
  for (int i = 0; i < 7; ++i) AddToWall(live_, std::to_string(500000000 + i), "New");
  Place({});
  host_.records = {IdRecord(kA), LanRecord("10.1.2.3", 52888), IdRecord(kB)};
  host_.dismissed = {kA};
  groups_->PickerAction("recent-open", "");
  groups_->PickerAction("recent-select", kA);
  groups_->PickerAction("recent-select", Thumbnail::LanEndpointKey("10.1.2.3", 52888));
  hub_->set_larvion_group_index(0);
  hub_->set_wall_selection_mode(true);
  EXPECT_TRUE(groups_->AddRecentDevicesToWall(" Team "));
  EXPECT_FALSE(hub_->get_wall_selection_mode()) << "the wall leaves its selection mode";
  const std::string lan_key = Thumbnail::LanEndpointKey("10.1.2.3", 52888);
  // Team is trimmed and appended after New, so its index is 2, and the gallery moves there from
  // index 0.
  EXPECT_EQ(live_.groups, (Names{"New", "Team"}));
  EXPECT_EQ(hub_->get_larvion_group_index(), 2);
  EXPECT_EQ(WallMemberIds(live_, "Team"), (Names{kA, lan_key}));
  EXPECT_EQ(live_.lan_endpoints.at(lan_key), "10.1.2.3:52888");
  // Both devices are the first two members of Team, hence page 0.
  EXPECT_EQ(live_.page_index, 0);
  // Adding a device by hand takes back its earlier dismissal.
  EXPECT_TRUE(host_.dismissed.empty());
  EXPECT_EQ(host_.adopted, (Names{kA, lan_key}));
  EXPECT_EQ(host_.focused, "");
  EXPECT_EQ(OnDisk().groups, live_.groups);
  // A reserved group name refuses the lot.
  groups_->PickerAction("recent-open", "");
  groups_->PickerAction("recent-select", kB);
  // The picker was opened again because kA and the LAN device are placed by now; kB is the one row
  // left to tick.
  EXPECT_FALSE(groups_->AddRecentDevicesToWall("未分组"));
  EXPECT_EQ(hub_->get_larvion_notice_text(), "不能使用系统保留分组名称");
  EXPECT_EQ(live_.wall.count(kB), 0u);
  // Into the group New: the page that holds it (six a page).
  EXPECT_TRUE(groups_->AddRecentDevicesToWall("New"));
  EXPECT_EQ(WallMemberIds(live_, "New").back(), kB);
  EXPECT_EQ(live_.page_index, 1);
}

TEST_F(GalleryGroupsTest, TheOpenPickerFollowsRecordsWallAndReachability) {
  using Clock = std::chrono::steady_clock;
  using Row = ui::GalleryRecentDevice;
  const std::string lan_key = Thumbnail::LanEndpointKey("10.1.2.3", 52888);
  host_.records = {IdRecord(kA), LanRecord("10.1.2.3", 52888), IdRecord(kB)};
  // Time is passed in by the test, so refresh periods go by without waiting.
  Clock::time_point now = Clock::now();
  groups_->PickerAction("recent-open", "");
  groups_->PickerAction("recent-select", kB);
  const auto rows = [this] {
    std::vector<Row> out;
    for (size_t i = 0; i < recent_->RowCount(); ++i) out.push_back(*recent_->row_data(i));
    return out;
  };
  // Moves the clock on by exactly one period, so that every call through here is due.
  const auto refresh = [&] {
    now += GalleryGroups::kPickerRefresh;
    groups_->RefreshPicker(now);
  };

  // Renamed, the first device now online; a LAN device, which has no
  // presence report, is never reachable here, in a session or not.
  host_.aliases[kA] = "Office PC";
  host_.online = {kA, lan_key};
  // The first refresh after opening is due at once, with no period to wait out.
  groups_->RefreshPicker(now);
  EXPECT_EQ(rows(), (std::vector<Row>{{kA, "", "Office PC", false, false, true},
                                      {lan_key, "10.1.2.3:52888", "name host", false, false, false},
                                      {kB, "", "name 222222222", true, false, false}}))
      << "the tick on the third row stays";
  EXPECT_EQ(hub_->get_recent_selected_count(), 1);

  // Within the refresh period nothing is looked at.
  host_.aliases[kA] = "Lab PC";
  // One millisecond short of the period, so the new alias is not picked up yet. The test's own
  // clock is not moved, and the next refresh() is due one period after the last real look.
  groups_->RefreshPicker(now + GalleryGroups::kPickerRefresh - std::chrono::milliseconds(1));
  EXPECT_EQ(recent_->row_data(0)->name, "Office PC");

  // A device removed from the records, one added, one placed on the wall
  // by another path: ticked and not counted.
  host_.records = {IdRecord(kC), IdRecord(kA), IdRecord(kB)};
  // Changes the workspace directly and tells GalleryGroups nothing, so the refresh has to notice
  // the new member by itself.
  AddToWall(live_, kA, "");
  refresh();
  EXPECT_EQ(rows(), (std::vector<Row>{{kC, "", "name 333333333", false, false, false},
                                      {kA, "", "Lab PC", true, true, true},
                                      {kB, "", "name 222222222", true, false, false}}));
  // Of three rows, kC and kB can be added and kB alone is ticked by the user.
  EXPECT_EQ(hub_->get_recent_device_count(), 2);
  EXPECT_EQ(hub_->get_recent_selected_count(), 1);

  // Taken off the wall again: back among the addable rows, unticked.
  RemoveFromGroupOrWall(live_, kA, "");
  refresh();
  // Row 1 is kA. Its tick came from being placed and not from a choice, so it goes together with
  // the placement.
  EXPECT_FALSE(recent_->row_data(1)->placed);
  EXPECT_FALSE(recent_->row_data(1)->picked);
  EXPECT_EQ(hub_->get_recent_device_count(), 3);

  // Every record gone: the picker shows none.
  host_.records.clear();
  refresh();
  EXPECT_EQ(recent_->RowCount(), 0u);
  EXPECT_EQ(hub_->get_recent_device_count(), 0);
  EXPECT_EQ(hub_->get_recent_selected_count(), 0);

  // Closed, it stays empty whatever changes.
  host_.records = {IdRecord(kA)};
  groups_->PickerAction("recent-close", "");
  refresh();
  EXPECT_EQ(recent_->RowCount(), 0u);
  EXPECT_FALSE(groups_->picker_open());
}

TEST_F(GalleryGroupsTest, AnUnchangedPickerWritesNoRow) {
  host_.records = {IdRecord(kA), IdRecord(kB)};
  groups_->PickerAction("recent-open", "");
  // Watching starts after the picker has filled its rows, so what is counted are writes made by
  // refreshes.
  size_t changes = 0;
  ui::ModelBase::Observer observer;
  observer.row_changed = [&](size_t, const ui::Value&) { ++changes; };
  const auto token = recent_->AddObserver(observer);
  const auto now = std::chrono::steady_clock::now();
  groups_->RefreshPicker(now);
  groups_->RefreshPicker(now + GalleryGroups::kPickerRefresh);
  EXPECT_EQ(changes, 0u);
  host_.online = {kB};
  groups_->RefreshPicker(now + 2 * GalleryGroups::kPickerRefresh);
  EXPECT_EQ(changes, 1u) << "only the row that changed";
  // The observer writes to a local variable, while the model belongs to the fixture and outlives
  // this function.
  recent_->RemoveObserver(token);
}

// ---------------------------------------------------------------- add-device form

TEST_F(GalleryGroupsTest, TheFormRefusesWithOneMessage) {
  struct Case {
    std::string name;
    std::string target, password, group;
    bool by_address;
    bool lan_ready, logged_in;
    std::string message;
  };
  // Messages are literal because the host stays on Simplified Chinese. The cases also fix the
  // order of the checks: a bad ID is reported even when logged out, and a valid ID with a valid
  // password is needed to reach the login message. By ID a password has one to six characters, by
  // address exactly six, so "abc" passes the one and fails the other.
  const std::vector<Case> cases = {
      {"short ID", "12345678", "abc", "", false, true, true, "请输入有效的 9 位设备 ID"},
      {"empty password", "123 456 789", "", "", false, true, true, "请输入 1–6 位英文字母或数字密码"},
      {"seven characters", "123456789", "abcdefg", "", false, true, true, "请输入 1–6 位英文字母或数字密码"},
      {"password with a blank", "123456789", "ab c", "", false, true, true, "请输入 1–6 位英文字母或数字密码"},
      {"logged out after the checks", "123456789", "abc", "", false, true, false, "尚未连接服务器，请稍后重试"},
      {"bad ID before logged out", "12345", "abc", "", false, true, false, "请输入有效的 9 位设备 ID"},
      {"LAN not ready", "127.0.0.1", "abc123", "", true, false, true, "IP 连接未就绪"},
      {"three letters by address", "192.168.1.20:52888", "abc", "", true, true, true,
       "访问密码必须为 6 位英文字母或数字，区分大小写。"},
      {"reserved group", "123456789", "abc", "All devices", false, true, true, "不能使用系统保留分组名称"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.lan_ready = c.lan_ready;
    host_.logged_in = c.logged_in;
    EXPECT_FALSE(add_->AddHubDevice(c.target, c.password, c.group, false, c.by_address));
    EXPECT_EQ(hub_->get_larvion_notice_text(), c.message);
    EXPECT_TRUE(queue_.requests().empty());
    EXPECT_TRUE(live_.wall.empty());
    // Nothing has been saved in this test, so the file would exist only if a refused form had
    // written it.
    EXPECT_FALSE(std::filesystem::exists(path_));
  }
  // An address the parser refuses shows the LAN strings' words for it.
  host_.lan_ready = true;
  EXPECT_FALSE(add_->AddHubDevice("not an address:99999999", "abc123", "", false, true));
  // rfind with position 0 looks at the very start of the text, which makes this a prefix check.
  EXPECT_EQ(hub_->get_larvion_notice_text().rfind("lan: ", 0), 0u);
  EXPECT_TRUE(live_.lan_endpoints.empty());
}

TEST_F(GalleryGroupsTest, AnAddedDeviceIsSavedQueuedAndShownInAllDevices) {
  // Six ungrouped devices fill the first page, so the next one lands at position 6, and 6 / 6
  // gives page 1 in the view of all devices.
  for (int i = 0; i < 6; ++i) AddToWall(live_, std::to_string(500000000 + i), "");
  Place({});
  hub_->set_larvion_group_index(1);
  hub_->set_larvion_notice_text("old");
  host_.dismissed = {kA};
  // Full-width digits and blanks are reduced to the plain ID 111111111, and the group name is
  // trimmed. The fourth argument reaches the request as password_flag.
  EXPECT_TRUE(add_->AddHubDevice("１１１ 111 111", "abc", " Office ", true, false));
  EXPECT_EQ(GroupsOf(live_, kA), (Names{"Office"}));
  EXPECT_EQ(GroupsOf(OnDisk(), kA), (Names{"Office"}));
  ASSERT_EQ(queue_.requests().size(), 1u);
  const PendingGalleryAction& request = queue_.requests()[0];
  EXPECT_EQ(request.key, kA);
  EXPECT_EQ(request.action, "connect");
  EXPECT_EQ(request.argument, "");
  EXPECT_EQ(request.password, std::optional<std::string>("abc"));
  EXPECT_TRUE(request.password_flag);
  EXPECT_EQ(request.state, PendingGalleryAction::kQueued);
  EXPECT_EQ(queue_.connect_target, kA);
  // The gallery leaves index 1 for the view of all devices, although the device was put into the
  // group Office.
  EXPECT_EQ(hub_->get_larvion_group_index(), 0);
  EXPECT_EQ(live_.page_index, 1);
  EXPECT_EQ(hub_->get_larvion_notice_text(), "");
  EXPECT_TRUE(host_.dismissed.empty());
  EXPECT_EQ(host_.adopted, (Names{kA}));
  EXPECT_EQ(host_.focused, "");

  // The same device again while its connection waits.
  EXPECT_FALSE(add_->AddHubDevice(kA, "abc", "", false, false));
  EXPECT_EQ(hub_->get_larvion_notice_text(), "该设备正在连接，请稍候");
  EXPECT_EQ(queue_.requests().size(), 1u);

  // By address: a LAN key with its endpoint, no connect target.
  EXPECT_TRUE(add_->AddHubDevice(" 192.168.1.20:52999 ", "abc123", "", false, true));
  const std::string lan_key = queue_.requests().back().key;
  EXPECT_EQ(lan_key.rfind("lan-", 0), 0u);
  EXPECT_EQ(live_.lan_endpoints.count(lan_key), 1u);
  // The target is still the one set by the ID device; adding by address leaves it alone.
  EXPECT_EQ(queue_.connect_target, kA);

  // A device on the wall added again with no group keeps its place.
  const std::vector<LarvionMember> members = live_.members;
  // The members must match in content and order: no second entry and no move to the end. This also
  // shows that a password of one character is enough by ID.
  EXPECT_TRUE(add_->AddHubDevice("500000000", "x", "", false, false));
  EXPECT_EQ(live_.members, members);
}

}  // namespace
}  // namespace brennvale
