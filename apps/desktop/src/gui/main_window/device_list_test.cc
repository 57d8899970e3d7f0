// The home page's device list against a recording source and memory
// windows: the identity texts, the signalling indicators, the group
// choices and filter, an open rename of a vanished group, the rows with
// their order and previews, the devices discovered on the network, and the
// signature that keeps unchanged passes from rebuilding.
#include "gui/main_window/device_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gui/main_window/testing/main_window_sync_stand_ins.h"
#include "i18n/translation.h"
#include "trust/testing/log_capture.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class FakeListSource : public DeviceListSource {
 public:
  std::string LocalDeviceId() override { return device_id; }
  std::string LocalPassword() override { return password; }
  std::string LanPassword() override { return lan_password; }
  bool PasswordChangePending() override { return pending; }
  Signalling SignalState() override { return signal; }
  int32_t VersionCheckState() override { return 2; }
  bool HasActiveSessions() override { return false; }
  std::optional<std::string> TakeNotice() override { return std::exchange(notice, std::nullopt); }
  bool TakeFocusRequest() override { return std::exchange(focus_request, false); }
  const std::vector<runtime::RecentRecord>& Records() override { return records; }
  uint64_t RecordsRevision() override { return revision; }
  bool Online(const std::string& id) override { return online.count(id) > 0; }
  bool InSession(const std::string& key) override { return in_session.count(key) > 0; }
  std::string Alias(const runtime::RecentRecord& r) override {
    const auto it = aliases.find(r.remote_id);
    return it != aliases.end() ? it->second : r.host_name;
  }
  std::vector<lan::DiscoveredDevice> DiscoveredDevices() override { return discovered; }
  bool SavePreviews() override { return save_previews; }
  bool LoadPreview(const runtime::RecentRecord& r, int32_t width, int32_t height,
                   runtime::PreviewPixels* out) override {
    ++preview_loads;
    out->width = width;
    out->height = height;
    out->rgba.assign(static_cast<size_t>(width) * height * 4, 0x7f);
    return true;
  }
  std::vector<std::string> GroupNames() override { return groups; }
  std::vector<std::pair<std::string, std::string>> Memberships() override { return members; }
  int32_t Language() override { return kLanguageEnglish; }
  std::string AppVersion() override { return "1.2.3"; }

  runtime::RecentRecord& Add(const std::string& id, const std::string& name) {
    runtime::RecentRecord r;
    r.remote_id = id;
    r.host_name = name;
    r.platform = 3;
    r.connected_at = 1780000000;
    records.push_back(r);
    ++revision;
    return records.back();
  }

  std::string device_id = "123456789", password = "Ab12cd", lan_password;
  bool pending = false;
  Signalling signal{true, true, true, 1};
  std::optional<std::string> notice;
  bool focus_request = false;
  std::vector<runtime::RecentRecord> records;
  uint64_t revision = 1;
  std::set<std::string> online, in_session;
  std::map<std::string, std::string> aliases;
  bool save_previews = true;
  int preview_loads = 0;
  std::vector<std::string> groups;
  std::vector<std::pair<std::string, std::string>> members;
  std::vector<lan::DiscoveredDevice> discovered;
};

lan::DiscoveredDevice Heard(const std::string& id, const std::string& host, const std::string& address, uint32_t port,
                            const std::string& platform = "linux", const std::string& fingerprint = "") {
  lan::DiscoveredDevice device;
  device.device_id = id;
  device.host_name = host;
  device.platform = platform;
  device.address = address;
  device.port = port;
  device.fingerprint = fingerprint;
  device.last_seen = Clock::now();
  return device;
}

class DeviceListTest : public ::testing::Test {
 protected:
  DeviceListTest() {
    main_->set_device_preview_width(124);
    main_->set_device_preview_height(88);
  }
  std::vector<std::string> Ids() const {
    std::vector<std::string> ids;
    for (size_t i = 0; i < model_->RowCount(); ++i) ids.push_back(model_->row_data(i)->device_id);
    return ids;
  }
  const ui::RecentConnection& Row(size_t i) const { return *model_->row_data(i); }

