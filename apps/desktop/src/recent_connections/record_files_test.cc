// Record files, the store's counters, listing and atomic write, and the
// password rules, all without a Secret Service.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "recent_connections/testing/recent_test_support.h"
#include "recent_connections/testing/thumbnail_internals.h"
#include "recent_connections/thumbnail.h"
#include "shell/testing/temp_dir.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ReadJson;
using testing::WriteText;

const std::string kHex(64, 'c');

class NoSecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = address;
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    store_ = std::make_unique<Thumbnail>((temp_.Path() / "scope" / "thumbnails").string(), testing::kLegacyKey,
                                         testing::kLegacyIv);
  }
  void TearDown() override {
    if (!saved_.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1);
  }
  fs::path Dir() const { return fs::path(store_->directory()); }
  bool Read(const std::string& file, ConnectionRecord& record, ReadMode mode) {
    return ThumbnailInternals::ReadRecord(*store_, Dir() / file, record, mode);
  }

  std::string saved_;
  brennvale::testing::TempDir temp_{"bv-recent"};
  std::unique_ptr<Thumbnail> store_;
};

TEST_F(NoSecretService, RecordsRoundTripOwnerOnly) {
  const std::string lan_key = Thumbnail::LanEndpointKey("10.0.0.2", 4000);
  const std::string host_key = Thumbnail::LanEndpointKey("desk.example.lan", 52888);
  const std::string incoming_cloud = Thumbnail::ControllerHistoryKey("123456789", false);
  const std::string incoming_lan = Thumbnail::ControllerHistoryKey("10.0.0.9", true);
  std::vector<ConnectionRecord> rows(5);
  rows[0].remote_id = "123456789", rows[0].host_name = "office", rows[0].platform = 3;
  rows[1].remote_id = lan_key, rows[1].address = "10.0.0.2", rows[1].port = 4000, rows[1].platform = 2;
  rows[2].remote_id = host_key, rows[2].address = "desk.example.lan", rows[2].host_name = "desk";
  rows[3].remote_id = incoming_cloud, rows[3].controller_id = "123456789", rows[3].connected_at = 1700000000;
  rows[4].remote_id = incoming_lan, rows[4].controller_id = "10.0.0.9", rows[4].is_lan = true,
  rows[4].connected_at = 1700000500, rows[4].platform = 1;
  const std::vector<std::string> kinds = {"cloud_id", "lan_direct", "lan_direct", "incoming_cloud", "incoming_lan"};
  for (size_t i = 0; i < rows.size(); ++i) {
    ConnectionRecord written = rows[i];
    ASSERT_TRUE(ThumbnailInternals::WriteRecord(*store_, written, std::nullopt, CredentialMode::None)) << i;
    const fs::path path = Dir() / (rows[i].remote_id + ".json");
    EXPECT_EQ(testing::ModeOf(path), 0600u) << i;
    const json document = ReadJson(path);
    EXPECT_EQ(document["version"], 4) << i;
    EXPECT_EQ(document["kind"], kinds[i]) << i;
    EXPECT_FALSE(document.contains("password")) << i;
    ConnectionRecord read;
    ASSERT_TRUE(Read(rows[i].remote_id + ".json", read, ReadMode::Strict)) << i;
    EXPECT_EQ(read.remote_id, rows[i].remote_id);
    EXPECT_EQ(read.host_name, rows[i].host_name) << i;
    EXPECT_EQ(read.address, rows[i].address) << i;
    EXPECT_EQ(read.port, rows[i].port) << i;
    EXPECT_EQ(read.platform, rows[i].platform) << i;
    EXPECT_EQ(read.controller_id, rows[i].controller_id) << i;
    EXPECT_EQ(read.is_lan, rows[i].is_lan) << i;
    EXPECT_EQ(read.connected_at, rows[i].connected_at) << i;
    EXPECT_FALSE(read.remember) << i;
  }
  EXPECT_EQ(testing::ModeOf(Dir()), 0700u);
  const json cloud = ReadJson(Dir() / "123456789.json");
  EXPECT_EQ(cloud["lan"], (json{{"address", ""}, {"port", 52888}}));
  EXPECT_EQ(testing::UnixMtime(Dir() / (incoming_cloud + ".json")), 1700000000);
}

