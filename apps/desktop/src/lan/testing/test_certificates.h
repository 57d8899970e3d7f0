#pragma once

// Certificates for a key of the tests' choosing, with any validity window
// and, optionally, an issuer: expired or not-yet-valid LAN certificates and
// chains of two. Returns false when OpenSSL or the file fails.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>

namespace brennvale::lan::testing {

inline EVP_PKEY* ReadKey(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  return key;
}

inline X509* ReadCertificateFile(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return nullptr;
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  return cert;
}

// A certificate for subject_key, signed by issuer_key (itself when null),
// valid from now + not_before_s to now + not_after_s. A CA certificate gets
// "CA:TRUE" and certificate signing; others the LAN extensions.
inline bool WriteCertificate(const std::string& out_path, EVP_PKEY* subject_key, const std::string& common_name,
                             long not_before_s, long not_after_s, X509* issuer = nullptr,
                             EVP_PKEY* issuer_key = nullptr, bool ca = false) {
  X509* cert = X509_new();
  bool ok = cert != nullptr && X509_set_version(cert, 2) == 1 &&
            ASN1_INTEGER_set(X509_get_serialNumber(cert), ca ? 7 : 8) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert), not_before_s) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert), not_after_s) != nullptr &&
            X509_set_pubkey(cert, subject_key) == 1;
  X509_NAME* name = ok ? X509_get_subject_name(cert) : nullptr;
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1;
  ok = ok && X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1;
  const auto add = [&](int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    const bool added = ext != nullptr && X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return added;
  };
  if (ca) {
    ok = ok && add(NID_basic_constraints, "critical,CA:TRUE") && add(NID_key_usage, "critical,keyCertSign");
  } else {
    ok = ok && add(NID_basic_constraints, "critical,CA:FALSE") && add(NID_key_usage, "critical,digitalSignature") &&
         add(NID_ext_key_usage, "serverAuth");
  }
  ok = ok && X509_sign(cert, issuer_key != nullptr ? issuer_key : subject_key, EVP_sha256()) > 0;
  FILE* file = ok ? std::fopen(out_path.c_str(), "w") : nullptr;
  ok = file != nullptr && PEM_write_X509(file, cert) == 1;
  if (file != nullptr) std::fclose(file);
  X509_free(cert);
  return ok;
}

}  // namespace brennvale::lan::testing
