#pragma once

// The signed update envelope: a payload describing one package file and an
// Ed25519 signature over it by the release key. Nothing installs unless it
// passes VerifyEnvelope.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brennvale::updater {

inline constexpr size_t kMaxEnvelopeBytes = 65536;
inline constexpr uint64_t kMaxPackageBytes = 2147483648ull;

struct Artifact {
  std::string platform;
  std::string version;
  std::string filename;
  std::string url;
  std::string sha256;
  uint64_t size = 0;
};

// Build settings: the release key (64 lowercase hex digits; empty accepts
// nothing), the running version and the download host.
std::string UpdatePublicKey();
std::string CurrentVersion();
std::string DownloadBaseUrl();  // "https://" + host, no trailing "/"
// The platform name of this build ("linux-amd64", "linux-arm64").
std::string CurrentPlatform(std::string_view executable_path);

// Throws std::runtime_error (or the JSON library's exception) with the
// reason; returns the package description when every check passes.
Artifact VerifyEnvelope(std::string_view envelope, std::string_view public_key_hex, std::string_view platform,
                        std::string_view current_version);
std::vector<uint8_t> DecodeHex(std::string_view text, size_t bytes);
std::string ReleaseFileName(std::string_view platform, std::string_view version);

}  // namespace brennvale::updater
