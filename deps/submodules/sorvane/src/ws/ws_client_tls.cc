/*
 * Loads the system's root certificates into an OpenSSL context, compares a server certificate with
 * a host, and logs verification failures. Root loading goes from the context to its store and then
 * through the PEM reader; OpenSSL's default locations are added afterwards, whatever the bundle
 * gave. The functions keep no state of their own between calls.
 */
#include "ws/ws_client_tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/logger.h"

namespace sorvane {
namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

// The Linux trust anchors: the bundle named by SSL_CERT_FILE, else the
// distribution's bundle that OpenSSL was built to use.
std::string SystemAnchorBundlePath() {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  // A variable set to an empty string counts as unset.
  if (env != nullptr && *env != '\0') return env;
  return X509_get_default_cert_file();
}

int LoadSystemAnchorCertificates(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (store == nullptr) {
    SV_LOG_WARN("Failed to get OpenSSL X509_STORE for system certificates");
    return 0;
  }
  return LoadPemBundleToStore(store, SystemAnchorBundlePath());
}

}  // namespace

int LoadPemBundleToStore(X509_STORE* store, const std::string& path) {
  if (store == nullptr || path.empty()) return 0;
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return 0;
  int added = 0;
  while (true) {
    // The store takes its own reference to a certificate it accepts, so this one is released on
    // every pass.
    std::unique_ptr<X509, X509Deleter> cert(
        PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
    // Null means end of file or a block that does not parse; reading stops there and certificates
    // added earlier stay.
    if (!cert) break;
    // A certificate already in the store is not an error worth a line.
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
  }
  // Even a normal end of file leaves an error in OpenSSL's per-thread queue, which a later
  // SSL_get_error could take for its own.
  ERR_clear_error();
  return added;
}

void LoadTlsSystemRootCertificates(SSL_CTX* ctx) {
  if (ctx == nullptr) {
    SV_LOG_WARN("Unable to load system certificates: no SSL context");
    return;
  }
  if (LoadSystemAnchorCertificates(ctx) == 0) {
    SV_LOG_WARN(
        "Failed to load certificates from system trust store, fallback to OpenSSL default "
        "verify paths");
  }
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    SV_LOG_WARN("Failed to load system CA certificates from default verify paths");
    ERR_clear_error();
  }
}

bool CertificateMatchesHost(X509* cert, const std::string& host) {
  if (cert == nullptr || host.empty()) return false;
  unsigned char buf[16];
  // Only whether the text parses matters; buf is not read. An IPv6 host must come without
  // brackets, or it is checked as a name.
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1 || inet_pton(AF_INET, host.c_str(), buf) == 1) {
    return X509_check_ip_asc(cert, host.c_str(), 0) == 1;
  }
  return X509_check_host(cert, host.data(), host.size(), 0, nullptr) == 1;
}

bool LogTlsVerificationError(X509_STORE_CTX* store_ctx) {
  if (store_ctx == nullptr) {
    SV_LOG_ERROR("TLS certificate verify failed: no certificate store context");
    return false;
  }
  const int err = X509_STORE_CTX_get_error(store_ctx);
  const int depth = X509_STORE_CTX_get_error_depth(store_ctx);
  const char* text = X509_verify_cert_error_string(err);
  SV_LOG_ERROR("TLS certificate verify failed: {} (err={}, depth={})",
               text != nullptr ? text : "unknown", err, depth);
  // An expired certificate (err 10), for example, is logged but gives false.
  return err == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
         err == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
         err == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
         err == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE || err == X509_V_ERR_HOSTNAME_MISMATCH;
}

}  // namespace sorvane
