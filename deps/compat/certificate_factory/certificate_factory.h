#pragma once

// Key pairs and X.509 certificates made with OpenSSL: the server's own
// self-signed pair and the test PKI share this one builder.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brennvale::certificates {

struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

struct CertificateRequest {
  std::string common_name;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  bool is_ca = false;
  // Validity relative to now; negative values lie in the past.
  std::chrono::seconds not_before_offset{-3600};
  std::chrono::seconds not_after_offset{std::chrono::hours(24 * 30)};
};

struct KeyAndCertificate {
  EvpPkeyPtr key;
  X509Ptr cert;
};

// Makes a fresh P-256 key and a certificate for it, signed by `issuer`, or
// self-signed when `issuer` is null. Returns nullopt with `error` set.
std::optional<KeyAndCertificate> CreateCertificate(const CertificateRequest& request,
                                                   const KeyAndCertificate* issuer,
                                                   std::string* error);

std::string CertificatePem(X509* cert);
std::string PrivateKeyPem(EVP_PKEY* key);

// Upper-case hexadecimal SHA-256 of the DER certificate, bytes joined by ':'.
std::string Sha256Fingerprint(X509* cert);

// Writes `content` to `path`, creating or truncating it with `mode`.
bool WriteTextFile(const std::string& path, const std::string& content, unsigned mode,
                   std::string* error);

}  // namespace brennvale::certificates