  testing::CountingBackendFactory factory_;
  std::shared_ptr<ui::MainWindow> main_ = ui::MainWindow::create(factory_);
  std::shared_ptr<ui::MainWindow> hub_ = ui::MainWindow::create(factory_);
  std::shared_ptr<ui::VectorModel<ui::RecentConnection>> model_ =
      std::make_shared<ui::VectorModel<ui::RecentConnection>>();
  FakeListSource source_;
  DeviceListSync list_{source_, *main_, *hub_, model_};
  Clock::time_point now_ = Clock::time_point{} + 1000s;
};

TEST_F(DeviceListTest, TheLocalIdIsGroupedInThreesOnlyAtNineCharacters) {
  for (const auto& [id, shown] : std::vector<std::pair<std::string, std::string>>{
           {"123456789", "123 456 789"}, {"12345678", "12345678"}, {"1234567890", "1234567890"}, {"", ""}}) {
    source_.device_id = id;
    list_.Sync(now_);
    EXPECT_EQ(main_->get_local_device_id_text(), shown) << id;
  }
  EXPECT_EQ(main_->get_local_password(), "Ab12cd");
  for (const auto& window : {main_, hub_}) EXPECT_EQ(window->get_app_version_text(), "1.2.3");
}

TEST_F(DeviceListTest, AlostSignalShowsReconnectingForTenSecondsThenClears) {
  struct Step {
    std::chrono::milliseconds at;
    bool logged_in;
    int32_t status;
    bool online, recently_lost, certificate, connecting;
  };
  const std::vector<Step> steps = {
      {0ms, true, 1, true, false, false, false},       {1000ms, false, 4, false, true, false, true},
      {10999ms, false, 4, false, true, false, true},   {11001ms, false, 6, false, false, true, false},
      {12000ms, false, 0, false, false, false, true},  {13000ms, true, 1, true, false, false, false},
      {14000ms, false, 3, false, true, false, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at.count());
    source_.signal = {true, step.logged_in, true, step.status};
    list_.Sync(now_ + step.at);
    for (const auto& window : {main_, hub_}) {
      EXPECT_EQ(window->get_signal_online(), step.online);
      EXPECT_EQ(window->get_signal_recently_lost(), step.recently_lost);
      EXPECT_EQ(window->get_signal_certificate_invalid(), step.certificate);
      EXPECT_EQ(window->get_signal_connecting(), step.connecting);
      EXPECT_EQ(window->get_update_check_state(), 2);
    }
  }
  // ID connections off: never online, whatever the peer says.
  source_.signal = {false, true, true, 1};
  list_.Sync(now_ + 20s);
  EXPECT_FALSE(main_->get_signal_online());
}

TEST_F(DeviceListTest, TwoIdenticalPassesBuildTheRowsOnceAndANoticeIsShownOnce) {
  source_.Add("111111111", "alpha");
  source_.notice = "Disconnected from server";
  list_.Sync(now_);
  EXPECT_EQ(main_->get_notice_text(), "Disconnected from server");
  main_->set_notice_text("");
  list_.Sync(now_ + 16ms);
  EXPECT_EQ(list_.rebuilds(), 1u);
  EXPECT_EQ(main_->get_notice_text(), "") << "a notice is taken once";
  source_.aliases["111111111"] = "Office";
  list_.Sync(now_ + 32ms);
  EXPECT_EQ(list_.rebuilds(), 2u);
  EXPECT_EQ(Row(0).display_name, "Office");
}

TEST_F(DeviceListTest, OnlineDevicesComeFirstInTheirOrderAndEachListModeKeepsItsRecords) {
  source_.Add("111111111", "a");
  source_.Add("222222222", "b");
  source_.Add("333333333", "c");
  source_.Add("444444444", "d");
  runtime::RecentRecord& lan = source_.Add("lan-ab", "lan host");
  lan.is_lan = true;
  lan.address = "10.0.0.2";
  runtime::RecentRecord& incoming = source_.Add("C-555555555", "controller");
  incoming.controller_id = "history-key";
  source_.online = {"333333333", "222222222"};
  source_.in_session = {"444444444"};
  list_.Sync(now_);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"222222222", "333333333", "111111111", "444444444"}));
  EXPECT_TRUE(Row(0).online);
  EXPECT_FALSE(Row(2).online);
  EXPECT_TRUE(Row(3).in_session);
  EXPECT_EQ(Row(0).platform, "linux");
  EXPECT_EQ(Row(0).last_connected, "") << "the device list shows no time";

  main_->set_ip_connection_mode(true);
  list_.Sync(now_ + 16ms);
  EXPECT_EQ(Ids(), std::vector<std::string>{"lan-ab"});
  EXPECT_EQ(Row(0).endpoint, "10.0.0.2:52888");
  main_->set_ip_connection_mode(false);
  main_->set_history_view(true);
  list_.Sync(now_ + 32ms);
  EXPECT_EQ(Ids(), std::vector<std::string>{"C-555555555"});
  EXPECT_TRUE(Row(0).ip_record);
  EXPECT_EQ(Row(0).last_connected, DeviceListSync::FormatConnectedAt(1780000000));
}

