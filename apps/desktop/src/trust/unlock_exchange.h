#pragma once

// The controller's side of the remote unlock exchange: the host's signed
// offer, the password sealed to the host's key for this exchange with HPKE,
// and the host's signed result. Readers never throw; builders throw
// std::runtime_error with "Invalid unlock exchange" or "Invalid unlock
// encoding".

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brennvale {

inline constexpr size_t kMaxUnlockAccountBytes = 184;
inline constexpr size_t kMaxUnlockPasswordBytes = 1024;
inline constexpr int kUnlockOfferSeconds = 120;
inline constexpr int kUnlockResultSeconds = 35;

enum class UnlockFamily { kWindows, kLinux };

struct UnlockFamilyStrings {
  const char* type;
  const char* offer_context;
  const char* result_context;
  const char* viewer_prefix;
};

// "linux:" accounts are Linux, every other one Windows.
UnlockFamily UnlockFamilyOfAccount(std::string_view account);
const UnlockFamilyStrings& UnlockStrings(UnlockFamily family);
bool IsValidUnlockAccount(std::string_view account);

struct UnlockOffer {
  std::string nonce;
  std::string host;       // Ed25519 key of the host
  std::string recipient;  // X25519 key of this exchange
  std::string account;
};

enum class UnlockStatus { kAccepted, kRejected, kExpired };

std::string UnlockSigningInput(const UnlockOffer& offer, std::string_view binding);
std::string UnlockResultSigningInput(UnlockFamily family, std::string_view nonce, std::string_view status);
std::string UnlockViewerAccount(const UnlockOffer& offer, std::string_view device_key_text);
std::vector<uint8_t> DecodeUnlockHex(std::string_view text, size_t minimum, size_t maximum);

// {"ciphertext", "enc"} for the password (1 to 1024 bytes, no zero byte).
nlohmann::json SealUnlockEnvelope(const UnlockOffer& offer, std::string_view binding,
                                  std::span<const uint8_t> password);
// The sealed envelope with type, op "submit" and nonce.
nlohmann::json UnlockSubmitMessage(const UnlockOffer& offer, std::string_view binding,
                                   std::span<const uint8_t> password);
nlohmann::json UnlockHelloMessage(UnlockFamily family);

// An offer answering the challenge nonce, bound to this session's binding
// text and signed by its host key; nothing when any check fails.
std::optional<UnlockOffer> ReadUnlockOffer(const nlohmann::json& message, std::string_view expected_nonce,
                                           std::string_view binding);
// A result of the stored offer signed by the same host key.
std::optional<UnlockStatus> ReadUnlockResult(const nlohmann::json& message, const UnlockOffer& offer);

}  // namespace brennvale