TEST_F(NoSecretService, ReaderTable) {
  const std::string lan = Thumbnail::LanEndpointKey("10.0.0.2", 52888);
  const std::string inc = Thumbnail::ControllerHistoryKey("123456789", false);
  const std::string device_lan = "lan-" + Thumbnail::HashHistoryKey("lan_direct/" + std::string(32, 'd'));
  struct Row {
    const char* name;
    std::string key;
    std::string text;
    ReadMode mode;
    bool accepted;
  };
  auto lan_json = [&](const std::string& key, const std::string& address, const std::string& port) {
    return R"({"version":4,"kind":"lan_direct","remote_id":")" + key + R"(","lan":{"address":")" + address +
           R"(","port":)" + port + "}}";
  };
  auto incoming = [&](const std::string& connected) {
    return R"({"version":4,"kind":"incoming_cloud","remote_id":")" + inc +
           R"(","controller_id":"123456789","connected_at":)" + connected + "}";
  };
  const std::vector<Row> rows = {
      {"minimal cloud", "123456789", R"({"remote_id":"123456789"})", ReadMode::Strict, true},
      {"id differs from name", "123456789", R"({"remote_id":"123456788"})", ReadMode::Strict, false},
      {"cloud kind with lan key", lan, R"({"remote_id":")" + lan + R"(","kind":"cloud_id"})", ReadMode::Strict,
       false},
      {"unknown kind", "123456789", R"({"remote_id":"123456789","kind":"other"})", ReadMode::Strict, false},
      {"not an object", "123456789", R"(["remote_id"])", ReadMode::Strict, false},
      {"not json", "123456789", "{", ReadMode::Strict, false},
      {"host name not a string", "123456789", R"({"remote_id":"123456789","host_name":5})", ReadMode::Strict,
       false},
      {"lan ok", lan, lan_json(lan, "10.0.0.2", "52888"), ReadMode::Strict, true},
      {"lan port 0", Thumbnail::LanEndpointKey("10.0.0.2", 0), lan_json(Thumbnail::LanEndpointKey("10.0.0.2", 0),
                                                                        "10.0.0.2", "0"),
       ReadMode::Strict, false},
      {"lan port 65536", Thumbnail::LanEndpointKey("10.0.0.2", 65536),
       lan_json(Thumbnail::LanEndpointKey("10.0.0.2", 65536), "10.0.0.2", "65536"), ReadMode::Strict, false},
      {"lan fractional port", lan, lan_json(lan, "10.0.0.2", "52888.5"), ReadMode::Strict, false},
      {"lan empty address", Thumbnail::LanEndpointKey("", 52888),
       lan_json(Thumbnail::LanEndpointKey("", 52888), "", "52888"), ReadMode::Strict, false},
      {"lan key of another endpoint", lan, lan_json(lan, "10.0.0.3", "52888"), ReadMode::Strict, false},
      {"lan older device id", device_lan,
       R"({"kind":"lan_direct","remote_id":")" + device_lan +
           R"(","lan":{"address":"10.0.0.7","port":52888,"device_id":")" + std::string(32, 'd') + R"("}})",
       ReadMode::Strict, true},
      {"lan without lan object", lan, R"({"kind":"lan_direct","remote_id":")" + lan + R"("})", ReadMode::Strict,
       false},
      {"incoming ok", inc, incoming("1700000000"), ReadMode::Strict, true},
      {"incoming at 0", inc, incoming("0"), ReadMode::Strict, false},
      {"incoming negative", inc, incoming("-5"), ReadMode::Strict, false},
      {"incoming float", inc, incoming("1700000000.5"), ReadMode::Strict, false},
      {"incoming missing time", inc,
       R"({"kind":"incoming_cloud","remote_id":")" + inc + R"(","controller_id":"123456789"})", ReadMode::Strict,
       false},
      {"incoming other controller", inc,
       R"({"kind":"incoming_cloud","remote_id":")" + inc + R"(","controller_id":"123456788","connected_at":5})",
       ReadMode::Strict, false},
      {"tombstone peek", "123456789", R"({"version":4,"remote_id":"123456789","credential_store":"delete"})",
       ReadMode::Peek, true},
      {"tombstone load", "123456789", R"({"version":4,"remote_id":"123456789","credential_store":"delete"})",
       ReadMode::Load, false},
      {"tombstone of incoming key", inc, R"({"version":4,"remote_id":")" + inc + R"(","credential_store":"delete"})",
       ReadMode::Peek, false},
      {"system without item, load", "123456789",
       R"({"version":4,"remote_id":"123456789","credential_store":"system"})", ReadMode::Load, true},
      {"system without item, strict", "123456789",
       R"({"version":4,"remote_id":"123456789","credential_store":"system"})", ReadMode::Strict, false},
      {"fractional version", "123456789", R"({"version":3.5,"remote_id":"123456789"})", ReadMode::Strict, false},
      {"huge version", "123456789", R"({"version":1e300,"remote_id":"123456789"})", ReadMode::Strict, false},
  };
  for (const Row& row : rows) {
    const fs::path path = Dir() / (row.key + ".json");
    WriteText(path, row.text);
    ConnectionRecord record;
    EXPECT_EQ(ThumbnailInternals::ReadRecord(*store_, path, record, row.mode), row.accepted) << row.name;
    if (std::string(row.name) == "tombstone peek") {
      EXPECT_TRUE(record.remember);
      EXPECT_EQ(record.remote_id, "123456789");
      EXPECT_TRUE(record.host_name.empty());
    }
    if (std::string(row.name) == "system without item, load") {
      EXPECT_FALSE(record.remember);
      EXPECT_TRUE(record.password.empty());
    }
    fs::remove(path);
  }
}

