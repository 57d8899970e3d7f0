// The credential store against a real Secret Service: gnome-keyring on a
// private session bus started by the test, and no bus at all.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "settings/settings_manager.h"
#include "settings/testing/fake_settings_sources.h"
#include "shell/testing/temp_dir.h"
#include "testing/desktop_services.h"
#include "trust/credential_store.h"
#include "trust/hex.h"
#include "trust/saved_passwords.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
namespace cs = credential_store;
using testing::RunCommand;

std::vector<uint8_t> V(const std::string& text) { return {text.begin(), text.end()}; }

const std::string kHistory = std::string(unlock::kHistoryPrefix) + std::string(64, 'a');
constexpr char kIdentity[] = "123456789@Sx7k2q";
constexpr char kStaged[] = "123456789@Nw9p4z";
constexpr char kUnlockPassword[] = "hunter2-unlock";

// Files under the folders that hold any of the texts.
std::vector<std::string> FilesHolding(const std::vector<fs::path>& folders, const std::vector<std::string>& texts) {
  std::vector<std::string> found;
  for (const fs::path& folder : folders) {
    if (!fs::exists(folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string content{std::istreambuf_iterator<char>(in), {}};
      for (const std::string& text : texts) {
        if (content.find(text) != std::string::npos) found.push_back(entry.path().string() + ": " + text);
      }
    }
  }
  return found;
}

class SettingsHarness {
 public:
  explicit SettingsHarness(const fs::path& cache) { record_.cache_directory = cache; }
  SettingsManager& Manager() { return manager_; }
  SettingsRecord& Record() { return record_; }

 private:
  SettingsRecord record_;
  testing::FakeSettingsConfig config_;
  testing::FakeRecentConnectionStoreFactory stores_;
  SettingsManager manager_{record_, config_, stores_};
};

class NoBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = address;
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  void TearDown() override {
    if (!saved_.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", saved_.c_str(), 1);
  }
  std::string saved_;
};

TEST_F(NoBusTest, NothingSecretReachesTheDiskAndFeaturesSaySo) {
  testing::TempDir temp{"bv-nobus"};
  EXPECT_FALSE(cs::Available());
  EXPECT_FALSE(unlock::SavedPasswordsAvailable());
  EXPECT_FALSE(cs::Write(cs::SecretKind::kConnection, "a", V("secret")));
  EXPECT_FALSE(unlock::StoreSavedPassword(kHistory, V(kUnlockPassword)));
  SettingsHarness settings(temp.Path() / "cache");
  EXPECT_EQ(settings.Manager().Load(), -1);
  settings.Record().active_identity = kIdentity;
  EXPECT_EQ(settings.Manager().Save(), -1);
  // A change is staged for this run, in memory only.
  EXPECT_TRUE(settings.Manager().StagePendingPasswordChange(kStaged, false, "signal.example", 9099, "r1"));
  EXPECT_EQ(settings.Manager().PendingPasswordChange(false, "signal.example", 9099), kStaged);
  EXPECT_TRUE(settings.Manager().TakeKeptForThisRunNotice());
  EXPECT_FALSE(fs::exists(temp.Path() / "cache" / kCacheV3File));
  EXPECT_TRUE(FilesHolding({temp.Path()}, {"Sx7k2q", "Nw9p4z", kUnlockPassword}).empty());
}

class KeyringTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = new testing::SessionBus;
    std::string error;
    ASSERT_TRUE(bus_->Start({.secret_service = true}, &error)) << error;
    bus_->Export();
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }

  static int SecretTool(const std::vector<std::string>& args, std::string* output = nullptr) {
    std::vector<std::string> argv = {"secret-tool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, output);
  }

  static testing::SessionBus* bus_;
};

testing::SessionBus* KeyringTest::bus_ = nullptr;

