// Pairing text pasted by the user and proofs sent by peers.

#include <cstddef>
#include <cstdint>
#include <string>

#include "trust/trusted_devices.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  // Decoded devices must already meet the device rules, because Fingerprint throws on a malformed
  // key.
  if (const auto device = brennvale::TrustedDevices::DecodePairingCode(bytes)) {
    if (!brennvale::IsValidTrustedDevice(*device)) __builtin_trap();
    (void)brennvale::TrustedDevices::Fingerprint(device->public_key);
  }
  // With exceptions turned off, broken JSON comes back as a discarded value.
  const nlohmann::json proof = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (!proof.is_discarded()) {
    int reason = -1;
    const std::string nonce(64, 'a');
    const auto device = brennvale::TrustedDevices::VerifyProof(proof, nonce, reason);
    // A device and reason 0 must come together or not at all.
    if (device.has_value() != (reason == 0)) __builtin_trap();
    (void)brennvale::TrustedDevices::ProofReasonName(reason);
  }
  return 0;
}
