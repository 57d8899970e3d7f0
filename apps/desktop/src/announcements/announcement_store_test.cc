/*
 * Drives the announcement store through complete request and reply exchanges against an in-memory
 * catalog, with no network and no real clock. The fixture gives the store a folder, puts it online
 * and sets a scope; a pump loop then asks for a request, lets the fake catalog answer it and hands
 * the reply back until the store wants nothing more. Tests steer the store by changing the catalog
 * between pumps, by editing a reply before delivery, or by passing a later time. Results are read
 * from snapshots and from the read-state file on disk. The last test adds a second thread to check
 * that copies stay whole.
 */
#include "announcements/announcement_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "shell/testing/temp_dir.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The store takes its time in nanoseconds, so one second is 1,000,000,000 units.
constexpr int64_t kSecond = 1'000'000'000;

// The media library's side: answers list requests from a catalog as the
// library would.
struct FakeCatalog {
  // Copied into each list reply as catalog_revision. A test that changes items raises it too,
  // because the store compares the revision of a full page with that of the summaries it took
  // before.
  int64_t revision = 7;
  std::vector<json> items;  // full announcement objects in catalog order
  bool local = false;

  // Ids run from 1 without gaps, so the item with id k sits at index k - 1; several tests index
  // items on that basis. The catalog's own revision is left alone, even when the content changes.
  void Fill(int n, bool bodies = true) {
    items.clear();
    for (int i = 0; i < n; ++i) {
      items.push_back({{"id", i + 1},
                       {"revision", 1},
                       {"title", "Title " + std::to_string(i + 1)},
                       {"body", bodies ? "Body" : ""},
                       {"updated_at", 1780000000 + i},
                       {"published", true}});
    }
  }
  // A detail request carries no summary_only or offset, so it has to be answered before those keys
  // are read: operator[] on a const json needs the key to exist. The answer only reports that the
  // body is ready; the text itself travels in a later full page.
  json Answer(const json& request) const {
    json reply = {{"type", "announcements"}, {"request_id", request["request_id"]}};
    if (request.contains("detail_id")) {
      reply["body_ready"] = true;
      return reply;
    }
    const bool summary = request["summary_only"].get<bool>();
    const size_t offset = request["offset"].get<size_t>();
    const size_t limit = summary ? 200 : 20;
    json page = json::array();
    // An offset at or past the end gives an empty page while total still reports the full size.
    // With 450 items, summary offsets 0, 200 and 400 give 200, 200 and 50 entries.
    for (size_t i = offset; i < items.size() && page.size() < limit; ++i) {
      if (summary) {
        page.push_back({{"id", items[i]["id"]}, {"revision", items[i]["revision"]}});
      } else {
        page.push_back(items[i]);
      }
    }
    reply.update({{"offset", offset},
                  {"total", items.size()},
                  {"catalog_revision", revision},
                  {"summary_only", summary},
                  {"items", page},
                  {"limit", limit}});
    if (local) reply["local_catalog"] = true;
    return reply;
  }
};

// GoogleTest builds a new fixture for each test, so the store's list and its request numbering
// start afresh; the request ids "1" and "4" expected below rest on that.
class AnnouncementStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.SetDirectory(temp.Path() / "announcement_reads");
    store.SetOnline(true);
    store.UpdateScope("192.0.2.10/ws", 9099, "123456789");
  }
  // Runs request and reply until the store wants nothing more; the requests
  // that went out.
  std::vector<json> Pump(const FakeCatalog& catalog) {
    // Each request is answered before the next is asked for, and the time stands still, so nothing
    // can time out here. The bound of 100 rounds keeps a store that never stops asking from
    // hanging the test.
    std::vector<json> sent;
    for (int i = 0; i < 100; ++i) {
      const json request = store.RequestAnnouncements(now);
      if (request.is_null()) break;
      sent.push_back(request);
      store.HandleAnnouncementsReply(catalog.Answer(request));
    }
    return sent;
  }
  json File() {
    std::ifstream in(store.file_path());
    // With exceptions turned off, a missing or malformed file gives a discarded value instead of a
    // parse error being thrown.
    return json::parse(in, nullptr, false);
  }

  // Declared before the store so that it is destroyed after it: members go in reverse order, and
  // the folder's owner must outlive the store that writes there.
  testing::TempDir temp;
  AnnouncementStore store;
  // The time given to the store. It never advances by itself; tests of the deadline pass now plus
  // an offset.
  int64_t now = 100 * kSecond;
};

