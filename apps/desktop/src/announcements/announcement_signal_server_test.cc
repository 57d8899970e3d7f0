// The announcement store against our signalling server's published catalog,
// through a real media-library peer and its announcement catalog cache: the
// requests go out through the library's signalling message call and the
// answers come back through its callbacks, as in the application.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "announcements/announcement_store.h"
#include "rtc/sorvane.h"
#include "shell/testing/temp_dir.h"
#include "testing/signal_server_process.h"
#include "testing/test_pki.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kDevice[] = "123456789";
constexpr char kCatalogId[] = "0123456789abcdef0123456789abcdef";

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Items get the ids 1 to count at revision 1. The item whose id is changed_id goes to revision 2
// with a different body; the default 0 matches no item, since ids start at 1. Catalog(8, 45, 4)
// therefore differs from Catalog(7, 45) in item 4 and the catalog revision alone.
json Catalog(int64_t revision, int count, int changed_id = 0) {
  json items = json::array();
  for (int i = 1; i <= count; ++i) {
    items.push_back({{"id", i},
                     {"revision", i == changed_id ? 2 : 1},
                     {"updated_at", 1780000000 + i},
                     {"title", "Announcement " + std::to_string(i)},
                     {"body", "Body of " + std::to_string(i) + (i == changed_id ? " (revised)" : "")}});
  }
  return {{"catalog_id", kCatalogId}, {"catalog_revision", revision}, {"items", items}};
}

// The runtime's part: the library's callbacks feed the store, and the tick
// sends what the store asks for.
class Runtime {
 public:
  // Holds a reference, so the store has to outlive this object; the fixture declares store_ ahead
  // of runtime_ for that reason.
  explicit Runtime(AnnouncementStore& store) : store_(store) {}

  // Static, because the library takes plain function pointers; user_data brings the Runtime back.
  // The login counter only grows, so a test can tell a new login from the one it already had,
  // which online() alone can't show.
  static void OnSignalStatus(int32_t status, const char*, size_t, void* user_data) {
    auto* self = static_cast<Runtime*>(user_data);
    const bool online = status == SORVANE_CONNECTION_CONNECTED;
    self->online_.store(online);
    if (online) self->logins_++;
    self->store_.SetOnline(online);
  }
  static void OnSignalMessage(const char* text, size_t size, void* user_data) {
    auto* self = static_cast<Runtime*>(user_data);
    // Parsing with exceptions off turns malformed text into a discarded value, which is not an
    // object and so is dropped on the next line. The explicit size means the text needs no
    // terminating null.
    const json message = json::parse(std::string(text, size), nullptr, false);
    if (!message.is_object()) return;
    const std::string type = message.value("type", "");
    if (type == "announcements_changed") {
      self->changes_++;
      // Comparing against true as JSON makes a missing member, or one that isn't a boolean, count
      // as false.
      self->store_.OnAnnouncementsChanged(message.value("reset_pages", json()) == true);
    } else if (type == "announcements") {
      self->replies_++;
      self->store_.HandleAnnouncementsReply(message);
    }
  }

  bool online() const { return online_.load(); }
  int logins() const { return logins_.load(); }
  int changes() const { return changes_.load(); }
  int replies() const { return replies_.load(); }

 private:
  AnnouncementStore& store_;
  // Atomic because the library's callbacks write these while the test's own thread polls them.
  std::atomic<bool> online_{false};
  std::atomic<int> logins_{0};
  std::atomic<int> changes_{0};
  std::atomic<int> replies_{0};
};

