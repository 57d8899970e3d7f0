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
#include "testing/signal_netns_rig.h"

namespace brennvale::testing {

inline constexpr char kRigServerAddress[] = "10.78.1.1";
inline constexpr char kRigHostAddress[] = "10.78.1.2";
inline constexpr char kRigControllerAddress[] = "10.78.2.2";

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
  // The same with the driver hosted by the UI host, whose windows show on
  // the X server of --display.
  sorvane::testing::PeerDriverProcess& StartWindowDriver(const NetworkNamespace& ns, const std::string& name,
                                                         std::vector<std::string> args, bool* started);
  void StopDrivers() { drivers_.clear(); }

  const std::filesystem::path& dir() const { return net_.dir(); }
  const NetworkNamespace& server_ns() const { return net_.server_ns(); }
  const NetworkNamespace& host_ns() const { return net_.host_ns(); }
  const NetworkNamespace& controller_ns() const { return net_.controller_ns(); }
  SignalServerProcess& server() { return net_.server(); }

 private:
  // Declared first: the drivers end before the namespaces go.
  SignalNetnsRig net_;
  std::unique_ptr<ScopedEnv> driver_bin_;
  std::vector<std::unique_ptr<sorvane::testing::PeerDriverProcess>> drivers_;
};

}  // namespace brennvale::testing
