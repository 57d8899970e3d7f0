#pragma once

// An Ed25519 release key made for one test run, or the test build's own
// read from its PEM file, to sign update envelopes.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace brennvale::updater::testing {

inline std::string Hex(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

class TestKey {
 public:
  TestKey() {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(context);
    EVP_PKEY_keygen(context, &key_);
    EVP_PKEY_CTX_free(context);
  }
  // The key in a PEM file; valid() says whether it was read.
  explicit TestKey(const std::string& pem_path) {
    if (FILE* file = std::fopen(pem_path.c_str(), "r")) {
      key_ = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
      std::fclose(file);
    }
  }
  ~TestKey() { EVP_PKEY_free(key_); }
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;
  bool valid() const { return key_ != nullptr; }
  std::string PublicHex() const {
    uint8_t raw[32];
    size_t size = sizeof(raw);
    EVP_PKEY_get_raw_public_key(key_, raw, &size);
    return Hex(raw, size);
  }
  std::string SignHex(const std::string& message) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
    uint8_t signature[64];
    size_t size = sizeof(signature);
    EVP_DigestSign(context, signature, &size, reinterpret_cast<const uint8_t*>(message.data()), message.size());
    EVP_MD_CTX_free(context);
    return Hex(signature, size);
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// The envelope text around a payload, signed with `key`.
inline std::string SignedEnvelope(const TestKey& key, const std::string& payload) {
  return nlohmann::json{{"payload", payload}, {"signature", key.SignHex(payload)}}.dump();
}

}  // namespace brennvale::updater::testing
