#pragma once

// Device-key logins: the "device_key" member a login carries, the text a
// device signs to answer a login challenge, and the Ed25519 check of that
// signature. Pure; the fuzz target drives the parser directly.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace brennvale::signal_server {

inline constexpr char kDeviceLoginContext[] = "brennvale.device-login.v1";

enum class DeviceKeyStatus { kAbsent, kMalformed, kClaim, kAnswer };

// What a login says about its device key. A claim names only the public key
// (64 lower-case hex); an answer adds the challenge's nonce (64 lower-case
// hex) and the signature (128 lower-case hex).
struct DeviceKeyLogin {
  DeviceKeyStatus status = DeviceKeyStatus::kAbsent;
  std::string public_key;
  std::string nonce;
  std::string signature;
};

DeviceKeyLogin ParseDeviceKey(const nlohmann::json& login);

// The compact array ["brennvale.device-login.v1", user id, public key, nonce].
std::string DeviceLoginSignedText(std::string_view user_id, std::string_view public_key,
                                  std::string_view nonce);

// True when `signature_hex` is a valid Ed25519 signature of `text` by
// `public_key_hex`; false for any malformed input.
bool VerifyDeviceSignature(std::string_view public_key_hex, std::string_view text,
                           std::string_view signature_hex);

bool IsLowerHex(std::string_view text, size_t length);

// A nine-digit device ID from OpenSSL's generator.
std::string RandomDeviceId();

// A new device's password: six symbols of the client's 62 (digits and
// ASCII letters), not digits only, as the client makes its own.
std::string RandomPassword();

}  // namespace brennvale::signal_server
