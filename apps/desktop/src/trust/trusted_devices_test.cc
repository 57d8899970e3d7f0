/*
 * Runs the store against real files in a temporary folder and checks both what it returns and what
 * it leaves on disk. Most store tests first write a list, an identity or both, then open the
 * store, since the constructor is what reads, migrates or refuses them. Later steps compare the
 * object's map with the file, and use inode numbers to tell a replaced file from an untouched one.
 * Tables cover start-up outcomes, list contents, pairing text and proof reasons. Known Ed25519
 * keys make signatures and pairing text comparable as exact strings.
 */
#include "trust/trusted_devices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "shell/testing/temp_dir.h"
#include "trust/device_identity_store.h"

namespace brennvale {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// RFC 8032 section 7.1, TEST 1 and TEST 2.
constexpr char kRfcSecret1[] = "9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f";
// Belongs to kRfcSecret1, so a store seeded with that secret must report exactly this key.
constexpr char kRfcPublic1[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// Signature over the empty message.
constexpr char kRfcSignature1[] =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
    "655141438e7a100b";
constexpr char kRfcPublic2[] = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
// Signature over the single byte 0x72.
constexpr char kRfcSignature2[] =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
    "b00d291612bb0c00";
// Well-formed but different from kRfcSecret1, so a clash between the two is about the keys and not
// about their form.
constexpr char kOtherSecret[] = "4cc0bbe6d2fb48242cf0f6ae9e468999c0b87fd57e9eccb90b6ea340e32da108";

// One message shared by several refusals: conflicting keys, a key where none belongs, a key in the
// wrong form and broken JSON.
constexpr char kInvalid[] = "Invalid or unavailable trusted device identity";
constexpr char kListMissing[] = "Trusted device list is missing from an existing installation; restore the original list";

// A file that can't be opened gives an empty string, not an error; parsing that as JSON then
// throws.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so the text is flushed and the file closed before the mode is set to
// 0600.
void WritePrivate(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  { std::ofstream(path, std::ios::binary) << text; }
  ::chmod(path.c_str(), 0600);
}

// Replacing a file by rename gives it another inode, so an unchanged number shows that no
// replacement took place. A rewrite in place would not show up here.
ino_t Inode(const fs::path& path) {
  struct stat st {};
  // lstat looks at the path itself and doesn't follow a symbolic link. On failure the test is
  // marked failed and the zeroed struct gives 0.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

mode_t Mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // Drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
  return st.st_mode & 07777;
}

// Zero padding makes text order equal to number order for non-negative values. Key(500) is 61
// zeros followed by 1f4. The buffer holds 64 digits and the terminator.
std::string Key(int i) {
  char buffer[65];
  std::snprintf(buffer, sizeof(buffer), "%064x", i);
  return buffer;
}

// Points into the caller's text without copying. A temporary string works as an argument because
// it lives until the end of the full expression.
std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The members are public because the setup functions in the start-up table reach them from outside
// the class.
class TrustedDevicesTest : public ::testing::Test {
 public:
  // Each call reads the folders afresh, so a second call stands for a restart.
  std::unique_ptr<TrustedDevices> Open(bool restricted = false) {
    return std::make_unique<TrustedDevices>(store_, cache_, restricted);
  }
  // Returns an empty string when the store starts. The opened object is dropped at once, but what
  // it wrote to disk stays.
  std::string OpenError(bool restricted = false) {
    try {
      Open(restricted);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  json Identity() { return json::parse(ReadText(store_ / kDeviceIdentityFile)); }
  json List() { return json::parse(ReadText(store_ / kTrustedDevicesFile)); }
  void WriteList(const json& list) { WritePrivate(store_ / kTrustedDevicesFile, list.dump(2)); }
  void WriteIdentity(const fs::path& dir, const json& doc) { WritePrivate(dir / kDeviceIdentityFile, doc.dump()); }
  // Builds entries id0, id1 and so on with ascending keys. A version 1 list also needs a
  // private_key, which the caller adds where the test calls for it.
  static json ListOf(int count, int version = 2) {
    json devices = json::array();
    for (int i = 0; i < count; ++i)
      devices.push_back({{"device_id", "id" + std::to_string(i)}, {"name", "n"}, {"public_key", Key(i)}});
    return {{"devices", devices}, {"version", version}};
  }

  // Must stay above store_ and cache_, whose initialisers call temp_.Path(); members are
  // initialised in the order of declaration.
  testing::TempDir temp_{"bv-trusted"};
  fs::path store_ = temp_.Path() / "config" / "trusted-devices";
  fs::path cache_ = temp_.Path() / "cache";
};

TEST_F(TrustedDevicesTest, FirstStartCreatesKeyAndEmptyListOwnerOnly) {
  auto store = Open();
  EXPECT_TRUE(IsLowerHex64(store->PublicKey()));
  // Pins the exact bytes: sorted member names, an indent of two spaces and no newline at the end.
  EXPECT_EQ(ReadText(store_ / kTrustedDevicesFile), "{\n  \"devices\": [],\n  \"version\": 2\n}");
  const json identity = Identity();
  // The identity file has its own version number, 1, independent of the list's 2.
  EXPECT_EQ(identity["version"], 1);
  EXPECT_EQ(identity["trusted_devices_initialized"], true);
  EXPECT_TRUE(IsLowerHex64(identity["trust_private_key"].get<std::string>()));
  // The whole mode is compared, so a single permission bit for group or others fails the test.
  EXPECT_EQ(Mode(store_), 0700u);
  EXPECT_EQ(Mode(store_ / kTrustedDevicesFile), 0600u);
  EXPECT_EQ(Mode(store_ / kDeviceIdentityFile), 0600u);
  // The same key on the next start.
  const std::string key = store->PublicKey();
  // Dropping the first object means that the key must come from disk. The restricted start
  // succeeds now because the list exists.
  store.reset();
  EXPECT_EQ(Open(true)->PublicKey(), key);
}

// A restricted start without a list is refused before a key or a marker is written, so the folder
// still looks like a first start afterwards.
TEST_F(TrustedDevicesTest, FirstStartWithRestrictionCreatesNothing) {
  EXPECT_EQ(OpenError(true),
            "Trusted device list is missing while restrictions are enabled; restore the original configuration");
  EXPECT_TRUE(fs::is_directory(store_));
  EXPECT_TRUE(fs::is_empty(store_));
}

// The first start left trusted_devices_initialized set to true. That marker tells a deleted list
// from a new installation; without it the next start would quietly begin with an empty list.
TEST_F(TrustedDevicesTest, DeletedListRefusesTheNextStart) {
  Open();
  fs::remove(store_ / kTrustedDevicesFile);
  EXPECT_EQ(OpenError(false), kListMissing);
}

// One row of the start-up outcome table.
struct StartCase {
  const char* name;
  // Prepares the folders and runs before the store is opened for the first time.
  std::function<void(TrustedDevicesTest&)> setup;
  bool restricted;
  const char* error;  // empty: starts
  const char* public_key;  // expected when it starts; nullptr: any
};

class TrustedDevicesStartTest : public TrustedDevicesTest, public ::testing::WithParamInterface<StartCase> {};

// On success the store is opened twice. The first start does the creating or migrating, and the
// second proves that the files it left can be loaded again.
TEST_P(TrustedDevicesStartTest, Outcome) {
  const StartCase& c = GetParam();
  c.setup(*this);
  const std::string error = OpenError(c.restricted);
  EXPECT_EQ(error, c.error);
  // A refused start has no promised files, so the checks below don't apply to it.
  if (!error.empty()) return;
  auto store = Open(c.restricted);
  if (c.public_key) {
    EXPECT_EQ(store->PublicKey(), c.public_key);
  }
  const json list = List();
  EXPECT_EQ(list["version"], 2);
  // Holds after a version 1 migration too: the key has to end up in the identity file and leave
  // the list.
  EXPECT_FALSE(list.contains("private_key"));
  EXPECT_EQ(Identity()["trusted_devices_initialized"], true);
}

// A null key or an empty marker leaves the member out, which is a different case from a marker
// that is present and false.
json IdentityWith(const char* key, std::optional<bool> marker) {
  json doc = {{"version", 1}};
  if (key) doc["trust_private_key"] = key;
  if (marker) doc["trusted_devices_initialized"] = *marker;
  return doc;
}

// With the list missing, a start succeeds when there is no identity at all or its marker is false,
// and then only without restriction. A missing marker is treated like true. With the list present,
// the key must come from the identity, the old identity folder or a version 1 list.
INSTANTIATE_TEST_SUITE_P(
    Table, TrustedDevicesStartTest,
    ::testing::Values(
        StartCase{"NothingPresent", [](auto&) {}, false, "", nullptr},
        StartCase{"IdentityMarkedFalse",
                  [](TrustedDevicesTest& t) { t.WriteIdentity(t.store_, IdentityWith(kRfcSecret1, false)); },
                  false, "", kRfcPublic1},
        StartCase{"IdentityMarkedFalseRestricted",
                  [](TrustedDevicesTest& t) { t.WriteIdentity(t.store_, IdentityWith(kRfcSecret1, false)); },
                  true,
                  "Trusted device list is missing while restrictions are enabled; restore the original configuration",
                  nullptr},
        StartCase{"IdentityMarkedTrueListMissing",
                  [](TrustedDevicesTest& t) { t.WriteIdentity(t.store_, IdentityWith(kRfcSecret1, true)); },
                  false, kListMissing, nullptr},
        StartCase{"IdentityMarkerMissingListMissing",
                  [](TrustedDevicesTest& t) { t.WriteIdentity(t.store_, IdentityWith(kRfcSecret1, {})); },
                  false, kListMissing, nullptr},
        StartCase{"OnlyOldIdentity",
                  [](TrustedDevicesTest& t) { t.WriteIdentity(t.cache_, IdentityWith(kRfcSecret1, true)); },
                  false, kListMissing, nullptr},
        StartCase{"ListAndIdentity",
                  [](TrustedDevicesTest& t) {
                    t.WriteList(TrustedDevicesTest::ListOf(2));
                    // A false marker does no harm once the list exists; the start goes on and
                    // turns it to true.
                    t.WriteIdentity(t.store_, IdentityWith(kRfcSecret1, false));
                  },
                  true, "", kRfcPublic1},
        StartCase{"ListWithoutIdentity",
                  [](TrustedDevicesTest& t) { t.WriteList(TrustedDevicesTest::ListOf(1)); }, false,
                  "Device signing key is missing from an existing installation; restore the original identity",
                  nullptr},
        StartCase{"ListWithIdentityWithoutKey",
                  [](TrustedDevicesTest& t) {
                    t.WriteList(TrustedDevicesTest::ListOf(1));
                    // The file exists but holds no key, which is reported with another message
                    // than a missing file.
                    t.WriteIdentity(t.store_, IdentityWith(nullptr, true));
                  },
                  false, "Persistent device signing key is missing; restore the original identity", nullptr},
        StartCase{"ListWithOldIdentityMigrates",
                  [](TrustedDevicesTest& t) {
                    t.WriteList(TrustedDevicesTest::ListOf(1));
                    // The store folder has no identity, so the key is taken from the old folder.
                    t.WriteIdentity(t.cache_, IdentityWith(kRfcSecret1, true));
                  },
                  false, "", kRfcPublic1},
        StartCase{"VersionOneListMovesItsKey",
                  [](TrustedDevicesTest& t) {
                    json list = TrustedDevicesTest::ListOf(3, 1);
                    // Version 1 kept the signing key inside the list, and no identity file exists
                    // here, so the start has to create one from it.
                    list["private_key"] = kRfcSecret1;
                    t.WriteList(list);
                  },
                  false, "", kRfcPublic1},
        StartCase{"VersionOneListWithDifferentIdentityKey",
                  [](TrustedDevicesTest& t) {
                    json list = TrustedDevicesTest::ListOf(1, 1);
                    list["private_key"] = kRfcSecret1;
                    t.WriteList(list);
                    // Both keys are well-formed but differ. The start is refused instead of
                    // choosing one, since the wrong choice would change the device's public key.
                    t.WriteIdentity(t.store_, IdentityWith(kOtherSecret, true));
                  },
                  false, kInvalid, nullptr},
        StartCase{"VersionTwoListCarryingPrivateKey",
                  [](TrustedDevicesTest& t) {
                    json list = TrustedDevicesTest::ListOf(1);
                    // Refused even though it equals the identity's key: a version 2 list may not
                    // carry the member at all.
                    list["private_key"] = kRfcSecret1;
                    t.WriteList(list);
                    t.WriteIdentity(t.store_, IdentityWith(kRfcSecret1, true));
                  },
                  false, kInvalid, nullptr},
        StartCase{"IdentityKeyNotHex",
                  [](TrustedDevicesTest& t) {
                    t.WriteList(TrustedDevicesTest::ListOf(1));
                    // Uppercase A is a hex digit, but keys must be lowercase. The pointer from
                    // c_str() is good for this call because the temporary outlives it and the JSON
                    // value copies the text.
                    t.WriteIdentity(t.store_, IdentityWith(std::string(64, 'A').c_str(), true));
                  },
                  false, kInvalid, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrustedDevicesTest, VersionOneMigrationKeepsEntriesAndDropsTheKeyFromTheList) {
  json list = ListOf(3, 1);
  list["private_key"] = kRfcSecret1;
  WriteList(list);
  auto store = Open();
  EXPECT_EQ(Identity()["trust_private_key"], kRfcSecret1);
  // Comparing the whole document proves three things at once: the entries are kept, the version is
  // raised to 2 and private_key is gone.
  EXPECT_EQ(List(), ListOf(3, 2));
  EXPECT_EQ(store->List().size(), 3u);
}

// Migration copies the key and doesn't move it, so the old file has to stay the same byte for
// byte.
TEST_F(TrustedDevicesTest, OldIdentityIsCopiedAndLeftInPlace) {
  WriteList(ListOf(1));
  WriteIdentity(cache_, IdentityWith(kRfcSecret1, true));
  const std::string old_text = ReadText(cache_ / kDeviceIdentityFile);
  Open();
  EXPECT_EQ(ReadText(cache_ / kDeviceIdentityFile), old_text);
  EXPECT_EQ(Identity()["trust_private_key"], kRfcSecret1);
}

// With a version 2 list and a true marker there is nothing to bring up to date, so a normal start
// must replace neither file.
TEST_F(TrustedDevicesTest, LoadedMarkerIsNotRewrittenWhenAlreadyTrue) {
  WriteList(ListOf(1));
  WriteIdentity(store_, IdentityWith(kRfcSecret1, true));
  const ino_t identity = Inode(store_ / kDeviceIdentityFile);
  const ino_t list = Inode(store_ / kTrustedDevicesFile);
  Open();
  EXPECT_EQ(Inode(store_ / kDeviceIdentityFile), identity);
  EXPECT_EQ(Inode(store_ / kTrustedDevicesFile), list);
}

TEST_F(TrustedDevicesTest, ListContentRules) {
  struct Case {
    const char* name;
    std::function<json()> list;
    bool starts;
  };
  // Takes the one entry of ListOf(1) and swaps its key and name, so that a row differs from a
  // valid list in one point.
  const auto with_device = [](std::string key, std::string name) {
    json list = ListOf(1);
    list["devices"][0]["public_key"] = key;
    list["devices"][0]["name"] = name;
    return list;
  };
  // Limits are tested on both sides, such as 128 and 129. The UTF-8 name is written as two
  // literals because the hex escape would otherwise swallow the c of "che".
  const Case cases[] = {
      {"128 entries", [] { return ListOf(128); }, true},
      {"129 entries", [] { return ListOf(129); }, false},
      {"duplicate key",
       [] {
         json list = ListOf(2);
         // Key(0) already belongs to the first entry, so two device ids now share one key.
         list["devices"][1]["public_key"] = Key(0);
         return list;
       },
       false},
      {"uppercase key", [&] { return with_device(std::string(64, 'A'), "n"); }, false},
      {"short key", [&] { return with_device(std::string(63, 'a'), "n"); }, false},
      {"name of 128 bytes", [&] { return with_device(Key(1), std::string(128, 'x')); }, true},
      {"name of 129 bytes", [&] { return with_device(Key(1), std::string(129, 'x')); }, false},
      {"name with tab", [&] { return with_device(Key(1), "a\tb"); }, false},
      {"name with DEL", [&] { return with_device(Key(1), "a\x7f"); }, false},
      {"UTF-8 name", [&] { return with_device(Key(1), "K\xc3\xbc" "che"); }, true},
      {"version 3", [] { return ListOf(1, 3); }, false},
      {"version 1 without key", [] { return ListOf(1, 1); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left, including whatever its start wrote.
    fs::remove_all(store_);
    WriteList(c.list());
    // The identity is valid and marked in each row, which leaves the list as the one possible
    // cause of a refusal.
    WriteIdentity(store_, IdentityWith(kRfcSecret1, true));
    const std::string error = OpenError();
    if (c.starts) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
  fs::remove_all(store_);
  // Valid except for the missing closing brace, as after a write that was cut short.
  WritePrivate(store_ / kTrustedDevicesFile, "{\"devices\":[],\"version\":2");
  WriteIdentity(store_, IdentityWith(kRfcSecret1, true));
  EXPECT_EQ(OpenError(), kInvalid);
}

TEST_F(TrustedDevicesTest, AddAndRemoveWriteOnlyRealChangesAndRespectTheLimit) {
  // One below the limit, so the first Add fills the list to 128.
  WriteList(ListOf(127));
  WriteIdentity(store_, IdentityWith(kRfcSecret1, true));
  auto store = Open();
  const TrustedDevice added{Key(500), "laptop", "123456789"};
  store->Add(added);
  // The lookup goes by key: the other name and the empty device id make no difference.
  EXPECT_TRUE(store->IsTrusted({Key(500), "other name", ""}));
  EXPECT_EQ(List()["devices"].size(), 128u);

  const ino_t full = Inode(store_ / kTrustedDevicesFile);
  store->Add(added);  // identical: nothing written
  EXPECT_EQ(Inode(store_ / kTrustedDevicesFile), full);
  // A new key would be entry 129. The refusal must come before the file or the map is touched,
  // which the next checks confirm.
  EXPECT_THROW(store->Add({Key(501), "n", "d"}), std::runtime_error);
  EXPECT_EQ(Inode(store_ / kTrustedDevicesFile), full);
  EXPECT_FALSE(store->IsTrusted({Key(501), "n", "d"}));
  EXPECT_EQ(store->List().size(), 128u);

  store->Add({Key(500), "renamed", "123456789"});  // a replacement fits even when full
  // Key(500) sorts after Key(0) to Key(126), so the entry is last in the map and has index 127 in
  // the file.
  EXPECT_EQ(store->List().back().name, "renamed");
  EXPECT_EQ(List()["devices"][127]["name"], "renamed");

  const ino_t before_remove = Inode(store_ / kTrustedDevicesFile);
  // An unknown key is neither an error nor a reason to write.
  store->Remove(Key(999));
  EXPECT_EQ(Inode(store_ / kTrustedDevicesFile), before_remove);
  store->Remove(Key(500));
  EXPECT_FALSE(store->IsTrusted(added));
  EXPECT_EQ(List()["devices"].size(), 127u);

  // The byte 0xff passes the label's byte rule but isn't UTF-8. nlohmann::json reports that while
  // dumping with an exception that isn't a std::runtime_error, so Add has to turn it into one.
  for (const TrustedDevice& bad : {TrustedDevice{std::string(64, 'A'), "n", "d"},
                                   TrustedDevice{Key(1), std::string(129, 'n'), "d"}, TrustedDevice{Key(1), "n", "\n"},
                                   TrustedDevice{Key(1), "\xff", "d"}}) {
    EXPECT_THROW(store->Add(bad), std::runtime_error);
  }
  EXPECT_EQ(store->List().size(), 127u);
  EXPECT_EQ(List()["devices"].size(), 127u);
}

// Four threads add 20 keys each from separate ranges (0 to 19, 100 to 119 and so on) and then
// remove their first: 80 added, 4 removed, 76 left.
TEST_F(TrustedDevicesTest, ConcurrentChangesAllLandInMapAndFile) {
  auto store = Open();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    writers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) store->Add({Key(t * 100 + i), "n", "d"});
      store->Remove(Key(t * 100));
    });
  }
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      const auto list = store->List();
      // 80 is the most that can exist at once, even if no thread has removed its key yet.
      EXPECT_LE(list.size(), 80u);
      (void)store->IsTrusted({Key(1), "", ""});
    }
  });
  for (auto& w : writers) w.join();
  reader.join();
  EXPECT_EQ(store->List().size(), 76u);
  // The file must match the map as well. If changes were saved out of order, an older snapshot
  // could land last and lose entries.
  EXPECT_EQ(List()["devices"].size(), 76u);
  EXPECT_FALSE(store->IsTrusted({Key(100), "", ""}));
  EXPECT_TRUE(store->IsTrusted({Key(101), "", ""}));
}

TEST_F(TrustedDevicesTest, FailedWriteLeavesTheMapUnchanged) {
  auto store = Open();
  // A non-empty folder in the list's place makes the final rename fail,
  // also for a privileged user.
  fs::remove(store_ / kTrustedDevicesFile);
  fs::create_directories(store_ / kTrustedDevicesFile / "blocker");
  EXPECT_THROW(store->Add({Key(1), "n", "d"}), std::runtime_error);
  // If the map kept the device after a failed write, it would be trusted until the next start and
  // then disappear.
  EXPECT_TRUE(store->List().empty());
  EXPECT_FALSE(store->IsTrusted({Key(1), "n", "d"}));
}

TEST_F(TrustedDevicesTest, RfcVectorsSignAndVerify) {
  // The false marker lets the store start without a list while using a known key.
  WriteIdentity(store_, IdentityWith(kRfcSecret1, false));
  auto store = Open();
  EXPECT_EQ(store->PublicKey(), kRfcPublic1);
  // Ed25519 signatures are deterministic, so the result can be compared with the published text
  // instead of just being verified.
  EXPECT_EQ(store->Sign({}), kRfcSignature1);
  EXPECT_EQ(TrustedDevices::VerifySignature(kRfcPublic1, {}, kRfcSignature1), kProofOk);
  const uint8_t message2[] = {0x72};
  EXPECT_EQ(TrustedDevices::VerifySignature(kRfcPublic2, message2, kRfcSignature2), kProofOk);
  EXPECT_TRUE(TrustedDevices::IsValidSignature(kRfcPublic2, message2, kRfcSignature2));
  // The signature is well-formed but covers another message, so the reason is a failed check and
  // not malformed input.
  EXPECT_EQ(TrustedDevices::VerifySignature(kRfcPublic1, message2, kRfcSignature1), kProofInvalidSignature);

  std::string upper = kRfcSignature1;
  // Still the same bytes once decoded, yet refused: a signature has one accepted spelling, in
  // lowercase.
  upper[0] = 'E';
  EXPECT_EQ(TrustedDevices::VerifySignature(kRfcPublic1, {}, upper), kProofMalformed);
  // Cuts off two digits, which is one byte, leaving 126 instead of 128.
  EXPECT_EQ(TrustedDevices::VerifySignature(kRfcPublic1, {}, std::string(kRfcSignature1).substr(2)), kProofMalformed);
  EXPECT_EQ(TrustedDevices::VerifySignature(std::string(kRfcPublic1).substr(2), {}, kRfcSignature1), kProofMalformed);
}

TEST_F(TrustedDevicesTest, PairingTextRoundTripsAndIsCompact) {
  WriteIdentity(store_, IdentityWith(kRfcSecret1, false));
  auto store = Open();
  const std::string code = store->EncodePairingCode("123456789", "host \"one\"");
  // Compact output with sorted member names. The quotation marks in the name test the escaping.
  EXPECT_EQ(code, std::string(R"({"device_id":"123456789","name":"host \"one\"","public_key":")") + kRfcPublic1 +
                      R"(","type":"brennvale-pairing","version":1})");
  const auto decoded = TrustedDevices::DecodePairingCode(Bytes(code));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (TrustedDevice{kRfcPublic1, "host \"one\"", "123456789"}));
  EXPECT_TRUE(TrustedDevices::DecodePairingCode(Bytes(store->EncodePairingCode("", ""))).has_value());
  EXPECT_TRUE(TrustedDevices::DecodePairingCode(Bytes(store->EncodePairingCode("", std::string(128, 'n')))));
  // One byte over the label limit is refused while encoding, so no code is produced that the other
  // side would reject.
  EXPECT_THROW(store->EncodePairingCode("", std::string(129, 'n')), std::runtime_error);
  EXPECT_THROW(store->EncodePairingCode("a\tb", ""), std::runtime_error);
}

