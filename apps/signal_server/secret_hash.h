#pragma once

// Secrets the server must check but never keep in the clear: transmission
// passwords (salted PBKDF2) and reconnect tokens (SHA-256; they are random).
// Every comparison runs in constant time.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace brennvale::signal_server {

class PasswordHash {
 public:
  // Enough PBKDF2 rounds to make guessing from a leaked hash slow while a
  // join stays well under a millisecond of work.
  static constexpr int kDefaultIterations = 2000;
  static PasswordHash Create(std::string_view password, int iterations = kDefaultIterations);
  bool Matches(std::string_view password) const;

 private:
  int iterations_ = kDefaultIterations;
  std::array<uint8_t, 16> salt_{};
  std::array<uint8_t, 32> hash_{};
};

class TokenHash {
 public:
  static TokenHash Create(std::string_view token);
  bool Matches(std::string_view token) const;

 private:
  std::array<uint8_t, 32> hash_{};
};

// `bytes` random bytes from OpenSSL as lower-case hexadecimal.
std::string RandomHex(size_t bytes);

}  // namespace brennvale::signal_server
