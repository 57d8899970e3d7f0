/*
 * Drives an AnnouncementCatalog through its public methods with hand-built JSON and checks the
 * replies, the forwarded requests, the observers and the file on disk. A test first calls Sync,
 * because an unsynced catalog leaves messages in both directions unhandled, and then feeds catalog
 * pages through Incoming or Install. Send plays the application and Incoming plays the service;
 * both give back what the catalog produced. State lives in the fixture's catalog and in its
 * directory, so a second catalog opened on that directory shows what was really stored.
 */
#include "pc/announcement_catalog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace sorvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kUrl = "wss://signal.test:443/ws";
// Exactly kCatalogIdBytes long; the tests below show that 31 in a login response and 33 in a file
// are refused.
const std::string kCatalogId(32, 'c');

// A catalog entry as the service lists it, without a body. Summary(45) has the title "title 45"
// and updated_at 1045.
json Summary(int64_t id, int64_t revision = 1) {
  return {{"id", id}, {"revision", revision}, {"updated_at", 1000 + id},
          {"title", "title " + std::to_string(id)}};
}

// `offset` is the number of items already sent in this pass: after a first page with one item the
// next page has offset 1.
json Page(int64_t revision, int64_t offset, bool last, json items) {
  return {{"type", "announcement_catalog"}, {"catalog_revision", revision}, {"offset", offset},
          {"last", last}, {"items", std::move(items)}};
}

// `offset` is json rather than an integer so that tests can also send text, fractions and values
// out of range.
json ListRequest(json offset, bool summary_only, std::string request_id = "r1") {
  return {{"type", "announcements_list"}, {"request_id", std::move(request_id)},
          {"offset", std::move(offset)}, {"summary_only", summary_only}};
}

// Has the same message type as a list request; `detail_id` in place of `offset` makes it a request
// for one body.
json BodyRequest(int64_t id, int64_t revision) {
  return {{"type", "announcements_list"}, {"request_id", "b1"}, {"detail_id", id},
          {"revision", revision}};
}

// Binary mode keeps the bytes as stored, for exact comparison. A file that can't be opened reads
// as an empty string.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class AnnouncementCatalogTest : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs apart. The directory is cleared but not
  // created, so a test can tell from its existence whether the catalog wrote anything.
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("announcements_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    catalog_ = std::make_unique<AnnouncementCatalog>(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Login and a response that confirms synchronisation.
  json Sync(AnnouncementCatalog& catalog, const std::string& user = "123456789",
            const std::string& url = kUrl, const std::string& catalog_id = kCatalogId) {
    // The login comes first, since the catalog reads its stored file then; the returned login
    // shows what it reported from that file. The revision 7 in the response is not taken over:
    // CatalogRevision() stays at -1 or the stored value until a pass of pages completes.
    json login = {{"type", "login"}};
    catalog.AddLoginFields(login, url, user);
    catalog.ReadLoginResponse({{"status", "success"}, {"announcement_sync_version", 2},
                               {"catalog_id", catalog_id}, {"catalog_revision", 7}},
                              url, user);
    return login;
  }
  // Being handled and having a reply are separate results: a refused page, for example, is handled
  // but gives no reply.
  std::optional<json> Incoming(const json& message, bool expect_handled = true) {
    std::optional<json> reply;
    EXPECT_EQ(catalog_->HandleIncomingMessage(message, reply), expect_handled) << message.dump();
    return reply;
  }
  // With `handled` false the message goes out as it is. Otherwise `to_service` replaces it, or
  // `reply` answers the application directly.
  struct Outgoing {
    bool handled;
    std::optional<json> to_service;
    std::optional<json> reply;
  };
  Outgoing Send(const json& message) {
    Outgoing out;
    out.handled = catalog_->HandleOutgoingMessage(message, out.to_service, out.reply);
    return out;
  }
  // A complete pass of `count` items, 32 a page.
  void Install(int64_t count, int64_t revision = 3) {
    // The `offset == 0` condition makes a count of 0 still send one empty last page. For 45 items
    // the first page has ids 1 to 32 and is not last (32 < 45); the second has offset 32, ids 33
    // to 45, and is last (64 >= 45).
    for (int64_t offset = 0; offset < count || offset == 0; offset += 32) {
      json items = json::array();
      for (int64_t i = offset; i < std::min(count, offset + 32); ++i) items.push_back(Summary(i + 1));
      Incoming(Page(revision, offset, offset + 32 >= count, items));
    }
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_EQ(catalog_->CatalogRevision(), revision);
    ASSERT_EQ(catalog_->ItemCount(), static_cast<size_t>(count));
  }
  std::vector<int64_t> Ids(const json& reply) {
    std::vector<int64_t> ids;
    for (const auto& item : reply["items"]) ids.push_back(item["id"].get<int64_t>());
    return ids;
  }

  fs::path dir_;
  std::unique_ptr<AnnouncementCatalog> catalog_;
};