TEST_F(KeyringTest, OneItemHoldsTheSavedPasswordsWithVerifiedWritesAndLimits) {
  ASSERT_TRUE(cs::Available());
  ASSERT_TRUE(cs::Write(cs::SecretKind::kConnection, "conn", V("c-secret")));
  ASSERT_TRUE(cs::Write(cs::SecretKind::kUnlock, "unl", V("u-secret")));
  EXPECT_TRUE(cs::Write(cs::SecretKind::kConnection, "big", V(std::string(1025, 'b'))));
  EXPECT_FALSE(cs::Write(cs::SecretKind::kConnection, "huge", V(std::string(1026, 'b'))));
  EXPECT_FALSE(cs::Write(cs::SecretKind::kConnection, "empty", {}));
  std::vector<uint8_t> out;
  ASSERT_TRUE(cs::Read(cs::SecretKind::kConnection, "conn", out));
  EXPECT_EQ(out, V("c-secret"));
  ASSERT_TRUE(cs::Read(cs::SecretKind::kConnection, "big", out));
  EXPECT_EQ(out.size(), 1025u);
  std::string items;
  ASSERT_EQ(SecretTool({"search", "--all", "service", cs::kVaultService}, &items), 0);
  size_t count = 0;
  for (size_t at = items.find("[/"); at != std::string::npos; at = items.find("[/", at + 1)) ++count;
  EXPECT_EQ(count, 1u) << items;
  std::string vault;
  ASSERT_EQ(SecretTool({"lookup", "service", cs::kVaultService, "account", cs::kVaultAccount}, &vault), 0);
  EXPECT_NE(vault.find("connection/conn"), std::string::npos);
  EXPECT_NE(vault.find("unlock/unl"), std::string::npos);
  EXPECT_TRUE(cs::Delete(cs::SecretKind::kConnection, "conn"));
  bool not_found = false;
  EXPECT_FALSE(cs::Read(cs::SecretKind::kConnection, "conn", out, &not_found));
  EXPECT_TRUE(not_found);
  EXPECT_TRUE(cs::Delete(cs::SecretKind::kConnection, "nobody"));
}

TEST_F(KeyringTest, LegacyItemIsMovedAndDeleted) {
  ASSERT_EQ(RunCommand({"sh", "-c",
                        "printf %s legacy-pw | secret-tool store --label=old service 'Tolvaren Connection' account "
                        "old-account"}),
            0);
  std::vector<uint8_t> out;
  ASSERT_TRUE(cs::Read(cs::SecretKind::kConnection, "old-account", out));
  EXPECT_EQ(out, V("legacy-pw"));
  EXPECT_NE(SecretTool({"lookup", "service", "Tolvaren Connection", "account", "old-account"}), 0);
  ASSERT_TRUE(cs::Read(cs::SecretKind::kConnection, "old-account", out));
  EXPECT_EQ(out, V("legacy-pw"));
}

TEST_F(KeyringTest, NoPasswordInAnyFileOfTheConfigurationOrCacheFolders) {
  testing::TempDir temp{"bv-keyring"};
  const fs::path config = temp.Path() / "config";
  const fs::path cache = temp.Path() / "cache";
  fs::create_directories(config);
  SettingsHarness settings(cache);
  settings.Manager().Load();
  settings.Record().active_identity = kIdentity;
  ASSERT_EQ(settings.Manager().Save(), 0);
  ASSERT_TRUE(settings.Manager().StagePendingPasswordChange(kStaged, false, "signal.example", 9099, "r1"));
  ASSERT_TRUE(unlock::StoreSavedPassword(kHistory, V(kUnlockPassword)));
  ASSERT_TRUE(cs::MigrateAccess(cache, {}));
  // The secrets are in the keyring...
  std::string vault;
  ASSERT_EQ(SecretTool({"lookup", "service", cs::kVaultService, "account", cs::kVaultAccount}, &vault), 0);
  EXPECT_NE(vault.find(trust::EncodeLowerHex(V(std::string("?") + kUnlockPassword))), std::string::npos);
  // ...and in no file of ours.
  EXPECT_TRUE(FilesHolding({config, cache}, {"Sx7k2q", "Nw9p4z", kUnlockPassword, "123456789@"}).empty());
  SettingsHarness reread(cache);
  EXPECT_EQ(reread.Manager().Load(), 0);
  EXPECT_EQ(reread.Record().active_identity, kIdentity);
  EXPECT_EQ(reread.Manager().PendingPasswordChange(false, "signal.example", 9099), kStaged);
}

// Last: the collection stays locked afterwards.
TEST_F(KeyringTest, ZLockedCollectionRefusesWithoutPrompting) {
  ASSERT_TRUE(cs::Write(cs::SecretKind::kConnection, "before-lock", V("x")));
  std::string output;
  ASSERT_EQ(RunCommand({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                        "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                        "['/org/freedesktop/secrets/collection/login']"},
                       &output),
            0)
      << output;
  cs::ScopedPromptPolicy quiet(cs::PromptPolicy::NeverPrompt);
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> out;
  EXPECT_FALSE(cs::Read(cs::SecretKind::kConnection, "before-lock", out));
  EXPECT_FALSE(cs::Write(cs::SecretKind::kConnection, "after-lock", V("y")));
  EXPECT_FALSE(cs::Delete(cs::SecretKind::kConnection, "before-lock"));
  EXPECT_FALSE(unlock::StoreSavedPassword(kHistory, V("pw")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "nothing waited for a prompt";
}

}  // namespace
}  // namespace brennvale
