/*
 * Keeps secrets as hexadecimal strings in one JSON object, which each operation loads whole,
 * changes in memory and stores whole again. Read, Write, Delete and MigrateAccess hold one mutex
 * throughout, so their load-and-save cycles cannot overwrite each other within the process. A
 * secret still held in an item of its own is copied into the object, read back, and only then
 * deleted at its old place. The calling thread's prompt policy decides whether the backend may ask
 * the user.
 */
#include "trust/credential_store.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <optional>

#include "platform/linux/executable_path.h"
#include "platform/linux/secret_service.h"
#include "shell/private_file_store.h"
#include "trust/hex.h"
#include "trust/secret_wipe.h"

namespace brennvale::credential_store {
namespace {

using platform::BackendStatus;
using platform::SecretBackend;

// Far above what the saved passwords of a user take; a larger item is not ours.
constexpr size_t kMaxVaultBytes = 4 * 1024 * 1024;

thread_local PromptPolicy g_policy = PromptPolicy::Default;

// Not recursive: the public operations take it, so the helpers they call must not call those
// operations in turn.
std::mutex& StoreMutex() {
  static std::mutex mutex;
  return mutex;
}


SecretBackend& Backend() { return platform::CurrentSecretBackend(); }

// The prefix keeps the kinds apart, so account "a" can have both "connection/a" and "unlock/a".
const char* Prefix(SecretKind kind) { return kind == SecretKind::kConnection ? "connection/" : "unlock/"; }
const char* LegacyService(SecretKind kind) {
  return kind == SecretKind::kConnection ? kLegacyConnectionService : kLegacyUnlockService;
}

bool IsValidSecretData(std::span<const uint8_t> data) { return !data.empty() && data.size() <= kMaxSecretBytes; }

// PromptForLegacyConnection also allows prompts for the vault item; only NeverPrompt rules them
// out.
bool VaultMayPrompt() { return g_policy != PromptPolicy::NeverPrompt; }

// The saved-passwords item while one operation runs: account key to the
// secret in lowercase hexadecimal.
struct Vault {
  nlohmann::json entries = nlohmann::json::object();
  bool exists = false;
  // Outcome of the latest backend call, kept because a bool result cannot tell a cancelled prompt
  // from other failures; MigrateAccess needs the difference.
  BackendStatus last = BackendStatus::kOk;
  ~Vault() { trust::Wipe(entries); }
};

// A missing item counts as success with an empty object and exists false, so a first write can go
// ahead. Any other failure returns false, and callers stop there rather than save an empty object
// over an item they could not read.
bool LoadVault(Vault& vault) {
  std::vector<uint8_t> data;
  trust::WipeOnExit wipe(data);
  vault.last = Backend().Lookup(kVaultService, kVaultAccount, VaultMayPrompt(), data);
  trust::Wipe(vault.entries);
  vault.entries = nlohmann::json::object();
  if (vault.last == BackendStatus::kNotFound) {
    vault.exists = false;
    return true;
  }
  if (vault.last != BackendStatus::kOk || data.size() > kMaxVaultBytes) return false;
  // The last argument turns parse exceptions off; malformed text gives a discarded value instead.
  nlohmann::json parsed = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    trust::Wipe(parsed);
    return false;
  }
  vault.entries = std::move(parsed);
  vault.exists = true;
  return true;
}

bool SaveVault(Vault& vault) {
  std::string text;
  trust::WipeOnExit wipe(text);
  try {
    // dump throws on a string that is not valid UTF-8, which an account name used as a key could
    // be.
    text = vault.entries.dump();
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  vault.last = Backend().Store(kVaultService, kVaultAccount,
                               std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                               VaultMayPrompt());
  if (vault.last != BackendStatus::kOk) return false;
  vault.exists = true;
  return true;
}

// The valid secret stored under the key, if any.
std::optional<std::vector<uint8_t>> VaultValue(const Vault& vault, const std::string& key) {
  // An entry that is not a string, not lowercase hexadecimal or out of size range is treated as
  // absent, which lets Read go on to the legacy item.
  const auto found = vault.entries.find(key);
  if (found == vault.entries.end() || !found->is_string()) return std::nullopt;
  std::vector<uint8_t> bytes;
  if (!trust::DecodeLowerHex(found->get_ref<const std::string&>(), bytes) || !IsValidSecretData(bytes)) {
    trust::Wipe(bytes);
    return std::nullopt;
  }
  return bytes;
}

// True means the vault is known to hold the value: either it already did, and nothing is saved, or
// a fresh load after the save returned the same bytes. Callers delete the legacy copy on the
// strength of this result.
bool PutVaultEntry(Vault& vault, const std::string& key, std::span<const uint8_t> value) {
  std::optional<std::vector<uint8_t>> current = VaultValue(vault, key);
  // The sizes are compared first because CRYPTO_memcmp takes a single length for both buffers.
  const bool same = current && current->size() == value.size() &&
                    CRYPTO_memcmp(current->data(), value.data(), value.size()) == 0;
  if (current) trust::Wipe(*current);
  if (same) return true;
  // The old text is wiped before the assignment replaces it, since releasing a string does not
  // clear its memory.
  if (auto old = vault.entries.find(key); old != vault.entries.end()) trust::Wipe(*old);
  vault.entries[key] = trust::EncodeLowerHex(value);
  if (!SaveVault(vault)) return false;
  Vault check;
  if (!LoadVault(check)) return false;
  std::optional<std::vector<uint8_t>> stored = VaultValue(check, key);
  const bool equal = stored && stored->size() == value.size() &&
                     CRYPTO_memcmp(stored->data(), value.data(), value.size()) == 0;
  if (stored) trust::Wipe(*stored);
  return equal;
}

bool DeleteLegacyItem(SecretKind kind, const std::string& account) {
  const BackendStatus status = Backend().Remove(LegacyService(kind), account, false);
  // An item that is already gone is as good as deleted.
  return status == BackendStatus::kOk || status == BackendStatus::kNotFound;
}

// What identifies this build of the program: the digest of its executable.
std::optional<std::string> RequirementData() {
  char path[4096];
  uint32_t size = sizeof(path);
  if (platform::GetExecutablePath(path, &size) != 0) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return std::nullopt;
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  char buffer[65536];
  // The last read usually comes up short and sets the fail bit, yet its bytes still count. A
  // 100000-byte file gives 65536 bytes, then 34464, and the loop ends; bad() below separates a
  // real read error from this normal end.
  while (ok && in) {
    in.read(buffer, sizeof(buffer));
    if (in.gcount() > 0) ok = EVP_DigestUpdate(ctx, buffer, static_cast<size_t>(in.gcount())) == 1;
  }
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok = ok && !in.bad() && EVP_DigestFinal_ex(ctx, digest, &length) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return trust::EncodeLowerHex(std::span<const uint8_t>(digest, length));
}

// A failed write is ignored because without a marker the migration simply runs again on the next
// call.
void WriteMarker(const std::filesystem::path& path, const std::string& data) {
  try {
    PrivateFileStore::Write(path, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  } catch (const std::exception&) {
  }
}

}  // namespace

PromptPolicy CurrentPromptPolicy() { return g_policy; }
void SetPromptPolicy(PromptPolicy policy) { g_policy = policy; }

void SecureErase(std::string& text) {
  trust::Wipe(text);
  // Swapping with an empty temporary gives the allocation back, which clear() need not do.
  std::string().swap(text);
}

void SecureErase(std::vector<uint8_t>& bytes) {
  trust::Wipe(bytes);
  std::vector<uint8_t>().swap(bytes);
}

Secret MakeSecret(std::span<const uint8_t> bytes) {
  return Secret(new std::vector<uint8_t>(bytes.begin(), bytes.end()), [](std::vector<uint8_t>* secret) {
    trust::Wipe(*secret);
    delete secret;
  });
}


bool Available() {
  try {
    return Backend().Available();
  } catch (...) {
    return false;
  }
}

// Looks in the vault first, then in the legacy item. not_found becomes true only when the vault
// has no valid entry and the legacy lookup reports none; a failed vault load leaves it false, so
// callers can tell "nothing saved" from "could not look".
bool Read(SecretKind kind, const std::string& account, std::vector<uint8_t>& secret, bool* not_found) {
  if (not_found) *not_found = false;
  try {
    std::lock_guard lock(StoreMutex());
    Vault vault;
    if (!LoadVault(vault)) return false;
    const std::string key = Prefix(kind) + account;
    std::optional<std::vector<uint8_t>> candidate = VaultValue(vault, key);
    if (!candidate) {
      // A legacy unlock item is never prompted for, whatever the policy.
      const bool may_prompt =
          kind == SecretKind::kConnection && g_policy == PromptPolicy::PromptForLegacyConnection;
      std::vector<uint8_t> legacy;
      const BackendStatus status = Backend().Lookup(LegacyService(kind), account, may_prompt, legacy);
      if (status == BackendStatus::kNotFound && not_found) *not_found = true;
      if (status == BackendStatus::kOk && IsValidSecretData(legacy)) {
        // Moving the secret is a side effect of reading, so it must not prompt. If it fails, the
        // legacy item stays and the caller still gets the secret.
        ScopedPromptPolicy quiet(PromptPolicy::NeverPrompt);
        if (PutVaultEntry(vault, key, legacy)) DeleteLegacyItem(kind, account);
        candidate = std::move(legacy);
      } else {
        trust::Wipe(legacy);
      }
    }
    if (!candidate || !IsValidSecretData(*candidate)) return false;
    // The caller's old bytes are wiped only once a replacement is in hand; on failure the buffer
    // is left untouched.
    trust::Wipe(secret);
    secret = std::move(*candidate);
    return true;
  } catch (...) {
    return false;
  }
}

bool Write(SecretKind kind, const std::string& account, std::span<const uint8_t> secret) {
  if (!IsValidSecretData(secret)) return false;
  try {
    std::lock_guard lock(StoreMutex());
    Vault vault;
    if (!LoadVault(vault)) return false;
    const bool ok = PutVaultEntry(vault, Prefix(kind) + account, secret);
    // The result can be ignored: Read prefers the vault entry, so a leftover legacy item is not
    // consulted while that entry is valid.
    if (ok) DeleteLegacyItem(kind, account);
    return ok;
  } catch (...) {
    return false;
  }
}

bool Delete(SecretKind kind, const std::string& account) {
  try {
    std::lock_guard lock(StoreMutex());
    Vault vault;
    if (!LoadVault(vault)) return false;
    // The legacy item goes first. If the vault entry were removed and this step then failed, the
    // next Read would bring the old secret back.
    if (!DeleteLegacyItem(kind, account)) return false;
    const auto found = vault.entries.find(Prefix(kind) + account);
    if (found == vault.entries.end()) return true;
    trust::Wipe(*found);
    vault.entries.erase(found);
    return SaveVault(vault);
  } catch (...) {
    return false;
  }
}

// Returns true only when a migration pass ran to its end; false covers both a failure and a marker
// that already matches this executable.
bool MigrateAccess(const std::filesystem::path& directory, const std::vector<std::string>& accounts) {
  try {
    std::lock_guard lock(StoreMutex());
    const std::filesystem::path marker = directory / kAccessMarkerFile;
    const std::optional<std::string> requirement = RequirementData();
    if (requirement) {
      try {
        const std::vector<uint8_t> stored = PrivateFileStore::Read(marker);
        // The marker holds the executable's digest, so a changed program runs the migration again.
        if (std::string(stored.begin(), stored.end()) == *requirement) return false;
      } catch (const std::exception&) {
        // No marker yet, or one we cannot trust: migrate.
      }
    }
    Vault vault;
    if (!LoadVault(vault) || (!vault.exists && !SaveVault(vault))) {
      // A cancelled prompt is recorded as done, so the same executable does not ask again at every
      // call.
      if (requirement && vault.last == BackendStatus::kCancelled) WriteMarker(marker, *requirement);
      return false;
    }
    std::vector<std::pair<std::string, std::vector<uint8_t>>> moved;
    for (const std::string& account : accounts) {
      const std::string key = std::string("connection/") + account;
      // An existing entry wins over the legacy item. This also makes a repeated account harmless,
      // as its second turn finds the key added by the first.
      if (vault.entries.contains(key)) continue;
      std::vector<uint8_t> legacy;
      if (Backend().Lookup(kLegacyConnectionService, account, false, legacy) == BackendStatus::kOk &&
          IsValidSecretData(legacy)) {
        vault.entries[key] = trust::EncodeLowerHex(legacy);
        moved.emplace_back(account, std::move(legacy));
      } else {
        trust::Wipe(legacy);
      }
    }
    // One save covers all the accounts. Each legacy item is deleted only if a fresh load shows the
    // same bytes under its key.
    if (ScopedPromptPolicy quiet(PromptPolicy::NeverPrompt); !moved.empty() && SaveVault(vault)) {
      Vault check;
      if (LoadVault(check)) {
        for (auto& [account, value] : moved) {
          std::optional<std::vector<uint8_t>> stored = VaultValue(check, std::string("connection/") + account);
          if (stored && *stored == value) DeleteLegacyItem(SecretKind::kConnection, account);
          if (stored) trust::Wipe(*stored);
        }
      }
    }
    for (auto& entry : moved) trust::Wipe(entry.second);
    // An item that was not moved is still reachable, since Read falls back to the legacy service.
    if (requirement) WriteMarker(marker, *requirement);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace brennvale::credential_store
