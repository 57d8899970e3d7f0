// Two sessions, each behind an nftables NAT router of its own that drops
// what comes unasked, meet on a core router with coturn (TURN and STUN) and
// two more STUN servers. One NAT keeps a socket's port for every destination,
// the other gives each destination a random port of its own, so the ICE
// checks between the server-reflexive candidates cannot pass and the session
// starts on the relay. The punch runtime then opens a direct path (pool
// sockets on the random side, probes through both NATs), promotes a socket,
// and ICE moves the session to the direct pair while media goes on. With
// both NATs random the attempt gives up and the session stays relayed.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "ice/punch_config.h"
#include "ice/testing/network_namespace.h"
#include "testing/wait_until.h"
#include "transport/testing/nat_session_pair.h"

namespace sorvane {
namespace {

using namespace std::chrono_literals;
using testing::NetworkNamespace;

// Public-looking outside addresses: predictions take only public IPv4.
constexpr char kPeerA[] = "10.85.1.2";
constexpr char kNatALan[] = "10.85.1.1";
constexpr char kNatAWan[] = "203.0.113.2";
constexpr char kCoreToA[] = "203.0.113.1";  // coturn: TURN and STUN
constexpr char kCoreToB[] = "198.51.100.1";
constexpr char kNatBWan[] = "198.51.100.2";
constexpr char kNatBLan[] = "10.85.2.1";
constexpr char kPeerB[] = "10.85.2.2";
const char* const kMoreStun[] = {"203.0.113.3", "203.0.113.4"};
constexpr uint16_t kServerPort = 3478;
constexpr char kUser[] = "bv";
constexpr char kPassword[] = "punch-secret";
constexpr char kUpgradeLine[] = "ICE relay upgraded to P2P without restarting media";

// A home router: masquerade out of wan0 (random ports per destination when
// asked), and nothing unasked-for taken in.
std::string HomeRouter(bool random_ports) {
  return std::string("flush ruleset\ntable ip nat {\n chain postrouting {\n  type nat hook postrouting priority 100;\n"
                     "  oifname \"wan0\" masquerade") +
         (random_ports ? " fully-random" : "") +
         "\n }\n}\n"
         "table ip guard {\n"
         " chain input {\n  type filter hook input priority 0;\n  iifname \"wan0\" ct state new drop\n }\n"
         " chain forward {\n  type filter hook forward priority 0;\n  iifname \"wan0\" ct state new drop\n }\n"
         "}\n";
}

// The core counts the punch probes it forwards: 80-byte frames with the
// punch magic.
constexpr char kProbeCounter[] =
    "table inet probes {\n counter seen {}\n chain forward {\n  type filter hook forward priority 0;\n"
    "  udp length 88 @th,64,32 0xf3535031 counter name seen\n }\n}\n";

// Packets the core's probe counter has seen; -1 when it cannot be read.
long ProbesSeen(const NetworkNamespace& core) {
  const std::string command = "ip netns exec " + core.name() + " nft list counter inet probes seen 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe)) text += buffer;
  pclose(pipe);
  const size_t at = text.find("packets ");
  return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + 8, nullptr, 10);
}

class PunchSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::KernelHasNetworkNamespaces()) return;
    problem_ = testing::CoturnNamespaceProblem();
    if (!problem_.empty()) return;
    problem_ = network_.Build({"svpxa", "svpxna", "svpxc", "svpxnb", "svpxb"},
                              {kPeerA, kNatALan, kNatAWan, kCoreToA, kCoreToB, kNatBWan, kNatBLan, kPeerB,
                               "10.85.1.0/24", "10.85.2.0/24"});
    if (!problem_.empty()) return;
    bool ready = network_.core().Nft(kProbeCounter);
    for (const char* address : kMoreStun) {
      ready = ready && network_.core().Ip({"addr", "add", std::string(address) + "/24", "dev", "core0"});
    }
    if (!ready) {
      problem_ = "could not set up the core";
      return;
    }
    const NetworkNamespace& core = network_.core();
    servers_.push_back(std::make_unique<testing::CoturnServer>(core, kCoreToA, kServerPort, kUser, kPassword, true));
    for (const char* address : kMoreStun) {
      servers_.push_back(std::make_unique<testing::CoturnServer>(core, address, kServerPort, kUser, kPassword, true));
    }
    for (const auto& server : servers_) {
      if (!server->WaitReady()) problem_ = "coturn did not start";
    }
  }
  static void TearDownTestSuite() {
    servers_.clear();
    network_.Reset();
  }
  void SetUp() override {
    if (!testing::KernelHasNetworkNamespaces()) GTEST_SKIP() << "the kernel has no network namespaces";
    ASSERT_TRUE(problem_.empty()) << problem_;
  }

  static bool UseNats(bool a_random, bool b_random) {
    return network_.nat_a().Nft(HomeRouter(a_random)) && network_.nat_b().Nft(HomeRouter(b_random));
  }

  // Both sessions with punching on, at the production configuration.
  void Start() {
    IceTransportEnvironment environment;
    environment.agent.allow_upnp = false;
    environment.agent.punch_enabled = true;
    PunchConfig punch;
    punch.enabled = 1;
    environment.agent.punch_config = punch;
    std::vector<IceServer> servers = {{kCoreToA, kServerPort, false, false, "", "", 0}};
    for (const char* address : kMoreStun) servers.push_back({address, kServerPort, false, false, "", "", 0});
    // The relay over UDP, on the host socket the mapping samples use.
    servers.push_back({kCoreToA, kServerPort, true, false, kUser, kPassword, 0});
    sessions_.Start(network_, environment, testing::FreshConfiguration(servers), "punch");
  }

  static std::string problem_;
  static testing::NatPairNetwork network_;
  static std::vector<std::unique_ptr<testing::CoturnServer>> servers_;
  testing::NatSessionPair sessions_;
};

