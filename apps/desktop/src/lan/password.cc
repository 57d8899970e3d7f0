#include "lan/password.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/mman.h>

#include <array>
#include <stdexcept>

#include "trust/hex.h"
#include "trust/secret_wipe.h"

namespace brennvale {

bool IsValidConnectionPassword(std::string_view text) {
  if (text.empty() || text.size() > 6) return false;
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) return false;
  }
  return true;
}

bool IsValidAccessPassword(std::string_view text) { return text.size() == 6 && IsValidConnectionPassword(text); }

}  // namespace brennvale

namespace brennvale::lan {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
constexpr size_t kPrefixLength = sizeof(kPasswordHashPrefix) - 1;
constexpr char kRuleMessage[] = "LAN password must contain exactly 6 ASCII letters or digits";
constexpr char kInvalidVerifier[] = "Invalid LAN password verifier";

bool IsAnyHex(std::string_view text) {
  for (char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

bool Hashable(std::string_view password) {
  return password.size() <= 256 && password.find('\0') == std::string_view::npos;
}

bool IsLowerHexOfLength(const nlohmann::json& value, size_t length) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() == length && trust::IsLowerHex(text);
}

// Argon2's 19 MiB block comes from the kernel and goes back to it. From
// malloc it stayed in the arena of the thread that verified, and every
// verification runs on a thread of its own: a client trying wrong
// passwords left one such block behind per arena.
int MapBlock(uint8_t** memory, size_t bytes) {
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = static_cast<uint8_t*>(block);
  return ARGON2_OK;
}

void UnmapBlock(uint8_t* memory, size_t bytes) {
  if (memory) munmap(memory, bytes);
}

}  // namespace

std::optional<PasswordHash> Argon2idHash(std::string_view password, std::span<const uint8_t> salt) {
  std::array<uint8_t, kHashBytes> out{};
  if (password.size() > ARGON2_MAX_PWD_LENGTH || salt.size() > ARGON2_MAX_SALT_LENGTH) return std::nullopt;
  // argon2_hash with its own allocator: the same parameters and output.
  argon2_context context{};
  context.out = out.data();
  context.outlen = static_cast<uint32_t>(out.size());
  context.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(password.data()));
  context.pwdlen = static_cast<uint32_t>(password.size());
  context.salt = const_cast<uint8_t*>(salt.data());
  context.saltlen = static_cast<uint32_t>(salt.size());
  context.t_cost = kArgon2Passes;
  context.m_cost = kArgon2MemoryKib;
  context.lanes = kArgon2Lanes;
  context.threads = kArgon2Lanes;
  context.version = ARGON2_VERSION_13;
  context.allocate_cbk = MapBlock;
  context.free_cbk = UnmapBlock;
  context.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&context, Argon2_id);
  if (rc != ARGON2_OK) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  PasswordHash result;
  result.salt = trust::EncodeLowerHex(salt);
  result.hash = std::string(kPasswordHashPrefix) + trust::EncodeLowerHex(out);
  OPENSSL_cleanse(out.data(), out.size());
  return result;
}

std::optional<PasswordHash> HashPassword(std::string_view password) {
  if (!Hashable(password)) return std::nullopt;
  std::array<uint8_t, kSaltBytes> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return std::nullopt;
  return Argon2idHash(password, salt);
}

bool IsValidPasswordHash(const PasswordHash& stored) {
  if (stored.hash.size() < kPrefixLength || stored.hash.compare(0, kPrefixLength, kPasswordHashPrefix) != 0) {
    return false;
  }
  const std::string_view digest = std::string_view(stored.hash).substr(kPrefixLength);
  return stored.salt.size() == 32 && IsAnyHex(stored.salt) && digest.size() == 64 && IsAnyHex(digest);
}

