// Saving, incoming records, imports, listings and deletion without a Secret
// Service: nothing secret reaches the disk, deletions become tombstones.

#include <gtest/gtest.h>

#include <cstdlib>

#include "recent_connections/testing/recent_test_support.h"
#include "recent_connections/thumbnail.h"
#include "shell/testing/temp_dir.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ReadJson;
using testing::WriteText;

class Saving : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = address;
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  void TearDown() override {
    if (!saved_.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1);
  }
  fs::path Dir() const { return fs::path(store_.directory()); }
  int Save(const std::string& key, const std::string& host, int platform, const std::string& password = "",
           const RecentLanEndpoint* lan = nullptr, const std::vector<uint8_t>* frame = nullptr) {
    return store_.SaveThumbnail(frame, frame ? 32 : 0, frame ? 16 : 0, key, host, password, platform, lan,
                                store_.RecordGeneration(key), store_.CredentialGeneration(key));
  }
  std::vector<std::string> Keys() {
    RecordList records;
    store_.LoadRecords(records);
    std::vector<std::string> keys;
    for (const auto& [key, record] : records) {
      EXPECT_TRUE(record.password.empty()) << key;
      keys.push_back(key);
    }
    return keys;
  }
  void Age(const std::string& file, int hours) {
    fs::last_write_time(Dir() / file, fs::file_time_type::clock::now() - std::chrono::hours(hours));
  }

  std::string saved_;
  brennvale::testing::TempDir temp_{"bv-saving"};
  Thumbnail store_{(temp_.Path() / "thumbnails").string(), testing::kLegacyKey, testing::kLegacyIv};
};

TEST_F(Saving, SaveMergesHostNameAndPlatform) {
  ASSERT_EQ(Save("123456789", "office", 3), 0);
  ASSERT_EQ(Save("123456789", "", 0), 0);
  json document = ReadJson(Dir() / "123456789.json");
  EXPECT_EQ(document["host_name"], "office");
  EXPECT_EQ(document["platform"], "linux");
  ASSERT_EQ(Save("123456789", "laptop", 2), 0);
  document = ReadJson(Dir() / "123456789.json");
  EXPECT_EQ(document["host_name"], "laptop");
  EXPECT_EQ(document["platform"], "macos");
  EXPECT_EQ(Keys(), std::vector<std::string>{"123456789"});
}

TEST_F(Saving, SaveChecksTheKeyAgainstTheEndpoint) {
  const RecentLanEndpoint lan{"10.0.0.2", 4000, ""};
  const std::string key = Thumbnail::LanEndpointKey("10.0.0.2", 4000);
  EXPECT_EQ(Save(key, "h", 1, "", &lan), 0);
  EXPECT_EQ(ReadJson(Dir() / (key + ".json"))["lan"]["port"], 4000);
  EXPECT_EQ(Save(Thumbnail::LanEndpointKey("10.0.0.2", 4001), "h", 1, "", &lan), -1);
  EXPECT_EQ(Save(key, "h", 1), -1);
  EXPECT_EQ(Save("12345678", "h", 1), -1);
}

