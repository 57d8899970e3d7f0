/*
 * Parses the device-key part of a login, builds the text a device signs, verifies the Ed25519
 * signature over it and draws random device IDs and passwords. A login is parsed first, and its
 * status tells the caller which fields are filled. Hex strings have their length and digits
 * checked before they are decoded, because the decoder checks nothing itself. Malformed input
 * comes back as a status or false, while a failing random generator throws.
 */
#include "signal_server/device_key.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace brennvale::signal_server {
namespace {

using nlohmann::json;

constexpr size_t kPublicKeyHex = 64;
constexpr size_t kNonceHex = 64;
constexpr size_t kSignatureHex = 128;

// Right only for 0-9 and a-f, which callers must have checked with IsLowerHex; 'a' gives 0 + 10 =
// 10.
int HexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Reads 2 * N characters without a bounds check, so `hex` must be at least that long. The pair
// "1f" becomes 1 << 4 | 15 = 31.
template <size_t N>
void DecodeHex(std::string_view hex, std::array<uint8_t, N>& out) {
  for (size_t i = 0; i < N; ++i) {
    out[i] = static_cast<uint8_t>(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]));
  }
}

// The member `name` when it is a string of `length` lower-case hex digits.
bool HexMember(const json& object, const char* name, size_t length, std::string& out) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return false;
  const std::string& text = it->get_ref<const std::string&>();
  if (!IsLowerHex(text, length)) return false;
  out = text;
  return true;
}

}  // namespace

bool IsLowerHex(std::string_view text, size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

DeviceKeyLogin ParseDeviceKey(const json& login) {
  DeviceKeyLogin result;
  auto key = login.find("device_key");
  if (key == login.end()) return result;
  // Set before the checks so that each early return below reports a malformed key; kAbsent is left
  // only for a login without the member.
  result.status = DeviceKeyStatus::kMalformed;
  if (!key->is_object()) return result;
  auto version = key->find("version");
  if (version == key->end() || !version->is_number_integer() || version->get<int64_t>() != 1) return result;
  if (!HexMember(*key, "public_key", kPublicKeyHex, result.public_key)) return result;
  const bool has_nonce = key->contains("nonce");
  const bool has_signature = key->contains("signature");
  // A nonce without a signature, or the reverse, is neither claim nor answer and falls through to
  // the malformed result.
  if (!has_nonce && !has_signature) {
    result.status = DeviceKeyStatus::kClaim;
    return result;
  }
  if (HexMember(*key, "nonce", kNonceHex, result.nonce) &&
      HexMember(*key, "signature", kSignatureHex, result.signature)) {
    result.status = DeviceKeyStatus::kAnswer;
    return result;
  }
  // The public key, and perhaps the nonce, are already copied by now; starting afresh keeps a
  // malformed result from carrying them.
  result = DeviceKeyLogin{DeviceKeyStatus::kMalformed, "", "", ""};
  return result;
}

std::string DeviceLoginSignedText(std::string_view user_id, std::string_view public_key,
                                  std::string_view nonce) {
  // Signer and verifier must produce the same bytes, so member order and the compact dump are part
  // of the format. JSON quoting keeps the boundaries between fields unambiguous.
  return json::array({kDeviceLoginContext, user_id, public_key, nonce}).dump();
}

bool VerifyDeviceSignature(std::string_view public_key_hex, std::string_view text,
                           std::string_view signature_hex) {
  if (!IsLowerHex(public_key_hex, kPublicKeyHex) || !IsLowerHex(signature_hex, kSignatureHex)) return false;
  std::array<uint8_t, 32> raw_key;
  std::array<uint8_t, 64> raw_signature;
  DecodeHex(public_key_hex, raw_key);
  DecodeHex(signature_hex, raw_signature);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw_key.data(), raw_key.size()), EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so the digest argument stays null and the whole text goes to one
  // EVP_DigestVerify call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), raw_signature.data(), raw_signature.size(),
                          reinterpret_cast<const uint8_t*>(text.data()), text.size()) == 1;
}

std::string RandomDeviceId() {
  uint32_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  // The remainder is 0 to 899999999, so the ID runs from 100000000 to 999999999 and never has a
  // leading zero.
  return std::to_string(100000000u + value % 900000000u);
}

std::string RandomPassword() {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (;;) {
    std::string password;
    while (password.size() < 6) {
      unsigned char byte = 0;
      if (RAND_bytes(&byte, 1) != 1) throw std::runtime_error("RAND_bytes failed");
      if (byte >= 248) continue;  // 248 = 4 * 62: no symbol more likely than another
      password.push_back(kAlphabet[byte % 62]);
    }
    // Six digits in a row, such as "402917", are thrown away and the whole password is drawn
    // again.
    if (password.find_first_not_of("0123456789") != std::string::npos) return password;
  }
}

}  // namespace brennvale::signal_server