TEST_F(DeviceListTest, GroupsAreOfferedJoinedPerDeviceAndFilterTheList) {
  source_.Add("111111111", "a");
  source_.Add("222222222", "b");
  source_.Add("333333333", "c");
  source_.groups = {"Office", "Home"};
  source_.members = {{"111111111", "Office"}, {"111111111", "Home"}, {"222222222", "Home"}, {"333333333", ""}};
  list_.Sync(now_);
  const std::vector<std::string> choices = {LookupTranslation("全部设备", kLanguageEnglish),
                                            LookupTranslation("未分组", kLanguageEnglish), "Office", "Home"};
  for (const auto& window : {main_, hub_}) EXPECT_EQ(window->get_device_group_names(), choices);
  EXPECT_EQ(Row(0).group_name, "Office · Home");
  // Each row: the filter index chosen, the devices listed.
  const std::vector<std::pair<int, std::vector<std::string>>> rows = {
      {3, {"111111111", "222222222"}}, {2, {"111111111"}}, {1, {"333333333"}}, {0, {"111111111", "222222222", "333333333"}},
      {9, {"111111111", "222222222", "333333333"}}};
  for (const auto& [index, ids] : rows) {
    list_.SelectGroupFilter(index);
    list_.Sync(now_ += 16ms);
    EXPECT_EQ(Ids(), ids) << index;
  }
  // The chosen group is renamed away: the filter falls back to all devices.
  list_.SelectGroupFilter(2);
  list_.Sync(now_ += 16ms);
  EXPECT_EQ(main_->get_device_group_filter_index(), 2);
  source_.groups = {"Work", "Home"};
  source_.members = {{"111111111", "Work"}, {"222222222", "Home"}};
  list_.Sync(now_ += 16ms);
  EXPECT_FALSE(list_.group_filter().has_value());
  EXPECT_EQ(main_->get_device_group_filter_index(), 0);
  EXPECT_EQ(Ids().size(), 3u);
}

// The runtime's focus request reaches the main window's focus function once,
// before the pass sets the identity; the gallery's window is not asked.
TEST_F(DeviceListTest, AFocusRequestFocusesTheMainWindowOnce) {
  std::vector<std::string> calls;
  for (ui::MainWindow* window : {main_.get(), hub_.get()}) {
    const std::string name = window == main_.get() ? "main" : "hub";
    window->backend().SetHandler("", "focus_window", [&calls, name, window](std::span<const ui::Value>) {
      calls.push_back(name + " focus, id " + window->get_local_device_id_text());
      return ui::Value{};
    });
  }
  list_.Sync(now_);
  EXPECT_TRUE(calls.empty()) << "nothing asked";
  source_.device_id = "987654321";
  source_.focus_request = true;
  list_.Sync(now_ += 16ms);
  EXPECT_EQ(calls, std::vector<std::string>{"main focus, id 123 456 789"});
  EXPECT_FALSE(source_.focus_request) << "the request is cleared";
  list_.Sync(now_ += 16ms);
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(main_->get_local_device_id_text(), "987 654 321");
}

