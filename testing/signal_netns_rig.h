#pragma once

// Three network namespaces for two-process tests: our signalling server in
// the middle one, which routes between a host side and a controller side (the
// ICE agent ignores loopback and veth* interfaces). The server has a
// certificate of a throw-away CA that this process trusts through its
// environment, so drivers started from here inherit the trust. Everything made
// here is stopped and removed by the destructor; SV_KEEP_TEST_LOGS keeps the
// work folder.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/delayed_forwarding.h"
#include "testing/network_namespace.h"
#include "testing/scoped_env.h"
#include "testing/signal_server_process.h"

namespace brennvale::testing {

struct SignalNetnsOptions {
  // Namespace names; tests that may run side by side pick their own.
  std::string server_ns = "bvsig";
  std::string host_ns = "bvhost";
  std::string controller_ns = "bvctl";
  // The links are 10.<subnet>.1.0/24 (server .1, host .2) and
  // 10.<subnet>.2.0/24 (server .1, controller .2).
  int subnet = 78;
  // The work folder is /var/tmp/<stem>_<pid>: not under /tmp, since drivers
  // may mount a private /tmp over it.
  std::string dir_stem = "bv_netns";
  // Held by the router in each direction between host and controller; the
  // signalling server's own traffic is not delayed.
  std::chrono::microseconds link_delay{0};
  // More server options, after the STUN entry on the server's address.
  std::vector<std::string> server_args;
};

class SignalNetnsRig {
 public:
  SignalNetnsRig() = default;
  ~SignalNetnsRig();
  SignalNetnsRig(const SignalNetnsRig&) = delete;
  SignalNetnsRig& operator=(const SignalNetnsRig&) = delete;

  // Namespaces, links, certificates and the signalling server; empty on
  // success, else what failed. The caller checks NamespaceSupportProblem().
  // Processes started in the namespaces must end before the rig goes.
  std::string Start(const SignalNetnsOptions& options = {});

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& server_address() const { return server_address_; }
  const std::string& host_address() const { return host_address_; }
  const std::string& controller_address() const { return controller_address_; }
  const NetworkNamespace& server_ns() const { return *server_ns_; }
  const NetworkNamespace& host_ns() const { return *host_ns_; }
  const NetworkNamespace& controller_ns() const { return *controller_ns_; }
  SignalServerProcess& server() { return *server_; }

 private:
  std::string MakeCertificates();

  std::filesystem::path dir_;
  std::string server_address_;
  std::string host_address_;
  std::string controller_address_;
  std::unique_ptr<NetworkNamespace> server_ns_;
  std::unique_ptr<NetworkNamespace> host_ns_;
  std::unique_ptr<NetworkNamespace> controller_ns_;
  std::unique_ptr<DelayedForwarding> delay_;
  std::unique_ptr<ScopedEnv> trust_file_;
  std::unique_ptr<ScopedEnv> trust_dir_;
  std::unique_ptr<SignalServerProcess> server_;
};

}  // namespace brennvale::testing
