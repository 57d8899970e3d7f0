// The runtime's settings seam over the real settings manager, with an
// in-memory credential store and the settings manager's fakes.

#include "runtime_wiring/settings_backend.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/linux/testing/memory_secret_backend.h"
#include "config_center/config_center.h"
#include "recent_connections/thumbnail.h"
#include "runtime_wiring/config_settings_source.h"
#include "settings/settings_manager.h"
#include "settings/testing/fake_settings_sources.h"
#include "shell/testing/temp_dir.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using runtime_wiring::MakeConfigSettingsSource;
using runtime_wiring::MakeRuntimeSettings;
using runtime_wiring::RuntimeSettings;

class RuntimeSettingsTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::FakeSettingsConfig> config_ = std::make_shared<testing::FakeSettingsConfig>();
  testing::TempDir temp_{"bv-runtime-settings"};
  testing::MemorySecretBackend backend_;
  fs::path Cache() const { return temp_.Path() / "cache"; }
};

TEST_F(RuntimeSettingsTest, IdentitiesAndHistorySurviveARestart) {
  std::string account;
  {
    auto settings = MakeRuntimeSettings(config_, Cache());
    EXPECT_EQ(settings->CloudCredential(), "");
    EXPECT_EQ(settings->LoadSelfHostedIdentity(), std::nullopt);
    EXPECT_TRUE(settings->Save("123456789@abc123"));
    settings->PersistSelfHostedIdentity("987654321@xyz789");
    std::shared_ptr<Thumbnail> store = settings->CurrentRecentStore();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(fs::path(store->directory()).parent_path().parent_path(), Cache() / "recent_servers");
    account = store->ConnectionAccount("123456789");
  }
  auto again = MakeRuntimeSettings(config_, Cache());
  EXPECT_EQ(again->CloudCredential(), "123456789@abc123");
  EXPECT_EQ(again->LoadSelfHostedIdentity(), std::optional<std::string>("987654321@xyz789"));
  std::shared_ptr<Thumbnail> store = again->CurrentRecentStore();
  ASSERT_NE(store, nullptr);
  // The same history values: remembered passwords are found again.
  EXPECT_EQ(store->ConnectionAccount("123456789"), account);
}

TEST_F(RuntimeSettingsTest, PendingPasswordChangeComesFromTheManager) {
  SettingsRecord record;
  record.cache_directory = Cache();
  testing::FakeRecentConnectionStoreFactory stores;
  SettingsManager manager(record, *config_, stores);
  RuntimeSettings settings(record, manager);
  std::string request_id;
  EXPECT_EQ(settings.PendingPasswordChange(true, "self.example", 7000, &request_id), "");
  record.active_identity = "123456789@abc123";
  ASSERT_EQ(manager.Save(), 0);
  ASSERT_TRUE(manager.StagePendingPasswordChange("123456789@newpw", true, "self.example", 7000, "req-1"));
  EXPECT_EQ(settings.PendingPasswordChange(true, "self.example", 7000, &request_id), "123456789@newpw");
  EXPECT_EQ(request_id, "req-1");
  EXPECT_EQ(settings.PendingPasswordChange(false, "self.example", 7000, &request_id), "");
  // Not a store of the real factory: no recent store to hand out.
  EXPECT_EQ(settings.CurrentRecentStore(), nullptr);
}

TEST_F(RuntimeSettingsTest, WithoutACredentialStoreNothingIsSavedOrRememberedUnderOtherAccounts) {
  backend_.available = false;
  {
    auto settings = MakeRuntimeSettings(config_, Cache());
    EXPECT_EQ(settings->CloudCredential(), "");
    EXPECT_FALSE(settings->Save("123456789@abc123"));
    EXPECT_FALSE(fs::exists(Cache() / kCacheV3File));
  }
  backend_.available = true;
  ASSERT_TRUE(MakeRuntimeSettings(config_, Cache())->Save("123456789@abc123"));
  // The cache exists but cannot be read now: its history values are unknown,
  // so no store is handed out rather than one with other accounts.
  backend_.available = false;
  auto blocked = MakeRuntimeSettings(config_, Cache());
  EXPECT_EQ(blocked->CurrentRecentStore(), nullptr);
  EXPECT_TRUE(fs::exists(Cache() / kCacheV3File));
}