std::string PunchSession::problem_;
testing::NatPairNetwork PunchSession::network_;
std::vector<std::unique_ptr<testing::CoturnServer>> PunchSession::servers_;

// The production windows and deadlines, in real time.
TEST_F(PunchSession, PunchingMovesARelayedSessionToADirectPairKeepingMedia) {
  ASSERT_TRUE(UseNats(false, true));
  LogCapture log;
  const long probes_before = ProbesSeen(network_.core());
  ASSERT_GE(probes_before, 0) << "no probe counter on the core";
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(sessions_.BothRelayed());
  ASSERT_TRUE(sessions_.KeyReachesB("before"));

  const auto relayed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(brennvale::testing::WaitUntil(
      45s, [&] { return sessions_.BothDirect(); }, 10ms))
      << "route " << sessions_.one->route();
  std::printf("relay to direct pair: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - relayed_at)
                                         .count()));
  EXPECT_TRUE(log.WaitFor("UDP punch promoted socket"));
  EXPECT_TRUE(log.WaitFor(kUpgradeLine));
  EXPECT_GT(ProbesSeen(network_.core()), probes_before) << "no 80-byte probe with the punch magic crossed the core";
  EXPECT_TRUE(sessions_.KeyReachesB("after"));
  sessions_.ExpectReadyThroughout(true);
}

TEST_F(PunchSession, TwoRandomNatsGiveUpWithinTheDeadlineAndStayRelayed) {
  ASSERT_TRUE(UseNats(true, true));
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(sessions_.BothRelayed());
  EXPECT_TRUE(log.WaitFor("UDP punch stopped", 45s));
  EXPECT_EQ(sessions_.one->route(), 1);
  EXPECT_TRUE(sessions_.BothRelayed());
  log.Sync();
  EXPECT_EQ(log.Count("UDP punch promoted socket"), 0);
  EXPECT_TRUE(sessions_.KeyReachesB("relayed"));
  sessions_.ExpectReadyThroughout(true);
}

}  // namespace
}  // namespace sorvane
