#pragma once

// The self-signed certificate, key and SHA-256 fingerprint this side proves
// in the DTLS handshake.

#include <chrono>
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

// A new identity as GenerateDtlsIdentity makes it, made ahead where it can
// be: the RSA key takes 0.1-0.35 s, which each side of a connection would
// otherwise spend, one after the other, on its way to the handshake. Hands
// out the identity made ahead for `validity_days` (waiting for one being
// made), or makes one here; then has the next one made ahead.
// Each identity is handed out once.
std::optional<DtlsIdentity> TakeDtlsIdentity(int validity_days);

// Has the identity TakeDtlsIdentity hands out next made `after` from now, on
// a thread of its own, unless one for `validity_days` is made or being made.
void PrepareDtlsIdentity(int validity_days, std::chrono::milliseconds after = {});

// SHA-256 fingerprint of a certificate's DER form; empty on failure.
std::string CertificateFingerprint(X509* certificate);

}  // namespace sorvane
