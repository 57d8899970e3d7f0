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

// SHA-256 fingerprint of a certificate's DER form; empty on failure.
std::string CertificateFingerprint(X509* certificate);

}  // namespace sorvane
