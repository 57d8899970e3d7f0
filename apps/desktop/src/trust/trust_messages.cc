/*
 * Builds, classifies and reads the JSON messages with which two peers settle device trust.
 * ParseTrustMessage takes received bytes, bounds and parses them, sorts them by type and passes
 * the parsed object on, so that the readers can look at single members. Those readers treat a
 * missing or wrongly typed member as absent instead of throwing. AnswerChallenge joins both
 * directions: it reads a challenge's nonce, has TrustedDevices sign it and returns text ready to
 * send. No state is kept between calls.
 */
#include "trust/trust_messages.h"

#include <stdexcept>

#include "trust/trusted_devices.h"

namespace brennvale::trust {
namespace {

// Only a JSON boolean counts: the number 1 or the string "true" gives false.
bool IsTrue(const nlohmann::json& message, const char* key) {
  const auto found = message.find(key);
  return found != message.end() && found->is_boolean() && found->get<bool>();
}

// The integer check comes first because the library compares numbers by value, so 1.0 would
// otherwise equal 1.
bool IsInteger(const nlohmann::json& message, const char* key, int value) {
  const auto found = message.find(key);
  return found != message.end() && found->is_number_integer() && *found == value;
}

}  // namespace

std::string CompactText(const nlohmann::json& message) {
  try {
    return message.dump();
  } catch (const nlohmann::json::exception&) {
    // The library's exceptions do not derive from std::runtime_error, so untranslated they would
    // pass the handler in AnswerChallenge.
    throw std::runtime_error("Invalid device trust message");
  }
}

nlohmann::json ChallengeMessage(std::string_view nonce) {
  return {{"nonce", nonce}, {"type", kChallengeType}, {"version", 1}};
}

nlohmann::json RejectedMessage() { return {{"reason", kRejectedReasonUntrusted}, {"type", kRejectedType}}; }

void AddProofCapabilities(nlohmann::json& proof, bool advertise_unlock) {
  proof["supports_rejection_notice"] = true;
  if (advertise_unlock) {
    proof["windows_unlock_version"] = kWindowsUnlockVersion;
    proof["linux_unlock_version"] = kLinuxUnlockVersion;
  }
}

TrustMessage ParseTrustMessage(std::span<const uint8_t> bytes) {
  TrustMessage out;
  // Checked before parsing to bound the work: 4096 bytes are accepted, 4097 are not.
  if (bytes.empty() || bytes.size() > kMaxTrustMessageBytes) return out;
  // The final false turns parse exceptions off; broken text yields a discarded value instead.
  nlohmann::json message = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (message.is_discarded() || !message.is_object()) return out;
  const auto type = message.find("type");
  if (type == message.end()) return out;
  if (type->is_number_integer() && *type == kHostInformationType) {
    out.kind = TrustMessageKind::kHostInformation;
  } else if (type->is_string()) {
    const std::string& name = type->get_ref<const std::string&>();
    if (!name.starts_with(kTrustTypePrefix)) return out;
    if (name == kWindowsUnlockType || name == kLinuxUnlockType) {
      out.kind = TrustMessageKind::kUnlock;
    } else if (name == kRejectedType) {
      out.kind = TrustMessageKind::kRejected;
    } else if (name == kChallengeType) {
      out.kind = TrustMessageKind::kChallenge;
    } else if (name == kProofType) {
      out.kind = TrustMessageKind::kProof;
    } else {
      // A known prefix with an unknown rest is still claimed here, so it does not reach the normal
      // dispatch.
      out.kind = TrustMessageKind::kOtherTrust;
    }
  } else {
    return out;
  }
  // The name above refers into this object, so the move must follow the comparisons. For kNotTrust
  // the message stays null.
  out.message = std::move(message);
  return out;
}

HostInformationTrust ReadHostInformationTrust(const nlohmann::json& message) {
  HostInformationTrust out;
  if (!message.is_object()) return out;
  out.linux_unlock_probe = IsTrue(message, "linux_unlock_probe");
  // When both probes are set, Linux wins and the Windows one reads as false.
  out.windows_unlock_probe = !out.linux_unlock_probe && IsTrue(message, "windows_unlock_probe");
  out.speaks_device_trust = IsInteger(message, "device_trust_version", 1);
  return out;
}

std::optional<std::string> ReadChallengeNonce(const nlohmann::json& message) {
  if (!message.is_object() || !IsInteger(message, "version", 1)) return std::nullopt;
  const auto nonce = message.find("nonce");
  if (nonce == message.end() || !nonce->is_string()) return std::nullopt;
  // Any string passes here, even "abc"; CreateProof later demands 64 lowercase hex digits.
  return nonce->get<std::string>();
}

bool IsUntrustedKeyRejection(const nlohmann::json& message) {
  if (!message.is_object()) return false;
  const auto reason = message.find("reason");
  return reason != message.end() && reason->is_string() && *reason == kRejectedReasonUntrusted;
}

bool ProofSupportsRejectionNotice(const nlohmann::json& message) {
  return message.is_object() && IsTrue(message, "supports_rejection_notice");
}

std::optional<std::string> AnswerChallenge(const TrustedDevices& devices, const nlohmann::json& challenge,
                                           std::string_view device_id, std::string_view name,
                                           bool advertise_unlock) {
  const std::optional<std::string> nonce = ReadChallengeNonce(challenge);
  if (!nonce) return std::nullopt;
  try {
    nlohmann::json proof = devices.CreateProof(*nonce, device_id, name);
    // Added after signing; these members are not part of the signed input, so the signature still
    // verifies.
    AddProofCapabilities(proof, advertise_unlock);
    return CompactText(proof);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

}  // namespace brennvale::trust