// A group renamed or deleted while its rename dialog is open, in either
// window, empties the dialog's group and says why on the next tick; a
// closed dialog, a group that still exists and a dialog already reset are
// left alone.
TEST_F(DeviceListTest, AnOpenRenameOfAVanishedGroupIsResetOnTheNextTick) {
  std::map<const ui::MainWindow*, int> resets;
  for (ui::MainWindow* window : {main_.get(), hub_.get()}) {
    // What the markup's reset function does.
    window->backend().SetHandler("", "reset_group_selection", [window, &resets](std::span<const ui::Value> args) {
      ++resets[window];
      window->set_selected_group_name("");
      window->set_group_notice_text(ui::As<std::string>(args[0]));
      return ui::Value{};
    });
  }
  const std::string gone = LookupTranslation("此分组已更名或删除，请重新选择。", kLanguageEnglish);
  ASSERT_EQ(gone, "This group was renamed or deleted. Select a group again.");
  const struct {
    const char* what;
    bool open;
    std::string name;
    bool reset;
  } rows[] = {
      {"an open dialog of a vanished group", true, "Office", true},
      {"an open dialog of a kept group", true, "Home", false},
      {"a closed dialog", false, "Office", false},
      {"a dialog already reset", true, "", false},
  };
  for (ui::MainWindow* window : {main_.get(), hub_.get()}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(window == main_.get() ? "main: " : "hub: ") + row.what);
      source_.groups = {"Office", "Home"};
      list_.Sync(now_ += 16ms);
      resets.clear();
      window->set_group_selected(row.open);
      window->set_selected_group_name(row.name);
      window->set_group_notice_text("earlier");
      source_.groups = {"Home"};
      list_.Sync(now_ += 16ms);
      EXPECT_EQ(window->get_selected_group_name(), row.reset ? "" : row.name);
      EXPECT_EQ(window->get_group_notice_text(), row.reset ? gone : "earlier");
      list_.Sync(now_ += 16ms);
      std::map<const ui::MainWindow*, int> expected;
      if (row.reset) expected[window] = 1;
      EXPECT_EQ(resets, expected) << "once, and only in this window";
      window->set_group_selected(false);
    }
  }
}

TEST_F(DeviceListTest, APreviewSizeIsTakenAfterItHeldFor200MsAndDecodedOnce) {
  source_.Add("111111111", "a").preview_path = "/p/a.png";
  source_.Add("222222222", "b");
  list_.Sync(now_);
  EXPECT_EQ(list_.preview_size(), std::make_pair(124, 88));
  EXPECT_TRUE(Row(0).has_preview);
  EXPECT_FALSE(Row(1).has_preview);
  EXPECT_EQ(Row(0).preview.width, 124u);
  EXPECT_EQ(source_.preview_loads, 1);
  for (int i = 0; i < 3; ++i) list_.Sync(now_ += 16ms);
  EXPECT_EQ(source_.preview_loads, 1) << "the cache answers";
  // A resize: nothing changes until the new size held for 200 ms.
  main_->set_device_preview_width(150.4f);
  list_.Sync(now_ += 16ms);
  list_.Sync(now_ += 150ms);
  EXPECT_EQ(list_.preview_size(), std::make_pair(124, 88));
  list_.Sync(now_ += 60ms);
  EXPECT_EQ(list_.preview_size(), std::make_pair(151, 88));
  EXPECT_EQ(Row(0).preview.width, 151u);
  EXPECT_EQ(source_.preview_loads, 2);
  // Without saved previews none is shown or kept.
  source_.save_previews = false;
  list_.Sync(now_ += 16ms);
  EXPECT_FALSE(Row(0).has_preview);
  EXPECT_EQ(list_.cached_previews(), 0u);
}

TEST_F(DeviceListTest, ARemovedDeviceGivesItsPreviewBackAndTheLogSaysWhatIsHeld) {
  source_.Add("111111111", "a").preview_path = "/p/a.png";
  source_.Add("222222222", "b").preview_path = "/p/b.png";
  testing::LogCapture log;
  list_.Sync(now_);
  EXPECT_EQ(list_.cached_previews(), 2u);
  EXPECT_EQ(list_.preview_bytes(), 2u * 124 * 88 * 4);
  EXPECT_TRUE(log.Contains("Recent device previews held: 2 (86 KiB)"));
  source_.records.erase(source_.records.begin());
  ++source_.revision;
  list_.Sync(now_ += 16ms);
  EXPECT_EQ(list_.cached_previews(), 1u);
  EXPECT_EQ(list_.preview_bytes(), 124u * 88 * 4);
  EXPECT_TRUE(log.Contains("Recent device previews held: 1 (43 KiB)"));
}

