// Remembered passwords against a real Secret Service: gnome-keyring on a
// private session bus that the suite starts and stops.

#include <gtest/gtest.h>

#include <cstdlib>

#include "recent_connections/testing/recent_test_support.h"
#include "recent_connections/testing/thumbnail_internals.h"
#include "recent_connections/thumbnail.h"
#include "shell/testing/temp_dir.h"
#include "testing/desktop_services.h"
#include "trust/credential_store.h"
#include "trust/saved_passwords.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
namespace cs = credential_store;
using nlohmann::json;
using testing::ReadJson;
using testing::WriteText;

const std::string kFingerprint(64, 'e');
const std::string kOtherFingerprint(64, 'f');

class RecentKeyring : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = new brennvale::testing::SessionBus;
    std::string error;
    ASSERT_TRUE(bus_->Start({.secret_service = true}, &error)) << error;
    bus_->Export();
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(cs::Available()); }

  fs::path Dir() const { return fs::path(store_.directory()); }
  int Save(const std::string& key, const std::string& password, const RecentLanEndpoint* lan = nullptr,
           const std::string& host = "host") {
    return store_.SaveThumbnail(nullptr, 0, 0, key, host, password, 3, lan, store_.RecordGeneration(key),
                                store_.CredentialGeneration(key));
  }
  bool HasItem(const std::string& key) {
    std::vector<uint8_t> secret;
    const bool found = cs::Read(cs::SecretKind::kConnection, store_.ConnectionAccount(key), secret);
    cs::SecureErase(secret);
    return found;
  }
  void ExpectNoFileHolds(const std::string& secret) {
    EXPECT_TRUE(testing::FilesHolding(temp_.Path(), secret).empty()) << secret;
  }

  static brennvale::testing::SessionBus* bus_;
  brennvale::testing::TempDir temp_{"bv-recent-keyring"};
  Thumbnail store_{(temp_.Path() / "scope" / "thumbnails").string(), testing::kLegacyKey, testing::kLegacyIv};
};

brennvale::testing::SessionBus* RecentKeyring::bus_ = nullptr;

TEST_F(RecentKeyring, PasswordOnlyWhenAskedAndForgottenWhenDropped) {
  ASSERT_EQ(Save("123456789", ""), 0);
  EXPECT_FALSE(HasItem("123456789"));
  ASSERT_EQ(Save("123456789", "Ab3dE6"), 0);
  EXPECT_EQ(ReadJson(Dir() / "123456789.json")["credential_store"], "system");
  EXPECT_EQ(store_.RememberedPassword("123456789", true, ""), "Ab3dE6");
  RecordList records;
  ASSERT_EQ(store_.LoadRecords(records), 0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].second.remember);
  EXPECT_TRUE(records[0].second.password.empty());
  ExpectNoFileHolds("Ab3dE6");
  ASSERT_EQ(Save("123456789", ""), 0);  // a session without the password forgets it
  EXPECT_FALSE(HasItem("123456789"));
  EXPECT_EQ(store_.RememberedPassword("123456789", true, ""), "");
  EXPECT_FALSE(ReadJson(Dir() / "123456789.json").contains("credential_store"));
}

TEST_F(RecentKeyring, StaleCredentialGenerationKeepsThePasswordStoredMeanwhile) {
  ASSERT_EQ(Save("123456789", ""), 0);
  const int64_t generation = store_.RecordGeneration("123456789");
  const int64_t credentials = store_.CredentialGeneration("123456789");
  ASSERT_EQ(store_.RememberPassword("123456789", "Nw4pass"), 2);  // seven bytes
  ASSERT_EQ(store_.RememberPassword("123456789", "Nw4pas"), 0);
  EXPECT_EQ(store_.CredentialGeneration("123456789"), credentials + 1);
  ASSERT_EQ(store_.SaveThumbnail(nullptr, 0, 0, "123456789", "renamed", "", 5, nullptr, generation, credentials), 0);
  EXPECT_EQ(store_.RememberedPassword("123456789", true, ""), "Nw4pas");
  const json document = ReadJson(Dir() / "123456789.json");
  EXPECT_EQ(document["host_name"], "renamed");
  EXPECT_EQ(document["platform"], "android");
  fs::remove(Dir() / "123456789.json");
  EXPECT_EQ(store_.SaveThumbnail(nullptr, 0, 0, "123456789", "x", "", 5, nullptr, generation, credentials), -1);
}