// Runs a real server process and a real peer around one store. The callbacks push connection state
// and replies into the store, while the test body drives the sending side by calling Tick, mostly
// through Settle; without ticks no request leaves.
class AnnouncementSignalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_.InstallAsTrustStore();
    // 45 entries fit in one summary page of 200 but need three full pages, of 20, 20 and 5. The
    // file is put in place before the server is started with its path.
    Publish(Catalog(7, 45));
    testing::SignalServerOptions options;
    options.cert_path = pki_.valid().cert_path;
    options.key_path = pki_.valid().key_path;
    options.extra_args = {"--test-announcements", catalog_file_.string()};
    server_ = std::make_unique<testing::SignalServerProcess>(options);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    host_ = server_->LocalhostUrl();

    // Has to come before the first Tick: UpdateScope returns without choosing a scope while the
    // directory is empty.
    store_.SetDirectory(temp_.Path() / "cache" / "announcement_reads");
    SorvaneParams params{};
    std::snprintf(params.signal_server_host, sizeof params.signal_server_host, "%s", host_.c_str());
    params.signal_server_port = -1;
    params.enable_srtp = true;
    params.video_content_type = 1;
    params.video_quality = 2;
    params.video_frame_rate = 60;
    params.video_degradation_preference = 1;
    params.on_signal_status = Runtime::OnSignalStatus;
    params.on_signal_message = Runtime::OnSignalMessage;
    params.user_id = "123456789@secret";
    params.user_data = &runtime_;
    peer_ = SorvaneCreatePeerWithSignalingProxy(&params, nullptr, 0, "");
    ASSERT_NE(peer_, nullptr);
    ASSERT_EQ(SorvaneSetAnnouncementCacheDirectory(peer_, (temp_.Path() / "cache" / "announcement_catalog").c_str()), 0);
    ASSERT_EQ(SorvaneInit(peer_), 0);
    // SorvaneInit returning 0 isn't taken as being connected; the login is reported later through
    // OnSignalStatus, and the store hands out no request before it.
    ASSERT_TRUE(Eventually([&] { return runtime_.online(); })) << server_->Output();
  }
  // The peer goes first, as its callbacks point at runtime_ and through it at store_, both of
  // which are destroyed after TearDown. The null checks cover a SetUp that stopped at a failed
  // assertion.
  void TearDown() override {
    if (peer_) SorvaneDestroyPeer(&peer_);
    if (server_) server_->Stop();
  }

  // Writes a neighbouring file and renames it over the old one, so a reader sees either the old
  // catalog or the new one, not half of one. The unnamed stream is destroyed at the end of its
  // statement, which flushes and closes it before the rename.
  void Publish(const json& catalog) {
    const fs::path next = catalog_file_.string() + ".next";
    std::ofstream(next) << catalog.dump();
    fs::rename(next, catalog_file_);
  }
  // Tests the condition before the clock, so it is evaluated at least once and something already
  // true returns without sleeping. The steady clock keeps changes of the system time out of the
  // limit.
  bool Eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // One refresh of the UI tick: the scope, then whatever the store wants to
  // send, outside its lock.
  // Returns whether it sent one.
  bool Tick(const std::string& device = kDevice) {
    store_.UpdateScope(host_, server_->port(), device);
    const json request = store_.RequestAnnouncements(NowNs());
    if (request.is_null()) return false;
    sent_.push_back(request);
    const std::string text = request.dump();
    // A request that couldn't be sent gets no reply, so it is cancelled at once; otherwise the
    // store would show it as loading until its deadline.
    if (SorvaneSendSignalMessage(peer_, text.data(), text.size()) != 0) store_.CancelRequest(request["request_id"]);
    return true;
  }
  // Ticks until the list is built and nothing is in flight or wanted (a
  // tick that sends nothing).
  bool Settle(const std::function<bool(const AnnouncementSnapshot&)>& also = nullptr,
              const std::string& device = kDevice) {
    return Eventually([&] {
      // The order matters: between two pages the store has loading false but still wants a
      // request, so looking at the snapshot alone could stop too early. A tick that sent something
      // means another round.
      if (Tick(device)) return false;
      const AnnouncementSnapshot s = store_.Snapshot();
      return s.loaded && !s.loading && (!also || also(s));
    });
  }
  static std::vector<int64_t> Ids(const AnnouncementSnapshot& s) {
    std::vector<int64_t> ids;
    for (const json& item : s.catalog) ids.push_back(item["id"].get<int64_t>());
    return ids;
  }
  // The pointer goes into the snapshot passed in, so the caller has to keep that snapshot alive
  // while using it.
  static const json* Item(const AnnouncementSnapshot& s, int64_t id) {
    for (const json& item : s.catalog)
      if (item["id"] == id) return &item;
    return nullptr;
  }

  brennvale::testing::TestPki pki_;
  brennvale::testing::TempDir temp_{"bv-ann"};
  const fs::path catalog_file_ = temp_.Path() / "catalog.json";
  std::unique_ptr<testing::SignalServerProcess> server_;
  std::string host_;
  AnnouncementStore store_;
  Runtime runtime_{store_};
  SorvanePeer* peer_ = nullptr;
  std::vector<json> sent_;
};

