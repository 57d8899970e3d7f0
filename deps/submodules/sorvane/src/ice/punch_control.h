#pragma once

// JSON bodies of punch control frames: strict parsing, the checks of each
// kind, and the canonical encoding that both peers hash into digests.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane::punch {

enum class Kind : uint8_t {
  Hello = 1,
  Plan = 2,
  Ready = 3,
  Start = 4,
  StartAck = 5,
  Stop = 7,
  Probe = 0x20,
  ProbeAck = 0x21,
};

inline constexpr size_t kMaxControlBodyBytes = 1140;
inline constexpr int kMaxControlBodyDepth = 8;

bool IsControlKind(uint8_t kind);

// Four decimal parts of 1..3 digits, 0..255, no leading zero, nothing else.
bool IsIpv4Text(std::string_view text);
// 64 lower-case hexadecimal characters.
bool IsDigestText(std::string_view text);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string DigestHex(std::span<const uint8_t> bytes);

// Strict JSON of at most 1140 bytes (checked before parsing) with no
// duplicate key in any object and no element nested deeper than 8.
std::optional<nlohmann::json> ParseStrictJson(std::span<const uint8_t> body);

// ParseStrictJson, then the rules of the kind.
std::optional<nlohmann::json> ParseControl(Kind kind, std::span<const uint8_t> body);

bool IsValidControlBody(Kind kind, const nlohmann::json& body);

// Compact JSON, members in byte order of their keys; empty when the body is
// invalid, holds malformed UTF-8 or needs more than 1140 bytes.
std::vector<uint8_t> EncodeControlBody(Kind kind, const nlohmann::json& body);

// Digest of the canonical encoding; empty when the body does not encode.
std::string CanonicalDigest(Kind kind, const nlohmann::json& body);

}  // namespace sorvane::punch
