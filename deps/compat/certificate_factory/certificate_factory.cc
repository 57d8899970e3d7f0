#include "certificate_factory/certificate_factory.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brennvale::certificates {
namespace {

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct ExtDeleter {
  void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
};

std::string OpenSslError(const char* what) {
  std::string text = what;
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof(buf));
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtDeleter> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool SetName(X509* cert, const std::string& common_name) {
  X509_NAME* name = X509_get_subject_name(cert);
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("Brennvale test"), -1,
                                 -1, 0) != 1) {
    return false;
  }
  return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                    -1, -1, 0) == 1;
}

bool SetRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return false;
  bytes[0] &= 0x7f;  // keep it positive
  std::unique_ptr<BIGNUM, BnDeleter> bn(BN_bin2bn(bytes, sizeof(bytes), nullptr));
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

}  // namespace

std::optional<KeyAndCertificate> CreateCertificate(const CertificateRequest& request,
                                                   const KeyAndCertificate* issuer,
                                                   std::string* error) {
  auto fail = [&](const char* what) -> std::optional<KeyAndCertificate> {
    if (error) *error = OpenSslError(what);
    return std::nullopt;
  };
  KeyAndCertificate out;
  out.key.reset(EVP_EC_gen("P-256"));
  if (!out.key) return fail("key generation failed");
  out.cert.reset(X509_new());
  X509* cert = out.cert.get();
  if (!cert || X509_set_version(cert, 2) != 1 || !SetRandomSerial(cert)) {
    return fail("certificate allocation failed");
  }
  if (!X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(request.not_before_offset.count())) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(request.not_after_offset.count()))) {
    return fail("validity could not be set");
  }
  if (!SetName(cert, request.common_name)) return fail("subject could not be set");
  X509* issuer_cert = issuer ? issuer->cert.get() : cert;
  EVP_PKEY* signing_key = issuer ? issuer->key.get() : out.key.get();
  if (X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert)) != 1 ||
      X509_set_pubkey(cert, out.key.get()) != 1) {
    return fail("issuer or key could not be set");
  }

  std::string san;
  const auto add_name = [&san](const char* kind, const std::string& name) {
    if (!san.empty()) san += ',';
    san.append(kind).append(name);
  };
  for (const auto& dns : request.dns_names) add_name("DNS:", dns);
  for (const auto& ip : request.ip_addresses) add_name("IP:", ip);
  bool ok = AddExtension(cert, issuer_cert, NID_subject_key_identifier, "hash");
  if (request.is_ca) {
    ok = ok && AddExtension(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && AddExtension(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && AddExtension(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && AddExtension(cert, issuer_cert, NID_key_usage, "critical,digitalSignature");
    ok = ok && AddExtension(cert, issuer_cert, NID_ext_key_usage, "serverAuth");
  }
  if (issuer) ok = ok && AddExtension(cert, issuer_cert, NID_authority_key_identifier, "keyid:always");
  if (!san.empty()) ok = ok && AddExtension(cert, issuer_cert, NID_subject_alt_name, san);
  if (!ok) return fail("certificate extensions could not be added");
  if (X509_sign(cert, signing_key, EVP_sha256()) == 0) return fail("signing failed");
  return out;
}

std::string CertificatePem(X509* cert) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string PrivateKeyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return {};
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string Sha256Fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return {};
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    if (i) out += ':';
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}

bool WriteTextFile(const std::string& path, const std::string& content, unsigned mode,
                   std::string* error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    if (error) *error = path + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  bool ok = true;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // An existing file keeps its old mode through O_CREAT; set it explicitly.
  ok = ::fchmod(fd, mode) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok && error) *error = path + ": " + std::strerror(errno);
  return ok;
}

}  // namespace brennvale::certificates