TEST_F(NoSecretService, OlderVersionPasswordsReadButNotMovedWithoutAStore) {
  const fs::path path = Dir() / "123456789.json";
  const std::string text = R"({"version":3,"remote_id":"123456789","password":")" +
                           testing::EncipherLegacy("abc123") + R"("})";
  WriteText(path, text);
  ConnectionRecord strict;
  ASSERT_TRUE(Read("123456789.json", strict, ReadMode::Strict));
  EXPECT_EQ(strict.password, "abc123");
  EXPECT_TRUE(strict.remember);
  ConnectionRecord maintain;
  ASSERT_TRUE(Read("123456789.json", maintain, ReadMode::Maintain));
  EXPECT_EQ(testing::ReadText(path), text);  // nothing to move it into: left as it was
  ConnectionRecord peek;
  ASSERT_TRUE(Read("123456789.json", peek, ReadMode::Peek));
  EXPECT_TRUE(peek.remember);
  EXPECT_TRUE(peek.password.empty());
  WriteText(path, R"({"version":3,"remote_id":"123456789","password":")" + testing::EncipherLegacy("toolong7") +
                      R"("})");
  ConnectionRecord invalid;
  EXPECT_FALSE(Read("123456789.json", invalid, ReadMode::Strict));
  EXPECT_TRUE(invalid.password.empty());
}

TEST_F(NoSecretService, HostNameRecordNeedsAFingerprintToRemember) {
  ConnectionRecord record;
  record.remote_id = Thumbnail::LanEndpointKey("desk.example.lan", 52888);
  record.address = "desk.example.lan";
  record.password = "abc123";
  record.remember = true;
  record.spki_sha256 = "not-a-fingerprint";
  EXPECT_FALSE(ThumbnailInternals::WriteRecord(*store_, record, std::nullopt, CredentialMode::Fresh));
  EXPECT_FALSE(fs::exists(Dir() / (record.remote_id + ".json")));
}

