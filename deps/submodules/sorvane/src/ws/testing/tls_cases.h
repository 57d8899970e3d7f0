#pragma once

// The certificate cases every signalling server the client is tested
// against must show: which test certificate it presents, which host the
// client dials and the verification error the client must report.

#include <vector>

#include "testing/test_pki.h"

namespace sorvane::testing {

struct TlsCase {
  const char* name;
  const brennvale::testing::TestCertificate& (
      brennvale::testing::TestPki::*cert)() const;
  const char* url_host;
  int expected_error;  // 0: accepted
};

inline const std::vector<TlsCase>& TlsCases() {
  using brennvale::testing::TestPki;
  static const std::vector<TlsCase> cases = {
      {"valid by name", &TestPki::valid, "localhost", 0},
      {"valid by IPv4", &TestPki::valid, "127.0.0.1", 0},
      {"wrong name", &TestPki::wrong_name, "localhost", 62},
      {"IP not in certificate", &TestPki::wrong_name, "127.0.0.1", 62},
      {"self-signed", &TestPki::self_signed, "localhost", 18},
      {"unknown CA", &TestPki::unknown_ca, "localhost", 20},
      {"expired", &TestPki::expired, "localhost", 10},
  };
  return cases;
}

}  // namespace sorvane::testing
