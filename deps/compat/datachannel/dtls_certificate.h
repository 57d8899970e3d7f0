#pragma once

// The local DTLS identity: a fresh self-signed P-256 key pair whose SHA-256
// fingerprint goes into the description's "a=fingerprint" line.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "certificate_factory/certificate_factory.h"

namespace rtc::impl {

class DtlsCertificate {
 public:
  // Throws std::runtime_error when OpenSSL cannot make the pair.
  static std::shared_ptr<DtlsCertificate> Generate();

  EVP_PKEY* key() const { return pair_.key.get(); }
  X509* cert() const { return pair_.cert.get(); }
  // Upper-case hexadecimal, bytes joined by ':'.
  const std::string& fingerprint() const { return fingerprint_; }

  explicit DtlsCertificate(brennvale::certificates::KeyAndCertificate pair);

 private:
  brennvale::certificates::KeyAndCertificate pair_;
  std::string fingerprint_;
};

// The fingerprint of `cert` under `algorithm` as SDP names it ("sha-256",
// "sha-1", ...); empty when the algorithm is unknown.
std::string CertificateFingerprint(X509* cert, const std::string& algorithm);

}  // namespace rtc::impl