TEST_F(AnnouncementStoreTest, FillingTakesSummariesThenTheFirstFullPage) {
  FakeCatalog catalog;
  catalog.Fill(450);
  const std::vector<json> sent = Pump(catalog);
  ASSERT_EQ(sent.size(), 4u);
  // Comparing the dumped text is stable because nlohmann::json keeps object keys sorted by
  // default.
  EXPECT_EQ(sent[0].dump(), R"({"offset":0,"request_id":"1","summary_only":true,"type":"announcements_list"})");
  EXPECT_EQ(sent[1]["offset"], 200);
  EXPECT_EQ(sent[2]["offset"], 400);
  EXPECT_EQ(sent[3].dump(), R"({"offset":0,"request_id":"4","summary_only":false,"type":"announcements_list"})");
  const AnnouncementSnapshot snapshot = store.Snapshot();
  EXPECT_TRUE(snapshot.loaded);
  EXPECT_FALSE(snapshot.loading);
  EXPECT_FALSE(snapshot.load_failed);
  // Both counts come from the summaries, so they cover all 450 items although only the first 20
  // full objects have arrived.
  EXPECT_EQ(snapshot.visible_count, 450);
  EXPECT_EQ(snapshot.unread_count, 450);
  ASSERT_EQ(snapshot.catalog.size(), 20u);
  EXPECT_EQ(snapshot.catalog[0]["id"], 1);
  EXPECT_EQ(snapshot.catalog[0]["read"], false);
  // The item reaches the snapshot with fields the store does not itself interpret for the panel,
  // such as this one.
  EXPECT_EQ(snapshot.catalog[0]["published"], true);

  // Load more fetches the next page.
  store.LoadMore();
  // One request is enough: the summaries are still valid, so only the full page at the next offset
  // is fetched.
  EXPECT_EQ(Pump(catalog).size(), 1u);
  EXPECT_EQ(store.Snapshot().catalog.size(), 40u);
}

TEST_F(AnnouncementStoreTest, EmptyCatalogGivesAReadyEmptyList) {
  FakeCatalog catalog;
  // A summary with a total of 0 completes the load; no full page is asked for.
  EXPECT_EQ(Pump(catalog).size(), 1u);
  const AnnouncementSnapshot snapshot = store.Snapshot();
  EXPECT_TRUE(snapshot.loaded);
  EXPECT_TRUE(snapshot.catalog.empty());
  EXPECT_EQ(snapshot.visible_count, 0);
}

