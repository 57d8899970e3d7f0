/*
 * Checks SettingsManager against an in-memory credential store and a temporary cache folder:
 * loading, migration of clear files, sealing, outages of the store, staged password changes and
 * the splitting of identities. The fixture owns one runtime record that successive managers share,
 * and Make() blanks its identities, so an identity seen after Load() has come from disk. Helpers
 * build old records byte by byte and decrypt the current file without the manager's help, which
 * lets the tests check the layout as well as the behaviour. WriteFileDurably is tested by itself
 * at the end.
 */
#include "settings/settings_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <ostream>
#include <string>

#include "platform/linux/testing/memory_secret_backend.h"
#include "settings/testing/fake_settings_sources.h"
#include "shell/testing/temp_dir.h"
#include "trust/testing/log_capture.h"
#include "trust/credential_store.h"
#include "trust/hex.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
namespace cs = credential_store;

// A path that cannot be opened yields an empty vector, the same result as an empty file.
std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary closed at the end of the statement, so the bytes are in the file
// before the caller's next step. The parent folder must already exist.
void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

bool Contains(const std::vector<uint8_t>& haystack, const std::string& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// A record of an older release: identity, reserved bytes, key 0..15, IV 16..31.
std::vector<uint8_t> V2Record(const std::string& identity, const std::string& self_hosted) {
  // Zero filling ends the identities: "123456789@abc123" takes bytes 0 to 15 and leaves byte 16
  // zero. The self-hosted slot, bytes 71 to 87, likewise has room for 16 characters and a zero.
  std::vector<uint8_t> record(kV2RecordBytes, 0);
  std::memcpy(record.data(), identity.data(), identity.size());
  record[20] = 0x5a;  // reserved, preserved
  for (int i = 0; i < 16; ++i) record[39 + i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 16; ++i) record[55 + i] = static_cast<uint8_t>(16 + i);
  std::memcpy(record.data() + 71, self_hosted.data(), self_hosted.size());
  return record;
}

// Wraps an 88-byte record in the clear v3 layout: an 8-byte header, the old record at 8 to 95,
// zeros up to 443, and a checksum of those first 444 bytes in the last four.
std::vector<uint8_t> ClearV3(const std::vector<uint8_t>& v2) {
  std::vector<uint8_t> record(kV3RecordBytes, 0);
  std::memcpy(record.data(), "XBV3", 4);
  record[4] = 3;
  std::copy(v2.begin(), v2.end(), record.begin() + 8);
  const uint32_t sum = Fnv1a(std::span(record.data(), 444));
  // Stored least significant byte first whatever the host's byte order: a sum of 0x11223344
  // becomes 44 33 22 11.
  for (int i = 0; i < 4; ++i) record[444 + i] = static_cast<uint8_t>(sum >> (8 * i));
  return record;
}

// Managers made in a test keep references to record_, config_ and stores_, so they must not
// outlive the fixture; as locals of the test body they are gone before it.
class SettingsManagerTest : public ::testing::Test {
 protected:
  SettingsManagerTest() { record_.cache_directory = temp_.Path() / "cache"; }

  fs::path Cache(const char* name) const { return record_.cache_directory / name; }

  // Stands in for a restart of the program. The history key and IV are left in the record, and an
  // earlier manager that is still alive sees the blanked identities too.
  std::unique_ptr<SettingsManager> Make() {
    record_.active_identity.clear();
    record_.self_hosted_identity.clear();
    record_.device_id.clear();
    record_.device_password.clear();
    return std::make_unique<SettingsManager>(record_, config_, stores_);
  }

  // The clear record inside the enciphered cache file.
  std::vector<uint8_t> OpenCache() {
    // The 480 bytes are a 4-byte header, a 12-byte nonce at 4, 448 bytes of ciphertext at 16 and a
    // 16-byte tag at 464.
    const std::vector<uint8_t> sealed = ReadBytes(Cache(kCacheV3File));
    EXPECT_EQ(sealed.size(), 480u);
    std::vector<uint8_t> key;
    EXPECT_TRUE(cs::Read(cs::SecretKind::kConnection, kCacheKeyAccount, key));
    std::vector<uint8_t> out(kV3RecordBytes);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    // The order matters for GCM: the header goes in first with a null output, as authenticated but
    // unenciphered data, and the tag must be set before the final call, which is the one that
    // fails on a mismatch.
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), sealed.data() + 4) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &length, sealed.data(), 4) == 1 &&
              EVP_DecryptUpdate(ctx, out.data(), &length, sealed.data() + 16, 448) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(sealed.data() + 464)) == 1 &&
              EVP_DecryptFinal_ex(ctx, out.data() + length, &length) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok);
    return out;
  }

  // Declared first and so destroyed last: the folder is still there while the members below are
  // torn down.
  testing::TempDir temp_{"bv-settings"};
  testing::MemorySecretBackend backend_;
  testing::FakeSettingsConfig config_;
  testing::FakeRecentConnectionStoreFactory stores_;
  SettingsRecord record_;
};