bool VerifyPasswordHash(const PasswordHash& stored, std::string_view password) {
  if (!Hashable(password) || !IsValidPasswordHash(stored)) return false;
  // The salt may carry upper-case digits here; decode either case.
  std::string lower = stored.salt;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  std::vector<uint8_t> salt;
  if (!trust::DecodeLowerHex(lower, salt)) return false;
  auto computed = Argon2idHash(password, salt);
  if (!computed) return false;
  const bool equal = computed->hash.size() == stored.hash.size() &&
                     CRYPTO_memcmp(computed->hash.data(), stored.hash.data(), stored.hash.size()) == 0;
  trust::Wipe(computed->hash);
  return equal;
}

nlohmann::json MakePasswordVerifier(std::string_view password) {
  if (!IsValidAccessPassword(password)) throw std::runtime_error(kRuleMessage);
  auto hashed = HashPassword(password);
  if (!hashed) throw std::runtime_error("Cannot derive LAN password verifier");
  return nlohmann::json{{"hash", hashed->hash}, {"salt", hashed->salt}, {"version", 3}};
}

GeneratedPassword GeneratePassword() {
  std::string password;
  for (;;) {
    password.clear();
    while (password.size() < 6) {
      uint8_t byte = 0;
      if (RAND_bytes(&byte, 1) != 1) throw std::runtime_error("Cannot generate LAN password");
      if (byte >= 248) continue;
      password.push_back(kAlphabet[byte % 62]);
    }
    bool all_digits = true;
    for (char c : password) all_digits = all_digits && c >= '0' && c <= '9';
    if (!all_digits) break;
  }
  GeneratedPassword result;
  result.verifier = MakePasswordVerifier(password);
  result.password = std::move(password);
  return result;
}

int64_t StoredVersion(const nlohmann::json& value) {
  if (value.is_number_float()) return -1;
  return value.get<int64_t>();
}

bool IsUsableVerifier(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  const int64_t version = value.contains("version") ? StoredVersion(value.at("version")) : 0;
  if (version != 3) return false;
  if (!value.contains("salt") || !value.contains("hash")) return false;
  const auto& salt = value.at("salt");
  const auto& hash = value.at("hash");
  if (!salt.is_string() || !hash.is_string()) return false;
  return IsValidPasswordHash(PasswordHash{salt.get<std::string>(), hash.get<std::string>()});
}

bool VerifyPassword(const nlohmann::json& verifier, std::string_view password) {
  try {
    if (!IsValidAccessPassword(password) || !IsUsableVerifier(verifier)) return false;
    return VerifyPasswordHash(
        PasswordHash{verifier.at("salt").get<std::string>(), verifier.at("hash").get<std::string>()}, password);
  } catch (const nlohmann::json::exception&) {
    // A "version" of the wrong type: no usable verifier, so no match.
    return false;
  }
}

void CheckStoredVerifier(const nlohmann::json& verifier) {
  const int64_t version = StoredVersion(verifier.at("version"));
  bool ok = false;
  if (version == 1) {
    ok = verifier.at("algorithm").get<std::string>() == "scrypt-32768-8-1" &&
         IsLowerHexOfLength(verifier.at("salt"), 32) && IsLowerHexOfLength(verifier.at("hash"), 64);
  } else if (version == 2) {
    ok = verifier.at("algorithm").get<std::string>() == "spake2p-p256-scrypt-32768-8-1" &&
         IsLowerHexOfLength(verifier.at("salt"), 32) && IsLowerHexOfLength(verifier.at("w0"), 64) &&
         IsLowerHexOfLength(verifier.at("L"), 130);
  } else {
    ok = IsUsableVerifier(verifier);
  }
  if (!ok) throw std::runtime_error(kInvalidVerifier);
}

void CheckArgon2idAvailable() {
  std::array<uint8_t, kSaltBytes> salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1 || !Argon2idHash("startup-check", salt)) {
    throw std::runtime_error("Argon2id or the secure random source is unavailable");
  }
}

std::string RandomHex(size_t byte_count) {
  std::vector<uint8_t> bytes(byte_count);
  if (byte_count > 0 && RAND_bytes(bytes.data(), static_cast<int>(byte_count)) != 1) {
    throw std::runtime_error("Random generator failed");
  }
  return trust::EncodeLowerHex(bytes);
}

}  // namespace brennvale::lan
