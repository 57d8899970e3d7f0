// The recent-connection store behind the runtime's seam and the settings
// manager's factory, in a temporary folder without a Secret Service.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/testing/memory_secret_backend.h"
#include "recent_connections/larvion_workspace.h"
#include "recent_connections/thumbnail.h"
#include "runtime/gui_runtime.h"
#include "runtime_wiring/recent_store_backend.h"
#include "settings/settings_manager.h"
#include "settings/testing/fake_settings_sources.h"
#include "shell/testing/temp_dir.h"
#include "testing/wait_until.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using runtime_wiring::MakeRecentConnectionStoreFactory;
using runtime_wiring::MakeRuntimeRecentStore;
using runtime_wiring::UnderlyingRecentStore;

// Runs the real recent-connection store on disk, through the runtime's seam and through the
// settings manager's factory, and reads the results back. The small tests come first: saves,
// transfers between stores, workspace upgrades and remembered passwords. The later ones put a
// session runtime on top and drive it with a clock that the test moves by hand. The last test
// joins two such runtimes into one LAN session by calling their LAN callbacks itself, so no
// network is involved. State is shared mainly through the thumbnails folder and the workspace
// files, which is why many checks load them again instead of trusting a return value.
const HistoryBytes kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Source and target stores get the same key and IV, so a record that fails to arrive cannot be
// blamed on differing keys.
const HistoryBytes kIv = {9, 9, 9, 9, 9, 9, 9, 9, 8, 8, 8, 8, 8, 8, 8, 8};

// GoogleTest builds a new fixture for each test, so each one has its own temporary folder and no
// records carry over from one test to the next.
class RecentStoreBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string before the variable is unset, because the pointer from
    // getenv need not stay valid after the environment changes.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = address;
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  void TearDown() override {
    // The environment belongs to the whole process, so the address has to be put back for tests
    // that run later. A run that began without one leaves the variable unset.
    if (!saved_.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1);
  }
  std::string saved_;
  testing::TempDir temp_{"bv-recent-wiring"};
};

// A save carries the history generation its caller saw. One that no longer matches the store's is
// dropped but still returns 0, whereas a malformed ID returns -1, so a caller cannot tell a
// dropped save from a written one by the result.
TEST_F(RecentStoreBackend, RuntimeSeamSavesThroughTheStore) {
  EXPECT_EQ(MakeRuntimeRecentStore(nullptr), nullptr);
  auto store = std::make_shared<Thumbnail>((temp_.Path() / "thumbnails").string());
  std::shared_ptr<runtime::Thumbnail> seam = MakeRuntimeRecentStore(store);
  ASSERT_NE(seam, nullptr);
  // Moves this ID's first generation from 0 to 1 and leaves the second at 0. The save below passes
  // 1 and 0 and is kept; the one for 987654321 passes 7, which matches nothing, and is dropped.
  store->NextRecordGeneration("123456789");
  EXPECT_EQ(seam->HistoryGeneration("123456789"), 1);
  EXPECT_EQ(seam->SecondHistoryGeneration("123456789"), 0);
  EXPECT_EQ(seam->SaveThumbnail(nullptr, 0, 0, "123456789", "office", "", 3, 1, 0), 0);
  EXPECT_EQ(seam->SaveThumbnail(nullptr, 0, 0, "987654321", "late", "", 3, 7, 0), 0);  // stale: dropped
  RecordList records;
  ASSERT_EQ(store->LoadRecords(records), 0);
  // Only the first save may have reached the disk; a second record here would mean that the stale
  // one was written.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, "123456789");
  EXPECT_EQ(records[0].second.host_name, "office");
  // Eight digits, one fewer than the IDs accepted above: refused with -1 instead of being dropped
  // quietly.
  EXPECT_EQ(seam->SaveThumbnail(nullptr, 0, 0, "12345678", "bad", "", 3, 0, 0), -1);
}

