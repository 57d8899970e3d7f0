#pragma once

// What tests of whole installations meet on: the test process in a network
// of its own, a throw-away CA trusted through the environment (programs
// started from here inherit it) and our signalling server on loopback with
// that CA's certificate.

#include <memory>
#include <string>
#include <vector>

#include "platform/linux/testing/session_peer.h"
#include "testing/desktop_services.h"
#include "testing/signal_server_process.h"
#include "testing/test_pki.h"

namespace brennvale::testing {

struct PrivateSignalling {
  // Empty on success, else what failed. The caller checks
  // NamespaceSupportProblem() first.
  std::string Start() {
    std::string error;
    if (!EnterPrivateNetwork(&error)) return error;
    pki = std::make_unique<TestPki>();
    pki->InstallAsTrustStore();
    SignalServerOptions options;
    options.cert_path = pki->valid().cert_path;
    options.key_path = pki->valid().key_path;
    options.extra_args = server_args;
    server = std::make_unique<SignalServerProcess>(options);
    return server->Start(&error) ? std::string() : error;
  }

  void Stop() {
    if (server) server->Stop();
  }

  // Fault knobs and other flags of the server (brennvale_signal_server --help).
  std::vector<std::string> server_args;
  std::unique_ptr<TestPki> pki;
  std::unique_ptr<SignalServerProcess> server;
};

// Once the signalling started, the test process's loopback is its own (and
// its programs'): a token bucket on it is a slow link between them. Taken
// off again by the destructor.
struct SlowLoopback {
  bool Apply(const std::string& rate) {
    applied = RunCommand({"tc", "qdisc", "replace", "dev", "lo", "root", "tbf", "rate", rate, "burst", "256kb",
                          "latency", "200ms"}) == 0;
    return applied;
  }
  ~SlowLoopback() {
    if (applied) RunCommand({"tc", "qdisc", "del", "dev", "lo", "root"});
  }
  bool applied = false;
};

}  // namespace brennvale::testing
