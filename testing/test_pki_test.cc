// The test PKI: each certificate fails (or passes) verification exactly as
// its name says, and TLS handshakes against the running server agree.

#include "testing/test_pki.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "testing/signal_server_process.h"
#include "testing/ws_test_client.h"

namespace brennvale::testing {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Null both when the file cannot be opened and when it holds no PEM certificate.
X509Ptr Load(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return nullptr;
  X509Ptr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  fclose(f);
  return cert;
}

// The X509 verification error of `cert` against the test CA (0: trusted).
int VerifyError(const TestPki& pki, const TestCertificate& leaf) {
  // The store gets the test CA and no default paths, so the system's anchors cannot change the
  // result.
  X509_STORE* store = X509_STORE_new();
  X509Ptr ca = Load(pki.ca_cert_path());
  // The store takes its own reference, so ca still frees the one it holds.
  X509_STORE_add_cert(store, ca.get());
  X509Ptr cert = Load(leaf.cert_path);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert.get(), nullptr);
  int ok = X509_verify_cert(ctx);
  // Must be read before the context is freed. Only a return of 1 means verified.
  int error = ok == 1 ? 0 : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return error;
}

bool NameMatches(const TestCertificate& leaf, const std::string& host) {
  X509Ptr cert = Load(leaf.cert_path);
  if (host.find_first_not_of("0123456789.:") == std::string::npos) {
    return X509_check_ip_asc(cert.get(), host.c_str(), 0) == 1;
  }
  // The check returns 0 for no match and a negative number for an error; both become false here.
  return X509_check_host(cert.get(), host.c_str(), host.size(), 0, nullptr) == 1;
}

// Chain and names are checked separately. The context in VerifyError is given no host, so the
// wrong-name certificate verifies with 0 and differs only in NameMatches.
TEST(TestPkiTest, EachCertificateVerifiesAsNamed) {
  TestPki pki;
  struct Row {
    const char* name;
    // Refers into pki, which must outlive the rows.
    const TestCertificate& cert;
    int error;
    bool localhost_names;
  };
  const Row rows[] = {
      {"valid", pki.valid(), 0, true},
      {"wrong name", pki.wrong_name(), 0, false},
      {"self-signed", pki.self_signed(), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, true},
      {"unknown CA", pki.unknown_ca(), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, true},
      {"expired", pki.expired(), X509_V_ERR_CERT_HAS_EXPIRED, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(VerifyError(pki, row.cert), row.error) << row.name;
    for (const char* host : {"localhost", "127.0.0.1", "::1"}) {
      EXPECT_EQ(NameMatches(row.cert, host), row.localhost_names) << row.name << " " << host;
    }
    // SHA-256 has 32 bytes: 64 hex digits and 31 colons make 95 characters.
    EXPECT_EQ(row.cert.sha256_fingerprint.size(), 95u) << row.name;
    auto mode = std::filesystem::status(row.cert.key_path).permissions();
    EXPECT_EQ(mode & std::filesystem::perms::group_read, std::filesystem::perms::none) << row.name;
  }
  EXPECT_TRUE(NameMatches(pki.wrong_name(), "wrong-name.invalid"));
}

// One variable starts set and the other unset, so both branches of the restore are exercised.
TEST(TestPkiTest, InstallsAndRestoresTheTrustStore) {
  ::setenv("SSL_CERT_FILE", "/before", 1);
  ::unsetenv("SSL_CERT_DIR");
  // Copied out of the inner scope, because the folder's removal is checked after pki is gone.
  std::string dir;
  {
    TestPki pki;
    dir = pki.dir();
    pki.InstallAsTrustStore();
    EXPECT_EQ(std::string(::getenv("SSL_CERT_FILE")), pki.ca_cert_path());
    ASSERT_NE(::getenv("SSL_CERT_DIR"), nullptr);
  }
  EXPECT_EQ(std::string(::getenv("SSL_CERT_FILE")), "/before");
  EXPECT_EQ(::getenv("SSL_CERT_DIR"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir));
  ::unsetenv("SSL_CERT_FILE");
}

// The server is expected to start with each certificate, even the expired one, so a refused
// connection is the client's verdict on the chain.
TEST(TestPkiTest, HandshakesWithTheServerFollowTheChain) {
  TestPki pki;
  struct Row {
    const char* name;
    const TestCertificate& cert;
    bool connects;
  };
  const Row rows[] = {
      {"valid", pki.valid(), true},
      {"self-signed", pki.self_signed(), false},
      {"unknown CA", pki.unknown_ca(), false},
      {"expired", pki.expired(), false},
  };
  for (const Row& row : rows) {
    SignalServerOptions options;
    options.cert_path = row.cert.cert_path;
    options.key_path = row.cert.key_path;
    // A new server per row, on a port it picks itself; its destructor stops it before the next
    // row.
    SignalServerProcess server(options);
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << row.name << error;
    // Shows that the server uses the given file and not a pair it generated.
    EXPECT_EQ(server.Fingerprint(), row.cert.sha256_fingerprint) << row.name;
    WsTestClient client(pki.ca_cert_path());
    EXPECT_EQ(client.Connect(server.Url(), &error), row.connects) << row.name << " " << error;
  }
}

// With cert_path empty, Start passes neither --cert nor --key.
TEST(SignalServerProcessTest, GeneratesAndPrintsASelfSignedCertificateWhenNoneIsGiven) {
  SignalServerProcess server(SignalServerOptions{});
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  EXPECT_EQ(server.Fingerprint().size(), 95u);
  WsTestClient unchecked;
  EXPECT_TRUE(unchecked.Connect(server.Url(), &error)) << error;
  // 0 means the server exited by itself after SIGTERM; needing SIGKILL would give -1.
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_FALSE(server.running());
}

TEST(SignalServerProcessTest, ReportsAServerThatCannotStart) {
  SignalServerOptions options;
  options.cert_path = "/nonexistent/cert.pem";
  options.key_path = "/nonexistent/key.pem";
  SignalServerProcess server(options);
  std::string error;
  // Start can fail without waiting out its 15 s: when the server exits, the pipe ends and eof_
  // wakes the wait.
  EXPECT_FALSE(server.Start(&error));
  // The server's own message is found here because Start appends the captured output to its error.
  EXPECT_NE(error.find("TLS set-up failed"), std::string::npos) << error;
}

}  // namespace
}  // namespace brennvale::testing