TEST_F(AnnouncementStoreTest, ReadStateIsSavedOncePerRevisionAndReloadedPerScope) {
  FakeCatalog catalog;
  catalog.Fill(3);
  Pump(catalog);
  ASSERT_TRUE(store.MarkRead(2, 1));
  json file = File();
  // The scope is stored as the text of a JSON array, hence the escaped quotes, and ids become
  // string keys because JSON objects allow no others.
  EXPECT_EQ(file.dump(), R"({"dismissed":{},"reads":{"2":1},"scope":"[\"192.0.2.10/ws\",9099,\"123456789\"]","version":2})");
  EXPECT_EQ(store.Snapshot().unread_count, 2);
  // The same revision again writes nothing.
  fs::remove(store.file_path());
  // The return value is true whether or not a save took place. Only the file, removed just before,
  // shows that none did.
  EXPECT_TRUE(store.MarkRead(2, 1));
  EXPECT_FALSE(fs::exists(store.file_path()));
  ASSERT_TRUE(store.MarkRead(3, 1));
  for (const auto& entry : fs::directory_iterator(temp.Path() / "announcement_reads"))
    EXPECT_EQ(entry.path().extension(), ".json") << "no temporary file left";

  // A new revision is unread again and its read writes the new pair.
  catalog.items[2]["revision"] = 2;
  catalog.revision = 8;
  store.OnAnnouncementsChanged(true);
  Pump(catalog);
  // Id 2 is still read at revision 1. Id 3 was read at revision 1 but is now at 2, so ids 1 and 3
  // are unread.
  EXPECT_EQ(store.Snapshot().unread_count, 2);
  ASSERT_TRUE(store.MarkRead(3, 2));
  EXPECT_EQ(File()["reads"]["3"], 2);

  // Another device id is another file; coming back finds the old state.
  const fs::path first = store.file_path();
  store.UpdateScope("192.0.2.10/ws", 9099, "987654321");
  EXPECT_NE(store.file_path(), first);
  Pump(catalog);
  EXPECT_EQ(store.Snapshot().unread_count, 3);
  store.UpdateScope("192.0.2.10/ws", 9099, "123456789");
  Pump(catalog);
  // Only id 1 is unread, so both 2 and 3 came back from disk. The file was deleted after id 2 was
  // marked, which means the later saves wrote the whole map and not just the new pair.
  EXPECT_EQ(store.Snapshot().unread_count, 1);
}

TEST_F(AnnouncementStoreTest, ScopeNormalisation) {
  // Returns the path in force after the call. A refused scope leaves the previous path, which is
  // what the checks against kept rely on.
  auto path_of = [&](const std::string& host, int port, const std::string& device) {
    store.UpdateScope(host, port, device);
    return store.file_path();
  };
  const fs::path base = path_of("wss://Signal.Example.ORG./ws", 443, "123456789");
  // The capitals in the host and the dot at its end make no difference to the file.
  EXPECT_EQ(path_of("wss://signal.example.org/ws", 443, "123456789"), base);
  EXPECT_NE(path_of("wss://signal.example.org/ws", 444, "123456789"), base);
  EXPECT_NE(path_of("wss://signal.example.org/ws", 443, "123456780"), base);
  EXPECT_NE(path_of("wss://signal.example.org/WS", 443, "123456789"), base) << "paths keep their case";
  const fs::path kept = store.file_path();
  // From here on the input is refused: an empty host, port 0, an empty device id and an ftp
  // address each leave the last accepted scope, the one with the /WS path, in place.
  EXPECT_EQ(path_of("", 443, "123456789"), kept);
  EXPECT_EQ(path_of("wss://signal.example.org", 0, "123456789"), kept);
  EXPECT_EQ(path_of("wss://signal.example.org", 443, ""), kept);
  EXPECT_EQ(path_of("ftp://signal.example.org", 443, "123456789"), kept);
  // The name has a fixed length of 64 characters plus the five of ".json", whatever the length of
  // the host.
  EXPECT_EQ(base.filename().string().size(), 64u + 5);
}

