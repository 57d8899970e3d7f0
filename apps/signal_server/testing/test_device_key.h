/*
 * Generates an Ed25519 key pair in memory and builds both client messages of a device-key login
 * with it. The constructor fills key_, which the public key and the signatures are then read from.
 * Claim carries the public key alone; Answer starts from the same JSON and adds the challenge's
 * nonce and a signature, so a test sends Claim first and passes the server's reply to Answer.
 */
#pragma once

// An Ed25519 device key made for one test, and the login messages of a
// device-key login signed with it.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "signal_server/device_key.h"

namespace brennvale::signal_server::testing {

class TestDeviceKey {
 public:
  TestDeviceKey() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    // With key null on entry, OpenSSL allocates the key pair itself, and key_ takes ownership of
    // it below.
    if (context && EVP_PKEY_keygen_init(context.get()) == 1) EVP_PKEY_keygen(context.get(), &key);
    key_.reset(key);
  }

  std::string PublicHex() const {
    // A raw Ed25519 public key is 32 bytes, so the text has 64 digits.
    uint8_t raw[32] = {};
    size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &size);
    return Hex(raw, size);
  }

  std::string SignHex(const std::string& text) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    uint8_t signature[64] = {};
    size_t size = sizeof signature;
    // Ed25519 hashes internally: the digest argument must be null, and the text is signed in one
    // call, not in updates.
    EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(context.get(), signature, &size, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return Hex(signature, size);
  }

  // The first login: names the key, no password.
  nlohmann::json Claim(const std::string& user_id) const {
    return {{"type", "login"},
            {"user_id", user_id},
            {"join_delivery_version", 1},
            {"heartbeat_version", 1},
            {"ice_config_version", 1},
            {"device_key", {{"public_key", PublicHex()}, {"version", 1}}}};
  }

  // The answer to `challenge`, with `password` when it asks for one.
  nlohmann::json Answer(const nlohmann::json& challenge, const std::string& password = "") const {
    const std::string user_id = challenge.value("user_id", "");
    const std::string nonce = challenge.value("nonce", "");
    // The password travels in the login's user_id, as "7@pw" for user 7, while the signed text
    // below takes the bare user_id.
    nlohmann::json answer = Claim(password.empty() ? user_id : user_id + "@" + password);
    answer["device_key"]["nonce"] = nonce;
    answer["device_key"]["signature"] = SignHex(DeviceLoginSignedText(user_id, PublicHex(), nonce));
    return answer;
  }

 private:
  static std::string Hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
      // High half first: 0xAF becomes "af".
      out.push_back(digits[data[i] >> 4]);
      out.push_back(digits[data[i] & 15]);
    }
    return out;
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
};

}  // namespace brennvale::signal_server::testing