TEST_F(NoSecretService, DecryptLegacyPasswordTable) {
  const std::string good = testing::EncipherLegacy("pass12");
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const std::string other_key = testing::EncipherLegacy("pass12", testing::kLegacyIv, testing::kLegacyIv);
  const std::vector<std::pair<std::string, std::string>> rows = {
      {good, "pass12"},
      {upper, "pass12"},
      {good + std::string(1, '\0'), "pass12"},
      {good.substr(0, 31), ""},
      {good + "00", ""},
      {good.substr(0, 31) + "g", ""},
      {other_key, ""},  // padding does not check out under this store's key (or comes out different)
      {"", ""},
  };
  for (const auto& [text, expected] : rows) {
    const std::string got = store_->DecryptLegacyPassword(text);
    if (text == other_key) {
      EXPECT_NE(got, "pass12");
    } else {
      EXPECT_EQ(got, expected) << text;
    }
  }
}

TEST_F(NoSecretService, LegacyNameTable) {
  const std::string enciphered = testing::EncipherLegacy("x1y2");
  struct Row {
    std::string name;
    bool ok;
    std::string host, password;
    bool remember;
  };
  const std::vector<Row> rows = {
      {"123456789Nhost@name", true, "host@name", "", false},
      {"123456789Yhost@" + enciphered, true, "host", "x1y2", true},
      {"123456789Yhost", false, "host", "", true},
      {"123456789N", true, "", "", false},
      {"12345678NYhost", false, "", "", false},
  };
  for (const Row& row : rows) {
    ConnectionRecord record;
    EXPECT_EQ(ThumbnailInternals::ParseLegacyName(*store_, row.name, record), row.ok) << row.name;
    if (!row.ok) continue;
    EXPECT_EQ(record.remote_id, "123456789");
    EXPECT_EQ(record.host_name, row.host) << row.name;
    EXPECT_EQ(record.password, row.password) << row.name;
    EXPECT_EQ(record.remember, row.remember) << row.name;
  }
}

TEST_F(NoSecretService, PasswordRulesAndBindings) {
  struct Row {
    std::string address;
    std::string password;
    bool valid;
  };
  const std::vector<Row> rows = {
      {"", "abc123", true},          {"", "a", true},          {"", "abcdefg", false},
      {"", std::string("ab\0c", 4), false}, {"", "", false},   {"10.0.0.2", "abc123", true},
      {"10.0.0.2", "abc-12", false}, {"10.0.0.2", "abc12", false},
  };
  for (const Row& row : rows) {
    ConnectionRecord record;
    record.address = row.address;
    record.password = row.password;
    EXPECT_EQ(Thumbnail::HasValidPassword(record), row.valid) << row.address << " " << row.password;
  }
  ConnectionRecord cloud;
  EXPECT_EQ(Thumbnail::CredentialBinding(cloud), "");
  ConnectionRecord ip;
  ip.address = "10.0.0.2";
  ip.spki_sha256 = kHex;
  EXPECT_EQ(Thumbnail::CredentialBinding(ip), Thumbnail::LanEndpointKey("10.0.0.2", 52888) + "/\n");
  ConnectionRecord named;
  named.address = "desk.example.lan";
  named.port = 7000;
  named.spki_sha256 = kHex;
  EXPECT_EQ(Thumbnail::CredentialBinding(named),
            Thumbnail::LanEndpointKey("desk.example.lan", 7000) + "/" + kHex + "\n");
}

TEST_F(NoSecretService, AccountsDependOnScopeAndSalt) {
  const std::string account = store_->ConnectionAccount("123456789");
  ASSERT_EQ(account.size(), std::string("Brennvale/Connection/").size() + 64);
  EXPECT_TRUE(account.starts_with("Brennvale/Connection/"));
  Thumbnail trailing((temp_.Path() / "scope" / "thumbnails/").string(), testing::kLegacyKey, testing::kLegacyIv);
  EXPECT_EQ(trailing.ConnectionAccount("123456789"), account);
  Thumbnail other_scope((temp_.Path() / "recent_servers" / "abc" / "thumbnails").string(), testing::kLegacyKey,
                        testing::kLegacyIv);
  EXPECT_NE(other_scope.ConnectionAccount("123456789"), account);
  Thumbnail other_salt((temp_.Path() / "scope" / "thumbnails").string(), testing::kLegacyKey, testing::kLegacyKey);
  EXPECT_NE(other_salt.ConnectionAccount("123456789"), account);
  EXPECT_EQ(store_->UnlockHistoryAccount("123456789"),
            "Brennvale/WindowsUnlock/history/" + Thumbnail::HashHistoryKey(account));
}