TEST_F(AnnouncementStoreTest, ReadStateFileTable) {
  // Must match character for character the scope text the store makes for the values given to
  // UpdateScope below; the row with another text expects its reads to be ignored.
  const std::string scope = R"(["192.0.2.10/ws",9099,"123456789"])";
  struct Row {
    const char* what;
    json file;
    AnnouncementStore::RevisionMap reads;
  } rows[] = {
      {"entry rules", {{"version", 2}, {"scope", scope}, {"reads", {{"5", 2}, {"x", 3}, {"0", 1}, {"6", -4}, {"7", 2.5}}}},
       {{5, 2}}},
      {"version 1", {{"version", 1}, {"scope", scope}, {"reads", {{"5", 2}}}}, {{5, 2}}},
      {"version 3", {{"version", 3}, {"scope", scope}, {"reads", {{"5", 2}}}}, {}},
      {"foreign scope", {{"version", 2}, {"scope", "[\"other\",1,\"1\"]"}, {"reads", {{"5", 2}}}}, {}},
      {"reads not an object", {{"version", 2}, {"scope", scope}, {"reads", json::array()}}, {}},
      {"leading zero read last", {{"version", 2}, {"scope", scope}, {"reads", {{"05", 1}, {"5", 3}}}}, {{5, 3}}},
  };
  for (const Row& row : rows) {
    // The catalog carries each expected pair, so exactly those count as read.
    FakeCatalog catalog;
    catalog.Fill(7);
    // Gives the item the revision the file should hold for it: for {5, 2}, items[4] gets revision
    // 2. A read counts only for the exact pair, so a differing revision would show as unread.
    for (const auto& [id, revision] : row.reads) catalog.items[id - 1]["revision"] = revision;
    store.Reset();
    store.SetOnline(true);
    // The file must exist under its scope's name before the scope is taken.
    store.UpdateScope("192.0.2.10/ws", 9099, "123456789");
    // The store may not have created the folder yet, since nothing has been saved under this
    // scope. An existing folder is no error.
    fs::create_directories(store.file_path().parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // store loads it. Opening it also truncates the file of the row before.
    std::ofstream(store.file_path()) << row.file.dump();
    // The scope was already taken once to learn the path. The reset makes the same values count as
    // a new scope, so that UpdateScope reads the file just written.
    store.Reset();
    store.SetOnline(true);
    store.UpdateScope("192.0.2.10/ws", 9099, "123456789");
    Pump(catalog);
    const AnnouncementSnapshot snapshot = store.Snapshot();
    ASSERT_EQ(snapshot.catalog.size(), 7u) << row.what;
    for (const json& item : snapshot.catalog) {
      const bool expected = row.reads.count(item["id"].get<int64_t>()) > 0;
      EXPECT_EQ(item["read"].get<bool>(), expected) << row.what << " id " << item["id"];
    }
  }
}

TEST_F(AnnouncementStoreTest, SaveFailuresSetTheirFlagsAndLaterSavesClearThem) {
  FakeCatalog catalog;
  catalog.Fill(3);
  Pump(catalog);
  // A file where the folder should be: nothing can be written.
  const fs::path blocker = temp.Path() / "blocked";
  std::ofstream(blocker) << "x";
  store.SetDirectory(blocker / "announcement_reads");
  // Uses a device id other than the one from SetUp, so the scope really changes after the new
  // folder is set.
  store.UpdateScope("192.0.2.10/ws", 9099, "111111111");
  Pump(catalog);
  EXPECT_FALSE(store.MarkRead(1, 1));
  AnnouncementSnapshot snapshot = store.Snapshot();
  EXPECT_TRUE(snapshot.mark_read_failed);
  // A mark that could not be saved is not kept in memory either, so the panel never shows a read
  // state that the disk lacks.
  EXPECT_FALSE(snapshot.catalog[0]["read"].get<bool>());
  EXPECT_FALSE(store.Dismiss(1, 1));
  EXPECT_TRUE(store.Snapshot().dismiss_failed);
  fs::remove(blocker);
  // One successful save clears both flags, the one for dismissals included, although this call
  // only marks items as read.
  EXPECT_TRUE(store.MarkAllRead());
  snapshot = store.Snapshot();
  EXPECT_FALSE(snapshot.mark_read_failed);
  EXPECT_FALSE(snapshot.dismiss_failed);
  EXPECT_EQ(snapshot.unread_count, 0);
  EXPECT_TRUE(store.MarkAllRead()) << "nothing new: no save";
}

TEST_F(AnnouncementStoreTest, DismissalsHideRevisionsAndMoveToTheNextPage) {
  FakeCatalog catalog;
  catalog.Fill(30);
  Pump(catalog);
  EXPECT_FALSE(store.Dismiss(99, 1));
  // An id the catalog does not hold is refused with the same flag as a failed save.
  EXPECT_TRUE(store.Snapshot().dismiss_failed);
  EXPECT_FALSE(fs::exists(store.file_path())) << "a refused dismissal writes nothing";
  for (int id = 1; id <= 20; ++id) ASSERT_TRUE(store.Dismiss(id, 1)) << id;
  // The first page has nothing visible left: its objects go, the next page comes.
  Pump(catalog);
  AnnouncementSnapshot snapshot = store.Snapshot();
  // 30 items less the 20 dismissed leaves ids 21 to 30, and the second page supplies their objects
  // without a call to LoadMore.
  EXPECT_EQ(snapshot.visible_count, 10);
  ASSERT_EQ(snapshot.catalog.size(), 10u);
  EXPECT_EQ(snapshot.catalog[0]["id"], 21);
  // A new revision of a dismissed one is visible again.
  catalog.items[0]["revision"] = 2;
  catalog.revision = 9;
  store.OnAnnouncementsChanged(true);
  Pump(catalog);
  // The dismissal was for revision 1 of id 1, so revision 2 is visible: 10 + 1 = 11. It comes
  // first again because the list follows catalog order.
  EXPECT_EQ(store.Snapshot().visible_count, 11);
  EXPECT_EQ(store.Snapshot().catalog[0]["id"], 1);
}

// Each row spoils one field of an otherwise valid reply. The float offset matters because json
// treats 0.0 and 0 as equal, so only a check of the type can reject it. Revision 5 fails because
// the summaries announced that item at revision 1. The time 32503680001 is one second past the
// start of the year 3000 in UTC.
TEST_F(AnnouncementStoreTest, ReplyValidationTable) {
  FakeCatalog catalog;
  catalog.Fill(40);
  struct Row {
    const char* what;
    bool full_page;  // break the full-page reply, else the first summary
    std::function<void(json&)> change;
    bool fails;
  } rows[] = {
      {"wrong item count", true, [](json& r) { r["items"].erase(r["items"].size() - 1); }, true},
      {"summary_only mismatch", false, [](json& r) { r["summary_only"] = false; }, true},
      {"error", false, [](json& r) { r["error"] = "invalid_request"; }, true},
      {"float offset", false, [](json& r) { r["offset"] = 0.0; }, true},
      {"total below offset", false, [](json& r) { r["total"] = -1; }, true},
      {"title of 241 bytes", true, [](json& r) { r["items"][3]["title"] = std::string(241, 't'); }, true},
      {"title of 240 bytes", true, [](json& r) { r["items"][3]["title"] = std::string(240, 't'); }, false},
      {"body too long", true, [](json& r) { r["items"][0]["body"] = std::string(8001, 'b'); }, true},
      {"updated after 3000", true, [](json& r) { r["items"][0]["updated_at"] = 32503680001; }, true},
      {"item revision unknown", true, [](json& r) { r["items"][0]["revision"] = 5; }, true},
      {"repeated id", true, [](json& r) { r["items"][1]["id"] = 1; }, true},
      {"repeated summary", false, [](json& r) { r["items"][1]["id"] = 1; }, true},
  };
  for (const Row& row : rows) {
    // Clears the failure left by the previous row, so that load_failed speaks for this row alone.
    store.Reset();
    store.SetOnline(true);
    store.UpdateScope("192.0.2.10/ws", 9099, "123456789");
    json request = store.RequestAnnouncements(now);
    json reply = catalog.Answer(request);
    if (row.full_page) {
      // All 40 items fit in one summary of up to 200, so after this valid reply the next request
      // is for the full page.
      store.HandleAnnouncementsReply(reply);  // the whole sweep is one page
      request = store.RequestAnnouncements(now);
      ASSERT_EQ(request["summary_only"], false) << row.what;
      reply = catalog.Answer(request);
    }
    row.change(reply);
    store.HandleAnnouncementsReply(reply);
    const AnnouncementSnapshot snapshot = store.Snapshot();
    EXPECT_EQ(snapshot.load_failed, row.fails) << row.what;
    EXPECT_FALSE(snapshot.loading) << row.what;
    // Holds for the accepted row too, where the first page has arrived and nothing more is wanted.
    EXPECT_TRUE(store.RequestAnnouncements(now).is_null()) << row.what << ": no retry by itself";
  }
}

TEST_F(AnnouncementStoreTest, StaleRepliesRevisionChangesTimeoutsAndWaits) {
  FakeCatalog catalog;
  catalog.Fill(5);
  // The same reply twice: the second finds no request in flight.
  json request = store.RequestAnnouncements(now);
  const json reply = catalog.Answer(request);
  store.HandleAnnouncementsReply(reply);
  const uint64_t generation = store.Generation();
  store.HandleAnnouncementsReply(reply);
  // An equal counter shows that the duplicate published nothing, not even an unchanged record.
  EXPECT_EQ(store.Generation(), generation);

  // A page cut from another catalog revision restarts the sweep quietly.
  request = store.RequestAnnouncements(now);
  // The summaries were taken at revision 7, so the page answered now, at 8, cannot be matched to
  // them. The store goes back to offset 0 instead of reporting a failure.
  catalog.revision = 8;
  store.HandleAnnouncementsReply(catalog.Answer(request));
  EXPECT_FALSE(store.Snapshot().load_failed);
  request = store.RequestAnnouncements(now);
  ASSERT_FALSE(request.is_null());
  EXPECT_EQ(request["summary_only"], true);
  EXPECT_EQ(request["offset"], 0);

  // Unanswered for 12 s: failed once the next call notices.
  store.RequestAnnouncements(now + 12 * kSecond - 1);
  EXPECT_FALSE(store.Snapshot().load_failed);
  // The limit is inclusive: one nanosecond before 12 s the request still counts as in flight, at
  // exactly 12 s it has failed. The call that notices this returns null and does not send a
  // replacement.
  EXPECT_TRUE(store.RequestAnnouncements(now + 12 * kSecond).is_null());
  EXPECT_TRUE(store.Snapshot().load_failed);

  // A catalog the library does not have yet: loading until it is announced.
  store.OnAnnouncementsChanged(false);
  request = store.RequestAnnouncements(now);
  store.HandleAnnouncementsReply({{"request_id", request["request_id"]}, {"pending_catalog", true}});
  // The pending answer ended the request, so no deadline runs and even an hour later nothing
  // fails. LoadMore does not end the wait either; only the next change notice does.
  EXPECT_TRUE(store.RequestAnnouncements(now + 3600 * kSecond).is_null());
  EXPECT_TRUE(store.Snapshot().loading);
  store.LoadMore();
  EXPECT_TRUE(store.RequestAnnouncements(now).is_null());
  store.OnAnnouncementsChanged(false);
  // One summary covers the five items and one full page brings their objects.
  EXPECT_EQ(Pump(catalog).size(), 2u);
  EXPECT_EQ(store.Snapshot().catalog.size(), 5u);

  // A send that failed counts as a failed request.
  store.OnAnnouncementsChanged(false);
  request = store.RequestAnnouncements(now);
  // An id other than that of the request in flight is ignored, so a late cancel cannot fail a
  // newer request.
  store.CancelRequest("not it");
  EXPECT_FALSE(store.Snapshot().load_failed);
  store.CancelRequest(request["request_id"]);
  EXPECT_TRUE(store.Snapshot().load_failed);
  // Offline asks for nothing.
  store.SetOnline(false);
  EXPECT_TRUE(store.RequestAnnouncements(now).is_null());
}

TEST_F(AnnouncementStoreTest, SelectingAnAnnouncementWithoutBodyFetchesIt) {
  FakeCatalog catalog;
  catalog.Fill(3, false);
  Pump(catalog);
  // The item came with an empty body, so marking it read also makes the store want its detail.
  ASSERT_TRUE(store.MarkRead(2, 1));
  const json request = store.RequestAnnouncements(now);
  // The request id is spliced in because it depends on how many requests went before; the rest of
  // the text is fixed.
  EXPECT_EQ(request.dump(), R"({"detail_id":2,"request_id":")" + request["request_id"].get<std::string>() +
                                R"(","revision":1,"type":"announcements_list"})");
  store.HandleAnnouncementsReply(catalog.Answer(request));  // body_ready
  catalog.Fill(3, true);
  // The catalog and item revisions are unchanged, yet the list is fetched anew, since the
  // body_ready reply carried no text.
  EXPECT_EQ(Pump(catalog).size(), 2u) << "a new sweep, then the page again";
  EXPECT_EQ(store.Snapshot().catalog[1]["body"], "Body");
  // Read state is kept by id and revision, apart from the fetched objects, so it survives the
  // refetch.
  EXPECT_EQ(store.Snapshot().catalog[1]["read"], true);
}