TEST_F(RuntimeSettingsTest, TheConfigurationSourceReadsTheStoreOnceItExists) {
  const ConfigCenter* current = nullptr;
  auto source = MakeConfigSettingsSource([&] { return current; });
  // No store yet: a fresh store's values.
  EXPECT_FALSE(source->EnableSelfHosted());
  EXPECT_TRUE(source->SaveRemotePreviews());
  EXPECT_EQ(source->SignalServerPort(), ConfigCenter::kDefaultSignalServerPort);
  EXPECT_EQ(source->DefaultSignalPort(), ConfigCenter::kDefaultSignalServerPort);
  EXPECT_EQ(source->Codec(), 2);

  ConfigCenter config(temp_.Path() / "config.ini");
  config.Load();
  ASSERT_EQ(config.SetSignalServer("wss://sig.example:7443", ConfigCenter::kDefaultSignalServerPort), 0);
  ASSERT_EQ(config.SetEnableSelfHosted(true), 0);
  ASSERT_EQ(config.SetSaveRemotePreviews(false), 0);
  ASSERT_EQ(config.SetVideoEncodeFormat(3), 0);
  ASSERT_EQ(config.SetLanguage(4), 0);
  current = &config;
  EXPECT_TRUE(source->EnableSelfHosted());
  EXPECT_FALSE(source->SaveRemotePreviews());
  EXPECT_EQ(source->SignalServerHost(), config.GetSignalServerHost());
  EXPECT_EQ(source->SignalServerPort(), 7443);
  EXPECT_EQ(source->Codec(), 3);
  EXPECT_EQ(source->Language(), config.GetLanguage());
  EXPECT_EQ(source->FileTransferSavePath(), config.GetFileTransferSavePath());
}