TEST_F(NoSecretService, EmptyDirectoryKeepsTheDefault) {
  const fs::path before = fs::current_path();
  fs::current_path(temp_.Path());
  {
    Thumbnail store("");
    EXPECT_EQ(store.directory(), "thumbnails/");
    EXPECT_TRUE(fs::is_directory(temp_.Path() / "thumbnails"));
  }
  fs::current_path(before);
}

TEST_F(NoSecretService, GenerationCounters) {
  EXPECT_EQ(store_->RecordGeneration("123456789"), 0);
  EXPECT_EQ(store_->NextRecordGeneration("123456789"), 1);
  EXPECT_EQ(store_->ClaimRecordGeneration("123456789", 0), 0);  // stale: unchanged and not the current value
  EXPECT_EQ(store_->RecordGeneration("123456789"), 1);
  EXPECT_EQ(store_->ClaimRecordGeneration("123456789", 1), 2);
  EXPECT_EQ(store_->RecordGeneration("123456789"), 2);
  EXPECT_EQ(store_->CredentialGeneration("123456789"), 0);
  EXPECT_EQ(store_->RecordGeneration("987654321"), 0);
}

TEST_F(NoSecretService, ListingSkipsSubfoldersAndFollowsLinks) {
  EXPECT_TRUE(Thumbnail::FindThumbnailPath(temp_.Path() / "missing").empty());
  WriteText(Dir() / "old", "a");
  WriteText(Dir() / "new", "b");
  fs::create_directory(Dir() / "sub");
  fs::create_symlink(Dir() / "new", Dir() / "link");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(Dir() / "old", now - std::chrono::hours(2));
  fs::last_write_time(Dir() / "new", now - std::chrono::hours(1));
  const std::vector<fs::path> listing = Thumbnail::FindThumbnailPath(Dir());
  std::vector<std::string> names;
  for (const fs::path& p : listing) names.push_back(p.filename().string());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names.back(), "old");
  EXPECT_EQ(std::count(names.begin(), names.end(), "link"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "sub"), 0);
}

TEST_F(NoSecretService, AtomicWrite) {
  const fs::path path = Dir() / "a.json";
  ASSERT_TRUE(Thumbnail::WriteJsonAtomically(path, json{{"b", 1}, {"a", "é"}}, std::nullopt, 0));
  EXPECT_EQ(testing::ReadText(path), "{\"a\":\"é\",\"b\":1}");
  EXPECT_EQ(testing::ModeOf(path), 0600u);
  // Both a file time and seconds: the seconds win.
  const auto file_time = fs::file_time_type::clock::now() - std::chrono::hours(50);
  ASSERT_TRUE(Thumbnail::WriteJsonAtomically(path, json{{"a", 2}}, file_time, 1600000000));
  EXPECT_EQ(testing::UnixMtime(path), 1600000000);
  EXPECT_FALSE(Thumbnail::WriteJsonAtomically(path, json{{"a", 3}}, std::nullopt, INT64_MAX));
  EXPECT_EQ(ReadJson(path)["a"], 2);
  // A failed rename (a folder in the way) keeps the old file and no temporary.
  fs::create_directory(Dir() / "blocked.json");
  WriteText(Dir() / "blocked.json" / "x", "x");
  EXPECT_FALSE(Thumbnail::WriteJsonAtomically(Dir() / "blocked.json", json{{"a", 1}}, std::nullopt, 0));
  EXPECT_FALSE(fs::exists(Dir() / "blocked.json.tmp"));
  EXPECT_TRUE(fs::is_directory(Dir() / "blocked.json"));
  // Invalid UTF-8 in a peer-reported name is written, replaced, not thrown.
  EXPECT_TRUE(Thumbnail::WriteJsonAtomically(path, json{{"host_name", std::string("\xff\xfe")}}, std::nullopt, 0));
}

}  // namespace
}  // namespace brennvale