TEST_F(AnnouncementSignalServerTest, SweepPagesBodiesAndReadState) {
  ASSERT_TRUE(Settle([](const AnnouncementSnapshot& s) { return s.catalog.size() == 20; }));
  AnnouncementSnapshot s = store_.Snapshot();
  // Both counts cover the whole swept catalog, although just the first 20 entries are in the list
  // so far.
  EXPECT_EQ(s.visible_count, 45);
  EXPECT_EQ(s.unread_count, 45);
  EXPECT_FALSE(s.load_failed);
  EXPECT_EQ(Ids(s).front(), 1);
  EXPECT_EQ(s.catalog[0]["title"], "Announcement 1");
  EXPECT_EQ(s.catalog[0]["body"], "") << "the library fetches bodies on request only";
  // One summary sweep of the whole catalog, then the first full page.
  ASSERT_GE(sent_.size(), 2u);
  EXPECT_EQ(sent_[0]["summary_only"], true);
  EXPECT_EQ(sent_[0]["offset"], 0);
  EXPECT_EQ(sent_.back()["summary_only"], false);
  EXPECT_EQ(sent_.back()["offset"], 0);

  // More pages as the list grows.
  store_.LoadMore();
  // LoadMore raises the limit by a page of 20 or by what is left: 20 to 40, then 40 to 45.
  ASSERT_TRUE(Settle([](const AnnouncementSnapshot& s) { return s.catalog.size() == 40; }));
  store_.LoadMore();
  ASSERT_TRUE(Settle([](const AnnouncementSnapshot& s) { return s.catalog.size() == 45; }));
  EXPECT_EQ(Ids(store_.Snapshot()).back(), 45);

  // Reading one fetches its body from the server through the library.
  ASSERT_TRUE(store_.MarkRead(3, 1));
  // Bodies reach the list with full pages, so Settle has to tick through the detail request and
  // the page requests after it before the text shows up.
  ASSERT_TRUE(Settle([](const AnnouncementSnapshot& s) {
    const json* item = Item(s, 3);
    return item && (*item)["body"] == "Body of 3";
  })) << server_->Output();
  s = store_.Snapshot();
  EXPECT_EQ((*Item(s, 3))["read"], true);
  EXPECT_EQ(s.unread_count, 44);

  ASSERT_TRUE(store_.Dismiss(5, 1));
  ASSERT_TRUE(Settle([](const AnnouncementSnapshot& s) { return s.visible_count == 44; }));
  s = store_.Snapshot();
  EXPECT_EQ(Item(s, 5), nullptr);
  // Announcement 5 was still unread when dismissed, so it leaves both counts: 45 visible become
  // 44, and 44 unread become 43.
  EXPECT_EQ(s.unread_count, 43);

  // The read state lives in this scope's file.
  const json file = json::parse(std::ifstream(store_.file_path()));
  // JSON object keys are strings, hence "3" for id 3; the value is the revision that was read.
  EXPECT_EQ(file["reads"], json({{"3", 1}}));
  EXPECT_EQ(file["dismissed"], json({{"5", 1}}));
  EXPECT_EQ(file["version"], 2);
  const std::string scope = file["scope"];
  EXPECT_EQ(scope, json::array({"localhost", server_->port(), kDevice}).dump());

  // Another device id is another scope: nothing read there.
  ASSERT_TRUE(Settle([](const AnnouncementSnapshot& s) { return s.visible_count == 45; }, "987654321"));
  EXPECT_EQ(store_.Snapshot().unread_count, 45);
  EXPECT_NE(store_.file_path(), fs::path());
  // Back in the first scope, its marks return.
  ASSERT_TRUE(Settle([](const AnnouncementSnapshot& s) { return s.visible_count == 44; }));
  // The change of scope emptied the marks in memory, so these come from the first scope's file: 45
  // less the dismissed 5 and the read 3 gives 43.
  EXPECT_EQ(store_.Snapshot().unread_count, 43);
}