TEST_F(AnnouncementCatalogTest, LoginFieldsAndSyncRules) {
  json login = {{"type", "login"}};
  catalog_->AddLoginFields(login, kUrl, "123456789");
  // With nothing stored the login reports revision -1 and has no catalog_id.
  EXPECT_EQ(login, (json{{"type", "login"}, {"announcement_sync_version", 2}, {"catalog_revision", -1}}));
  // The refused objects differ from the valid one in a single member. The valid row comes first,
  // so the version 1 row also shows that a bad response ends an existing synchronisation.
  // UINT64_MAX is a JSON integer that int64_t can't hold.
  struct Row {
    const char* name;
    json response;
    bool synced;
  } rows[] = {
      {"valid", {{"announcement_sync_version", 2}, {"catalog_id", kCatalogId}, {"catalog_revision", 0}}, true},
      {"version 1", {{"announcement_sync_version", 1}, {"catalog_id", kCatalogId}, {"catalog_revision", 0}}, false},
      {"id of 31", {{"announcement_sync_version", 2}, {"catalog_id", std::string(31, 'c')}, {"catalog_revision", 0}}, false},
      {"negative revision", {{"announcement_sync_version", 2}, {"catalog_id", kCatalogId}, {"catalog_revision", -1}}, false},
      {"revision as text", {{"announcement_sync_version", 2}, {"catalog_id", kCatalogId}, {"catalog_revision", "1"}}, false},
      {"revision above int64", {{"announcement_sync_version", 2}, {"catalog_id", kCatalogId}, {"catalog_revision", UINT64_MAX}}, false},
      {"not an object", json::array(), false},
  };
  for (const auto& row : rows) {
    catalog_->ReadLoginResponse(row.response, kUrl, "123456789");
    EXPECT_EQ(catalog_->Synced(), row.synced) << row.name;
  }
  // Unsynced: everything passes through.
  EXPECT_FALSE(Send(ListRequest(0, false)).handled);
  // The last row left the catalog unsynced, so even a well-formed page is passed on.
  std::optional<json> reply;
  EXPECT_FALSE(catalog_->HandleIncomingMessage(Page(1, 0, true, json::array()), reply));
}

TEST_F(AnnouncementCatalogTest, FullPagesOf45Items) {
  Sync(*catalog_);
  Install(45);
  // An offset is rounded down to a multiple of 20, and one past the end gives the last page. For
  // 45 items the pages start at 0, 20 and 40, so offsets 41 and 2147483647 both report 40 and
  // return ids 41 to 45.
  struct Row {
    json offset;
    int64_t first, count, reported_offset;
  } rows[] = {{0, 1, 20, 0}, {20, 21, 20, 20}, {40, 41, 5, 40}, {41, 41, 5, 40}, {2147483647, 41, 5, 40}};
  for (const auto& row : rows) {
    auto out = Send(ListRequest(row.offset, false));
    ASSERT_TRUE(out.handled && out.reply && !out.to_service) << row.offset;
    const json& r = *out.reply;
    EXPECT_EQ(r["type"], "announcements");
    EXPECT_EQ(r["request_id"], "r1");
    EXPECT_EQ(r["local_catalog"], true);
    EXPECT_EQ(r["catalog_revision"], 3);
    EXPECT_EQ(r["limit"], 20);
    EXPECT_EQ(r["total"], 45);
    EXPECT_EQ(r["offset"], row.reported_offset) << row.offset;
    auto ids = Ids(r);
    ASSERT_EQ(ids.size(), static_cast<size_t>(row.count)) << row.offset;
    EXPECT_EQ(ids.front(), row.first) << row.offset;
    for (const auto& item : r["items"]) {
      EXPECT_EQ(item["body"], "") << "an unfetched body reads empty";
      EXPECT_EQ(item["published"], true);
      EXPECT_EQ(item["title"], "title " + std::to_string(item["id"].get<int64_t>()));
    }
  }
  // 2147483647 was accepted above, so 2147483648 is the first offset too large. Bad offsets are
  // answered locally with an error instead of being passed to the service.
  for (const json& bad : {json(-1), json(2147483648LL), json("0"), json(1.5)}) {
    auto out = Send(ListRequest(bad, false));
    ASSERT_TRUE(out.handled && out.reply) << bad;
    EXPECT_EQ((*out.reply)["error"], "invalid_request") << bad;
  }
  // There is no default for summary_only; a list request without it is invalid.
  json no_flag = ListRequest(0, false);
  no_flag.erase("summary_only");
  EXPECT_EQ((*Send(no_flag).reply)["error"], "invalid_request");
}