TEST(PairingCodeTest, DecodingRefusesEverythingElse) {
  const json good = {{"device_id", "1"}, {"name", "n"}, {"public_key", kRfcPublic1},
                     {"type", "brennvale-pairing"}, {"version", 1}};
  // Assigning to a name that isn't there adds it, which is how the first row gets its sixth
  // member.
  const auto changed = [&](const char* key, json value) {
    json code = good;
    code[key] = std::move(value);
    return code.dump();
  };
  json without_name = good;
  without_name.erase("name");
  // The rows keep to one deviation. Version 1.0 is refused although it equals 1 as a number, and
  // the array has five elements to match the member count without being an object.
  const std::pair<const char*, std::string> cases[] = {
      {"sixth member", changed("comment", "hi")},
      {"version 1.0", changed("version", 1.0)},
      {"version as string", changed("version", "1")},
      {"version 2", changed("version", 2)},
      {"type in other case", changed("type", "Brennvale-pairing")},
      {"uppercase key", changed("public_key", std::string(64, 'A'))},
      {"name of 129 bytes", changed("name", std::string(129, 'n'))},
      {"name not a string", changed("name", 5)},
      {"four members", without_name.dump()},
      {"array", "[1,2,3,4,5]"},
      {"broken", good.dump().substr(1)},
      {"empty", ""},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(TrustedDevices::DecodePairingCode(Bytes(text)).has_value());
  }
  EXPECT_TRUE(TrustedDevices::DecodePairingCode(Bytes(good.dump())).has_value());
  EXPECT_TRUE(TrustedDevices::DecodePairingCode(Bytes(changed("version", 1u))).has_value());

  // The length limit applies before parsing: whitespace pads a valid text.
  const std::string base = good.dump();
  // JSON allows trailing whitespace, so padding to exactly 2048 bytes stays valid. One more space
  // makes 2049, and length alone causes the refusal.
  const std::string at_limit = base + std::string(kMaxPairingCodeBytes - base.size(), ' ');
  EXPECT_TRUE(TrustedDevices::DecodePairingCode(Bytes(at_limit)).has_value());
  EXPECT_FALSE(TrustedDevices::DecodePairingCode(Bytes(at_limit + " ")).has_value());
}

