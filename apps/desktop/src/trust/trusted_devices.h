/*
 * Opening the store loads or creates the signing key and the list, or throws, so an existing
 * object has both ready. Sign, CreateProof and EncodePairingCode use the loaded key, while the
 * static methods judge text and proofs without an object. Add and Remove change devices_ under
 * mutex_ and write the file through Save. A peer check takes a nonce from NewChallengeNonce, has
 * the peer run CreateProof on it, and passes the result with the same nonce to VerifyProof. That
 * shows who holds the key; whether the device is on the list is a separate IsTrusted call.
 */
#pragma once

// This installation's device-trust key (Ed25519) and the list of trusted
// controller devices (devices.json), with the pairing text, fingerprints and
// device-trust proofs built on them. Failures throw std::runtime_error.

#include <openssl/types.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "thread_annotations/thread_annotations.h"

namespace brennvale {

// Equality compares all three fields, but the list is keyed by public_key, so unequal values can
// name the same entry.
struct TrustedDevice {
  std::string public_key;
  std::string name;
  std::string device_id;
  bool operator==(const TrustedDevice&) const = default;
};

inline constexpr size_t kMaxTrustedDevices = 128;
inline constexpr size_t kMaxTrustedDevicesBytes = 65536;
inline constexpr size_t kMaxLabelBytes = 128;
inline constexpr size_t kMaxPairingCodeBytes = 2048;
inline constexpr char kTrustedDevicesFile[] = "devices.json";
inline constexpr char kPairingType[] = "brennvale-pairing";
// First element of the signed array, which ties a signature to this purpose.
inline constexpr char kProofContext[] = "brennvale.device-trust.v1";

// 64 characters from 0-9 and a-f.
bool IsLowerHex64(std::string_view text);
// At most 128 bytes, none below 0x20 and no 0x7F.
bool IsValidLabel(std::string_view text);
bool IsValidTrustedDevice(const TrustedDevice& device);

enum ProofReason : int {
  kProofOk = 0,
  kProofMalformed = 1,
  kProofUnsupportedVersion = 2,
  kProofNonceMismatch = 3,
  kProofInvalidSignature = 4,
  kProofCryptoUnavailable = 5,
};

class TrustedDevices {
 public:
  // store_folder: trusted-devices in the configuration folder; old_identity_folder:
  // where an older release kept identity.json; restricted: trusted_devices_only.
  TrustedDevices(const std::filesystem::path& store_folder, const std::filesystem::path& old_identity_folder,
                 bool restricted);
  ~TrustedDevices();
  TrustedDevices(const TrustedDevices&) = delete;
  TrustedDevices& operator=(const TrustedDevices&) = delete;

  const std::string& PublicKey() const { return public_key_; }
  // Matches on public_key; a different name or device_id still counts as trusted.
  bool IsTrusted(const TrustedDevice& device) const;
  std::vector<TrustedDevice> List() const;
  // Replaces an entry with the same key, even when the list is full.
  void Add(const TrustedDevice& device);
  void Remove(const std::string& public_key);

  // Pairing text and fingerprints.
  std::string EncodePairingCode(std::string_view device_id, std::string_view name) const;
  static std::optional<TrustedDevice> DecodePairingCode(std::span<const uint8_t> bytes);
  // Hashes the 32 decoded bytes, not the hex text.
  static std::string Fingerprint(std::string_view public_key);
  std::string LocalFingerprint() const { return Fingerprint(public_key_); }

  // Device-trust proofs.
  static std::string NewChallengeNonce();
  std::string Sign(std::span<const uint8_t> bytes) const;
  static int VerifySignature(std::string_view public_key, std::span<const uint8_t> bytes,
                             std::string_view signature);
  static bool IsValidSignature(std::string_view public_key, std::span<const uint8_t> bytes,
                               std::string_view signature) {
    return VerifySignature(public_key, bytes, signature) == kProofOk;
  }
  static std::string ProofSigningInput(std::string_view nonce, std::string_view public_key,
                                       std::string_view device_id, std::string_view name);
  nlohmann::json CreateProof(std::string_view nonce, std::string_view device_id, std::string_view name) const;
  static std::optional<TrustedDevice> VerifyProof(const nlohmann::json& message, std::string_view expected_nonce,
                                                  int& reason);
  static const char* ProofReasonName(int code);

 private:
  using DeviceMap = std::map<std::string, TrustedDevice>;
  // Takes the map as an argument, so a changed copy can be written before devices_ is replaced.
  void Save(const DeviceMap& devices) const;

  std::filesystem::path devices_path_;
  struct KeyFree {
    void operator()(EVP_PKEY* key) const;
  };
  std::unique_ptr<EVP_PKEY, KeyFree> signing_key_;
  std::string public_key_;
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  DeviceMap devices_ GUARDED_BY(mutex_);
};

}  // namespace brennvale