// An outgoing LAN record keeps the host key of its last connection, for an
// IP address as for a host name and with or without a password: the next run
// dials under it and so tells a changed key from a new host.
TEST_F(Saving, LanRecordsKeepTheHostKeyOfTheirLastConnection) {
  const std::string a(64, 'a'), b(64, 'b');
  auto pin_of = [&](const std::string& key) {
    RecordList records;
    store_.LoadRecords(records);
    for (const auto& [name, record] : records) {
      if (name == key) return record.spki_sha256;
    }
    return std::string("no record");
  };
  for (const std::string address : {"10.0.0.2", "fd00::7", "desk.example.lan"}) {
    SCOPED_TRACE(address);
    const std::string key = Thumbnail::LanEndpointKey(address, 52888);
    const RecentLanEndpoint first{address, 52888, a}, unknown{address, 52888, ""}, changed{address, 52888, b};
    ASSERT_EQ(Save(key, "nas", 3, "", &first), 0);
    EXPECT_EQ(ReadJson(Dir() / (key + ".json"))["spki_sha256"], a);
    EXPECT_EQ(pin_of(key), a);
    ASSERT_EQ(Save(key, "nas", 3, "", &unknown), 0);
    EXPECT_EQ(pin_of(key), a) << "a save that names no key keeps the pin";
    ASSERT_EQ(Save(key, "nas", 3, "", &changed), 0);
    EXPECT_EQ(pin_of(key), b) << "the key accepted last";
    // A password that cannot be kept leaves the record marked, pin and all.
    ASSERT_EQ(Save(key, "nas", 3, "Kp3m8v", &first), 0);
    EXPECT_EQ(ReadJson(Dir() / (key + ".json"))["credential_store"], "forget");
    EXPECT_EQ(pin_of(key), a);
  }
  ASSERT_EQ(Save("123456789", "office", 3), 0);
  EXPECT_FALSE(ReadJson(Dir() / "123456789.json").contains("spki_sha256"));
  // What is not a key is no pin; the record itself still counts.
  const std::string key = Thumbnail::LanEndpointKey("10.0.0.3", 52888);
  for (const std::string pin : {"\"" + std::string(64, 'A') + "\"", std::string("\"short\""), std::string("7")}) {
    WriteText(Dir() / (key + ".json"), R"({"version":4,"kind":"lan_direct","remote_id":")" + key +
                                           R"(","lan":{"address":"10.0.0.3","port":52888},"spki_sha256":)" + pin + "}");
    EXPECT_EQ(pin_of(key), "") << pin;
  }
}

TEST_F(Saving, StaleGenerationWritesNothing) {
  const std::vector<uint8_t> frame = testing::Nv12Frame(32, 16);
  ASSERT_EQ(Save("123456789", "office", 3, "", nullptr, &frame), 0);
  const int64_t generation = store_.RecordGeneration("123456789");
  const int64_t credentials = store_.CredentialGeneration("123456789");
  ASSERT_EQ(store_.DeleteThumbnail("123456789"), 0);
  EXPECT_EQ(store_.SaveThumbnail(&frame, 32, 16, "123456789", "office", "", 3, nullptr, generation, credentials), 0);
  EXPECT_FALSE(fs::exists(Dir() / "123456789.png"));
  EXPECT_TRUE(Keys().empty());
}

TEST_F(Saving, PasswordsNeverReachTheDiskWithoutACredentialStore) {
  ASSERT_EQ(Save("123456789", "office", 3, "Qz9x7w"), 0);  // kept, marked to forget
  EXPECT_EQ(ReadJson(Dir() / "123456789.json")["credential_store"], "forget");
  const RecentLanEndpoint lan{"10.0.0.2", 52888, ""};
  const std::string lan_key = Thumbnail::LanEndpointKey("10.0.0.2", 52888);
  ASSERT_EQ(Save(lan_key, "nas", 3, "Kp3m8v", &lan), 0);
  EXPECT_EQ(store_.RememberPassword("123456789", "Tr5n2b"), 2);
  EXPECT_EQ(store_.RememberedPassword("123456789", true, ""), "");
  // An older version's enciphered password is not deciphered onto the disk.
  WriteText(Dir() / "987654321.json", R"({"version":3,"remote_id":"987654321","password":")" +
                                          testing::EncipherLegacy("Lg7h1c") + "\"}");
  Keys();
  for (const std::string secret : {"Qz9x7w", "Kp3m8v", "Tr5n2b", "Lg7h1c"}) {
    EXPECT_TRUE(testing::FilesHolding(temp_.Path(), secret).empty()) << secret;
  }
}

