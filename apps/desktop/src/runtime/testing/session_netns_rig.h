#pragma once

// Two installations, each a session runtime driver process in a network
// namespace of its own, meeting on our signalling server in a third
// namespace that routes between them (the ICE agent ignores loopback). Each
// driver gets its own home and /tmp under one work folder. Everything made
// here is stopped and removed by the destructor; SV_KEEP_TEST_LOGS keeps the
// work folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/testing/sorvane_peer_driver_process.h"
#include "testing/delayed_forwarding.h"
#include "testing/network_namespace.h"
#include "testing/signal_server_process.h"

namespace brennvale::testing {

inline constexpr char kRigServerAddress[] = "10.78.1.1";
inline constexpr char kRigHostAddress[] = "10.78.1.2";
inline constexpr char kRigControllerAddress[] = "10.78.2.2";

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct SessionNetnsOptions {
  // Held by the router in each direction between host and controller; the
  // signalling server's own traffic is not delayed.
  std::chrono::microseconds link_delay{0};
};

class SessionNetnsRig {
 public:
  SessionNetnsRig() = default;
  ~SessionNetnsRig();
  SessionNetnsRig(const SessionNetnsRig&) = delete;
  SessionNetnsRig& operator=(const SessionNetnsRig&) = delete;

  // Namespaces, links, certificates and the signalling server; empty on
  // success, else what failed. The caller checks NamespaceSupportProblem().
  std::string Start(const SessionNetnsOptions& options = {});

  // The driver with the rig's signalling server, home dir()/home-<name>, a
  // private /tmp and a 60 s life (later arguments override it); `started`
  // tells whether it could be started.
  sorvane::testing::PeerDriverProcess& StartDriver(const NetworkNamespace& ns, const std::string& name,
                                                   std::vector<std::string> args, bool* started);
  void StopDrivers() { drivers_.clear(); }

  const std::filesystem::path& dir() const { return dir_; }
  const NetworkNamespace& server_ns() const { return *server_ns_; }
  const NetworkNamespace& host_ns() const { return *host_ns_; }
  const NetworkNamespace& controller_ns() const { return *controller_ns_; }
  SignalServerProcess& server() { return *server_; }

 private:
  std::string MakeCertificates();

  std::filesystem::path dir_;
  std::unique_ptr<NetworkNamespace> server_ns_;
  std::unique_ptr<NetworkNamespace> host_ns_;
  std::unique_ptr<NetworkNamespace> controller_ns_;
  std::unique_ptr<DelayedForwarding> delay_;
  std::unique_ptr<ScopedEnv> trust_file_;
  std::unique_ptr<ScopedEnv> trust_dir_;
  std::unique_ptr<ScopedEnv> driver_bin_;
  std::unique_ptr<SignalServerProcess> server_;
  std::vector<std::unique_ptr<sorvane::testing::PeerDriverProcess>> drivers_;
};

}  // namespace brennvale::testing
