#pragma once

// Two sessions, each behind an nftables home router of its own that drops
// what comes unasked, meet on a core router with coturn (TURN and STUN) and
// two more STUN servers. Either NAT keeps a socket's port for every
// destination or gives each destination a random port; the core counts the
// punch probes it forwards. The punch test and benchmark share it.

#include <memory>
#include <string>
#include <vector>

#include "ice/punch_config.h"
#include "ice/testing/ice_test_peer.h"
#include "ice/testing/network_namespace.h"
#include "transport/testing/nat_session_pair.h"

namespace sorvane::testing {

class PunchNetwork {
 public:
  // Public-looking outside addresses: predictions take only public IPv4.
  static constexpr char kPeerA[] = "10.85.1.2";
  static constexpr char kNatALan[] = "10.85.1.1";
  static constexpr char kNatAWan[] = "203.0.113.2";
  static constexpr char kCoreToA[] = "203.0.113.1";  // coturn: TURN and STUN
  static constexpr char kCoreToB[] = "198.51.100.1";
  static constexpr char kNatBWan[] = "198.51.100.2";
  static constexpr char kNatBLan[] = "10.85.2.1";
  static constexpr char kPeerB[] = "10.85.2.2";
  static constexpr const char* kMoreStun[] = {"203.0.113.3", "203.0.113.4"};
  static constexpr uint16_t kServerPort = 3478;
  static constexpr char kUser[] = "bv";
  static constexpr char kPassword[] = "punch-secret";

  // The namespaces under the five base names and the three servers; empty on
  // success, else what failed.
  std::string Build(const std::array<std::string, 5>& names) {
    if (std::string problem = CoturnNamespaceProblem(); !problem.empty()) return problem;
    std::string problem = network_.Build(names, {kPeerA, kNatALan, kNatAWan, kCoreToA, kCoreToB, kNatBWan, kNatBLan,
                                                 kPeerB, "10.85.1.0/24", "10.85.2.0/24"});
    if (!problem.empty()) return problem;
    const NetworkNamespace& core = network_.core();
    bool ready = core.Nft(kProbeCounter);
    for (const char* address : kMoreStun) {
      ready = ready && core.Ip({"addr", "add", std::string(address) + "/24", "dev", "core0"});
    }
    if (!ready) return "could not set up the core";
    servers_.push_back(std::make_unique<CoturnServer>(core, kCoreToA, kServerPort, kUser, kPassword, true));
    for (const char* address : kMoreStun) {
      servers_.push_back(std::make_unique<CoturnServer>(core, address, kServerPort, kUser, kPassword, true));
    }
    for (const auto& server : servers_) {
      if (!server->WaitReady()) return "coturn did not start";
    }
    return {};
  }
  void Reset() {
    servers_.clear();
    network_.Reset();
  }

  bool UseNats(bool a_random, bool b_random) const {
    return network_.nat_a().Nft(HomeRouter(a_random)) && network_.nat_b().Nft(HomeRouter(b_random));
  }

  // Punching on at the production configuration, no UPnP.
  static IceTransportEnvironment Environment() {
    IceTransportEnvironment environment;
    environment.agent.allow_upnp = false;
    PunchConfig punch;
    punch.enabled = 1;
    environment.agent.punch_config = punch;
    return environment;
  }
  // The three STUN servers and the relay over UDP, on the host socket the
  // mapping samples use.
  static IceServerConfiguration Servers() {
    std::vector<IceServer> servers = {{kCoreToA, kServerPort, false, false, "", "", 0}};
    for (const char* address : kMoreStun) servers.push_back({address, kServerPort, false, false, "", "", 0});
    servers.push_back({kCoreToA, kServerPort, true, false, kUser, kPassword, 0});
    return FreshConfiguration(servers);
  }

  // Packets the core's probe counter has seen; -1 when it cannot be read.
  long ProbesSeen() const { return network_.core().NftCounterPackets("probes", "seen"); }

  const NatPairNetwork& network() const { return network_; }

 private:
  // A home router: masquerade out of wan0 (random ports per destination when
  // asked), and nothing unasked-for taken in.
  static std::string HomeRouter(bool random_ports) {
    return std::string(
               "flush ruleset\ntable ip nat {\n chain postrouting {\n  type nat hook postrouting priority 100;\n"
               "  oifname \"wan0\" masquerade") +
           (random_ports ? " fully-random" : "") +
           "\n }\n}\n"
           "table ip guard {\n"
           " chain input {\n  type filter hook input priority 0;\n  iifname \"wan0\" ct state new drop\n }\n"
           " chain forward {\n  type filter hook forward priority 0;\n  iifname \"wan0\" ct state new drop\n }\n"
           "}\n";
  }
  // 80-byte frames with the punch magic.
  static constexpr char kProbeCounter[] =
      "table inet probes {\n counter seen {}\n chain forward {\n  type filter hook forward priority 0;\n"
      "  udp length 88 @th,64,32 0xf3535031 counter name seen\n }\n}\n";

  NatPairNetwork network_;
  std::vector<std::unique_ptr<CoturnServer>> servers_;
};

}  // namespace sorvane::testing