TEST_F(Saving, IncomingRecordsTable) {
  ConnectionRecord incoming;
  incoming.controller_id = "123456789";
  incoming.remote_id = Thumbnail::ControllerHistoryKey("123456789", false);
  incoming.connected_at = 1700000100;
  incoming.host_name = "controller";
  incoming.platform = 1;
  const fs::path path = Dir() / (incoming.remote_id + ".json");
  ASSERT_EQ(store_.WriteIncomingRecord(incoming, store_.NextRecordGeneration(incoming.remote_id)), 0);
  const std::string first = testing::ReadText(path);
  struct Row {
    const char* name;
    int64_t connected_at;
    std::string host;
    int platform;
    bool rewritten;
  };
  const std::vector<Row> rows = {
      {"earlier", 1700000000, "other", 2, false},
      {"same", 1700000100, "controller", 1, false},
      {"same time, empty name and platform", 1700000100, "", 0, false},
      {"later", 1700000200, "", 0, true},
  };
  for (const Row& row : rows) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1000));
    const auto before = fs::last_write_time(path);
    ConnectionRecord next = incoming;
    next.connected_at = row.connected_at;
    next.host_name = row.host;
    next.platform = row.platform;
    EXPECT_EQ(store_.WriteIncomingRecord(next, store_.NextRecordGeneration(next.remote_id)), 0) << row.name;
    EXPECT_EQ(fs::last_write_time(path) != before, row.rewritten) << row.name;
  }
  const json document = ReadJson(path);
  EXPECT_EQ(document["connected_at"], 1700000200);
  EXPECT_EQ(document["host_name"], "controller");
  EXPECT_EQ(document["platform"], "windows");
  ConnectionRecord stale = incoming;
  stale.connected_at = 1800000000;
  EXPECT_EQ(store_.WriteIncomingRecord(stale, store_.RecordGeneration(stale.remote_id) - 1), 0);
  EXPECT_EQ(ReadJson(path)["connected_at"], 1700000200);
  ConnectionRecord wrong = incoming;
  wrong.controller_id = "123456788";
  EXPECT_EQ(store_.WriteIncomingRecord(wrong, store_.RecordGeneration(wrong.remote_id)), -1);
  wrong = incoming;
  wrong.connected_at = 0;
  EXPECT_EQ(store_.WriteIncomingRecord(wrong, store_.RecordGeneration(wrong.remote_id)), -1);
}

TEST_F(Saving, ImportNeverOverwrites) {
  ConnectionRecord record;
  record.remote_id = "123456789";
  record.host_name = "imported";
  const auto time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  EXPECT_TRUE(store_.ImportRecord(record, time));
  EXPECT_EQ(fs::last_write_time(Dir() / "123456789.json"), time);
  record.host_name = "again";
  EXPECT_TRUE(store_.ImportRecord(record, std::nullopt));
  EXPECT_EQ(ReadJson(Dir() / "123456789.json")["host_name"], "imported");
  WriteText(Dir() / "987654321.json", "not json");
  record.remote_id = "987654321";
  EXPECT_FALSE(store_.ImportRecord(record, std::nullopt));
  EXPECT_EQ(testing::ReadText(Dir() / "987654321.json"), "not json");
}

TEST_F(Saving, ListingOrderLegacyMigrationAndStrayPreviews) {
  ASSERT_EQ(Save("111111111", "a", 3), 0);
  ASSERT_EQ(Save("222222222", "b", 3), 0);
  Age("111111111.json", 3);
  Age("222222222.json", 2);
  // A legacy file for a device with a record: the record wins, the legacy
  // picture becomes its preview, the legacy file goes.
  WriteText(Dir() / "111111111Nold", "legacy-picture");
  // A legacy file alone becomes a record with the legacy file's time.
  WriteText(Dir() / "333333333Nlegacy host", "pic3");
  Age("333333333Nlegacy host", 1);
  const auto legacy_time = fs::last_write_time(Dir() / "333333333Nlegacy host");
  RecordList records;
  EXPECT_EQ(store_.LoadRecords(records), 0);
  std::vector<std::string> keys;
  for (const auto& [key, record] : records) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"333333333", "222222222", "111111111"}));
  EXPECT_EQ(testing::ReadText(Dir() / "111111111.png"), "legacy-picture");
  EXPECT_EQ(testing::ReadText(Dir() / "333333333.png"), "pic3");
  EXPECT_FALSE(fs::exists(Dir() / "111111111Nold"));
  EXPECT_FALSE(fs::exists(Dir() / "333333333Nlegacy host"));
  EXPECT_EQ(ReadJson(Dir() / "333333333.json")["host_name"], "legacy host");
  EXPECT_EQ(fs::last_write_time(Dir() / "333333333.json"), legacy_time);
  EXPECT_EQ(records.back().second.preview_path, (Dir() / "111111111.png").string());
  // With previews off: stray pictures of record keys go, legacy pictures are
  // not adopted.
  ASSERT_EQ(store_.ClearPreviews(false), 0);
  WriteText(Dir() / "444444444.png", "stray");
  WriteText(Dir() / "notakey.png", "keep");
  WriteText(Dir() / "222222222Nold", "legacy");
  EXPECT_EQ(store_.LoadRecords(records), 0);
  EXPECT_FALSE(fs::exists(Dir() / "444444444.png"));
  EXPECT_FALSE(fs::exists(Dir() / "222222222.png"));
  EXPECT_TRUE(fs::exists(Dir() / "notakey.png"));
  EXPECT_FALSE(fs::exists(Dir() / "222222222Nold"));
}