TEST(AnnouncementSnapshotTest, AFreshStorePublishesTheInitialRecord) {
  // Built without the fixture: no folder, scope or online state is set, so this is the record
  // before any call changes it.
  AnnouncementStore store;
  const AnnouncementSnapshot snapshot = store.Snapshot();
  EXPECT_TRUE(snapshot.catalog.is_array());
  EXPECT_TRUE(snapshot.catalog.empty());
  EXPECT_EQ(snapshot.visible_count, 0);
  EXPECT_EQ(snapshot.unread_count, 0);
  EXPECT_FALSE(snapshot.loaded || snapshot.loading || snapshot.load_failed || snapshot.mark_read_failed ||
               snapshot.dismiss_failed);
  EXPECT_EQ(snapshot.state_revision, 0u);
  EXPECT_EQ(store.Revision(), 0u);
}

TEST_F(AnnouncementStoreTest, SnapshotsAreCopiesThatOutliveChanges) {
  FakeCatalog catalog;
  catalog.Fill(5);
  Pump(catalog);
  const AnnouncementSnapshot before = store.Snapshot();
  // The comparison is member by member and includes state_revision, so equality also proves that
  // nothing was published between the two copies.
  EXPECT_EQ(store.Snapshot(), before) << "nothing changed in between, counter included";
  EXPECT_EQ(store.Revision(), before.state_revision);

  ASSERT_TRUE(store.MarkRead(3, 1));
  ASSERT_TRUE(store.Dismiss(1, 1));
  const AnnouncementSnapshot after = store.Snapshot();
  EXPECT_GT(after.state_revision, before.state_revision);
  EXPECT_EQ(after.catalog.size(), 4u);
  // Id 1 is gone and id 3 is read, which leaves 2, 4 and 5 unread.
  EXPECT_EQ(after.unread_count, 3);
  // The earlier copy still shows the record as it was.
  ASSERT_EQ(before.catalog.size(), 5u);
  EXPECT_EQ(before.catalog[0]["id"], 1);
  EXPECT_EQ(before.catalog[2]["read"], false);
  EXPECT_EQ(before.unread_count, 5);

  // Marking a revision the list does not hold changes nothing.
  EXPECT_FALSE(store.MarkRead(2, 9));
  // Unlike a refused dismissal, a refused mark sets no failure flag; otherwise the records would
  // differ.
  EXPECT_EQ(store.Snapshot(), after);
}

