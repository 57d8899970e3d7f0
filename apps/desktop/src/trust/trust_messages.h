#pragma once

// The device-trust messages on "control_data": compact JSON objects with
// keys in byte-wise order, at most 4096 bytes each on receipt. Builders for
// what this program sends and checked readers for what peers send.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brennvale {
class TrustedDevices;
}

namespace brennvale::trust {

inline constexpr size_t kMaxTrustMessageBytes = 4096;
inline constexpr char kTrustTypePrefix[] = "device_trust_";
inline constexpr char kChallengeType[] = "device_trust_challenge";
inline constexpr char kProofType[] = "device_trust_proof";
inline constexpr char kRejectedType[] = "device_trust_rejected";
inline constexpr char kWindowsUnlockType[] = "device_trust_windows_unlock";
inline constexpr char kLinuxUnlockType[] = "device_trust_linux_unlock";
inline constexpr char kRejectedReasonUntrusted[] = "public_key_not_trusted";
inline constexpr int kHostInformationType = 3;
inline constexpr int kWindowsUnlockVersion = 2;
inline constexpr int kLinuxUnlockVersion = 1;

// The compact text of a message; throws std::runtime_error when a string is
// not valid UTF-8.
std::string CompactText(const nlohmann::json& message);

nlohmann::json ChallengeMessage(std::string_view nonce);
nlohmann::json RejectedMessage();
// The members a controller adds to its proof; the unlock versions only when
// its session was live and its unlock exchange idle at the challenge.
void AddProofCapabilities(nlohmann::json& proof, bool advertise_unlock);

enum class TrustMessageKind {
  kNotTrust,         // goes on to the normal dispatch
  kHostInformation,  // numeric type 3: read the probes, maybe hold it
  kUnlock,           // either unlock family
  kRejected,
  kChallenge,
  kProof,
  kOtherTrust,  // consumed and ignored
};

struct TrustMessage {
  TrustMessageKind kind = TrustMessageKind::kNotTrust;
  nlohmann::json message;
};

// Classifies one received "control_data" message; never throws.
TrustMessage ParseTrustMessage(std::span<const uint8_t> bytes);

struct HostInformationTrust {
  bool linux_unlock_probe = false;
  bool windows_unlock_probe = false;
  bool speaks_device_trust = false;  // device_trust_version is 1
};
HostInformationTrust ReadHostInformationTrust(const nlohmann::json& message);

// The nonce of a challenge of version 1; nothing for any other.
std::optional<std::string> ReadChallengeNonce(const nlohmann::json& message);
// A rejection notice that names an untrusted key.
bool IsUntrustedKeyRejection(const nlohmann::json& message);
bool ProofSupportsRejectionNotice(const nlohmann::json& message);

// The controller's answer to a challenge: the signed proof with its
// capability members, as compact text; nothing for a challenge of another
// version or with a malformed nonce.
std::optional<std::string> AnswerChallenge(const TrustedDevices& devices, const nlohmann::json& challenge,
                                           std::string_view device_id, std::string_view name,
                                           bool advertise_unlock);

}  // namespace brennvale::trust