TEST_F(AnnouncementCatalogTest, SummaryPagesHoldEveryItem) {
  Sync(*catalog_);
  Install(45);
  // With 200 items to a summary page, all 45 fit on the first one, so each of these offsets leads
  // back to offset 0.
  for (int64_t offset : {0, 20, 44, 1000}) {
    auto out = Send(ListRequest(offset, true));
    ASSERT_TRUE(out.reply);
    EXPECT_EQ((*out.reply)["offset"], 0);
    EXPECT_EQ((*out.reply)["limit"], 200);
    ASSERT_EQ((*out.reply)["items"].size(), 45u);
    // The whole object is compared: a summary has id and revision but no title or body.
    EXPECT_EQ((*out.reply)["items"][44], (json{{"id", 45}, {"revision", 1}}));
  }
}

TEST_F(AnnouncementCatalogTest, RequestsBeforeTheCatalogAndRequestIdLimit) {
  Sync(*catalog_);
  // Synced but without a completed pass, a list request gets a reply marked as pending, while a
  // body request gets an error because no item is known yet.
  EXPECT_EQ((*Send(ListRequest(0, false)).reply)["pending_catalog"], true);
  EXPECT_EQ((*Send(BodyRequest(1, 1)).reply)["error"], "announcement_unavailable");
  Install(3);
  // The limit is 80 bytes, inclusive. A request id that is too long or not text leaves the message
  // unhandled rather than answered with an error.
  EXPECT_FALSE(Send(ListRequest(0, false, std::string(81, 'r'))).handled) << "goes out unchanged";
  EXPECT_TRUE(Send(ListRequest(0, false, std::string(80, 'r'))).handled);
  EXPECT_FALSE(Send({{"type", "announcements_list"}, {"request_id", 5}}).handled);
  EXPECT_FALSE(Send({{"type", "change_password"}, {"request_id", "x"}}).handled);
}

TEST_F(AnnouncementCatalogTest, BodiesAreFetchedOnceAndKept) {
  Sync(*catalog_);
  Install(3);
  auto out = Send(BodyRequest(2, 1));
  ASSERT_TRUE(out.handled);
  EXPECT_FALSE(out.reply);
  ASSERT_TRUE(out.to_service);
  // The application's detail_id becomes `id`, and its request_id is carried over so that the
  // service's answer can be matched to the request.
  EXPECT_EQ(*out.to_service,
            (json{{"type", "announcement_body"}, {"request_id", "b1"}, {"id", 2}, {"revision", 1}}));
  EXPECT_EQ((*Send(BodyRequest(2, 2)).reply)["error"], "announcement_unavailable") << "revision changed";
  EXPECT_EQ((*Send(BodyRequest(9, 1)).reply)["error"], "announcement_unavailable") << "no such item";

  json body = {{"type", "announcement_body"}, {"request_id", "b1"}, {"id", 2}, {"revision", 1},
               {"body", "hello"}};
  auto reply = Incoming(body);
  ASSERT_TRUE(reply);
  // The reply says only that the body is ready. The text itself reaches the application with the
  // next full list, as checked below.
  EXPECT_EQ(*reply, (json{{"type", "announcements"}, {"request_id", "b1"}, {"body_ready", true}}));
  out = Send(BodyRequest(2, 1));
  EXPECT_EQ((*out.reply)["body_ready"], true);
  EXPECT_FALSE(out.to_service) << "a cached body costs no request";
  EXPECT_EQ((*Send(ListRequest(0, false)).reply)["items"][1]["body"], "hello");

  // Each change breaks one member of an otherwise valid answer. The request id stays usable, so
  // the application gets an error reply under it.
  struct Row {
    const char* name;
    void (*change)(json&);
  } refused[] = {
      {"body too long", [](json& m) { m["body"] = std::string(8001, 'x'); }},
      {"stale revision", [](json& m) { m["revision"] = 2; }},
      {"id 0", [](json& m) { m["id"] = 0; }},
      {"body not text", [](json& m) { m["body"] = 1; }},
  };
  for (const auto& row : refused) {
    json m = body;
    row.change(m);
    reply = Incoming(m);
    ASSERT_TRUE(reply) << row.name;
    EXPECT_EQ((*reply)["error"], "announcement_unavailable") << row.name;
  }
  // An id over the limit can't be used for an error reply, so the message is consumed silently.
  json no_request = body;
  no_request["request_id"] = std::string(81, 'r');
  EXPECT_FALSE(Incoming(no_request)) << "handled without a reply";
  // A new pass with item 2 unchanged keeps its body; item 3's revision moved.
  Incoming(Page(4, 0, true, {Summary(1), Summary(2), Summary(3, 2)}));
  // Bodies carry over to a new pass when id and revision both match: item 2 has revision 1 in both
  // passes. The refused answers above did not remove the stored body either.
  out = Send(BodyRequest(2, 1));
  EXPECT_EQ((*out.reply)["body_ready"], true);
}

