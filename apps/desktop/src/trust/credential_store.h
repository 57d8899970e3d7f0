#pragma once

// The application's small secrets (remembered connection passwords, unlock
// passwords) in the platform credential store: one item, the saved-passwords
// item, holds them all, keyed by kind and account. Older installations kept
// one item per secret; those are read, moved into the one item and deleted.
// Every failure is a false result; nothing here is logged and no exception
// leaves these functions.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace brennvale::credential_store {

enum class SecretKind : int { kConnection = 0, kUnlock = 1 };

enum class PromptPolicy : int { Default = 0, NeverPrompt = 1, PromptForLegacyConnection = 2 };

inline constexpr size_t kMaxSecretBytes = 1025;
inline constexpr char kVaultService[] = "Tolvaren Saved Passwords";
inline constexpr char kVaultAccount[] = "Tolvaren/v1";
inline constexpr char kLegacyConnectionService[] = "Tolvaren Connection";
inline constexpr char kLegacyUnlockService[] = "Tolvaren Windows Unlock";
inline constexpr char kAccessMarkerFile[] = "macos-keychain-access-v1";

// Per thread; starts as Default on every thread.
PromptPolicy CurrentPromptPolicy();
void SetPromptPolicy(PromptPolicy policy);

// Sets the calling thread's policy for a scope and restores the old one.
class ScopedPromptPolicy {
 public:
  explicit ScopedPromptPolicy(PromptPolicy policy) : previous_(CurrentPromptPolicy()) { SetPromptPolicy(policy); }
  ~ScopedPromptPolicy() { SetPromptPolicy(previous_); }
  ScopedPromptPolicy(const ScopedPromptPolicy&) = delete;
  ScopedPromptPolicy& operator=(const ScopedPromptPolicy&) = delete;

 private:
  PromptPolicy previous_;
};

// Zeroes the bytes, then releases the string.
void SecureErase(std::string& text);
void SecureErase(std::vector<uint8_t>& bytes);

// A secret in shared ownership; the last owner's release zeroes it.
using Secret = std::shared_ptr<std::vector<uint8_t>>;
Secret MakeSecret(std::span<const uint8_t> bytes);

bool Read(SecretKind kind, const std::string& account, std::vector<uint8_t>& secret, bool* not_found = nullptr);
bool Write(SecretKind kind, const std::string& account, std::span<const uint8_t> secret);
bool Delete(SecretKind kind, const std::string& account);
bool MigrateAccess(const std::filesystem::path& directory, const std::vector<std::string>& accounts);
// Whether a usable credential store answers (a session bus with a Secret
// Service); features that save secrets say so when it is false.
bool Available();

}  // namespace brennvale::credential_store
