#pragma once

// The self-signed certificate, key and SHA-256 fingerprint this side proves
// in the DTLS handshake.

#include <optional>
#include <string>

#include "ice/openssl_holders.h"

namespace sorvane {

inline constexpr int kDtlsCertificateValidityDays = 10950;

struct DtlsIdentity {
  UniqueX509 certificate;
  UniqueEvpPkey key;
  std::string fingerprint;  // 95 characters, upper-case hex pairs joined by ':'
};

// Makes a 2048-bit RSA key and a certificate valid for `validity_days`;
// nothing on failure (the reasons are logged). Throws std::runtime_error
// "Failed to compute DTLS fingerprint" when the digest cannot be computed.
std::optional<DtlsIdentity> GenerateDtlsIdentity(int validity_days);

// A fresh identity for a new agent. One for the default validity is made
// ahead on a worker thread (the RSA key takes 50 to 200 ms, on the path
// from a join to the offer and from the offer to the answer); each one
// handed out is never handed out again and starts the making of the next.
// Fails and throws as GenerateDtlsIdentity does.
std::optional<DtlsIdentity> TakeDtlsIdentity(int validity_days);
// Starts making the spare identity unless one is made or being made.
void PrepareDtlsIdentity();

// SHA-256 fingerprint of a certificate's DER form; empty on failure.
std::string CertificateFingerprint(X509* certificate);

}  // namespace sorvane