TEST_F(AnnouncementCatalogTest, CatalogPassesInOrderOnly) {
  Sync(*catalog_);
  // Pages are gathered aside until the last one arrives, so the revision stays -1 for now. The
  // next page must have the same revision and an offset equal to the items gathered, here 1. The
  // two wrong pages that follow are ignored without ending the pass, and page 5 at offset 1 still
  // completes it.
  auto reply = Incoming(Page(5, 0, false, {Summary(1)}));
  EXPECT_FALSE(reply) << "not the last page";
  Incoming(Page(5, 2, true, {Summary(3)}));  // skips a page
  EXPECT_EQ(catalog_->CatalogRevision(), -1);
  Incoming(Page(6, 1, true, {Summary(2)}));  // another revision
  EXPECT_EQ(catalog_->CatalogRevision(), -1);
  Incoming(Page(5, 1, true, {Summary(2)}));
  EXPECT_EQ(catalog_->CatalogRevision(), 5);
  EXPECT_EQ(catalog_->ItemCount(), 2u);

  // Restarting at offset 0 starts over.
  Incoming(Page(6, 0, false, {Summary(1), Summary(2)}));
  // The items 1 and 2 gathered before are dropped, leaving only item 7. A completed pass tells the
  // application to load its pages again.
  reply = Incoming(Page(6, 0, true, {Summary(7)}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (json{{"type", "announcements_changed"}, {"reset_pages", true}}));
  EXPECT_EQ(catalog_->ItemCount(), 1u);

  json too_many = json::array();
  for (int i = 1; i <= 33; ++i) too_many.push_back(Summary(i));
  EXPECT_FALSE(Incoming(Page(7, 0, true, too_many))) << "33 items on a page";
  EXPECT_EQ(catalog_->CatalogRevision(), 6);

  // A repeated id refuses the whole pass, and the catalog of revision 6 stays in use.
  EXPECT_FALSE(Incoming(Page(8, 0, true, {Summary(1), Summary(2), Summary(1)}))) << "duplicate id";
  EXPECT_EQ(catalog_->CatalogRevision(), 6);
  EXPECT_EQ(catalog_->ItemCount(), 1u);

  // An invalid summary ends the page; the ones before it stay.
  json bad_title = Summary(3);
  bad_title["title"] = std::string(241, 't');
  // Item 3 is one byte over the title limit. Items 1 and 2 are kept and the valid item 4 after it
  // is lost, yet the pass completes and revision 9 is installed.
  Incoming(Page(9, 0, true, {Summary(1), Summary(2), bad_title, Summary(4)}));
  EXPECT_EQ(catalog_->ItemCount(), 2u);

  // In turn: `last` is a number instead of a boolean, the revision is negative, and `items` is
  // absent.
  for (const json& malformed :
       {json{{"type", "announcement_catalog"}, {"catalog_revision", 1}, {"offset", 0}, {"last", 1}, {"items", json::array()}},
        json{{"type", "announcement_catalog"}, {"catalog_revision", -1}, {"offset", 0}, {"last", true}, {"items", json::array()}},
        json{{"type", "announcement_catalog"}, {"catalog_revision", 1}, {"offset", 0}, {"last", true}}}) {
    EXPECT_FALSE(Incoming(malformed)) << malformed;
  }
  EXPECT_EQ(catalog_->CatalogRevision(), 9);
}

TEST_F(AnnouncementCatalogTest, CatalogIsKeptPerServerAndUser) {
  Sync(*catalog_);
  Install(4);
  const fs::path first = catalog_->FilePath();
  ASSERT_TRUE(fs::exists(first));
  EXPECT_EQ(first.parent_path(), dir_);
  // The scope is a JSON array, not the two texts joined, so the border between URL and user stays
  // unambiguous.
  const std::string scope = json::array({kUrl, "123456789"}).dump();
  EXPECT_EQ(first.filename(), AnnouncementCatalog::FileNameForScope(scope));
  // 64 hex digits of the SHA-256 and 5 characters of ".json".
  EXPECT_EQ(first.filename().string().size(), 64u + 5u);
  const json file = json::parse(ReadAll(first));
  EXPECT_EQ(file["scope"], scope);
  EXPECT_EQ(file["catalog_id"], kCatalogId);
  EXPECT_EQ(file["catalog_revision"], 3);
  EXPECT_EQ(file["items"].size(), 4u);
  EXPECT_EQ(ReadAll(first).rfind("{\"catalog_id\":", 0), 0u) << "compact, keys sorted";

  // Another user, then another server: other files, empty catalogs.
  Sync(*catalog_, "987654321");
  EXPECT_NE(catalog_->FilePath(), first);
  EXPECT_EQ(catalog_->CatalogRevision(), -1);
  Sync(*catalog_, "123456789", "wss://other.test:443/ws");
  EXPECT_NE(catalog_->FilePath(), first);
  EXPECT_EQ(catalog_->CatalogRevision(), -1);

  // Back to the first scope: the file is read again and reported at login.
  AnnouncementCatalog reloaded(dir_);
  // A new object has nothing in memory, so the id and the revision 3 in its login can only come
  // from the file.
  json login = Sync(reloaded);
  EXPECT_EQ(login["catalog_id"], kCatalogId);
  EXPECT_EQ(login["catalog_revision"], 3);
  EXPECT_EQ(reloaded.ItemCount(), 4u);
  // A response with another catalog id drops the catalog.
  reloaded.ReadLoginResponse({{"announcement_sync_version", 2}, {"catalog_id", std::string(32, 'd')},
                              {"catalog_revision", 3}},
                             kUrl, "123456789");
  // The revision in that response equals the stored 3; the different id alone is enough to drop
  // the items, and the new id is taken over.
  EXPECT_EQ(reloaded.CatalogRevision(), -1);
  EXPECT_EQ(reloaded.CatalogId(), std::string(32, 'd'));
}

TEST_F(AnnouncementCatalogTest, EmptyUserIdUsesNoFile) {
  Sync(*catalog_, "");
  EXPECT_TRUE(catalog_->FilePath().empty());
  // The catalog still works in memory without a user; Install itself checks the revision and item
  // count.
  Install(2);
  EXPECT_FALSE(fs::exists(dir_)) << "nothing written";
}

TEST_F(AnnouncementCatalogTest, RemoteTextNeverReachesThePath) {
  // The explicit length 5 keeps the NUL byte and the "x" after it in the user id. The last id is
  // not valid UTF-8, which json's dump() rejects with an exception by default, so building the
  // scope must cope with it.
  for (const std::string& user :
       std::vector<std::string>{"../../etc/passwd", "/absolute", "a/../../b", std::string("nul\0x", 5),
                                "\xff\xfe not utf-8"}) {
    Sync(*catalog_, user, "wss://../../x");
    const fs::path path = catalog_->FilePath();
    EXPECT_EQ(path.parent_path(), dir_) << user;
    // The first 64 characters are hex digits, so the first other one is the dot of ".json" at
    // position 64.
    EXPECT_EQ(path.filename().string().find_first_not_of("0123456789abcdef"), 64u) << user;
    Install(1);
    EXPECT_TRUE(fs::is_regular_file(path)) << user;
  }
}

TEST_F(AnnouncementCatalogTest, UnusableFilesLeaveTheCatalogEmpty) {
  const std::string scope = json::array({kUrl, "123456789"}).dump();
  const fs::path path = dir_ / AnnouncementCatalog::FileNameForScope(scope);
  const json good_item = {{"id", 1}, {"revision", 1}, {"updated_at", 1}, {"title", "t"}, {"body", "b"}};
  const json good = {{"catalog_id", kCatalogId}, {"catalog_revision", 2},
                     {"items", {good_item}}, {"scope", scope}};
  // The good row shows that the base file loads, so the other objects are refused for their one
  // change. Rows with `text` have a null `change`, which must not be called.
  struct Row {
    const char* name;
    std::function<void(json&)> change;
    std::string text;  // used instead of the changed object when set
  } rows[] = {
      {"good", [](json&) {}, ""},
      {"not json", nullptr, "{\"catalog_id\":"},
      {"not an object", nullptr, "[1,2]"},
      {"wrong scope", [](json& f) { f["scope"] = "[\"x\",\"y\"]"; }, ""},
      {"id of 33", [](json& f) { f["catalog_id"] = std::string(33, 'c'); }, ""},
      {"negative revision", [](json& f) { f["catalog_revision"] = -1; }, ""},
      {"items not an array", [](json& f) { f["items"] = json::object(); }, ""},
      {"item id 0", [](json& f) { f["items"][0]["id"] = 0; }, ""},
      {"no updated_at", [](json& f) { f["items"][0].erase("updated_at"); }, ""},
      {"title of 241", [](json& f) { f["items"][0]["title"] = std::string(241, 't'); }, ""},
      {"body of 8001", [](json& f) { f["items"][0]["body"] = std::string(8001, 'b'); }, ""},
      {"duplicate ids", [&](json& f) { f["items"].push_back(good_item); }, ""},
  };
  for (const auto& row : rows) {
    fs::create_directories(dir_);
    std::string text = row.text;
    if (text.empty()) {
      json file = good;
      row.change(file);
      text = file.dump();
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // A new catalog for each row, so that nothing loaded from an earlier row can hide a refusal.
    AnnouncementCatalog catalog(dir_);
    Sync(catalog);
    const bool usable = std::string(row.name) == "good";
    EXPECT_EQ(catalog.CatalogRevision(), usable ? 2 : -1) << row.name;
    EXPECT_EQ(catalog.ItemCount(), usable ? 1u : 0u) << row.name;
    EXPECT_EQ(ReadAll(path), text) << row.name << ": reading never changes the file";
  }
  // Larger than 16 MiB: not read at all.
  {
    json file = good;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << file.dump();
    // Extends the file to 16777217 bytes, one over the limit.
    fs::resize_file(path, AnnouncementCatalog::kMaxFileBytes + 1);
    AnnouncementCatalog catalog(dir_);
    Sync(catalog);
    EXPECT_EQ(catalog.CatalogRevision(), -1);
  }
}

TEST_F(AnnouncementCatalogTest, FailedWritesLeaveNothingBehind) {
  const std::string scope = json::array({kUrl, "123456789"}).dump();
  // A directory where the catalog file belongs: the rename fails.
  fs::create_directories(dir_ / AnnouncementCatalog::FileNameForScope(scope));
  Sync(*catalog_);
  Install(2);
  EXPECT_TRUE(fs::is_directory(catalog_->FilePath()));
  // The single entry expected is the directory standing in the catalog file's place; a leftover
  // temporary file would make it two.
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    ++entries;
    EXPECT_NE(entry.path().extension(), ".tmp") << "no temporary file is left";
  }
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(catalog_->ItemCount(), 2u) << "the catalog in memory still serves";

  // A file where the cache directory belongs: nothing is written, no throw.
  fs::remove_all(dir_);
  std::ofstream(dir_) << "x";
  AnnouncementCatalog blocked(dir_);
  Sync(blocked);
  std::optional<json> reply;
  // A page counts as handled, and its item is installed, even though saving it is impossible here.
  EXPECT_TRUE(blocked.HandleIncomingMessage(Page(1, 0, true, {Summary(1)}), reply));
  EXPECT_EQ(blocked.ItemCount(), 1u);
  EXPECT_EQ(ReadAll(dir_), "x");
  fs::remove(dir_);
}

}  // namespace
}  // namespace sorvane