TEST_F(AnnouncementStoreTest, ResetsPublishTheInitialRecordWithALargerCounter) {
  FakeCatalog catalog;
  catalog.Fill(5);
  struct Row {
    const char* what;
    std::function<void(AnnouncementStore&)> reset;
  } rows[] = {
      {"cleared", [](AnnouncementStore& s) { s.Reset(); }},
      {"new server", [](AnnouncementStore& s) { s.UpdateScope("other.example/ws", 9099, "123456789"); }},
      {"new device", [](AnnouncementStore& s) { s.UpdateScope("192.0.2.10/ws", 9099, "987654321"); }},
  };
  for (const Row& row : rows) {
    // The previous row may have left another server or device in force, so each row returns to the
    // same starting scope.
    store.Reset();
    store.SetOnline(true);
    store.UpdateScope("192.0.2.10/ws", 9099, "123456789");
    Pump(catalog);
    // After the first row the saved file already holds this pair, and the call still returns true
    // because a read that is already known counts as success.
    ASSERT_TRUE(store.MarkRead(2, 1)) << row.what;
    const uint64_t filled = store.Revision();
    ASSERT_TRUE(store.Snapshot().loaded) << row.what;
    row.reset(store);
    AnnouncementSnapshot snapshot = store.Snapshot();
    EXPECT_GT(snapshot.state_revision, filled) << row.what;
    EXPECT_GE(store.Revision(), snapshot.state_revision) << row.what;
    // The counter is the one field a reset does not restore, so it is zeroed before the comparison
    // with a fresh record.
    snapshot.state_revision = 0;
    EXPECT_EQ(snapshot, AnnouncementSnapshot{}) << row.what;
  }
}

