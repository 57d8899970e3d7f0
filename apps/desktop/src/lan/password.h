#pragma once

// The six-character LAN access password and its Argon2id verifier. The host
// keeps only the verifier for checking; derivations cost 19 MiB and two
// passes, so callers run them off the main thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lan/certificate_check.h"

namespace brennvale {
// Exactly six of the password alphabet (0-9, A-Z, a-z), case-sensitive.
bool IsValidAccessPassword(std::string_view text);
// A device's connection password as a controller gives it: one to six of
// the same alphabet.
bool IsValidConnectionPassword(std::string_view text);
}  // namespace brennvale

namespace brennvale::lan {

inline constexpr char kPasswordHashPrefix[] = "argon2id$v=19$m=19456,t=2,p=1$";
inline constexpr uint32_t kArgon2MemoryKib = 19456;
inline constexpr uint32_t kArgon2Passes = 2;
inline constexpr uint32_t kArgon2Lanes = 1;

struct PasswordHash {
  std::string salt;  // 32 hex digits
  std::string hash;  // prefix and 64 hex digits
};

struct GeneratedPassword {
  std::string password;
  nlohmann::json verifier;
};

GeneratedPassword GeneratePassword();
nlohmann::json MakePasswordVerifier(std::string_view password);
// A stored document's version as an integer. A number with a fraction or an
// exponent is none of ours (-1; one past the range would not convert);
// other types throw, as the library's conversion does.
int64_t StoredVersion(const nlohmann::json& value);
bool IsUsableVerifier(const nlohmann::json& value);
bool VerifyPassword(const nlohmann::json& verifier, std::string_view password);
std::optional<PasswordHash> HashPassword(std::string_view password);
std::optional<PasswordHash> Argon2idHash(std::string_view password, std::span<const uint8_t> salt);
bool IsValidPasswordHash(const PasswordHash& stored);
bool VerifyPasswordHash(const PasswordHash& stored, std::string_view password);
void CheckArgon2idAvailable();

// The load check of a stored verifier, older forms included; throws
// "Invalid LAN password verifier" (JSON access errors pass through).
void CheckStoredVerifier(const nlohmann::json& verifier);

}  // namespace brennvale::lan