TEST_F(SettingsManagerTest, FirstRunWritesOnlyTheEncipheredCacheAndReloads) {
  auto manager = Make();
  // Finding no cache gives -1 even though this same call creates the file, so the result tells
  // whether earlier state was read, not whether the cache is usable.
  EXPECT_EQ(manager->Load(), -1);
  ASSERT_EQ(stores_.created.size(), 1u);
  EXPECT_EQ(stores_.created[0]->folder, record_.cache_directory / "thumbnails");
  EXPECT_EQ(stores_.created[0]->key, record_.history_key);
  EXPECT_NE(record_.history_key, HistoryBytes{});
  EXPECT_TRUE(fs::exists(Cache(kCacheV3File)));
  EXPECT_FALSE(fs::exists(Cache(kCacheV2File)));
  EXPECT_FALSE(fs::exists(Cache(kCacheV1File)));
  struct stat st {};
  ASSERT_EQ(::stat(Cache(kCacheV3File).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  record_.active_identity = "123456789@abc123";
  record_.self_hosted_identity = "555000111@zz";
  ASSERT_EQ(manager->Save(), 0);
  const std::vector<uint8_t> file = ReadBytes(Cache(kCacheV3File));
  EXPECT_FALSE(Contains(file, "123456789")) << "no identity in clear";
  EXPECT_FALSE(Contains(file, "XBV3"));
  // The record inside keeps the layout of every field.
  const std::vector<uint8_t> inner = OpenCache();
  EXPECT_EQ(std::string(inner.begin(), inner.begin() + 4), "XBV3");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(inner.data() + 8)), "123456789@abc123");
  // The older record starts at byte 8 of the new one, so its offsets shift by 8: the key lies at
  // 47, the IV at 63 and the self-hosted identity at 79.
  EXPECT_TRUE(std::equal(record_.history_key.begin(), record_.history_key.end(), inner.begin() + 8 + 39));
  EXPECT_TRUE(std::equal(record_.history_iv.begin(), record_.history_iv.end(), inner.begin() + 8 + 55));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(inner.data() + 8 + 71)), "555000111@zz");

  // Copied because the next Load() writes into the same record_.
  const HistoryBytes key = record_.history_key;
  auto again = Make();
  EXPECT_EQ(again->Load(), 0);
  EXPECT_EQ(record_.active_identity, "123456789@abc123");
  EXPECT_EQ(record_.device_id, "123456789");
  EXPECT_EQ(record_.device_password, "abc123");
  EXPECT_EQ(record_.history_key, key);
  EXPECT_EQ(record_.language, 1);
  EXPECT_EQ(record_.codec, 2);
  EXPECT_TRUE(record_.applied_autostart);
  EXPECT_EQ(record_.file_transfer_save_path_field, "/home/user/Downloads");
  // Load() has split the active identity into ID and password; this call replaces both with the
  // halves of the self-hosted one.
  EXPECT_TRUE(again->SelectSelfHostedIdentity());
  EXPECT_EQ(record_.device_id, "555000111");
  EXPECT_EQ(record_.device_password, "zz");
}

struct MigrationCase {
  const char* name;
  std::vector<std::pair<const char*, std::vector<uint8_t>>> files;
  std::string identity;       // expected after Load
  std::string self_hosted;    // expected after Load
};