TEST_F(RecentStoreBackend, RuntimeSeamSavesLanConnectionsWithTheirEndpoint) {
  auto store = std::make_shared<Thumbnail>((temp_.Path() / "thumbnails").string());
  std::shared_ptr<runtime::Thumbnail> seam = MakeRuntimeRecentStore(store);
  // The key is derived from address and port together, and the save gets both the key and the
  // endpoint, so the store can check one against the other.
  const std::string key = Thumbnail::LanEndpointKey("192.168.7.20", 52999);
  const runtime::RecentLanEndpoint lan{"192.168.7.20", 52999, ""};
  EXPECT_EQ(seam->SaveLanThumbnail(nullptr, 0, 0, key, "lab", "", 3, lan, 0, 0), 0);
  std::vector<runtime::RecentRecord> records;
  // The seam's LoadRecords reports success as true, while the store's own returns 0 for success;
  // the two are easily mixed up in a check.
  ASSERT_TRUE(seam->LoadRecords(records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].remote_id, key);
  EXPECT_EQ(records[0].address, "192.168.7.20");
  EXPECT_EQ(records[0].port, 52999);
  EXPECT_EQ(records[0].host_name, "lab");
  // The key must be that endpoint's, and a device-ID save of it is refused.
  const runtime::RecentLanEndpoint other{"192.168.7.21", 52999, ""};
  EXPECT_EQ(seam->SaveLanThumbnail(nullptr, 0, 0, key, "lab", "", 3, other, 0, 0), -1);
  EXPECT_EQ(seam->SaveThumbnail(nullptr, 0, 0, key, "lab", "", 3, 0, 0), -1);
}

// Plants one outgoing and one incoming record in the old store, lists them through the factory's
// interface and writes them into the new one. The underlying stores are used at both ends because
// they show the fields that have to survive the trip.
TEST_F(RecentStoreBackend, FactoryCarriesRecordsBetweenStores) {
  auto factory = MakeRecentConnectionStoreFactory();
  auto source = factory->Create(temp_.Path() / "old" / "thumbnails", kKey, kIv);
  auto target = factory->Create(temp_.Path() / "new" / "thumbnails", kKey, kIv);
  ASSERT_NE(source, nullptr);
  ASSERT_NE(target, nullptr);
  std::shared_ptr<Thumbnail> old_store = UnderlyingRecentStore(source);
  ASSERT_NE(old_store, nullptr);
  ASSERT_EQ(old_store->SaveThumbnail(nullptr, 0, 0, "123456789", "office", "", 5, nullptr, 0, 0), 0);
  ConnectionRecord incoming;
  incoming.controller_id = "10.0.0.9";
  incoming.is_lan = true;
  // Incoming records are filed under a key made from the controller's address and the LAN flag.
  // The loop further down tells the two moved records apart by this key.
  incoming.remote_id = Thumbnail::ControllerHistoryKey("10.0.0.9", true);
  incoming.connected_at = 1700000000;
  incoming.platform = 1;
  ASSERT_EQ(old_store->WriteIncomingRecord(incoming, 0), 0);
  std::vector<RecentConnectionRecord> listed;
  ASSERT_TRUE(source->ListRecords(listed));
  ASSERT_EQ(listed.size(), 2u);
  // A time five hours back stands for a record that is not new, so the target is handed a file
  // time other than the moment of writing.
  const auto time = fs::file_time_type::clock::now() - std::chrono::hours(5);
  for (const RecentConnectionRecord& record : listed) EXPECT_TRUE(target->WriteRecordAt(record, time)) << record.file_name;
  RecordList moved;
  ASSERT_EQ(UnderlyingRecentStore(target)->LoadRecords(moved), 0);
  ASSERT_EQ(moved.size(), 2u);
  // The records are matched by key and not by position, so the test does not depend on the order
  // in which the store lists them.
  for (const auto& [key, record] : moved) {
    if (key == "123456789") {
      EXPECT_EQ(record.platform, 5);
      EXPECT_EQ(record.host_name, "office");
    } else {
      EXPECT_EQ(key, incoming.remote_id);
      EXPECT_EQ(record.connected_at, 1700000000);
      EXPECT_TRUE(record.is_lan);
      EXPECT_EQ(record.platform, 1);
    }
  }
  EXPECT_EQ(factory->LanEndpointKey("10.0.0.2", 7), Thumbnail::LanEndpointKey("10.0.0.2", 7));
  // An IPv6 address is put in brackets, since its own colons would otherwise run into the one
  // before the port.
  EXPECT_EQ(factory->FormatEndpoint("fe80::1", 7), "[fe80::1]:7");
  EXPECT_FALSE(factory->IsValidLanAddress("server.lan"));
}

