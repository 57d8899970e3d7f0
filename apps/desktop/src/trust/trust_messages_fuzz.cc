// Every "control_data" message a peer sends passes this classifier first.

#include <cstddef>
#include <cstdint>

#include "trust/trust_messages.h"

// Runs all four readers on every classified message whatever its kind, so each must cope with
// members meant for another type.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brennvale::trust;
  const TrustMessage parsed = ParseTrustMessage(std::span<const uint8_t>(data, size));
  // The message is null for this kind.
  if (parsed.kind == TrustMessageKind::kNotTrust) return 0;
  (void)ReadHostInformationTrust(parsed.message);
  (void)ReadChallengeNonce(parsed.message);
  (void)IsUntrustedKeyRejection(parsed.message);
  (void)ProofSupportsRejectionNotice(parsed.message);
  return 0;
}
