/*
 * Creates a small set of certificates in a fresh temporary folder and can make this process trust
 * its CA through the environment. The constructor makes two CAs first, because the leaves need
 * them as issuers; each leaf goes from Leaf through Make to Store. The CA keys are not written to
 * disk and are gone when the constructor returns. InstallAsTrustStore changes process-wide
 * variables, so call it while no other thread uses the environment.
 */
#include "testing/test_pki.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "certificate_factory/certificate_factory.h"

namespace brennvale::testing {
namespace {

using namespace brennvale::certificates;

// Shared by all leaves but wrong_name_, so that those differ only in signer or validity.
const std::vector<std::string> kLocalNames = {"localhost"};
const std::vector<std::string> kLocalIps = {"127.0.0.1", "::1"};

// A null issuer makes the certificate self-signed. Failure becomes an exception, so callers need
// no checks.
KeyAndCertificate Make(const CertificateRequest& request, const KeyAndCertificate* issuer) {
  std::string error;
  auto made = CreateCertificate(request, issuer, &error);
  if (!made) throw std::runtime_error("test PKI: " + error);
  return std::move(*made);
}

void Write(const std::string& path, const std::string& content, unsigned mode) {
  std::string error;
  // Empty content counts as a failure too, so no empty PEM file is left for a test to trip over.
  if (content.empty() || !WriteTextFile(path, content, mode, &error)) {
    throw std::runtime_error("test PKI: cannot write " + path + " " + error);
  }
}

// The name "localhost" gives localhost.pem, readable by all, and localhost.key, readable by the
// owner only.
TestCertificate Store(const std::string& dir, const std::string& name,
                      const KeyAndCertificate& pair) {
  TestCertificate out;
  out.cert_path = dir + "/" + name + ".pem";
  out.key_path = dir + "/" + name + ".key";
  Write(out.cert_path, CertificatePem(pair.cert.get()), 0644);
  Write(out.key_path, PrivateKeyPem(pair.key.get()), 0600);
  out.sha256_fingerprint = Sha256Fingerprint(pair.cert.get());
  return out;
}

CertificateRequest Leaf(std::vector<std::string> dns, std::vector<std::string> ips,
                        const std::string& cn) {
  CertificateRequest request;
  request.common_name = cn;
  request.dns_names = std::move(dns);
  request.ip_addresses = std::move(ips);
  return request;
}

// Keeps "unset" apart from "set but empty", so RestoreEnv can bring back either state.
std::optional<std::string> GetEnv(const char* name) {
  const char* value = ::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

void RestoreEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

TestPki::TestPki() {
  std::error_code ec;
  std::string base = std::filesystem::temp_directory_path(ec).string();
  if (ec || base.empty()) base = "/tmp";
  std::string pattern = base + "/bv-test-pki-XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
  // afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("test PKI: mkdtemp failed");
  dir_ = pattern;
  try {
    CertificateRequest ca_request;
    ca_request.common_name = "Brennvale Test CA";
    ca_request.is_ca = true;
    ca_request.not_after_offset = std::chrono::hours(24 * 365);
    KeyAndCertificate ca = Make(ca_request, nullptr);
    ca_cert_path_ = dir_ + "/ca.pem";
    Write(ca_cert_path_, CertificatePem(ca.cert.get()), 0644);

    // Reuses the request, so is_ca and the 365-day validity carry over and only the name changes.
    // The different name matters: a verifier that knows only the first CA finds no issuer for this
    // one's leaf.
    ca_request.common_name = "Brennvale Unknown CA";
    KeyAndCertificate other_ca = Make(ca_request, nullptr);
    unknown_ca_cert_path_ = dir_ + "/unknown-ca.pem";
    Write(unknown_ca_cert_path_, CertificatePem(other_ca.cert.get()), 0644);

    valid_ = Store(dir_, "localhost", Make(Leaf(kLocalNames, kLocalIps, "localhost"), &ca));
    wrong_name_ = Store(dir_, "wrong-name",
                        Make(Leaf({"wrong-name.invalid"}, {}, "wrong-name.invalid"), &ca));
    self_signed_ =
        Store(dir_, "self-signed", Make(Leaf(kLocalNames, kLocalIps, "localhost"), nullptr));
    unknown_ca_ =
        Store(dir_, "unknown-ca-leaf", Make(Leaf(kLocalNames, kLocalIps, "localhost"), &other_ca));
    CertificateRequest expired = Leaf(kLocalNames, kLocalIps, "localhost");
    // The validity ran from 48 to 24 hours ago, so it is over by a full day.
    expired.not_before_offset = std::chrono::hours(-48);
    expired.not_after_offset = std::chrono::hours(-24);
    expired_ = Store(dir_, "expired", Make(expired, &ca));
    std::filesystem::create_directory(dir_ + "/empty-cert-dir");
  } catch (...) {
    // The destructor does not run when a constructor throws, so the folder is removed here.
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
}

TestPki::~TestPki() {
  // Without an install the saved values are empty, and restoring them would unset the caller's own
  // variables.
  if (installed_) {
    RestoreEnv("SSL_CERT_FILE", saved_cert_file_);
    RestoreEnv("SSL_CERT_DIR", saved_cert_dir_);
  }
  std::error_code ec;
  // The error_code form reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(dir_, ec);
}

void TestPki::InstallAsTrustStore() {
  // Only the first call saves; a second would store the test paths as the values to restore.
  if (!installed_) {
    saved_cert_file_ = GetEnv("SSL_CERT_FILE");
    saved_cert_dir_ = GetEnv("SSL_CERT_DIR");
    installed_ = true;
  }
  ::setenv("SSL_CERT_FILE", ca_cert_path_.c_str(), 1);
  ::setenv("SSL_CERT_DIR", (dir_ + "/empty-cert-dir").c_str(), 1);
}

}  // namespace brennvale::testing
