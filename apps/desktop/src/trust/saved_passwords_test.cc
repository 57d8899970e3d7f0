#include "trust/saved_passwords.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/linux/testing/memory_secret_backend.h"
#include "shell/testing/temp_dir.h"
#include "trust/credential_store.h"

namespace brennvale {
namespace {

namespace cs = credential_store;
using testing::MemorySecretBackend;

std::vector<uint8_t> V(const std::string& text) { return {text.begin(), text.end()}; }
std::string S(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

const std::string kHistory = std::string(unlock::kHistoryPrefix) + std::string(64, 'a');
const std::string kViewer = std::string(unlock::kWindowsViewerPrefix) + std::string(64, 'b');
const std::string kOtherViewer = std::string(unlock::kLinuxViewerPrefix) + std::string(64, 'c');

std::string Entry(const std::string& account) {
  std::vector<uint8_t> out;
  return cs::Read(cs::SecretKind::kUnlock, account, out) ? S(out) : std::string("<none>");
}

TEST(CredentialStoreTest, SizeLimits) {
  MemorySecretBackend backend;
  EXPECT_TRUE(cs::Write(cs::SecretKind::kConnection, "a", V(std::string(1025, 'x'))));
  std::vector<uint8_t> out;
  ASSERT_TRUE(cs::Read(cs::SecretKind::kConnection, "a", out));
  EXPECT_EQ(out.size(), 1025u);
  EXPECT_FALSE(cs::Write(cs::SecretKind::kConnection, "b", V(std::string(1026, 'x'))));
  EXPECT_FALSE(cs::Write(cs::SecretKind::kConnection, "b", {}));
  bool not_found = false;
  EXPECT_FALSE(cs::Read(cs::SecretKind::kConnection, "b", out, &not_found));
  EXPECT_TRUE(not_found);
}

TEST(CredentialStoreTest, OneItemHoldsEveryKindAndWritesAreReadBack) {
  MemorySecretBackend backend;
  ASSERT_TRUE(cs::Write(cs::SecretKind::kConnection, "acct", V("one")));
  ASSERT_TRUE(cs::Write(cs::SecretKind::kUnlock, "acct", V("two")));
  EXPECT_EQ(backend.items.size(), 1u);
  const std::string vault = backend.Text(cs::kVaultService, cs::kVaultAccount);
  EXPECT_NE(vault.find("connection/acct"), std::string::npos);
  EXPECT_NE(vault.find("unlock/acct"), std::string::npos);
  EXPECT_EQ(vault.find("one"), std::string::npos) << "values are kept hex-encoded";
  const int stores = backend.stores;
  EXPECT_TRUE(cs::Write(cs::SecretKind::kConnection, "acct", V("one")));
  EXPECT_EQ(backend.stores, stores) << "an equal value is not written again";
  backend.fail_stores = true;
  EXPECT_FALSE(cs::Write(cs::SecretKind::kConnection, "acct", V("changed")));
  backend.fail_stores = false;
  std::vector<uint8_t> out;
  ASSERT_TRUE(cs::Read(cs::SecretKind::kConnection, "acct", out));
  EXPECT_EQ(S(out), "one");
}

TEST(CredentialStoreTest, LegacyItemMovesIntoTheVault) {
  MemorySecretBackend backend;
  backend.items[{cs::kLegacyConnectionService, "old"}] = V("legacy-secret");
  backend.items[{cs::kLegacyUnlockService, "old"}] = V("legacy-unlock");
  std::vector<uint8_t> out;
  ASSERT_TRUE(cs::Read(cs::SecretKind::kConnection, "old", out));
  EXPECT_EQ(S(out), "legacy-secret");
  ASSERT_TRUE(cs::Read(cs::SecretKind::kUnlock, "old", out));
  EXPECT_EQ(S(out), "legacy-unlock");
  EXPECT_FALSE(backend.items.contains({cs::kLegacyConnectionService, "old"}));
  EXPECT_FALSE(backend.items.contains({cs::kLegacyUnlockService, "old"}));
  EXPECT_NE(backend.Text(cs::kVaultService, cs::kVaultAccount).find("connection/old"), std::string::npos);
  EXPECT_NE(backend.Text(cs::kVaultService, cs::kVaultAccount).find("unlock/old"), std::string::npos);
}

TEST(CredentialStoreTest, DeleteOfNothingSucceedsAndUndecodableVaultIsNeverOverwritten) {
  MemorySecretBackend backend;
  EXPECT_TRUE(cs::Delete(cs::SecretKind::kConnection, "nobody"));
  EXPECT_TRUE(backend.items.empty());
  backend.items[{cs::kVaultService, cs::kVaultAccount}] = V("not a dictionary");
  EXPECT_FALSE(cs::Write(cs::SecretKind::kConnection, "a", V("x")));
  std::vector<uint8_t> out;
  EXPECT_FALSE(cs::Read(cs::SecretKind::kConnection, "a", out));
  EXPECT_EQ(backend.Text(cs::kVaultService, cs::kVaultAccount), "not a dictionary");
}

TEST(CredentialStoreTest, NeverPromptRefusesALockedStoreWithoutPrompting) {
  MemorySecretBackend backend;
  ASSERT_TRUE(cs::Write(cs::SecretKind::kConnection, "a", V("x")));
  backend.locked = true;
  {
    cs::ScopedPromptPolicy quiet(cs::PromptPolicy::NeverPrompt);
    std::vector<uint8_t> out;
    EXPECT_FALSE(cs::Read(cs::SecretKind::kConnection, "a", out));
    EXPECT_FALSE(cs::Write(cs::SecretKind::kConnection, "a", V("y")));
    EXPECT_FALSE(cs::Delete(cs::SecretKind::kConnection, "a"));
  }
  EXPECT_EQ(backend.prompts, 0);
  EXPECT_EQ(cs::CurrentPromptPolicy(), cs::PromptPolicy::Default);
  // The default policy may ask; a dismissed prompt is a failure.
  std::vector<uint8_t> out;
  EXPECT_FALSE(cs::Read(cs::SecretKind::kConnection, "a", out));
  EXPECT_EQ(backend.prompts, 1);
}

TEST(CredentialStoreTest, OnlyAConnectTheUserStartedMayPromptForALegacyConnectionItem) {
  MemorySecretBackend backend;
  backend.items[{cs::kLegacyConnectionService, "c"}] = V("conn");
  backend.items[{cs::kLegacyUnlockService, "u"}] = V("unl");
  backend.prompted_services = {cs::kLegacyConnectionService, cs::kLegacyUnlockService};
  std::vector<uint8_t> out;
  EXPECT_FALSE(cs::Read(cs::SecretKind::kConnection, "c", out));
  {
    cs::ScopedPromptPolicy user(cs::PromptPolicy::PromptForLegacyConnection);
    EXPECT_FALSE(cs::Read(cs::SecretKind::kUnlock, "u", out)) << "unlock items never prompt";
    EXPECT_EQ(backend.prompts, 0);
    ASSERT_TRUE(cs::Read(cs::SecretKind::kConnection, "c", out));
    EXPECT_EQ(S(out), "conn");
    EXPECT_EQ(backend.prompts, 1);
  }
  // Moved into the saved-passwords item: no prompt any more.
  ASSERT_TRUE(cs::Read(cs::SecretKind::kConnection, "c", out));
  EXPECT_EQ(backend.prompts, 1);
}

TEST(CredentialStoreTest, MigrateAccessRunsOncePerProgramAndRemembersACancelledPrompt) {
  testing::TempDir dir{"bv-migrate"};
  {
    MemorySecretBackend backend;
    backend.items[{cs::kLegacyConnectionService, "a"}] = V("pa");
    backend.items[{cs::kLegacyConnectionService, "b"}] = V(std::string(1026, 'x'));
    EXPECT_TRUE(cs::MigrateAccess(dir.Path(), {"a", "b", "c"}));
    EXPECT_FALSE(backend.items.contains({cs::kLegacyConnectionService, "a"}));
    EXPECT_TRUE(backend.items.contains({cs::kLegacyConnectionService, "b"})) << "an invalid value stays";
    std::vector<uint8_t> out;
    ASSERT_TRUE(cs::Read(cs::SecretKind::kConnection, "a", out));
    EXPECT_EQ(S(out), "pa");
    const int lookups = backend.lookups;
    EXPECT_FALSE(cs::MigrateAccess(dir.Path(), {"a"}));
    EXPECT_EQ(backend.lookups, lookups) << "the second run does not touch the store";
  }
  std::filesystem::remove(dir.Path() / cs::kAccessMarkerFile);
  MemorySecretBackend locked;
  locked.locked = true;
  EXPECT_FALSE(cs::MigrateAccess(dir.Path(), {"a"}));
  EXPECT_EQ(locked.prompts, 1);
  EXPECT_FALSE(cs::MigrateAccess(dir.Path(), {"a"}));
  EXPECT_EQ(locked.prompts, 1) << "a cancelled prompt is not shown again";
}

TEST(CredentialStoreTest, SecretLivesWhileAnOwnerHoldsItAndSecureEraseEmpties) {
  cs::Secret secret = cs::MakeSecret(V("hunter2"));
  cs::Secret copy = secret;
  secret.reset();
  EXPECT_EQ(S(*copy), "hunter2");
  std::string text = "password";
  cs::SecureErase(text);
  EXPECT_TRUE(text.empty());
}

TEST(SavedPasswordsTest, ViewerAccountNames) {
  EXPECT_TRUE(unlock::IsViewerAccount(kViewer));
  EXPECT_TRUE(unlock::IsViewerAccount(kOtherViewer));
  EXPECT_FALSE(unlock::IsViewerAccount(std::string(unlock::kWindowsViewerPrefix) + std::string(64, 'B')));
  EXPECT_FALSE(unlock::IsViewerAccount(std::string(unlock::kWindowsViewerPrefix) + std::string(63, 'b')));
  EXPECT_FALSE(unlock::IsViewerAccount(kHistory));
}

TEST(SavedPasswordsTest, StoreLimitsAndDirectEntries) {
  MemorySecretBackend backend;
  EXPECT_TRUE(unlock::StoreSavedPassword(kHistory, V(std::string(1024, 'p'))));
  EXPECT_EQ(Entry(kHistory).size(), 1025u);
  EXPECT_EQ(Entry(kHistory)[0], '?');
  EXPECT_FALSE(unlock::StoreSavedPassword(kHistory, V(std::string(1025, 'p'))));
  EXPECT_FALSE(unlock::StoreSavedPassword(kHistory, {}));
  EXPECT_FALSE(unlock::StoreSavedPassword(kHistory, V(std::string("a\0b", 3))));
  auto record = unlock::LoadSavedPassword(kHistory, kViewer);
  EXPECT_TRUE(record->direct);
  EXPECT_EQ(record->password.size(), 1024u);
}

TEST(SavedPasswordsTest, MarkerAloneIsAnEmptyPassword) {
  MemorySecretBackend backend;
  ASSERT_TRUE(cs::Write(cs::SecretKind::kUnlock, kHistory, V("?")));
  auto record = unlock::LoadSavedPassword(kHistory, kViewer);
  EXPECT_TRUE(record->password.empty());
  EXPECT_FALSE(record->direct);
}

TEST(SavedPasswordsTest, LoadRelinksHistoryToTheGivenViewerAccount) {
  MemorySecretBackend backend;
  ASSERT_TRUE(cs::Write(cs::SecretKind::kUnlock, kHistory, V(kOtherViewer)));
  ASSERT_TRUE(cs::Write(cs::SecretKind::kUnlock, kViewer, V("viewer-pw")));
  auto record = unlock::LoadSavedPassword(kHistory, kViewer);
  EXPECT_EQ(S(record->password), "viewer-pw");
  EXPECT_FALSE(record->direct);
  EXPECT_EQ(Entry(kHistory), kViewer);
  // A store through a link writes the viewer account.
  EXPECT_TRUE(unlock::StoreSavedPassword(kHistory, V("new-pw")));
  EXPECT_EQ(Entry(kViewer), "new-pw");
  EXPECT_FALSE(unlock::IsCurrent(*record));
}

TEST(SavedPasswordsTest, ForgetMakesEarlierRecordsStale) {
  MemorySecretBackend backend;
  ASSERT_TRUE(unlock::StoreSavedPassword(kHistory, V("pw")));
  auto record = unlock::LoadSavedPassword(kHistory, kViewer);
  EXPECT_TRUE(unlock::IsCurrent(*record));
  EXPECT_TRUE(unlock::ForgetSavedPassword(kHistory));
  EXPECT_FALSE(unlock::IsCurrent(*record));
  const std::vector<uint8_t> replacement = V("other");
  EXPECT_TRUE(unlock::UpdateSavedPassword(*record, true, &replacement));
  EXPECT_EQ(Entry(kViewer), "<none>");
  EXPECT_EQ(Entry(kHistory), "<none>");
  EXPECT_TRUE(unlock::ForgetSavedPassword(kHistory)) << "forgetting nothing succeeds";
}

TEST(SavedPasswordsTest, OutcomesOfAnAttempt) {
  MemorySecretBackend backend;
  // Rejected direct password is kept.
  ASSERT_TRUE(unlock::StoreSavedPassword(kHistory, V("direct")));
  auto record = unlock::LoadSavedPassword(kHistory, kViewer);
  EXPECT_TRUE(unlock::UpdateSavedPassword(*record, false, nullptr));
  EXPECT_EQ(Entry(kHistory), "?direct");
  // Accepted direct password moves behind a link.
  ASSERT_TRUE(cs::Write(cs::SecretKind::kUnlock, kViewer, V("stale")));
  record = unlock::LoadSavedPassword(kHistory, kViewer);
  EXPECT_TRUE(unlock::UpdateSavedPassword(*record, true, nullptr));
  EXPECT_EQ(Entry(kViewer), "<none>");
  EXPECT_EQ(Entry(kHistory), kViewer);
  // Accepted with a new password: stored under the viewer account.
  record = unlock::LoadSavedPassword(kHistory, kViewer);
  const std::vector<uint8_t> typed = V("typed");
  EXPECT_TRUE(unlock::UpdateSavedPassword(*record, true, &typed));
  EXPECT_EQ(Entry(kViewer), "typed");
  // Rejected viewer password is deleted.
  record = unlock::LoadSavedPassword(kHistory, kViewer);
  EXPECT_EQ(S(record->password), "typed");
  EXPECT_TRUE(unlock::UpdateSavedPassword(*record, false, nullptr));
  EXPECT_EQ(Entry(kViewer), "<none>");
}

TEST(SavedPasswordsTest, FailuresWithoutAStore) {
  MemorySecretBackend backend;
  backend.available = false;
  EXPECT_FALSE(unlock::SavedPasswordsAvailable());
  EXPECT_FALSE(unlock::StoreSavedPassword(kHistory, V("pw")));
  auto record = unlock::LoadSavedPassword(kHistory, kViewer);
  EXPECT_TRUE(record->password.empty());
  EXPECT_FALSE(unlock::ForgetSavedPassword(kHistory));
}

}  // namespace
}  // namespace brennvale
