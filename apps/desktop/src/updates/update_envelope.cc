/*
 * Turns a signed JSON envelope into a checked package description, or throws. VerifyEnvelope
 * drives the work: it caps the input size, decodes signature and key from hex, checks the Ed25519
 * signature, and only then parses the payload text. The payload's fields are next compared with
 * the caller's platform and version and with a file name and address rebuilt locally, so the
 * envelope cannot choose where the package comes from. Broken rules leave through Fail as
 * std::runtime_error, while malformed JSON surfaces as the JSON library's own exception.
 */
#include "updates/update_envelope.h"

#include <openssl/evp.h>

#include <memory>
#include <span>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "updates/version_info.h"

#ifndef BV_UPDATE_PUBLIC_KEY
#define BV_UPDATE_PUBLIC_KEY ""
#endif
#ifndef BV_APP_VERSION
#define BV_APP_VERSION "1.7.9"
#endif
#ifndef BV_DOWNLOAD_HOST
#define BV_DOWNLOAD_HOST "download.brennvale.com"
#endif

namespace brennvale::updater {
namespace {

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool VerifyEd25519(std::span<const uint8_t> key, std::span<const uint8_t> signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context) return false;
  // Pure Ed25519: no digest.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // EVP_DigestVerify returns 1 for a match, 0 for a mismatch and possibly a negative value for
  // other errors, so testing for exactly 1 keeps an error from counting as success.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Empty text passes, which is why ReleaseFileName tests for emptiness separately.
bool OnlyDigitsDotsDashes(std::string_view text) {
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  return true;
}

[[noreturn]] void Fail(const char* message) { throw std::runtime_error(message); }

}  // namespace

std::string UpdatePublicKey() { return BV_UPDATE_PUBLIC_KEY; }
std::string CurrentVersion() { return BV_APP_VERSION; }
std::string DownloadBaseUrl() { return std::string("https://") + BV_DOWNLOAD_HOST; }

std::string CurrentPlatform(std::string_view) {
#if defined(__aarch64__)
  return "linux-arm64";
#else
  return "linux-amd64";
#endif
}

std::vector<uint8_t> DecodeHex(std::string_view text, size_t bytes) {
  if (text.size() != 2 * bytes) Fail("Invalid signature/key size");
  std::vector<uint8_t> out(bytes);
  for (size_t i = 0; i < bytes; ++i) {
    const int high = Nibble(text[2 * i]);
    const int low = Nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) Fail("Expected lowercase hexadecimal");
    // The high digit comes first: "1f" gives 1 << 4 | 15, which is 31.
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return out;
}

std::string ReleaseFileName(std::string_view platform, std::string_view version) {
  if (version.empty() || !OnlyDigitsDotsDashes(version)) Fail("Invalid release filename version");
  const std::string v(version);
  if (platform == "windows-x64") return "brennvale-win-x64-v" + v + ".exe";
  if (platform == "windows-x86") return "brennvale-win-x86-v" + v + ".exe";
  if (platform == "windows-x64-portable") return "brennvale-win-x64-portable-v" + v + ".zip";
  if (platform == "windows-x86-portable") return "brennvale-win-x86-portable-v" + v + ".zip";
  if (platform == "macos-x64" || platform == "macos-arm64") return "brennvale-" + std::string(platform) + "-v" + v + ".pkg";
  // Dropping the six characters of "linux-" leaves the architecture, so "linux-arm64" gives
  // "arm64". The virtual desktop names below also need the length 5 to cut off their suffix.
  if (platform == "linux-amd64" || platform == "linux-arm64")
    return "brennvale-linux-" + std::string(platform.substr(6)) + "-v" + v + ".deb";
  if (platform == "linux-amd64-virtual-desktop-xfce" || platform == "linux-arm64-virtual-desktop-xfce")
    return "brennvale-virtual-desktop-xfce-linux-" + std::string(platform.substr(6, 5)) + "-v" + v + ".deb";
  Fail("Unsupported update platform");
}

Artifact VerifyEnvelope(std::string_view envelope, std::string_view public_key_hex, std::string_view platform,
                        std::string_view current_version) {
  if (envelope.size() > kMaxEnvelopeBytes) Fail("Update envelope is too large");
  const nlohmann::json outer = nlohmann::json::parse(envelope);
  // The payload travels as a string holding JSON, not as a nested object, so the signature covers
  // its exact bytes and no re-serialising can alter them.
  const std::string payload_text = outer.at("payload").get<std::string>();
  const std::string signature_text = outer.at("signature").get<std::string>();
  const std::vector<uint8_t> signature = DecodeHex(signature_text, 64);
  const std::vector<uint8_t> key = DecodeHex(public_key_hex, 32);
  if (!VerifyEd25519(key, signature, payload_text)) Fail("Update signature verification failed");

  const nlohmann::json payload = nlohmann::json::parse(payload_text);
  const nlohmann::json& schema = payload.at("schema");
  if (!schema.is_number() || schema.get<double>() != 1.0) Fail("Unsupported update schema");
  Artifact artifact;
  artifact.platform = payload.at("platform").get<std::string>();
  artifact.version = payload.at("version").get<std::string>();
  artifact.filename = payload.at("filename").get<std::string>();
  artifact.url = payload.at("url").get<std::string>();
  artifact.sha256 = payload.at("sha256").get<std::string>();
  const nlohmann::json& size = payload.at("size");
  // The parser stores non-negative integers as unsigned, so 1000 takes this branch, while -1, 1.5
  // and "5" all end in Fail.
  if (size.is_number_unsigned()) {
    artifact.size = size.get<uint64_t>();
  } else if (size.is_number_integer() && size.get<int64_t>() >= 0) {
    artifact.size = static_cast<uint64_t>(size.get<int64_t>());
  } else {
    Fail("Invalid package size");
  }
  // Portable platforms are refused even when the names agree. Both versions are validated before
  // they are compared, since || stops at the first failure.
  if (artifact.platform != platform || platform.find("portable") != std::string_view::npos ||
      !IsValidVersion(current_version) || !IsValidVersion(artifact.version) ||
      !IsNewerVersion(current_version, artifact.version))
    Fail("Update platform/version does not match this installation");
  if (artifact.size == 0 || artifact.size > kMaxPackageBytes) Fail("Invalid update package metadata");
  // A version can pass the checks above and still throw here: "1.8.0+5" is refused because a file
  // name takes only digits, dots and dashes.
  const std::string expected = ReleaseFileName(platform, artifact.version);
  if (artifact.filename != expected || artifact.url != DownloadBaseUrl() + "/" + expected)
    Fail("Invalid update package metadata");
  // Only the check matters, so the bytes are dropped: the digest must be 64 lowercase hex digits.
  DecodeHex(artifact.sha256, 32);
  return artifact;
}

}  // namespace brennvale::updater