// A writer on another thread refills, marks and resets while the reader
// copies: every copy is one whole record and the counter never falls.
TEST_F(AnnouncementStoreTest, ConcurrentCopiesAreNeverTorn) {
  FakeCatalog catalog;
  catalog.Fill(12);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int round = 0; round < 200; ++round) {
      store.Reset();
      store.SetOnline(true);
      // Alternating the device makes each round a change of scope, with a separate read-state file
      // for odd and even rounds.
      store.UpdateScope("192.0.2.10/ws", 9099, round % 2 ? "123456789" : "987654321");
      Pump(catalog);
      // Results are ignored because the files persist across rounds: round 12 repeats the ids and
      // device of round 0. The shift by 5 keeps the two ids apart; round 0 marks 1 and dismisses
      // 6.
      store.MarkRead(1 + round % 12, 1);
      store.Dismiss(1 + (round + 5) % 12, 1);
    }
    stop.store(true);
  });
  uint64_t last = 0;
  int copies = 0;
  while (!stop.load()) {
    // Read before the copy, so the copy's counter can be equal or larger but never smaller,
    // whatever the writer does in between.
    const uint64_t revision = store.Revision();
    const AnnouncementSnapshot s = store.Snapshot();
    ASSERT_GE(revision, last);
    ASSERT_GE(s.state_revision, revision);
    last = s.state_revision;
    ++copies;
    int unread = 0;
    for (const json& item : s.catalog) unread += item["read"].get<bool>() ? 0 : 1;
    if (s.loaded) {
      // The list may still wait for its page; once whole, its flags match
      // the counts.
      ASSERT_LE(static_cast<int>(s.catalog.size()), s.visible_count);
      ASSERT_LE(s.unread_count, s.visible_count);
      // Between the summaries and the full page the list is shorter than the count. The 12 items
      // fit in one page, so afterwards the sizes agree and the flags can be counted.
      if (static_cast<int>(s.catalog.size()) == s.visible_count) {
        ASSERT_EQ(unread, s.unread_count);
      }
    } else {
      ASSERT_TRUE(s.catalog.empty());
      ASSERT_EQ(s.visible_count, 0);
    }
  }
  writer.join();
  EXPECT_GT(copies, 0);
}

}  // namespace
}  // namespace brennvale