TEST_F(AnnouncementSignalServerTest, NewRevisionIsUnreadAgainAndDismissalsHold) {
  ASSERT_TRUE(Settle([](const AnnouncementSnapshot& s) { return s.catalog.size() == 20; }));
  // Works on the swept catalog, so it marks all 45 entries and not just the 20 listed; otherwise
  // the unread count below couldn't reach 0.
  ASSERT_TRUE(store_.MarkAllRead());
  ASSERT_TRUE(store_.Dismiss(2, 1));
  ASSERT_TRUE(Settle([](const AnnouncementSnapshot& s) { return s.visible_count == 44 && s.unread_count == 0; }));

  // The server publishes announcement 4 at revision 2; the library learns of
  // it at its next login (the server restarts its connections) and tells us
  // the catalog changed.
  Publish(Catalog(8, 45, 4));
  // Taken before the connections are closed, so the comparisons below are met only by a login and
  // a change notice that come after this point.
  const int changes = runtime_.changes();
  const int logins = runtime_.logins();
  ASSERT_TRUE(server_->CloseAllConnections());
  // Offline now; reconnecting at once instead of after the back-off.
  ASSERT_TRUE(Eventually([&] { return !runtime_.online(); }));
  ASSERT_EQ(SorvaneReconnectSignal(peer_), 0);
  ASSERT_TRUE(Eventually([&] { return runtime_.logins() > logins && runtime_.changes() > changes; }))
      << server_->Output();
  // Marks match on the exact revision: the mark for 4 holds revision 1 and the catalog now says 2,
  // while the other visible entries still match theirs.
  ASSERT_TRUE(Settle([](const AnnouncementSnapshot& s) { return s.unread_count == 1; }));
  const AnnouncementSnapshot s = store_.Snapshot();
  EXPECT_EQ(s.visible_count, 44);
  EXPECT_EQ(Item(s, 2), nullptr) << "still dismissed at its unchanged revision";
  ASSERT_NE(Item(s, 4), nullptr);
  EXPECT_EQ((*Item(s, 4))["revision"], 2);
  EXPECT_EQ((*Item(s, 4))["read"], false);

  // Everything withdrawn: an empty list, built.
  Publish(Catalog(9, 0));
  const int before = runtime_.changes();
  ASSERT_TRUE(server_->CloseAllConnections());
  // Waiting for the drop first keeps the later online() check from being met by the old
  // connection.
  ASSERT_TRUE(Eventually([&] { return !runtime_.online(); }));
  ASSERT_EQ(SorvaneReconnectSignal(peer_), 0);
  ASSERT_TRUE(Eventually([&] { return runtime_.online() && runtime_.changes() > before; })) << server_->Output();
  // With nothing visible the store needs no full page: the finished sweep alone publishes an empty
  // list with loaded set, which Settle requires.
  ASSERT_TRUE(Settle([](const AnnouncementSnapshot& s) { return s.visible_count == 0; }));
  const AnnouncementSnapshot empty = store_.Snapshot();
  EXPECT_TRUE(empty.catalog.empty());
  EXPECT_EQ(empty.unread_count, 0);
  EXPECT_FALSE(empty.load_failed);
}

TEST_F(AnnouncementSignalServerTest, ReadStateFileLimits) {
  // A file for this scope is written by the first mark.
  ASSERT_TRUE(Settle([](const AnnouncementSnapshot& s) { return s.catalog.size() == 20; }));
  ASSERT_TRUE(store_.MarkRead(1, 1));
  const fs::path file = store_.file_path();
  const std::string scope = json::parse(std::ifstream(file))["scope"];
  // Each row replaces the scope's file, and the expected number is 45 less the marks that survive
  // loading. "valid" keeps two, giving 43. In "bad entries skipped" the key "01" is read as id 1
  // and counts, while "x", id 0, revision 0 and the string "1" are dropped, giving 44. The padding
  // in the last row is 16 MiB by itself, so the whole file is over the limit.
  struct Row {
    const char* what;
    std::string content;
    int unread;  // after a fresh load of the scope
  } rows[] = {
      {"valid", json{{"version", 2}, {"scope", scope}, {"reads", {{"1", 1}, {"2", 1}}}}.dump(), 43},
      {"version 1", json{{"version", 1}, {"scope", scope}, {"reads", {{"1", 1}}}}.dump(), 44},
      {"version 3", json{{"version", 3}, {"scope", scope}, {"reads", {{"1", 1}}}}.dump(), 45},
      {"foreign scope", json{{"version", 2}, {"scope", "[]"}, {"reads", {{"1", 1}}}}.dump(), 45},
      {"bad entries skipped",
       json{{"version", 2}, {"scope", scope}, {"reads", {{"01", 1}, {"x", 1}, {"0", 1}, {"3", 0}, {"4", "1"}}}}.dump(),
       44},
      {"not JSON", "{", 45},
      {"over 16 MiB",
       json{{"version", 2}, {"scope", scope}, {"reads", {{"1", 1}}}, {"pad", std::string(16 << 20, ' ')}}.dump(), 45},
  };
  for (const Row& row : rows) {
    std::ofstream(file, std::ios::trunc) << row.content;
    // Makes the store forget its scope, so the next tick selects it again and loads the rewritten
    // file. Reset also leaves the store offline, which is why the connection state is passed in
    // again right after it.
    store_.Reset();
    store_.SetOnline(runtime_.online());
    ASSERT_TRUE(Settle([](const AnnouncementSnapshot& s) { return s.catalog.size() == 20; })) << row.what;
    EXPECT_EQ(store_.Snapshot().unread_count, row.unread) << row.what;
  }
  // The next successful mark replaces the oversized file with a valid one.
  ASSERT_TRUE(store_.MarkRead(9, 1));
  EXPECT_LT(fs::file_size(file), 1024u);
  // Nothing was loaded from the oversized file, so the new mark stands alone; the mark for 1 in
  // that file isn't carried over.
  EXPECT_EQ(json::parse(std::ifstream(file))["reads"], json({{"9", 1}}));
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << "no temporary file left";
}

}  // namespace
}  // namespace brennvale
