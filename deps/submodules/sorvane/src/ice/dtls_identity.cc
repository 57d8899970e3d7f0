#include "ice/dtls_identity.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include "common/logger.h"

namespace sorvane {

void LogOpenSslErrors() {
  unsigned long code = 0;
  while ((code = ERR_get_error()) != 0) {
    char text[257] = {};
    ERR_error_string_n(code, text, 256);
    SV_LOG_ERROR("OpenSSL: {}", text);
  }
}

std::string CertificateFingerprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!certificate || X509_digest(certificate, EVP_sha256(), digest, &length) != 1 || length != 32) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(95);
  for (unsigned int i = 0; i < length; ++i) {
    if (i) text.push_back(':');
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0xF]);
  }
  return text;
}

namespace {

std::optional<DtlsIdentity> Fail(const char* what) {
  SV_LOG_ERROR("{}", what);
  LogOpenSslErrors();
  return std::nullopt;
}

}  // namespace

std::optional<DtlsIdentity> GenerateDtlsIdentity(int validity_days) {
  UniqueEvpPkeyCtx key_ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  if (!key_ctx) return Fail("EVP_PKEY_CTX_new_id failed");
  if (EVP_PKEY_keygen_init(key_ctx.get()) <= 0) return Fail("EVP_PKEY_keygen_init failed");
  if (EVP_PKEY_CTX_set_rsa_keygen_bits(key_ctx.get(), 2048) <= 0) {
    return Fail("EVP_PKEY_CTX_set_rsa_keygen_bits failed");
  }
  EVP_PKEY* raw_key = nullptr;
  if (EVP_PKEY_keygen(key_ctx.get(), &raw_key) <= 0) return Fail("EVP_PKEY_keygen failed");
  UniqueEvpPkey key(raw_key);

  UniqueX509 cert(X509_new());
  if (!cert) return Fail("X509_new failed");
  const long validity_s = static_cast<long>(validity_days) * 86400L;
  if (ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity_s) || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return Fail("Failed to initialize X509 fields");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!name ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("DTLS-SRTP Self-Signed"), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return Fail("Failed to set X509 subject/issuer");
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return Fail("X509_sign failed");

  std::string fingerprint = CertificateFingerprint(cert.get());
  if (fingerprint.empty()) throw std::runtime_error("Failed to compute DTLS fingerprint");
  return DtlsIdentity{std::move(cert), std::move(key), std::move(fingerprint)};
}

}  // namespace sorvane