// Test names, not bytes, in test listings.
void PrintTo(const MigrationCase& c, std::ostream* os) { *os << c.name; }

class SettingsMigrationTest : public SettingsManagerTest, public ::testing::WithParamInterface<MigrationCase> {};

TEST_P(SettingsMigrationTest, MigratesAndErasesClearFiles) {
  // Load() has not run yet, so the folder has to be made here for WriteBytes to succeed.
  fs::create_directories(record_.cache_directory);
  for (const auto& [name, bytes] : GetParam().files) WriteBytes(Cache(name), bytes);
  auto manager = Make();
  EXPECT_EQ(manager->Load(), 0);
  EXPECT_EQ(record_.active_identity, GetParam().identity);
  EXPECT_EQ(record_.self_hosted_identity, GetParam().self_hosted);
  // V2Record puts i in key byte i and 16 + i in IV byte i, so 5 and 21 show that the old history
  // key was carried over and not generated anew.
  EXPECT_EQ(record_.history_key[5], 5);
  EXPECT_EQ(record_.history_iv[5], 21);
  EXPECT_FALSE(fs::exists(Cache(kCacheV2File)));
  EXPECT_FALSE(fs::exists(Cache(kCacheV1File)));
  EXPECT_FALSE(Contains(ReadBytes(Cache(kCacheV3File)), GetParam().identity));
  // The clear files are gone by now, so this second load can succeed only from the enciphered
  // file.
  auto reread = Make();
  EXPECT_EQ(reread->Load(), 0);
  EXPECT_EQ(record_.active_identity, GetParam().identity);
}

// Takes its input by value, so the shared constants passed in stay unchanged.
std::vector<uint8_t> Flipped(std::vector<uint8_t> bytes, size_t at) {
  bytes[at] ^= 1;
  return bytes;
}

// Also shortens: a size below the current one cuts the tail, and the 0xee filler is used just for
// growth.
std::vector<uint8_t> Grown(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size, 0xee);
  return bytes;
}

const std::vector<uint8_t> kV2 = V2Record("123456789@abc123", "555000111@zz");
// A decoy for the cases with two files: if the wrong one were taken, the identity would read
// "987654321@old".
const std::vector<uint8_t> kV2Other = V2Record("987654321@old", "");