TEST_F(RecentKeyring, LanPasswordsAreBoundToEndpointAndFingerprint) {
  const RecentLanEndpoint ip{"10.0.0.2", 52888, ""};
  const std::string ip_key = Thumbnail::LanEndpointKey(ip.address, ip.port);
  ASSERT_EQ(Save(ip_key, "Lan123", &ip), 0);
  std::vector<uint8_t> secret;
  ASSERT_TRUE(cs::Read(cs::SecretKind::kConnection, store_.ConnectionAccount(ip_key), secret));
  EXPECT_EQ(std::string(secret.begin(), secret.end()), ip_key + "/\nLan123");
  EXPECT_EQ(store_.RememberedPassword(ip_key, true, ""), "Lan123");

  const RecentLanEndpoint named{"desk.example.lan", 52888, kFingerprint};
  const std::string named_key = Thumbnail::LanEndpointKey(named.address, named.port);
  ASSERT_EQ(Save(named_key, ""), -1);  // a LAN key needs its endpoint
  ASSERT_EQ(Save(named_key, "", &named), 0);
  EXPECT_EQ(store_.RememberPassword(named_key, "Lan456"), 1);  // identity never confirmed
  ASSERT_EQ(Save(named_key, "Lan456", &named), 0);
  EXPECT_EQ(store_.RememberedPassword(named_key, true, kFingerprint), "Lan456");
  EXPECT_EQ(store_.RememberedPassword(named_key, true, kOtherFingerprint), "");
  // The host's key changed: the stored secret's binding no longer matches.
  ConnectionRecord changed;
  changed.address = named.address;
  changed.spki_sha256 = kOtherFingerprint;
  EXPECT_FALSE(store_.LoadPassword(store_.ConnectionAccount(named_key), changed));
  EXPECT_TRUE(changed.password.empty());
  EXPECT_EQ(store_.RememberPassword(named_key, "Lan789"), 0);
  EXPECT_EQ(store_.RememberedPassword(named_key, true, kFingerprint), "Lan789");
  ExpectNoFileHolds("Lan123");
  ExpectNoFileHolds("Lan789");
}

TEST_F(RecentKeyring, OlderVersionsMoveIntoTheCredentialStore) {
  const fs::path path = Dir() / "123456789.json";
  WriteText(path, R"({"version":3,"remote_id":"123456789","host_name":"old","password":")" +
                      testing::EncipherLegacy("Ol3pw") + R"("})");
  const auto time = fs::file_time_type::clock::now() - std::chrono::hours(40);
  fs::last_write_time(path, time);
  const std::string legacy_name = "987654321Ylegacy@" + testing::EncipherLegacy("Lg9pw");
  WriteText(Dir() / legacy_name, "picture");
  RecordList records;
  ASSERT_EQ(store_.LoadRecords(records), 0);
  EXPECT_EQ(records.size(), 2u);
  const json document = ReadJson(path);
  EXPECT_EQ(document["version"], 4);
  EXPECT_EQ(document["credential_store"], "system");
  EXPECT_FALSE(document.contains("password"));
  EXPECT_EQ(fs::last_write_time(path), time);
  EXPECT_FALSE(fs::exists(Dir() / legacy_name));
  EXPECT_EQ(store_.RememberedPassword("123456789", true, ""), "Ol3pw");
  EXPECT_EQ(store_.RememberedPassword("987654321", true, ""), "Lg9pw");
  ExpectNoFileHolds("Ol3pw");
  ExpectNoFileHolds("Lg9pw");
}

TEST_F(RecentKeyring, DeletionRemovesBothCredentialsOrLeavesATombstoneUntilItCan) {
  ASSERT_EQ(Save("123456789", "Del123"), 0);
  const std::string unlock_account = store_.UnlockHistoryAccount("123456789");
  const std::string unlock_secret = "unlock-pw";
  ASSERT_TRUE(unlock::StoreSavedPassword(unlock_account, {reinterpret_cast<const uint8_t*>(unlock_secret.data()),
                                                          unlock_secret.size()}));
  // The credential store goes away: the deletion is recorded as a tombstone.
  const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(store_.DeleteThumbnail("123456789"), 0);
  RecordList records;
  store_.LoadRecords(records);
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(ReadJson(Dir() / "123456789.json")["credential_store"], "delete");
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  EXPECT_TRUE(HasItem("123456789"));
  ASSERT_EQ(store_.LoadRecords(records), 0);
  EXPECT_TRUE(records.empty());
  EXPECT_FALSE(fs::exists(Dir() / "123456789.json"));
  EXPECT_FALSE(HasItem("123456789"));
  std::vector<uint8_t> secret;
  bool absent = false;
  EXPECT_FALSE(cs::Read(cs::SecretKind::kUnlock, unlock_account, secret, &absent));
  EXPECT_TRUE(absent);
  EXPECT_TRUE(std::distance(fs::directory_iterator(Dir()), fs::directory_iterator()) == 0);
}

TEST_F(RecentKeyring, DirectDeletionRemovesEverything) {
  ASSERT_EQ(Save("123456789", "Gone12"), 0);
  WriteText(Dir() / ("123456789Yold@" + testing::EncipherLegacy("Gone34")), "pic");
  ASSERT_EQ(store_.DeleteThumbnail("123456789"), 0);
  EXPECT_FALSE(HasItem("123456789"));
  EXPECT_TRUE(std::distance(fs::directory_iterator(Dir()), fs::directory_iterator()) == 0);
}

}  // namespace
}  // namespace brennvale