TEST_F(RecentStoreBackend, ImportedRecordsKeepTheirRememberedPasswords) {
  // Declared before the stores, so it is destroyed after them and is there for the whole transfer.
  // The fixture has removed the session bus address, so the password has to live in this in-memory
  // backend.
  testing::MemorySecretBackend backend;
  auto factory = MakeRecentConnectionStoreFactory();
  auto source = factory->Create(temp_.Path() / "old" / "thumbnails", kKey, kIv);
  auto target = factory->Create(temp_.Path() / "new" / "thumbnails", kKey, kIv);
  ASSERT_EQ(UnderlyingRecentStore(source)->SaveThumbnail(nullptr, 0, 0, "123456789", "office", "Kp3x9z", 3, nullptr,
                                                          0, 0),
            0);
  std::vector<RecentConnectionRecord> listed;
  ASSERT_TRUE(source->ListRecords(listed));
  ASSERT_EQ(listed.size(), 1u);
  // The listed record is passed on just as it came from the source. The password is not handed
  // over separately, so finding it in the target shows that the write itself carried it across.
  ASSERT_TRUE(target->WriteRecordAt(listed[0], fs::file_time_type::clock::now()));
  EXPECT_EQ(UnderlyingRecentStore(target)->RememberedPassword("123456789", true, ""), "Kp3x9z");
}

void WriteFile(const fs::path& path, const std::string& text) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement and
  // can be read straight afterwards. Binary mode keeps the bytes exact for the comparisons with
  // ReadFile.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Owns(const LarvionWorkspace& workspace, const std::string& key, const std::string& group) {
  // Asks for exactly one match, so a membership that a merge added twice fails just like one that
  // is missing. Device and group are compared together: 111111111 in A and 111111111 in D are two
  // memberships.
  return std::count(workspace.members.begin(), workspace.members.end(), LarvionMember{key, group}) == 1;
}

// The older layout's workspace upgraded into a server's that already has one:
// the server's own devices and settings stay, the devices it lacks come in with
// their groups, endpoints and wall places, and the older file keeps only its
// stream settings.
TEST_F(RecentStoreBackend, WorkspaceUpgradeMergesIntoTheServersWorkspace) {
  // The older file lists this endpoint as a bare address, without a port. It has to end up under
  // the key for port 52888, so the upgrade must fill that port in.
  const std::string lan_key = Thumbnail::LanEndpointKey("192.168.1.20", 52888);
  const fs::path legacy = temp_.Path() / "larvion.json";
  const fs::path target = temp_.Path() / "server" / "larvion.json";
  fs::create_directories(target.parent_path());
  // Device 111111111 is in two groups and unknown to the server, 222222222 is in a group that
  // differs from the server's, and the LAN device has no group. Each takes a different path
  // through the merge.
  WriteFile(legacy, R"({"version":2,"members":[{"id":"111111111","group":"A"},{"id":"222222222","group":"B"},)"
                    R"({"id":"111111111","group":"D"},{"id":")" + lan_key + R"(","group":""}],)"
                    R"("wall_ids":["111111111",")" + lan_key + R"("],"lan_endpoints":["192.168.1.20"],)"
                    R"("stream_settings":{"resolution":2,"frame_rate":30,"bandwidth_mbps":50}})");
  WriteFile(target, R"({"version":2,"members":[{"id":"222222222","group":"C"}],"wall_ids":["222222222"],)"
                    R"("stream_settings":{"resolution":1,"frame_rate":60,"bandwidth_mbps":10}})");
  ASSERT_TRUE(MakeRecentConnectionStoreFactory()->UpgradeWorkspace(legacy, target));

  LarvionWorkspace merged;
  ASSERT_TRUE(LoadLarvionWorkspace(merged, target));
  // Four memberships: the server's 222222222 in C, then 111111111 in A, 111111111 in D and the LAN
  // device without a group. The older file's 222222222 in B is left out, as it would make five.
  EXPECT_EQ(merged.members.size(), 4u);
  EXPECT_TRUE(Owns(merged, "222222222", "C"));
  EXPECT_FALSE(Owns(merged, "222222222", "B")) << "a device the server has keeps its own groups";
  EXPECT_TRUE(Owns(merged, "111111111", "A"));
  EXPECT_TRUE(Owns(merged, "111111111", "D"));
  EXPECT_TRUE(Owns(merged, lan_key, ""));
  // The wall is the union of both files: 222222222 from the server, the other two from the older
  // file.
  EXPECT_EQ(merged.wall, (std::set<std::string>{"111111111", "222222222", lan_key}));
  ASSERT_EQ(merged.lan_endpoints.count(lan_key), 1u);
  EXPECT_EQ(merged.lan_endpoints.at(lan_key), "192.168.1.20:52888");
  // All three values are the server's own; the older file's 2, 30 and 50 must not replace any of
  // them.
  EXPECT_EQ(merged.stream_settings, (LarvionStreamSettings{1, 60, 10}));

  LarvionWorkspace reset;
  // A member is put in before loading, so the empty list below proves that the load replaced the
  // contents. An untouched workspace would have been empty anyway.
  AddLarvionMember(reset, "333333333", "");
  ASSERT_TRUE(LoadLarvionWorkspace(reset, legacy));
  EXPECT_TRUE(reset.members.empty());
  EXPECT_TRUE(reset.wall.empty());
  EXPECT_TRUE(reset.lan_endpoints.empty());
  EXPECT_EQ(reset.stream_settings, (LarvionStreamSettings{2, 30, 50}));

  // Run again, as after a start that could not record the upgrade: nothing
  // more to merge, and the server's workspace stays as it is.
  const std::string once = ReadFile(target);
  ASSERT_TRUE(MakeRecentConnectionStoreFactory()->UpgradeWorkspace(legacy, target));
  // Whole files are compared, so this also catches a second pass that keeps the same devices but
  // writes them in another order or format.
  EXPECT_EQ(ReadFile(target), once);
}

