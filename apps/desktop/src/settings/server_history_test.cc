/*
 * Checks how recent-server history is keyed, stored, upgraded and named, using real files in a
 * temporary folder and fake stores and config. The fixture builds a settings manager over its own
 * record, and tests then change the fake config or stores and call the manager again to see the
 * effect. Files are compared as exact text, some of them against golden files. The log is captured
 * where a failure is meant to be reported rather than returned.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "platform/linux/testing/memory_secret_backend.h"
#include "settings/settings_manager.h"
#include "settings/testing/fake_settings_sources.h"
#include "shell/testing/temp_dir.h"
#include "trust/testing/log_capture.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A file that can't be opened reads as an empty string, because the stream iterator is then at its
// end from the start.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ServerHistoryKeyTest, Keys) {
  // Different spellings of one server must give one key, or its history would split over two
  // folders. Case and the trailing dot of the host go, a missing port becomes the default passed
  // in, and a path is kept. An address with an unsupported scheme still gets a key of its own,
  // made from the port and the raw text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wss://Signal.Example.:9443/ws", "signal.example:9443/ws"},
      {"wss://signal.example", "signal.example:9099"},
      {"signal.example", "signal.example:9099"},
      {"wss://[2001:DB8:0:0::1]:7000", "[2001:db8::1]:7000"},
      {"ftp://x", "invalid/9099/ftp://x"},
  };
  for (const auto& [address, key] : cases) EXPECT_EQ(ServerHistoryKey(address, 9099), key) << address;
  EXPECT_EQ(ServerHistoryKey("wss://SIGNAL.example.", 9099), ServerHistoryKey("wss://signal.example", 9099));
  // The hash is 64 lowercase hex digits. It serves as a folder name, and the upgrade marker's
  // owner must have the same form.
  EXPECT_EQ(HashHistoryKey("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(WriteTextFileAtomicallyTest, ReplacesOwnerOnlyOrKeepsTheOldText) {
  // Each row: what stands at the target before, whether the write succeeds.
  struct Row {
    const char* name;
    bool directory_at_target;
    bool missing_folder;
    bool written;
  };
  for (const Row row : {Row{"over a file", false, false, true}, Row{"a directory in the way", true, false, false},
                        Row{"no folder", false, true, false}}) {
    SCOPED_TRACE(row.name);
    testing::TempDir temp{"bv-text-file"};
    const fs::path folder = row.missing_folder ? temp.Path() / "absent" : temp.Path();
    const fs::path target = folder / "aliases.json";
    if (row.directory_at_target) {
      fs::create_directories(target);
    } else if (!row.missing_folder) {
      WriteText(target, "old");
      // The old file starts readable by group and others, so the check for owner-only access below
      // proves that the new file doesn't inherit the old mode.
      fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
    }
    EXPECT_EQ(WriteTextFileAtomically(target, "new text"), row.written);
    if (row.written) {
      EXPECT_EQ(ReadText(target), "new text");
      EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    } else if (row.directory_at_target) {
      EXPECT_TRUE(fs::is_directory(target));
    }
    // Success and failure alike must leave no temporary file behind. In the row without a folder
    // there may be nothing to list.
    if (fs::exists(folder)) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        // Searching backwards from position 0 can match only at the start of the name, so this is
        // a prefix test.
        EXPECT_EQ(entry.path().filename().string().rfind(".write-", 0), std::string::npos)
            << "temporary left: " << entry.path();
        EXPECT_NE(entry.path().extension(), ".tmp");
      }
    }
  }
}

class HistoryTest : public ::testing::Test {
 protected:
  // The cache folder itself isn't created here, so a test starts without any cache file unless it
  // writes one.
  HistoryTest() { record_.cache_directory = temp_.Path() / "cache"; }

  // The result of Load is ignored on purpose: with no cache file it returns -1, yet it has made
  // new history keys and the legacy store, which is all these tests need. The manager works on the
  // fixture's record, config and stores, so it must not outlive them.
  std::unique_ptr<SettingsManager> Loaded() {
    auto manager = std::make_unique<SettingsManager>(record_, config_, stores_);
    manager->Load();
    return manager;
  }
  fs::path Servers() const { return record_.cache_directory / "recent_servers"; }
  fs::path Marker() const { return Servers() / "upgrade.json"; }

  testing::TempDir temp_{"bv-history"};
  testing::MemorySecretBackend backend_;
  testing::FakeSettingsConfig config_;
  testing::FakeRecentConnectionStoreFactory stores_;
  SettingsRecord record_;
};

TEST_F(HistoryTest, UpgradeMovesRecordsAliasesAndWorkspaceOnce) {
  const fs::path legacy = record_.cache_directory / "thumbnails";
  // The three records cover the three ways to move. The first has a file named after its id and
  // keeps it, the LAN record gets its address and port as its new id, and the third has a file
  // name that doesn't match its id. Load asks the factory for this folder's store, so the records
  // are set beforehand.
  stores_.next_records[legacy] = {
      {"111111111", "host-a", "", "", 0, "111111111.json"},
      {"old-lan", "unknown", "", "192.168.1.9", 52888, "old-lan.json"},
      {"222222222", "host-b", "", "", 0, "stray-222222222.json"},
  };
  WriteText(legacy / "111111111.json", "a");
  WriteText(legacy / "old-lan.json", "b");
  WriteText(legacy / "stray-222222222.json", "c");
  WriteText(record_.cache_directory / "recent_connection_aliases.json",
            R"({"aliases":{"old-lan":"Office","111111111":"Home"}})");
  WriteText(record_.cache_directory / "larvion.json", "{}");
  auto manager = Loaded();
  ASSERT_TRUE(manager->UpgradeHistory());
  const fs::path target = manager->RecentServerDirectory();
  EXPECT_EQ(ReadText(Marker()), ReadText(fs::path(BV_SETTINGS_TESTDATA) / "upgrade.golden.json"));
  EXPECT_EQ(target, Servers() / HashHistoryKey("signal.example:9099"));
  EXPECT_EQ(ReadText(target / "thumbnails" / "111111111.json"), "a");
  EXPECT_FALSE(fs::exists(legacy / "111111111.json"));
  // Renamed LAN records and misnamed files are written through the store.
  const auto target_store = stores_.For(target / "thumbnails");
  ASSERT_NE(target_store, nullptr);
  // Two of three records are written: the renamed one and the misnamed one. The first record's
  // file reaches the new folder without a store write.
  ASSERT_EQ(target_store->written.size(), 2u);
  EXPECT_EQ(target_store->written[0].remote_id, "192.168.1.9:52888");
  EXPECT_FALSE(fs::exists(legacy / "old-lan.json"));
  EXPECT_EQ(ReadText(target / "recent_connection_aliases.json"),
            "{\n  \"aliases\": {\n    \"111111111\": \"Home\",\n    \"192.168.1.9:52888\": \"Office\"\n  }\n}");
  EXPECT_FALSE(fs::exists(record_.cache_directory / "recent_connection_aliases.json"));
  ASSERT_EQ(stores_.workspace_upgrades.size(), 1u);
  EXPECT_EQ(stores_.workspace_upgrades[0].second, target / "larvion.json");
  // Once complete, never again.
  ASSERT_TRUE(manager->UpgradeHistory());
  // The count stays at 1, so the second call did no workspace upgrade.
  EXPECT_EQ(stores_.workspace_upgrades.size(), 1u);
}

TEST_F(HistoryTest, FailedStepRetriesIntoTheOriginalServer) {
  auto manager = Loaded();
  // The folder name is the hash of the server in use now. It is taken before the config changes,
  // to compare with the owner in the marker later.
  const std::string owner = manager->RecentServerDirectory().filename().string();
  auto legacy = std::static_pointer_cast<testing::FakeRecentConnectionStore>(manager->LegacyHistory());
  legacy->list_ok = false;
  testing::LogCapture log;
  // A step that fails doesn't fail the start: the call returns true, and the marker with
  // "complete" false is what brings about the retry.
  EXPECT_TRUE(manager->UpgradeHistory());
  EXPECT_TRUE(log.Contains("History upgrade incomplete; will retry for the original server on next launch"));
  EXPECT_EQ(json::parse(ReadText(Marker()))["complete"], false);
  // The server changed meanwhile; the retry still goes to the first one.
  config_.proxy = "other.example";
  legacy->list_ok = true;
  EXPECT_TRUE(manager->UpgradeHistory());
  EXPECT_EQ(json::parse(ReadText(Marker())), (json{{"complete", true}, {"owner", owner}}));
  // A store for the first server's folder shows that the retry took its target from the marker and
  // not from the current config.
  EXPECT_NE(stores_.For(Servers() / owner / "thumbnails"), nullptr);
}

TEST_F(HistoryTest, CorruptMarkerIsMovedAsideAndTheStartGoesOn) {
  // The rows break one rule each: the text must be JSON, "complete" a boolean, "owner" present, 64
  // characters long and in lowercase hex. The last two rows are one character short and in the
  // wrong case.
  const std::vector<std::string> markers = {
      "{not json", R"({"complete":"yes","owner":"x"})", R"({"complete":false})",
      R"({"complete":false,"owner":")" + std::string(63, 'a') + "\"}",
      R"({"complete":false,"owner":")" + std::string(64, 'A') + "\"}"};
  for (const std::string& marker : markers) {
    // Clears the marker and the moved-aside copy of the previous row, so each row proves its own
    // result.
    fs::remove_all(Servers());
    WriteText(Marker(), marker);
    auto manager = Loaded();
    testing::LogCapture log;
    EXPECT_TRUE(manager->UpgradeHistory()) << marker;
    EXPECT_TRUE(log.Contains("Corrupt history upgrade marker moved aside")) << marker;
    EXPECT_EQ(ReadText(Servers() / "upgrade.json.corrupt"), marker);
    // After the bad marker is moved away, the upgrade runs from the beginning and finishes in the
    // same call.
    EXPECT_EQ(json::parse(ReadText(Marker()))["complete"], true);
  }
}

TEST_F(HistoryTest, UnwritableServersFolderFailsTheStart) {
  // A plain file where the folder belongs means that no marker can be stored. Unlike a failed
  // step, this makes UpgradeHistory return false.
  WriteText(record_.cache_directory / "recent_servers", "a file");
  auto manager = Loaded();
  testing::LogCapture log;
  EXPECT_FALSE(manager->UpgradeHistory());
  EXPECT_TRUE(log.Contains("Could not upgrade recent history: "));
}

TEST_F(HistoryTest, InitializeHistorySwitchesAndReusesStores) {
  auto manager = Loaded();
  ASSERT_TRUE(manager->InitializeHistory());
  const auto first = record_.current_history;
  // False here means that nothing changed: the store for this server is already the current one.
  EXPECT_FALSE(manager->InitializeHistory());
  config_.proxy = "second.example";
  ASSERT_TRUE(manager->InitializeHistory());
  EXPECT_NE(record_.current_history, first);
  config_.proxy = "signal.example";
  ASSERT_TRUE(manager->InitializeHistory());
  EXPECT_EQ(record_.current_history, first) << "the first server's store is reused";
  // In self-hosted mode the key comes from the server host and port settings instead of the proxy.
  // The host names no port, so 7000 is filled in. The folder follows the config at once, without
  // another InitializeHistory.
  config_.self_hosted = true;
  config_.server_host = "wss://self.example";
  config_.server_port = 7000;
  EXPECT_EQ(manager->RecentServerDirectory(), Servers() / HashHistoryKey("self.example:7000"));
}

TEST_F(HistoryTest, PreviewPreferenceClearsEveryStoreAndRetriesAfterFailure) {
  auto manager = Loaded();
  manager->InitializeHistory();
  // A server folder left from an earlier run, which no store has been opened for. Clearing must
  // find it on disk.
  fs::create_directories(Servers() / std::string(64, 'b') / "thumbnails");
  config_.save_previews = false;
  auto legacy = std::static_pointer_cast<testing::FakeRecentConnectionStore>(manager->LegacyHistory());
  legacy->fail_clear = true;
  testing::LogCapture log;
  manager->ApplyPreviewPreference();
  EXPECT_TRUE(log.Contains("Failed to clear saved remote previews"));
  // The failure in the legacy store doesn't keep the other server's folder from being visited.
  EXPECT_NE(stores_.For(Servers() / std::string(64, 'b') / "thumbnails"), nullptr);
  legacy->fail_clear = false;
  // Counted after the failed attempt, so the checks below measure later calls only.
  const size_t before = legacy->clears.size();
  manager->ApplyPreviewPreference();
  EXPECT_EQ(legacy->clears.size(), before + 1) << "tried again";
  manager->ApplyPreviewPreference();
  EXPECT_EQ(legacy->clears.size(), before + 1) << "applied once";
}

struct AliasCase {
  // Also becomes the last part of the test's name, so it must be unique and use only letters,
  // digits and underscores.
  const char* name;
  std::string text;
  // The expected return value: 0 when the text is a usable object, -1 when it is broken or not an
  // object.
  int result;
  std::map<std::string, std::string> aliases;
};

// Test names, not bytes, in test listings.
void PrintTo(const AliasCase& c, std::ostream* os) { *os << c.name; }

class AliasFileTest : public HistoryTest, public ::testing::WithParamInterface<AliasCase> {};

TEST_P(AliasFileTest, Reads) {
  const fs::path path = temp_.Path() / "aliases.json";
  WriteText(path, GetParam().text);
  // The stale entry proves that the map is emptied first, also when reading fails.
  std::map<std::string, std::string> aliases{{"stale", "x"}};
  EXPECT_EQ(SettingsManager::ReadAliases(path, aliases), GetParam().result);
  EXPECT_EQ(aliases, GetParam().aliases);
}

// Both the flat form and the one nested under "aliases" are accepted. Pairs with an empty name or
// value, and values that aren't strings, are dropped without making the read fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, AliasFileTest,
    ::testing::Values(AliasCase{"flat", R"({"a": "b"})", 0, {{"a", "b"}}},
                      AliasCase{"nested_empty_pairs", R"({"aliases": {"a": "", "": "b"}})", 0, {}},
                      AliasCase{"nested", R"({"aliases": {"a": "b", "c": 1}})", 0, {{"a", "b"}}},
                      AliasCase{"array", "[1]", -1, {}}, AliasCase{"broken", "{", -1, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HistoryTest, AliasesGoldenFileAndDisplayNames) {
  auto manager = Loaded();
  manager->InitializeHistory();
  std::map<std::string, std::string> missing{{"x", "y"}};
  // A missing file counts as having no aliases: the result is 0 and the map is emptied.
  EXPECT_EQ(SettingsManager::ReadAliases(temp_.Path() / "none.json", missing), 0);
  EXPECT_TRUE(missing.empty());
  manager->SetAlias("123456789", "Office");
  manager->SetAlias("", "ignored");
  manager->SetAlias("10.0.0.2:52888", "Lab");
  ASSERT_EQ(manager->WriteAliases(), 0);
  EXPECT_EQ(ReadText(manager->RecentServerDirectory() / "recent_connection_aliases.json"),
            ReadText(fs::path(BV_SETTINGS_TESTDATA) / "recent_connection_aliases.golden.json"));
  EXPECT_TRUE(manager->RemoveAlias("10.0.0.2:52888"));
  EXPECT_FALSE(manager->RemoveAlias("10.0.0.2:52888"));
  // The display name falls back step by step: the alias, the host name unless it is "unknown", the
  // third field, the address with its port, and last the id.
  EXPECT_EQ(manager->AliasFor({"123456789", "host", "", "", 0, ""}), "Office");
  EXPECT_EQ(manager->AliasFor({"1", "host", "C-2", "", 0, ""}), "host");
  EXPECT_EQ(manager->AliasFor({"1", "unknown", "C-2", "", 0, ""}), "C-2");
  EXPECT_EQ(manager->AliasFor({"1", "unknown", "", "10.0.0.3", 52888, ""}), "10.0.0.3:52888");
  EXPECT_EQ(manager->AliasFor({"1", "unknown", "", "", 0, ""}), "1");
}

}  // namespace
}  // namespace brennvale
