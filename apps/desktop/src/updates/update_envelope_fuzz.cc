// The update check's network input: the version manifest the version host
// serves and the signed update envelope inside it. The first byte chooses
// what the rest is: the manifest (read as the check reads it, its
// envelope then verified), an envelope, or a payload that a release key
// made here signs, so the payload's rules are reached past the signature.
// The key is fixed, so seeds verify: a manifest and an envelope like the
// tests' (BV_FUZZ_CAPTURE=DIR writes them).

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "testing/fuzz_capture.h"
#include "updates/update_envelope.h"
#include "updates/version_info.h"
#include "version_checker/version_checker.h"

namespace {

using nlohmann::json;
using namespace brennvale;

constexpr char kPlatform[] = "linux-amd64";
constexpr char kVersion[] = "1.7.9";

// An Ed25519 release key from a fixed seed.
class ReleaseKey {
 public:
  ReleaseKey() {
    uint8_t seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(0x42 + i);
    key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    uint8_t raw[32];
    size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &size);
    public_hex_ = Hex(raw, size);
  }
  ~ReleaseKey() { EVP_PKEY_free(key_); }
  const std::string& public_hex() const { return public_hex_; }
  std::string Envelope(const std::string& payload) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    uint8_t signature[64];
    size_t size = sizeof signature;
    EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(context, signature, &size, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    EVP_MD_CTX_free(context);
    // A payload that is not UTF-8 cannot travel as JSON text: it arrives
    // with replacement characters, so its signature fails.
    return json{{"payload", payload}, {"signature", Hex(signature, size)}}.dump(-1, ' ', false,
                                                                               json::error_handler_t::replace);
  }

 private:
  static std::string Hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
      out.push_back(digits[data[i] >> 4]);
      out.push_back(digits[data[i] & 15]);
    }
    return out;
  }
  EVP_PKEY* key_ = nullptr;
  std::string public_hex_;
};

const ReleaseKey& Key() {
  static const ReleaseKey key;
  return key;
}

// Refusals come as these exceptions; anything else escaping is a fault.
void Verify(std::string_view envelope) {
  try {
    updater::VerifyEnvelope(envelope, Key().public_hex(), kPlatform, kVersion);
  } catch (const std::runtime_error&) {
  } catch (const json::exception&) {
  }
}

std::string Payload() {
  const std::string name = updater::ReleaseFileName(kPlatform, "1.8.0");
  return json{{"schema", 1},      {"platform", kPlatform}, {"version", "1.8.0"},
              {"filename", name}, {"url", updater::DownloadBaseUrl() + "/" + name},
              {"sha256", std::string(64, 'a')}, {"size", 1000}}
      .dump();
}

std::string Manifest() {
  const std::string name = updater::ReleaseFileName(kPlatform, "1.8.0");
  return json{{"latest_version", "v1.8.0"},
              {"releaseDate", "2026-12-01"},
              {"patch", 2},
              {"release_name", "Spring"},
              {"release_notes", "Fixes"},
              {"downloads",
               {{kPlatform,
                 {{"version", "1.8.0"},
                  {"filename", name},
                  {"url", updater::DownloadBaseUrl() + "/" + name},
                  {"update", json::parse(Key().Envelope(Payload()))}}}}}}
      .dump();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (brennvale::testing::WriteCaptureSeeds("update", {std::string(1, '\0') + Manifest(), "\1" + Key().Envelope(Payload()),
                                                      "\2" + Payload()})) {
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > updater::kMaxEnvelopeBytes) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      const json manifest = json::parse(text, nullptr, false);
      if (const std::optional<VersionInfo> info = ParseVersionInfo(manifest)) {
        AvailableUpdateLabel(kVersion, *info);
        IsNewerVersion(kVersion, info->version);
        if (!info->update_envelope.empty()) Verify(info->update_envelope);
      }
      updater::DownloadPageUrl(text, kPlatform, kVersion);
      Verify(updater::UpdateEnvelopeFromManifest(text, kPlatform));
      break;
    }
    case 1:
      Verify(text);
      break;
    default:
      Verify(Key().Envelope(text));
      break;
  }
  return 0;
}