TEST(FingerprintTest, IsSha256OfTheRawKey) {
  // SHA-256 of the 32 zero bytes.
  EXPECT_EQ(TrustedDevices::Fingerprint(std::string(64, '0')),
            "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
  EXPECT_NE(TrustedDevices::Fingerprint(kRfcPublic1), TrustedDevices::Fingerprint(kRfcPublic2));
  EXPECT_THROW(TrustedDevices::Fingerprint(std::string(64, 'A')), std::runtime_error);
  // 62 digits are valid hex for 31 bytes, one short of a key.
  EXPECT_THROW(TrustedDevices::Fingerprint(std::string(62, 'a')), std::runtime_error);
}

TEST_F(TrustedDevicesTest, LocalFingerprintIsOfTheOwnKey) {
  auto store = Open();
  EXPECT_EQ(store->LocalFingerprint(), TrustedDevices::Fingerprint(store->PublicKey()));
}

// Opens a store with a known key and takes a new nonce for each test, so expected proofs can name
// kRfcPublic1.
class ProofTest : public TrustedDevicesTest {
 protected:
  void SetUp() override {
    WriteIdentity(store_, IdentityWith(kRfcSecret1, false));
    store_object_ = Open();
    nonce_ = TrustedDevices::NewChallengeNonce();
  }
  int Reason(const json& proof, const std::string& nonce) {
    // Starts at a value outside the enum, so a reason that was left unset shows up in the caller's
    // comparison.
    int reason = -1;
    const auto device = TrustedDevices::VerifyProof(proof, nonce, reason);
    // Checks on each call that a device is returned exactly when the reason is kProofOk.
    EXPECT_EQ(device.has_value(), reason == kProofOk);
    return reason;
  }
  std::unique_ptr<TrustedDevices> store_object_;
  std::string nonce_;
};

TEST_F(ProofTest, CreatedProofVerifiesAndNamesTheProver) {
  const json proof = store_object_->CreateProof(nonce_, "C-123456789", "desk \"main\"");
  EXPECT_EQ(proof["type"], "device_trust_proof");
  EXPECT_EQ(proof["version"], 1);
  EXPECT_EQ(proof["public_key"], kRfcPublic1);
  int reason = -1;
  const auto device = TrustedDevices::VerifyProof(proof, nonce_, reason);
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(reason, kProofOk);
  EXPECT_EQ(*device, (TrustedDevice{kRfcPublic1, "desk \"main\"", "C-123456789"}));
  // The signed text escapes the quotation marks.
  EXPECT_EQ(TrustedDevices::ProofSigningInput(nonce_, kRfcPublic1, "C-1", "a\"b"),
            "[\"brennvale.device-trust.v1\",\"" + nonce_ + "\",\"" + kRfcPublic1 + "\",\"C-1\",\"a\\\"b\"]");
  // Verifies the signature against a separately built signing input, which pins the text that
  // CreateProof signs.
  EXPECT_TRUE(TrustedDevices::IsValidSignature(
      kRfcPublic1, Bytes(TrustedDevices::ProofSigningInput(nonce_, kRfcPublic1, "C-123456789", "desk \"main\"")),
      proof["signature"].get<std::string>()));
}

TEST_F(ProofTest, ReasonsTable) {
  const json good = store_object_->CreateProof(nonce_, "C-1", "name");
  const auto changed = [&](const char* key, json value) {
    json proof = good;
    proof[key] = std::move(value);
    return proof;
  };
  const auto without = [&](const char* key) {
    json proof = good;
    proof.erase(key);
    return proof;
  };
  // Changes the last digit to another lowercase hex digit, so the nonce stays well-formed and can
  // fail on its value alone.
  const auto flip = [](std::string text) {
    text[text.size() - 1] = text.back() == 'a' ? 'b' : 'a';
    return text;
  };
  std::string upper_signature = good["signature"];
  for (char& c : upper_signature) c = static_cast<char>(std::toupper(c));
  struct Case {
    const char* name;
    json proof;
    std::string nonce;
    int reason;
  };
  // A missing member is malformed, but a version or nonce of the wrong type counts as unsupported
  // or mismatched. Changing a signed field while keeping its form gives kProofInvalidSignature. An
  // expected nonce in the wrong form is reported as malformed, even with a good proof.
  const Case cases[] = {
      {"changed name", changed("name", "namf"), nonce_, kProofInvalidSignature},
      {"changed device id", changed("device_id", "C-2"), nonce_, kProofInvalidSignature},
      {"changed public key", changed("public_key", kRfcPublic2), nonce_, kProofInvalidSignature},
      {"changed nonce", changed("nonce", flip(nonce_)), nonce_, kProofNonceMismatch},
      {"other expected nonce", good, flip(nonce_), kProofNonceMismatch},
      {"nonce a number", changed("nonce", 5), nonce_, kProofNonceMismatch},
      {"version 2", changed("version", 2), nonce_, kProofUnsupportedVersion},
      {"version as string", changed("version", "1"), nonce_, kProofUnsupportedVersion},
      {"no version", without("version"), nonce_, kProofMalformed},
      {"no nonce", without("nonce"), nonce_, kProofMalformed},
      {"no signature", without("signature"), nonce_, kProofMalformed},
      {"name a number", changed("name", 1), nonce_, kProofMalformed},
      {"name with tab", changed("name", "a\tb"), nonce_, kProofMalformed},
      {"uppercase signature", changed("signature", upper_signature), nonce_, kProofMalformed},
      {"signature of 126 digits", changed("signature", good["signature"].get<std::string>().substr(2)), nonce_,
       kProofMalformed},
      {"uppercase public key", changed("public_key", std::string(64, 'A')), nonce_, kProofMalformed},
      {"malformed expected nonce", good, "xyz", kProofMalformed},
      {"not an object", json::array({1}), nonce_, kProofMalformed},
  };
  // Confirms the starting proof first; otherwise the rows below could fail for a reason they
  // share.
  EXPECT_EQ(Reason(good, nonce_), kProofOk);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Reason(c.proof, c.nonce), c.reason);
  }
}