TEST_F(DeviceListTest, DiscoveredDevicesFollowTheLanRecordsAsEntriesWithoutAMenu) {
  source_.Add("111111111", "id host");
  runtime::RecentRecord& lan = source_.Add("lan-ab", "lan host");
  lan.is_lan = true;
  lan.address = "10.0.0.2";
  source_.discovered = {Heard("dev-b", "beta", "10.0.0.9", 52890, "macos"),
                        Heard("dev-c", "gamma", "10.0.0.7", 52888, "plan9")};
  list_.Sync(now_);
  EXPECT_EQ(Ids(), std::vector<std::string>{"111111111"}) << "the ID list shows no discovered device";

  main_->set_ip_connection_mode(true);
  list_.Sync(now_ += 16ms);
  ASSERT_EQ(Ids(), (std::vector<std::string>{"lan-ab", "dev-b", "dev-c"}));
  EXPECT_FALSE(Row(0).lan_online) << "a record nobody heard from";
  EXPECT_EQ(Row(0).endpoint, "10.0.0.2:52888");
  const ui::RecentConnection& beta = Row(1);
  EXPECT_EQ(beta.endpoint, "discovered");
  EXPECT_EQ(beta.display_name, "beta");
  EXPECT_EQ(beta.address, "10.0.0.9");
  EXPECT_TRUE(beta.lan_online);
  EXPECT_FALSE(beta.online);
  EXPECT_FALSE(beta.in_session);
  EXPECT_FALSE(beta.ip_record);
  EXPECT_FALSE(beta.has_preview);
  EXPECT_EQ(beta.platform, "macos");
  EXPECT_EQ(Row(2).platform, "unknown") << "a platform this build does not know";

  // Heard again, nothing but the time changed: no rebuild.
  const uint64_t built = list_.rebuilds();
  for (lan::DiscoveredDevice& device : source_.discovered) device.last_seen += 2s;
  list_.Sync(now_ += 16ms);
  EXPECT_EQ(list_.rebuilds(), built);
  source_.discovered[0].address = "10.0.0.10";
  list_.Sync(now_ += 16ms);
  EXPECT_EQ(list_.rebuilds(), built + 1);
  EXPECT_EQ(Row(1).address, "10.0.0.10");

  // Gone quiet, the entry leaves; the history lists none either.
  source_.discovered.erase(source_.discovered.begin());
  list_.Sync(now_ += 16ms);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"lan-ab", "dev-c"}));
  main_->set_ip_connection_mode(false);
  main_->set_history_view(true);
  list_.Sync(now_ += 16ms);
  EXPECT_TRUE(Ids().empty());
}

TEST_F(DeviceListTest, ADiscoveredDeviceWithARecordLightsTheRecordUpInstead) {
  const std::string key_a(64, 'a'), key_b(64, 'b');
  struct Case {
    const char* what;
    std::string address;
    int32_t port;
    std::string kept_key;
    std::string heard_address;
    uint32_t heard_port;
    std::string heard_key;
    bool merged;
  };
  const std::vector<Case> cases = {
      {"same endpoint, another host key", "10.0.0.2", 52888, key_a, "10.0.0.2", 52888, key_b, true},
      {"same host key, dialled by name", "nas.local", 52888, key_a, "10.0.0.5", 52888, key_a, true},
      {"same address, another port", "10.0.0.2", 52888, "", "10.0.0.2", 52890, "", false},
      {"no key on either side", "10.0.0.2", 52888, "", "10.0.0.3", 52888, "", false},
  };
  main_->set_ip_connection_mode(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    source_.records.clear();
    runtime::RecentRecord& lan = source_.Add("lan-ab", "nas");
    lan.is_lan = true;
    lan.address = c.address;
    lan.port = c.port;
    lan.spki_sha256 = c.kept_key;
    source_.discovered = {Heard("dev", "nas", c.heard_address, c.heard_port, "linux", c.heard_key)};
    list_.Sync(now_ += 16ms);
    const std::vector<std::string> listed = c.merged ? std::vector<std::string>{"lan-ab"}
                                                     : std::vector<std::string>{"lan-ab", "dev"};
    EXPECT_EQ(Ids(), listed);
    EXPECT_EQ(Row(0).lan_online, c.merged);
  }
}

}  // namespace
}  // namespace brennvale