// The runtime's store is built before the application opens its
// configuration; the history scope must come from the configuration in
// force when the store is first used, not from the defaults at build time.
TEST_F(RuntimeSettingsTest, TheDeferredStoreTakesTheScopeInForceAtFirstUse) {
  const ConfigCenter* current = nullptr;
  auto settings = MakeRuntimeSettings(MakeConfigSettingsSource([&] { return current; }), Cache());
  std::shared_ptr<runtime::Thumbnail> deferred = settings->DeferredRecentStore();

  ConfigCenter config(temp_.Path() / "config.ini");
  config.Load();
  ASSERT_EQ(config.SetSignalServer("wss://sig.example:7443", ConfigCenter::kDefaultSignalServerPort), 0);
  ASSERT_EQ(config.SetEnableSelfHosted(true), 0);
  current = &config;
  const int64_t generation = deferred->HistoryGeneration("123456789");
  ASSERT_EQ(deferred->SaveThumbnail(nullptr, 0, 0, "123456789", "office", "", 3, generation, 0), 0);
  // A password is found again only where one was kept.
  EXPECT_EQ(deferred->RememberedPassword("123456789"), "");
  ASSERT_EQ(deferred->SaveThumbnail(nullptr, 0, 0, "222333444", "lab", "labpw1", 3,
                                    deferred->HistoryGeneration("222333444"),
                                    deferred->SecondHistoryGeneration("222333444")),
            0);
  EXPECT_EQ(deferred->RememberedPassword("222333444"), "labpw1");
  EXPECT_EQ(deferred->RememberedPassword("999999999"), "");
  // A LAN host is remembered by its endpoint, with the host key it was kept for.
  const std::string lan_key = deferred->LanRecordKey("192.168.1.5", 52888);
  ASSERT_EQ(lan_key, Thumbnail::LanEndpointKey("192.168.1.5", 52888));
  const std::string fingerprint(64, 'a');
  ASSERT_EQ(deferred->SaveLanThumbnail(nullptr, 0, 0, lan_key, "nas", "lanpw1", 3, {"192.168.1.5", 52888, fingerprint},
                                       deferred->HistoryGeneration(lan_key), deferred->SecondHistoryGeneration(lan_key)),
            0);
  EXPECT_EQ(deferred->RememberedLanPassword(lan_key, fingerprint), "lanpw1");
  EXPECT_EQ(deferred->RememberedLanPassword(lan_key, std::string(64, 'b')), "");
  EXPECT_EQ(deferred->UnlockHistoryAccount("222333444").rfind("Brennvale/WindowsUnlock/history/", 0), 0u);
  // A controller of this host goes into the same store's incoming history.
  runtime::RecentRecord incoming;
  incoming.controller_id = deferred->PeerHistoryKey("C-555555555");
  ASSERT_EQ(incoming.controller_id, "555555555");
  incoming.remote_id = deferred->ControllerHistoryKey(incoming.controller_id, false);
  incoming.connected_at = 1700000000;
  ASSERT_EQ(deferred->WriteIncomingRecord(incoming, deferred->NextHistoryGeneration(incoming.remote_id)), 0);
  std::vector<runtime::RecentRecord> listed;
  ASSERT_TRUE(deferred->LoadRecords(listed));
  EXPECT_EQ(listed.size(), 4u);
  // The seam outlives its maker's handle on it.
  settings.reset();
  EXPECT_EQ(deferred->HistoryGeneration("123456789"), generation);

  auto records_under = [&](std::shared_ptr<testing::FakeSettingsConfig> scope) {
    std::shared_ptr<Thumbnail> store = MakeRuntimeSettings(scope, Cache())->CurrentRecentStore();
    RecordList records;
    if (!store || store->LoadRecords(records) != 0) return std::vector<std::string>{"unreadable"};
    std::vector<std::string> ids;
    for (const auto& [name, record] : records) ids.push_back(record.remote_id);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  auto same = std::make_shared<testing::FakeSettingsConfig>();
  same->self_hosted = true;
  same->server_host = config.GetSignalServerHost();
  same->server_port = config.GetSignalServerPort();
  EXPECT_EQ(records_under(same), (std::vector<std::string>{"123456789", "222333444", incoming.remote_id, lan_key}));
  // The build-time defaults' scope holds nothing.
  EXPECT_EQ(records_under(config_), std::vector<std::string>{});
}

// What the program calls through the deferred store reaches the store in
// force: a password kept from a dialog, the account a migration moves, and
// the generation that drops a stale save.
TEST_F(RuntimeSettingsTest, TheDeferredStoreForwardsPasswordsAccountsAndGenerations) {
  auto settings = MakeRuntimeSettings(config_, Cache());
  std::shared_ptr<runtime::Thumbnail> deferred = settings->DeferredRecentStore();
  ASSERT_EQ(deferred->SaveThumbnail(nullptr, 0, 0, "123456789", "office", "", 3,
                                    deferred->HistoryGeneration("123456789"), 0),
            0);
  EXPECT_EQ(deferred->RememberPassword("123456789", "abc123"), 0);
  EXPECT_EQ(deferred->RememberedPassword("123456789"), "abc123");
  std::shared_ptr<Thumbnail> store = settings->CurrentRecentStore();
  ASSERT_NE(store, nullptr);
  EXPECT_FALSE(deferred->ConnectionAccount("123456789").empty());
  EXPECT_EQ(deferred->ConnectionAccount("123456789"), store->ConnectionAccount("123456789"));
  const int64_t generation = deferred->HistoryGeneration("123456789");
  const int64_t advanced = deferred->AdvanceHistoryGenerationIfCurrent("123456789", generation);
  EXPECT_NE(advanced, generation);
  EXPECT_EQ(deferred->HistoryGeneration("123456789"), advanced);
  // An older value no longer advances anything.
  EXPECT_EQ(deferred->AdvanceHistoryGenerationIfCurrent("123456789", generation), generation);
}

}  // namespace
}  // namespace brennvale
