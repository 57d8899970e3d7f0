/*
 * Makes a DTLS identity and turns certificates into the text form that SDP uses for fingerprints.
 * Generate asks the certificate factory for a key and certificate, and the constructor stores the
 * pair together with its SHA-256 fingerprint, so reading the fingerprint later costs no hashing.
 * CertificateFingerprint also works alone on another certificate, such as the one a peer presents.
 */
#include "datachannel/dtls_certificate.h"

#include <openssl/evp.h>

#include <cctype>
#include <stdexcept>
#include <utility>

namespace rtc::impl {

// The fingerprint is taken from pair_, not from the moved-from parameter. This relies on pair_
// being declared before fingerprint_ in the class.
DtlsCertificate::DtlsCertificate(brennvale::certificates::KeyAndCertificate pair)
    : pair_(std::move(pair)), fingerprint_(CertificateFingerprint(pair_.cert.get(), "sha-256")) {}

std::shared_ptr<DtlsCertificate> DtlsCertificate::Generate() {
  brennvale::certificates::CertificateRequest request;
  request.common_name = "brennvale";
  std::string error;
  auto pair = brennvale::certificates::CreateCertificate(request, nullptr, &error);
  if (!pair) throw std::runtime_error("Failed to generate the DTLS certificate: " + error);
  return std::make_shared<DtlsCertificate>(std::move(*pair));
}

std::string CertificateFingerprint(X509* cert, const std::string& algorithm) {
  // SDP writes "sha-256" where OpenSSL's digest name is "sha256".
  std::string name;
  for (char c : algorithm) {
    if (c != '-') name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // A name outside this list ends in an empty result: "SHA-1" becomes "sha1" and passes, "md5"
  // does not.
  static const char* const kAllowed[] = {"sha1", "sha224", "sha256", "sha384", "sha512"};
  bool allowed = false;
  for (const char* a : kAllowed) allowed = allowed || name == a;
  const EVP_MD* md = allowed ? EVP_get_digestbyname(name.c_str()) : nullptr;
  if (md == nullptr || cert == nullptr) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert, md, digest, &length) != 1) return {};
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // A separator goes before each byte but the first, so the 32 bytes of SHA-256 give 32 * 3 - 1
    // = 95 characters.
    if (i > 0) text += ':';
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0xF];
  }
  return text;
}

}  // namespace rtc::impl