TEST_F(ProofTest, CreateRefusesBadInputs) {
  EXPECT_THROW(store_object_->CreateProof("xyz", "d", "n"), std::runtime_error);
  EXPECT_THROW(store_object_->CreateProof(std::string(64, 'A'), "d", "n"), std::runtime_error);
  EXPECT_THROW(store_object_->CreateProof(nonce_, "d\n", "n"), std::runtime_error);
  EXPECT_THROW(store_object_->CreateProof(nonce_, "d", std::string(129, 'n')), std::runtime_error);
  // Both bytes pass the label's byte rule but aren't UTF-8, so they can't be written as JSON.
  EXPECT_THROW(store_object_->CreateProof(nonce_, "d", "\xff\xfe"), std::runtime_error);
}

TEST(ProofReasonTest, NamesAndNonces) {
  // Codes outside the enum, here 6 and -1, get the general name, so callers have a name for those
  // too.
  const std::pair<int, const char*> names[] = {{0, "none"},
                                               {1, "malformed_proof"},
                                               {2, "unsupported_proof_version"},
                                               {3, "nonce_mismatch"},
                                               {4, "invalid_signature"},
                                               {5, "crypto_unavailable"},
                                               {6, "invalid_proof"},
                                               {-1, "invalid_proof"}};
  for (const auto& [code, name] : names) EXPECT_STREQ(TrustedDevices::ProofReasonName(code), name);
  std::set<std::string> nonces;
  for (int i = 0; i < 16; ++i) {
    const std::string nonce = TrustedDevices::NewChallengeNonce();
    EXPECT_TRUE(IsLowerHex64(nonce));
    nonces.insert(nonce);
  }
  // The set drops duplicates, so 16 entries mean that no nonce was repeated.
  EXPECT_EQ(nonces.size(), 16u);
}

}  // namespace
}  // namespace brennvale
