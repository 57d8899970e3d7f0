/*
 * Keeps passwords and tokens as digests and checks a candidate by hashing it the same way and
 * comparing the results. PasswordHash stores its salt and iteration count beside the digest,
 * because Matches must repeat the derivation with the same values. RandomHex and the salts draw on
 * OpenSSL's generator, and a failing OpenSSL call throws std::runtime_error instead of returning a
 * usable-looking value.
 */
#include "signal_server/secret_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace brennvale::signal_server {
namespace {

std::array<uint8_t, 32> Derive(std::string_view password, const std::array<uint8_t, 16>& salt,
                               int iterations) {
  std::array<uint8_t, 32> out{};
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(out.size()), out.data()) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return out;
}

std::array<uint8_t, 32> Sha256(std::string_view text) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return out;
}

}  // namespace

// Each call draws a new salt, so two hashes of one password differ.
PasswordHash PasswordHash::Create(std::string_view password, int iterations) {
  PasswordHash hash;
  // Derive must run with the stored, clamped count, or Matches would compute another digest.
  hash.iterations_ = iterations < 1 ? 1 : iterations;
  if (RAND_bytes(hash.salt_.data(), static_cast<int>(hash.salt_.size())) != 1) {
    throw std::runtime_error("no random bytes");
  }
  hash.hash_ = Derive(password, hash.salt_, hash.iterations_);
  return hash;
}

bool PasswordHash::Matches(std::string_view password) const {
  std::array<uint8_t, 32> candidate = Derive(password, salt_, iterations_);
  return CRYPTO_memcmp(candidate.data(), hash_.data(), hash_.size()) == 0;
}

TokenHash TokenHash::Create(std::string_view token) {
  TokenHash hash;
  hash.hash_ = Sha256(token);
  return hash;
}

// No salt or rounds are involved, so a check costs one SHA-256.
bool TokenHash::Matches(std::string_view token) const {
  std::array<uint8_t, 32> candidate = Sha256(token);
  return CRYPTO_memcmp(candidate.data(), hash_.data(), hash_.size()) == 0;
}

std::string RandomHex(size_t bytes) {
  std::vector<uint8_t> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    throw std::runtime_error("no random bytes");
  }
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (uint8_t b : raw) {
    // High half first: 0xa7 becomes "a7", and 16 bytes give 32 characters.
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

}  // namespace brennvale::signal_server