TEST_F(Saving, FailedLegacyMigrationsAreListedOnceAndLeftAlone) {
  // 'Y' files need the credential store, which is missing here.
  WriteText(Dir() / ("555555555Ynew@" + testing::EncipherLegacy("abc1")), "n");
  WriteText(Dir() / ("555555555Yold@" + testing::EncipherLegacy("abc2")), "o");
  Age("555555555Yold@" + testing::EncipherLegacy("abc2"), 5);
  RecordList records;
  EXPECT_EQ(store_.LoadRecords(records), -1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, "555555555");
  EXPECT_EQ(records[0].second.host_name, "new");
  EXPECT_TRUE(records[0].second.password.empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(Dir()), fs::directory_iterator()), 2);
  RecordList listed;
  EXPECT_TRUE(store_.ListRecords(listed));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].second.password, "abc1");
}

TEST_F(Saving, RememberedPasswordFallsBackToTheNewestLegacyFile) {
  WriteText(Dir() / ("123456789Ynew@" + testing::EncipherLegacy("New123")), "n");
  WriteText(Dir() / ("123456789Yold@" + testing::EncipherLegacy("Old123")), "o");
  Age("123456789Yold@" + testing::EncipherLegacy("Old123"), 5);
  EXPECT_EQ(store_.RememberedPassword("123456789", true, ""), "New123");
  EXPECT_EQ(store_.RememberedPassword("12345678", true, ""), "");
  // A record file, even one without a password, takes precedence.
  ASSERT_EQ(Save("123456789", "office", 3), 0);
  EXPECT_EQ(store_.RememberedPassword("123456789", true, ""), "");
}

TEST_F(Saving, DeleteTable) {
  const std::string lan_upper = "lan-" + std::string(63, 'a') + "A";
  EXPECT_EQ(store_.DeleteThumbnail("12345678"), -1);
  EXPECT_EQ(store_.DeleteThumbnail(lan_upper), -1);
  EXPECT_EQ(store_.DeleteThumbnail(""), -1);
  const std::vector<uint8_t> frame = testing::Nv12Frame(32, 16);
  ASSERT_EQ(Save("123456789", "office", 3, "", nullptr, &frame), 0);
  WriteText(Dir() / "123456789Nold", "pic");
  WriteText(Dir() / "123456780Nother", "pic");
  // The credential store refuses: the record becomes a tombstone and is no
  // longer listed.
  EXPECT_EQ(store_.DeleteThumbnail("123456789-display2"), 0);
  EXPECT_FALSE(fs::exists(Dir() / "123456789.png"));
  EXPECT_FALSE(fs::exists(Dir() / "123456789Nold"));
  EXPECT_TRUE(fs::exists(Dir() / "123456780Nother"));
  EXPECT_EQ(ReadJson(Dir() / "123456789.json"),
            (json{{"version", 4}, {"remote_id", "123456789"}, {"credential_store", "delete"}}));
  const std::vector<std::string> keys = Keys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "123456789"), 0);
  EXPECT_TRUE(fs::exists(Dir() / "123456789.json"));  // kept until the store can forget
  // An incoming record has no credentials and goes at once.
  ConnectionRecord incoming;
  incoming.controller_id = "10.0.0.9";
  incoming.is_lan = true;
  incoming.remote_id = Thumbnail::ControllerHistoryKey("10.0.0.9", true);
  incoming.connected_at = 1700000000;
  ASSERT_EQ(store_.WriteIncomingRecord(incoming, store_.RecordGeneration(incoming.remote_id)), 0);
  EXPECT_EQ(store_.DeleteThumbnail(incoming.remote_id), 0);
  EXPECT_FALSE(fs::exists(Dir() / (incoming.remote_id + ".json")));
}

}  // namespace
}  // namespace brennvale