// The v1 slice ends with byte 71, the first '5' of the self-hosted identity, yet the expected
// value is empty: that byte must not be taken for one. Growing a clear v3 to 500 bytes leaves its
// checksum over the first 444 intact, so it still counts. Cutting it to 447 loses a checksum byte,
// and flipping byte 30 changes data under the checksum; both must fall back to the v2 file.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsMigrationTest,
    ::testing::Values(
        MigrationCase{"from_v2", {{kCacheV2File, kV2}}, "123456789@abc123", "555000111@zz"},
        MigrationCase{"from_v1", {{kCacheV1File, std::vector<uint8_t>(kV2.begin(), kV2.begin() + 72)}},
                      "123456789@abc123", ""},
        MigrationCase{"clear_v3_wins", {{kCacheV3File, ClearV3(kV2)}, {kCacheV2File, kV2Other}}, "123456789@abc123",
                      "555000111@zz"},
        MigrationCase{"clear_v3_with_trailing_bytes", {{kCacheV3File, Grown(ClearV3(kV2), 500)}},
                      "123456789@abc123", "555000111@zz"},
        MigrationCase{"short_v3_falls_back",
                      {{kCacheV3File, Grown(ClearV3(kV2Other), kV3RecordBytes - 1)},
                       {kCacheV2File, kV2}},
                      "123456789@abc123",
                      "555000111@zz"},
        MigrationCase{"flipped_v3_falls_back", {{kCacheV3File, Flipped(ClearV3(kV2Other), 30)}, {kCacheV2File, kV2}},
                      "123456789@abc123", "555000111@zz"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsManagerTest, RecordInsideTheCacheMatchesTheGoldenLayout) {
  auto manager = Make();
  manager->Load();
  // Load() has filled in a key and IV that differ from run to run, so fixed values replace them to
  // make the record reproducible. A save takes them from the runtime record.
  for (int i = 0; i < 16; ++i) {
    record_.history_key[i] = static_cast<uint8_t>(i);
    record_.history_iv[i] = static_cast<uint8_t>(16 + i);
  }
  record_.active_identity = "123456789@abc123";
  record_.self_hosted_identity = "555000111@zz";
  // Staging saves the whole record, so no separate Save() is needed before the comparison.
  ASSERT_TRUE(manager->StagePendingPasswordChange("123456789@newpw", false, "signal.example", 9099, "req-1"));
  std::ifstream in(fs::path(BV_SETTINGS_TESTDATA) / "credential_cache_v3_record.golden.hex");
  std::string hex;
  for (std::string line; std::getline(in, line);) hex += line;
  std::vector<uint8_t> golden;
  ASSERT_TRUE(trust::DecodeLowerHex(hex, golden));
  EXPECT_EQ(OpenCache(), golden);
}

TEST_F(SettingsManagerTest, InvalidEncipheredCacheIsMovedAsideNotDestroyed) {
  auto manager = Make();
  manager->Load();
  record_.active_identity = "123456789@abc123";
  ASSERT_EQ(manager->Save(), 0);
  // Byte 100 lies in the ciphertext (16 to 463), so the flip makes the GCM tag check fail although
  // size and header are still right.
  const std::vector<uint8_t> tampered = Flipped(ReadBytes(Cache(kCacheV3File)), 100);
  WriteBytes(Cache(kCacheV3File), tampered);
  auto reread = Make();
  EXPECT_EQ(reread->Load(), -1);
  EXPECT_EQ(ReadBytes(fs::path(Cache(kCacheV3File).string() + ".invalid")), tampered);
}

TEST_F(SettingsManagerTest, WithoutACredentialStoreNothingIsWrittenAndAStagedChangeSurvives) {
  backend_.available = false;
  auto first = Make();
  EXPECT_EQ(first->Load(), -1);
  EXPECT_FALSE(fs::exists(Cache(kCacheV3File)));
  record_.active_identity = "123456789@abc123";
  // A direct Save() reports the absent store as a failure; the in-memory callers tested further
  // down count the same outcome as kept.
  EXPECT_EQ(first->Save(), -1);
  EXPECT_FALSE(fs::exists(Cache(kCacheV3File)));

  backend_.available = true;
  auto manager = Make();
  manager->Load();
  record_.active_identity = "123456789@abc123";
  ASSERT_TRUE(manager->StagePendingPasswordChange("123456789@newpw", false, "signal.example", 9099, "req-1"));
  const std::vector<uint8_t> staged = ReadBytes(Cache(kCacheV3File));
  // The store goes away (locked, no bus): the cache is kept as it is.
  backend_.locked = true;
  {
    cs::ScopedPromptPolicy quiet(cs::PromptPolicy::NeverPrompt);
    auto blocked = Make();
    // Make() has just blanked the identities, so a save that got through here would replace the
    // staged change with an almost empty record. The manager must refuse to write until it has
    // read the existing file.
    EXPECT_EQ(blocked->Load(), -1);
    EXPECT_EQ(blocked->Save(), -1);
  }
  EXPECT_EQ(ReadBytes(Cache(kCacheV3File)), staged);
  backend_.locked = false;
  auto recovered = Make();
  EXPECT_EQ(recovered->Load(), 0);
  std::string request;
  EXPECT_EQ(recovered->PendingPasswordChange(false, "signal.example", 9099, &request), "123456789@newpw");
  EXPECT_EQ(request, "req-1");
}

TEST_F(SettingsManagerTest, WithoutASecretServiceTheIdentityAndAChangeLiveInMemoryForTheRun) {
  backend_.available = false;
  testing::LogCapture log;
  auto manager = Make();
  manager->Load();
  // Repeated logins with the same identity must not repeat the message, hence three rounds and a
  // count of one below.
  for (int login = 0; login < 3; ++login) manager->PersistSelfHostedIdentity("123456789@abc123");
  EXPECT_FALSE(log.Contains("Failed to persist self-hosted identity atomically"));
  int told = 0;
  // Adds 1 for each matching line, since the comparison converts to 0 or 1.
  for (const std::string& line : log.Lines()) told += line.find("kept for this run only") != std::string::npos;
  EXPECT_EQ(told, 1) << "one line says why nothing is kept";
  EXPECT_TRUE(manager->TakeKeptForThisRunNotice());
  EXPECT_FALSE(manager->TakeKeptForThisRunNotice()) << "one notice per run";
  EXPECT_TRUE(manager->KeptForThisRunOnly());

  // A reconnection logs in under the same ID; a change stages in memory.
  ASSERT_TRUE(manager->SelectSelfHostedIdentity());
  EXPECT_EQ(record_.device_id, "123456789");
  EXPECT_EQ(record_.device_password, "abc123");
  ASSERT_TRUE(manager->StagePendingPasswordChange("123456789@new456", true, "self.example", 7000, "req-1"));
  EXPECT_EQ(manager->PendingPasswordChange(true, "self.example", 7000), "123456789@new456");
  // The change was staged as self-hosted, so the commit puts it into the self-hosted identity,
  // which the next selection splits into ID and password.
  ASSERT_TRUE(manager->CommitPendingPasswordChange());
  ASSERT_TRUE(manager->SelectSelfHostedIdentity());
  EXPECT_EQ(record_.device_password, "new456");
  ASSERT_TRUE(manager->StagePendingPasswordChange("123456789@third7", true, "self.example", 7000, "req-2"));
  EXPECT_TRUE(manager->ClearPendingPasswordChange());
  EXPECT_EQ(manager->PendingPasswordChange(true, "self.example", 7000), "");

  // Nothing of it reached the disk, in any form.
  for (const auto& entry : fs::recursive_directory_iterator(record_.cache_directory)) {
    if (!entry.is_regular_file()) continue;
    const std::vector<uint8_t> bytes = ReadBytes(entry.path());
    const std::string text(bytes.begin(), bytes.end());
    // Searches for the password parts alone, which would also catch one stored apart from its ID.
    for (const char* secret : {"abc123", "new456", "third7"})
      EXPECT_EQ(text.find(secret), std::string::npos) << entry.path();
  }
  EXPECT_FALSE(fs::exists(Cache(kCacheV3File)));

  // A store that is there but refuses (locked) still fails the save.
  backend_.available = true;
  // Only an absent store lets memory stand in for the file. A locked one may open later, so the
  // stage is refused and no notice is raised.
  backend_.locked = true;
  cs::ScopedPromptPolicy quiet(cs::PromptPolicy::NeverPrompt);
  auto locked = Make();
  locked->Load();
  EXPECT_FALSE(locked->StagePendingPasswordChange("123456789@lockd1", true, "self.example", 7000, "req-3"));
  EXPECT_FALSE(locked->TakeKeptForThisRunNotice());
}

TEST_F(SettingsManagerTest, PasswordChangeLifecycle) {
  auto manager = Make();
  manager->Load();
  record_.active_identity = "123456789@abc123";
  ASSERT_EQ(manager->Save(), 0);
  // Just past the upper limits: 17 characters of identity, 256 of host and 64 of request ID are
  // refused, as are empty strings and ports below 1.
  const std::vector<std::tuple<std::string, std::string, int32_t, std::string>> refused = {
      {"", "h", 1, "r"}, {std::string(17, 'a'), "h", 1, "r"}, {"a", "", 1, "r"}, {"a", std::string(256, 'h'), 1, "r"},
      {"a", "h", 0, "r"}, {"a", "h", -1, "r"},  {"a", "h", 1, ""},                {"a", "h", 1, std::string(64, 'r')}};
  for (const auto& [identity, host, port, request] : refused)
    EXPECT_FALSE(manager->StagePendingPasswordChange(identity, false, host, port, request)) << identity << host;
  ASSERT_TRUE(manager->StagePendingPasswordChange("123456789@newpw", true, "self.example", 7000, "req-1"));
  const std::vector<uint8_t> staged = ReadBytes(Cache(kCacheV3File));
  // One change may be pending at a time, and the request ID decides who owns it: "req-2" is turned
  // away, while "req-1" may replace its own identity in the next call.
  EXPECT_FALSE(manager->StagePendingPasswordChange("123456789@other", true, "self.example", 7000, "req-2"));
  EXPECT_EQ(ReadBytes(Cache(kCacheV3File)), staged) << "a refused stage does not rewrite the file";
  EXPECT_TRUE(manager->StagePendingPasswordChange("123456789@again", true, "self.example", 7000, "req-1"));
  // A lookup must match the server kind, host and port it was staged with, and the host is
  // compared case-sensitively.
  EXPECT_EQ(manager->PendingPasswordChange(false, "self.example", 7000), "");
  EXPECT_EQ(manager->PendingPasswordChange(true, "Self.example", 7000), "");
  EXPECT_EQ(manager->PendingPasswordChange(true, "self.example", 7000), "123456789@again");
  ASSERT_TRUE(manager->CommitPendingPasswordChange());
  EXPECT_EQ(record_.self_hosted_identity, "123456789@again");
  EXPECT_EQ(record_.device_password, "again");
  EXPECT_EQ(manager->PendingPasswordChange(true, "self.example", 7000), "");
  // With nothing pending a commit still succeeds, so a caller may repeat it.
  EXPECT_TRUE(manager->CommitPendingPasswordChange());
  ASSERT_TRUE(manager->StagePendingPasswordChange("123456789@x", false, "h", 1, "r"));
  backend_.fail_stores = true;
  backend_.locked = true;
  {
    cs::ScopedPromptPolicy quiet(cs::PromptPolicy::NeverPrompt);
    // Clearing has to save, and the locked store withholds the cache key. The pending change must
    // then come back in memory, or it would vanish now and reappear from disk at the next start.
    EXPECT_FALSE(manager->ClearPendingPasswordChange());
  }
  // Only the lock is lifted; fail_stores stays set while the clear below succeeds, so that save
  // manages with the key already kept.
  backend_.locked = false;
  EXPECT_EQ(manager->PendingPasswordChange(false, "h", 1), "123456789@x") << "a failed clear keeps memory and disk equal";
  EXPECT_TRUE(manager->ClearPendingPasswordChange());
  EXPECT_EQ(manager->PendingPasswordChange(false, "h", 1), "");
}

TEST_F(SettingsManagerTest, IdentitySplit) {
  auto manager = Make();
  manager->Load();
  // The ID is cut to 9 characters and the password to 6: "1234567890123456" without an '@' gives
  // "123456789" and no password, and "12@abcdefgh" gives "12" and "abcdef".
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"1234567890123456", "123456789", ""}, {"12@abcdefgh", "12", "abcdef"}, {"", "", ""}, {"@pw", "", "pw"}};
  for (const auto& [identity, id, password] : cases) {
    // One manager serves all four cases, so the empty identity also checks that the values of the
    // case before are cleared. "@pw" returns false for want of an ID, yet its password is still
    // set.
    record_.active_identity = identity;
    EXPECT_EQ(manager->SelectActiveIdentity(), !id.empty());
    EXPECT_EQ(record_.device_id, id) << identity;
    EXPECT_EQ(record_.device_password, password) << identity;
  }
}

TEST(WriteFileDurablyTest, ReplacesAtomicallyOwnerOnly) {
  testing::TempDir temp{"bv-durable"};
  // Neither "a" nor "b" exists, so the first write has to create both.
  const fs::path path = temp.Path() / "a" / "b" / "file";
  const uint8_t first[] = {1, 2, 3};
  const uint8_t second[] = {4};
  ASSERT_TRUE(WriteFileDurably(path, first, sizeof(first)));
  ASSERT_TRUE(WriteFileDurably(path, second, sizeof(second)));
  // The second write is shorter than the first; bytes 2 and 3 surviving would mean the file was
  // overwritten in place.
  EXPECT_EQ(ReadBytes(path), std::vector<uint8_t>{4});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A single entry in the folder shows that no temporary file stayed behind after the two writes.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
  // A directory where the file should go: nothing replaced, no temporary left.
  fs::create_directories(temp.Path() / "dir");
  EXPECT_FALSE(WriteFileDurably(temp.Path() / "dir", first, sizeof(first)));
  // The two entries are "a" from the writes above and "dir"; a third would be a leftover
  // temporary.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.Path()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace brennvale
