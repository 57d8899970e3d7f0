#pragma once

// A throw-away PKI for TLS tests, made with OpenSSL when a test starts and
// written to a fresh temporary folder that the destructor removes:
//   - a CA (ca.pem) to trust through SSL_CERT_FILE;
//   - valid():       signed by the CA for "localhost", 127.0.0.1 and ::1;
//   - wrong_name():  signed by the CA for "wrong-name.invalid" only;
//   - self_signed(): for the localhost names, signed by its own key;
//   - unknown_ca():  for the localhost names, signed by a CA nobody trusts;
//   - expired():     signed by the CA for the localhost names, validity over.

#include <memory>
#include <optional>
#include <string>

namespace brennvale::testing {

struct TestCertificate {
  std::string cert_path;  // PEM certificate
  std::string key_path;   // PEM private key (mode 0600)
  std::string sha256_fingerprint;  // "AB:CD:...", as the server prints it
};

class TestPki {
 public:
  // Throws std::runtime_error when OpenSSL or the file system fails.
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& dir() const { return dir_; }
  // The CA certificate alone: the trust store of the tests.
  const std::string& ca_cert_path() const { return ca_cert_path_; }
  // The CA that signed unknown_ca(); it is not in ca_cert_path().
  const std::string& unknown_ca_cert_path() const { return unknown_ca_cert_path_; }

  const TestCertificate& valid() const { return valid_; }
  const TestCertificate& wrong_name() const { return wrong_name_; }
  const TestCertificate& self_signed() const { return self_signed_; }
  const TestCertificate& unknown_ca() const { return unknown_ca_; }
  const TestCertificate& expired() const { return expired_; }

  // Points OpenSSL's default verify paths of this process at the test CA
  // (SSL_CERT_FILE, and SSL_CERT_DIR at an empty folder so no system anchor
  // leaks in). The previous values come back with the destructor.
  void InstallAsTrustStore();

 private:
  std::string dir_;
  std::string ca_cert_path_;
  std::string unknown_ca_cert_path_;
  TestCertificate valid_;
  TestCertificate wrong_name_;
  TestCertificate self_signed_;
  TestCertificate unknown_ca_;
  TestCertificate expired_;
  bool installed_ = false;
  std::optional<std::string> saved_cert_file_;
  std::optional<std::string> saved_cert_dir_;
};

}  // namespace brennvale::testing