// Without a workspace of its own the server takes the older one whole, saved
// for the owner only; whatever cannot be read leaves both files as they were.
TEST_F(RecentStoreBackend, WorkspaceUpgradeLeavesTheOlderFileWhenItCannotMerge) {
  const std::string legacy_text = R"({"version":2,"members":[{"id":"111111111","group":"A"}],)"
                                  R"("wall_ids":["111111111"],"stream_settings":{"resolution":2,"frame_rate":30}})";
  const std::string target_text = R"({"version":2,"members":[{"id":"222222222","group":"C"}],"wall_ids":[]})";
  struct Case {
    const char* name;
    std::string legacy;
    std::string target;  // empty: the server has no workspace
    bool upgraded;
  };
  // In the last case the server's file is unreadable and the upgrade still succeeds: with no
  // members in the older file there is nothing to bring over. The fourth case has the same kind of
  // target but a device to merge, and so has to fail.
  const Case cases[] = {
      {"the server has none", legacy_text, "", true},
      {"the older one is not a workspace", "not json", target_text, false},
      {"the older one has no version", R"({"members":[]})", "", false},
      {"the server's is not a workspace", legacy_text, R"({"version":2,"members":[{"id":5}]})", false},
      {"the older one has no members", R"({"version":2,"members":[],"wall_ids":[]})", "not json", true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a numbered folder of its own, so a file left by one case cannot be taken for
    // the server's workspace in the next.
    const fs::path folder = temp_.Path() / std::to_string(round++);
    const fs::path legacy = folder / "larvion.json";
    const fs::path target = folder / "server" / "larvion.json";
    fs::create_directories(target.parent_path());
    WriteFile(legacy, c.legacy);
    if (!c.target.empty()) WriteFile(target, c.target);
    EXPECT_EQ(MakeRecentConnectionStoreFactory()->UpgradeWorkspace(legacy, target), c.upgraded);
    if (!c.target.empty()) {
      EXPECT_EQ(ReadFile(target), c.target) << "the server's own file is never replaced here";
    }
    if (!c.upgraded) {
      EXPECT_EQ(ReadFile(legacy), c.legacy);
      // A failed upgrade must not leave a new target behind either: the file exists afterwards
      // only if the case put it there.
      EXPECT_EQ(fs::exists(target), !c.target.empty());
      continue;
    }
    LarvionWorkspace reset;
    ASSERT_TRUE(LoadLarvionWorkspace(reset, legacy));
    EXPECT_TRUE(reset.members.empty());
    if (c.target.empty()) {
      // The older text gives resolution 2 and frame rate 30 but no bandwidth, so the third value
      // is the 20 that loading fills in.
      EXPECT_EQ(reset.stream_settings, (LarvionStreamSettings{2, 30, 20}));
      LarvionWorkspace moved;
      ASSERT_TRUE(LoadLarvionWorkspace(moved, target));
      EXPECT_EQ(moved.members, (std::vector<LarvionMember>{{"111111111", "A"}}));
      EXPECT_EQ(moved.wall, std::set<std::string>{"111111111"});
      EXPECT_EQ(moved.stream_settings, (LarvionStreamSettings{2, 30, 20}));
      // Masks out the owner's bits and wants nothing left. Mode 0600 gives none and passes, while
      // 0640 would leave the group's read bit and fail.
      EXPECT_EQ(fs::status(target).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
    }
  }
}

// The runtime learns which records remember a password and under which
// credential account, as the store names it.
TEST_F(RecentStoreBackend, RuntimeSeamTellsWhichRecordsRememberAPasswordAndItsAccount) {
  testing::MemorySecretBackend backend;
  auto store = std::make_shared<Thumbnail>((temp_.Path() / "thumbnails").string());
  std::shared_ptr<runtime::Thumbnail> seam = MakeRuntimeRecentStore(store);
  ASSERT_EQ(seam->SaveThumbnail(nullptr, 0, 0, "123456789", "office", "Kp3x9z", 3, 0, 0), 0);
  ASSERT_EQ(seam->SaveThumbnail(nullptr, 0, 0, "987654321", "lab", "", 3, 0, 0), 0);
  std::vector<runtime::RecentRecord> records;
  ASSERT_TRUE(seam->LoadRecords(records));
  ASSERT_EQ(records.size(), 2u);
  // One record was saved with a password and one with an empty string, so the flag must be true
  // for the first and false for the second.
  for (const runtime::RecentRecord& r : records) EXPECT_EQ(r.remember, r.remote_id == "123456789") << r.remote_id;
  const std::string account = seam->ConnectionAccount("123456789");
  EXPECT_EQ(account, store->ConnectionAccount("123456789"));
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. The rest of the account name is left open.
  EXPECT_EQ(account.rfind("Brennvale/Connection/", 0), 0u) << account;
}

// The manager puts the store it opens into the record it was given, which is where the test picks
// it up. Factory, config and record are declared before the manager and so outlive it.
TEST_F(RecentStoreBackend, SettingsManagerHoldsRealStoresPerScope) {
  auto factory = MakeRecentConnectionStoreFactory();
  testing::FakeSettingsConfig config;
  config.save_previews = false;
  SettingsRecord record;
  record.cache_directory = temp_.Path() / "cache";
  record.history_key = kKey;
  record.history_iv = kIv;
  SettingsManager manager(record, config, *factory);
  ASSERT_TRUE(manager.InitializeHistory());
  std::shared_ptr<Thumbnail> store = UnderlyingRecentStore(record.current_history);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(fs::path(store->directory()), manager.RecentServerDirectory() / "thumbnails");
  EXPECT_TRUE(fs::is_directory(store->directory()));
  // Previews were switched off when the scope's store was opened.
  const std::vector<uint8_t> frame(16 * 8 * 3 / 2, 100);
  ASSERT_EQ(store->SaveThumbnail(&frame, 16, 8, "123456789", "h", "", 3, nullptr, 0, 0), 0);
  EXPECT_FALSE(fs::exists(fs::path(store->directory()) / "123456789.png"));
}

// The session runtime over the real store: a controller that connects is
// written on the next tick and listed by the reload, at most one reload per
// 50 ms, and a runtime that starts over the same folder lists it again.
TEST_F(RecentStoreBackend, TheRuntimeWritesAndReloadsItsIncomingHistory) {
  const std::string folder = (temp_.Path() / "thumbnails").string();
  // The runtimes read this variable by reference through their clock, so adding to it is what
  // moves their time. It has to outlive every runtime made below.
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  auto make = [&](std::shared_ptr<runtime::Thumbnail> store) {
    RuntimeServices services;
    services.recent_store = std::move(store);
    services.host_name = "unit-host";
    services.steady_clock = [&] { return now; };
    return std::make_unique<GuiRuntime>(std::move(services));
  };
  auto store = std::make_shared<Thumbnail>(folder);
  std::shared_ptr<runtime::Thumbnail> seam = MakeRuntimeRecentStore(store);
  ASSERT_EQ(seam->SaveThumbnail(nullptr, 0, 0, "123456789", "office", "", 3, 0, 0), 0);
  auto runtime = make(seam);
  // The handler is given a plain pointer to the runtime, so the runtime must live longer. Locals
  // are destroyed in reverse order, which ensures that here.
  auto handler = std::make_shared<PeerEventHandler>(runtime.get(), seam);
  auto connect = [&](const std::string& id) {
    OnConnectionStatus(static_cast<SorvaneConnectionStatus>(1), id.data(), id.size(), handler.get());
  };
  auto listed = [&](const GuiRuntime& r) {
    std::vector<std::string> ids;
    for (const runtime::RecentRecord& record : r.RecentRecords()) {
      ids.push_back(record.controller_id.empty() ? record.remote_id : "controller " + record.controller_id);
    }
    // Sorted, so the expected lists hold whatever order the runtime keeps. Plain IDs come before
    // the "controller" entries because digits sort before letters.
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  runtime->HandleRecentConnections();
  EXPECT_EQ(listed(*runtime), std::vector<std::string>{"123456789"});
  connect("C-555555555");
  now += std::chrono::milliseconds(10);
  runtime->HandleRecentConnections();
  EXPECT_EQ(listed(*runtime), std::vector<std::string>{"123456789"}) << "written, not reloaded within 50 ms";
  connect("C-666666666");
  // 10 ms and 40 ms make exactly 50 since the first reload, which is already enough for the next
  // one. The list then also holds 666666666, connected just before this tick, so the tick writes
  // pending records before it reloads.
  now += std::chrono::milliseconds(40);
  runtime->HandleRecentConnections();
  const std::vector<std::string> all{"123456789", "controller 555555555", "controller 666666666"};
  EXPECT_EQ(listed(*runtime), all);
  // Controllers from the incoming history are listed but not asked about for presence; only the
  // device this side connected to is.
  EXPECT_EQ(runtime->PresenceIds(), std::vector<std::string>{"123456789"});

  // A new store object over the same folder shares nothing with the first except the files, so
  // whatever is listed here was really on disk.
  auto restarted = make(MakeRuntimeRecentStore(std::make_shared<Thumbnail>(folder)));
  restarted->ReloadRecentConnections();
  EXPECT_EQ(listed(*restarted), all);
  for (const runtime::RecentRecord& record : restarted->RecentRecords()) {
    if (!record.controller_id.empty()) {
      EXPECT_EQ(record.remote_id, Thumbnail::ControllerHistoryKey(record.controller_id, false));
      EXPECT_GT(record.connected_at, 0);
    }
  }
}

// The LAN stack of one installation played by the test: the runtime's own
// callbacks are kept, and its dials only make the session record.
class ScriptedLanService final : public runtime::LanService {
 public:
  // Keeps a reference to the caller's list, which must outlive the service. The test can thus look
  // at the dialled sessions after the service itself has been handed to the runtime.
  explicit ScriptedLanService(std::vector<std::shared_ptr<lan::Session>>& dialled) : dialled_(dialled) {}
  void Poll() override {}
  void BeginShutdown() override {}
  bool HasPendingWork() const override { return false; }
  void SetHostName(std::string) override {}
  std::string TakeDisplayPassword() override { return {}; }
  std::string DescribeState() const override { return "scripted"; }
  std::shared_ptr<lan::Session> Dial(const std::string& target, int64_t port, std::string, const std::string&,
                                     bool) override {
    return Made(target, port);
  }
  std::shared_ptr<lan::Session> DialWithAcceptedHostKey(const std::string& target, int64_t port, std::string,
                                                        const std::string&) override {
    return Made(target, port);
  }
  uint32_t DialRetryAfter(const std::string&, int64_t) const override { return 0; }

 private:
  std::shared_ptr<lan::Session> Made(const std::string& target, int64_t port) {
    auto session = std::make_shared<lan::Session>();
    // Numbers the keys by the sessions dialled so far: the first ends in c0, the second in c1. The
    // remainder keeps it to one digit and the key at a fixed length, so keys stay distinct for ten
    // dials.
    session->key = "lan/" + std::string(31, 'c') + std::to_string(dialled_.size() % 10);
    session->dial_host = target;
    session->dial_port = static_cast<uint32_t>(port);
    session->local_peer_id = "lan/controller-side";
    session->remote_peer_id = "lan/host-side";
    dialled_.push_back(session);
    return session;
  }
  std::vector<std::shared_ptr<lan::Session>>& dialled_;
};

// A host that can capture: the hosting side of a LAN session prepares only then.
class CapturingDevices final : public runtime::SessionDeviceManager {
 public:
  int EnsureScreenCapturer() override { return 0; }
};

// One installation: the session runtime over the real recent store in its
// own folder, with IP direct on.
struct LanInstallation {
  // The clock and the LAN factory both capture this object's address, so an installation must stay
  // where it was built and not be copied or moved.
  LanInstallation(const fs::path& home, const std::string& name) {
    RuntimeServices services;
    services.recent_store = MakeRuntimeRecentStore(std::make_shared<Thumbnail>((home / "thumbnails").string()));
    services.host_name = name;
    services.devices = std::make_unique<CapturingDevices>();
    services.steady_clock = [this] { return now; };
    services.lan_service = [this](const fs::path&, lan::SessionManager::Callbacks given) {
      // The callbacks the runtime meant for its LAN stack are kept here, and the test calls them
      // in the stack's place to prepare, connect and close sessions.
      callbacks = std::move(given);
      return std::make_unique<ScriptedLanService>(dialled);
    };
    runtime = std::make_unique<GuiRuntime>(std::move(services));
    auto config = std::make_unique<ConfigCenter>(home / "config.ini");
    config->Load();
    // IP direct is switched on and the config handed over before InitializeLan, so the runtime
    // finds the setting when it brings LAN up.
    config->SetIpDirect(true, false);
    runtime->SetConfig(std::move(config));
    runtime->SetConfigDirectory(home / "config");
    runtime->InitializeLan();
  }
  // The tick's history work, past the list's reload interval.
  void Tick() {
    // 60 ms is more than the 50 ms between reloads, so a single tick both writes what is pending
    // and shows it in the list.
    now += std::chrono::milliseconds(60);
    runtime->HandleRecentConnections();
  }
  // The other side's host information arrives on the session's control stream.
  void Receive(const std::shared_ptr<lan::Session>& session, const std::string& info) {
    const std::shared_ptr<PeerEventHandler> handler = runtime->LanHandlerForTest(session);
    // The handler is looked up by session, so this belongs after the prepare callback. A failed
    // assertion only leaves this function; the calling test goes on.
    ASSERT_NE(handler, nullptr);
    // Goes in by the same entry point as received stream data, with each text passed as pointer
    // and length; 12 is the length of "control_data".
    OnReceiveDataBuffer(info.data(), info.size(), session->remote_peer_id.data(), session->remote_peer_id.size(),
                        "control_data", 12, handler.get());
  }

  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  lan::SessionManager::Callbacks callbacks;
  std::vector<std::shared_ptr<lan::Session>> dialled;
  // Declared last and so destroyed first: while the runtime shuts down, the clock value and the
  // list its LAN service refers to still exist.
  std::unique_ptr<GuiRuntime> runtime;
};

// A LAN session between two installations, through the runtime's LAN
// callbacks, its handlers and the real store on both sides: the host's
// incoming history gets the controller under its address, named by its host
// information, and the controller's recent list gets the host under its
// endpoint's key, with the address, port and name; dialling that endpoint
// again is the same recent connection.
TEST_F(RecentStoreBackend, ALanSessionIsRememberedOnBothSides) {
  LanInstallation host(temp_.Path() / "host", "lan-host-box");
  LanInstallation controller(temp_.Path() / "controller", "lan-controller-box");
  ASSERT_TRUE(host.runtime->IsLanReady() && controller.runtime->IsLanReady());

  // The controller dials the host's address from its connect page.
  controller.runtime->ConnectLan("10.79.0.1", 52888, "abc123", false, false);
  ASSERT_EQ(controller.dialled.size(), 1u) << controller.runtime->LanStatusText();
  const std::shared_ptr<lan::Session> dialled = controller.dialled.back();
  // The host's manager accepted the connection from the controller's address.
  auto accepted = std::make_shared<lan::Session>();
  accepted->is_host = true;
  accepted->key = "lan/" + std::string(32, 'b');
  // The accepted session mirrors the dialled one: what is local on one side is remote on the
  // other, so both describe the same connection.
  accepted->local_peer_id = dialled->remote_peer_id;
  accepted->remote_peer_id = dialled->local_peer_id;
  accepted->channel = std::make_shared<lan::Transport::Channel>();
  accepted->channel->inbound = true;
  // The host knows the controller only by this address, which becomes both the controller ID and
  // the basis of the history key checked below.
  accepted->channel->remote_address = "10.79.0.2";
  dialled->channel = std::make_shared<lan::Transport::Channel>();
  dialled->channel->remote_address = "10.79.0.1";
  for (auto [side, session] : {std::pair{&host, accepted}, std::pair{&controller, dialled}}) {
    // The order matters: prepare has to accept the session before it is marked active and reported
    // as connected. The session is a shared pointer, so the flag set here is seen by the runtime
    // too.
    ASSERT_TRUE(side->callbacks.prepare(session));
    session->active = true;
    side->callbacks.on_connected(session);
  }
  // Each side receives what the other one built, and before the ticks, so the names are known when
  // the records are checked.
  controller.Receive(dialled, host.runtime->BuildHostInformation(false, {}));
  host.Receive(accepted, controller.runtime->BuildHostInformation(true, {}));
  host.Tick();
  controller.Tick();

  // The host: the controller in its incoming history, by address.
  const std::string controller_key = Thumbnail::ControllerHistoryKey("10.79.0.2", true);
  ASSERT_EQ(host.runtime->RecentRecords().size(), 1u);
  const runtime::RecentRecord& incoming = host.runtime->RecentRecords()[0];
  EXPECT_EQ(incoming.remote_id, controller_key);
  EXPECT_EQ(incoming.controller_id, "10.79.0.2");
  EXPECT_TRUE(incoming.is_lan);
  EXPECT_EQ(incoming.host_name, "lan-controller-box");
  EXPECT_GT(incoming.connected_at, 0);
  EXPECT_TRUE(fs::exists(temp_.Path() / "host" / "thumbnails" / (controller_key + ".json")));

  // The controller: the host in its recent list, by endpoint.
  const std::string host_key = Thumbnail::LanEndpointKey("10.79.0.1", 52888);
  ASSERT_EQ(controller.runtime->RecentRecords().size(), 1u);
  // A copy and not a reference, because its address and port are dialled again further down, after
  // the session has been closed and cleaned up.
  const runtime::RecentRecord recent = controller.runtime->RecentRecords()[0];
  EXPECT_EQ(recent.remote_id, host_key);
  EXPECT_EQ(recent.address, "10.79.0.1");
  EXPECT_EQ(recent.port, 52888);
  EXPECT_TRUE(recent.is_lan) << "listed among the LAN connections";
  EXPECT_TRUE(recent.controller_id.empty());
  EXPECT_EQ(recent.host_name, "lan-host-box");
  EXPECT_TRUE(controller.runtime->PresenceIds().empty());
  EXPECT_EQ(controller.runtime->FindRemoteSession(host_key), controller.runtime->FindRemoteSession(dialled->key));

  // Both end; the controller dials the listed endpoint again.
  for (auto [side, session] : {std::pair{&host, accepted}, std::pair{&controller, dialled}}) {
    session->active = false;
    session->closed = true;
    side->callbacks.on_closed(session);
  }
  // Cleanup takes repeated calls, so it is driven from inside the wait until nothing is pending
  // for the old session. The limit of 10 seconds is separate from the installation's own clock,
  // which stands still here.
  ASSERT_TRUE(::brennvale::testing::WaitUntil(std::chrono::seconds(10), [&] {
    controller.runtime->HandleSessionCleanup();
    return !controller.runtime->CleanupPending(dialled->key);
  }));
  controller.runtime->ConnectLan(recent.address, recent.port, "", false, false);
  ASSERT_EQ(controller.dialled.size(), 2u) << controller.runtime->LanStatusText();
  const std::shared_ptr<lan::Session> again = controller.dialled.back();
  EXPECT_EQ(again->dial_host, "10.79.0.1");
  // Only the controller's side is played this time, as its recent list is all that is checked from
  // here on.
  ASSERT_TRUE(controller.callbacks.prepare(again));
  again->active = true;
  controller.callbacks.on_connected(again);
  controller.Tick();
  ASSERT_EQ(controller.runtime->RecentRecords().size(), 1u) << "the same recent connection";
  EXPECT_EQ(controller.runtime->RecentRecords()[0].remote_id, host_key);
  // The second session has a key of its own, ending in c1 instead of c0, yet the endpoint's key
  // must now lead to it and no longer to the closed one.
  EXPECT_EQ(controller.runtime->FindRemoteSession(host_key), controller.runtime->FindRemoteSession(again->key));
}

}  // namespace
}  // namespace brennvale
