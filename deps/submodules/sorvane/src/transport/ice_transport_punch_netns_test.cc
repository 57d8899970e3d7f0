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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "ice/punch_config.h"
#include "ice/testing/ice_test_peer.h"
#include "ice/testing/network_namespace.h"
#include "testing/wait_until.h"
#include "transport/ice_transport.h"
#include "transport/testing/signal_worker.h"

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
    a_ = std::make_unique<NetworkNamespace>("svpxa");
    nat_a_ = std::make_unique<NetworkNamespace>("svpxna");
    core_ = std::make_unique<NetworkNamespace>("svpxc");
    nat_b_ = std::make_unique<NetworkNamespace>("svpxnb");
    b_ = std::make_unique<NetworkNamespace>("svpxb");
    const auto cidr = [](const char* address) { return std::string(address) + "/24"; };
    bool built =
        a_->ok() && nat_a_->ok() && core_->ok() && nat_b_->ok() && b_->ok() &&
        testing::LinkNamespaces(*a_, "lan0", cidr(kPeerA), *nat_a_, "lan1", cidr(kNatALan)) &&
        testing::LinkNamespaces(*nat_a_, "wan0", cidr(kNatAWan), *core_, "core0", cidr(kCoreToA)) &&
        testing::LinkNamespaces(*nat_b_, "wan0", cidr(kNatBWan), *core_, "core1", cidr(kCoreToB)) &&
        testing::LinkNamespaces(*b_, "lan0", cidr(kPeerB), *nat_b_, "lan1", cidr(kNatBLan)) &&
        a_->Ip({"route", "add", "default", "via", kNatALan}) && b_->Ip({"route", "add", "default", "via", kNatBLan}) &&
        nat_a_->Ip({"route", "add", "default", "via", kCoreToA}) &&
        nat_b_->Ip({"route", "add", "default", "via", kCoreToB}) &&
        nat_a_->Sysctl("net.ipv4.ip_forward", "1") && nat_b_->Sysctl("net.ipv4.ip_forward", "1") &&
        core_->Sysctl("net.ipv4.ip_forward", "1") &&
        // The LANs are routed to their NATs, which drop what comes unasked:
        // coturn closes an allocation whose relayed send has no route.
        core_->Ip({"route", "add", "10.85.1.0/24", "via", kNatAWan}) &&
        core_->Ip({"route", "add", "10.85.2.0/24", "via", kNatBWan}) && core_->Nft(kProbeCounter);
    for (const char* address : kMoreStun) {
      built = built && core_->Ip({"addr", "add", cidr(address), "dev", "core0"});
    }
    if (!built) {
      problem_ = "could not build the NAT namespaces: " + testing::NamespaceSupportProblem();
      return;
    }
    servers_.push_back(std::make_unique<testing::CoturnServer>(*core_, kCoreToA, kServerPort, kUser, kPassword, true));
    for (const char* address : kMoreStun) {
      servers_.push_back(std::make_unique<testing::CoturnServer>(*core_, address, kServerPort, kUser, kPassword, true));
    }
    for (const auto& server : servers_) {
      if (!server->WaitReady()) problem_ = "coturn did not start";
    }
  }
  static void TearDownTestSuite() {
    servers_.clear();
    b_.reset();
    nat_b_.reset();
    core_.reset();
    nat_a_.reset();
    a_.reset();
  }
  void SetUp() override {
    if (!testing::KernelHasNetworkNamespaces()) GTEST_SKIP() << "the kernel has no network namespaces";
    ASSERT_TRUE(problem_.empty()) << problem_;
  }
  void TearDown() override {
    if (one_) one_->DestroyIceTransmission();
    if (two_) two_->DestroyIceTransmission();
  }

  static bool UseNats(bool a_random, bool b_random) {
    return nat_a_->Nft(HomeRouter(a_random)) && nat_b_->Nft(HomeRouter(b_random));
  }

  // The offerer in A, the answerer in B, trickling through a worker that
  // runs each side's calls in its namespace, with punching on.
  void Start() {
    auto route_to = [this](std::weak_ptr<IceTransport>* target, const NetworkNamespace* ns) {
      return std::make_shared<CallbackSignalSender>([this, target, ns](const std::string& text) {
        worker_.Post([target, ns, text] { ns->Run([&] { testing::DeliverSignal(target->lock(), text, true); }); });
        return 0;
      });
    };
    IceTransportEnvironment environment;
    environment.agent.allow_upnp = false;
    environment.agent.punch_enabled = true;
    PunchConfig punch;
    punch.enabled = 1;
    environment.agent.punch_config = punch;
    one_ = std::make_shared<IceTransport>(
        std::make_shared<SystemClock>(), true, "punch", "alice", "bob", route_to(&two_weak_, b_.get()),
        [this](const std::string& state, const std::string&) { one_states_.Add(state); }, nullptr, environment);
    two_ = std::make_shared<IceTransport>(
        std::make_shared<SystemClock>(), false, "punch", "bob", "alice", route_to(&one_weak_, a_.get()),
        [this](const std::string& state, const std::string&) { two_states_.Add(state); }, nullptr, environment);
    one_weak_ = one_;
    two_weak_ = two_;
    IceTransport::MediaCallbacks media;
    media.data = &testing::ReceivedData::OnData;
    media.user_data = &received_;
    two_->SetMediaCallbacks(media);
    IceTransportSettings settings;
    settings.turn_mode = 1;
    std::vector<IceServer> servers = {{kCoreToA, kServerPort, false, false, "", "", 0}};
    for (const char* address : kMoreStun) servers.push_back({address, kServerPort, false, false, "", "", 0});
    // The relay over TCP: with a UDP relay on the host socket, libnice
    // refuses coturn's answers to the server-reflexive requests ("failed slow
    // validation"), so no mapping samples come and punching cannot start.
    servers.push_back({kCoreToA, kServerPort, true, true, kUser, kPassword, 0});
    const IceServerConfiguration config = testing::FreshConfiguration(servers);
    for (auto* transport : {one_.get(), two_.get()}) {
      ASSERT_EQ(transport->SetParameters(settings), 0);
      transport->AddLocalDataStream("keyboard", true);
    }
    int32_t one_init = -1, two_init = -1, offered = -1;
    a_->Run([&] { one_init = one_->InitIceTransmission(config); });
    b_->Run([&] { two_init = two_->InitIceTransmission(config); });
    ASSERT_EQ(one_init, 0);
    ASSERT_EQ(two_init, 0);
    a_->Run([&] { offered = one_->SendOffer(); });
    ASSERT_GE(offered, 0);
    ASSERT_TRUE(one_states_.WaitFor("secure_ready", 30s)) << ::testing::PrintToString(one_states_.states());
    ASSERT_TRUE(two_states_.WaitFor("secure_ready", 30s)) << ::testing::PrintToString(two_states_.states());
  }

  // Whether a transport's selected pair has a relayed end; none while unknown.
  static std::optional<bool> Relayed(const IceTransport& transport) {
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    const auto agent = transport.agent();
    if (!agent || !nice_agent_get_selected_pair(agent->nice_agent(), agent->stream_id(), 1, &local, &remote) ||
        !local || !remote) {
      return std::nullopt;
    }
    return local->type == NICE_CANDIDATE_TYPE_RELAYED || remote->type == NICE_CANDIDATE_TYPE_RELAYED;
  }
  bool KeyReachesB(const std::string& text) {
    return one_->SendReliableDataFrame(reinterpret_cast<const uint8_t*>(text.data()), text.size(), "keyboard") >= 0 &&
           received_.WaitFor("keyboard", text, 10s);
  }
  // Every state after the first "ready" is ready or secure ready.
  static void ExpectReadyThroughout(testing::StateLog& states, const char* side) {
    const std::vector<std::string> seen = states.states();
    const auto ready = std::find(seen.begin(), seen.end(), "ready");
    ASSERT_NE(ready, seen.end()) << side;
    for (auto it = ready; it != seen.end(); ++it) {
      EXPECT_TRUE(*it == "ready" || *it == "secure_ready") << side << " went to " << *it;
    }
  }

  static std::string problem_;
  static std::unique_ptr<NetworkNamespace> a_, nat_a_, core_, nat_b_, b_;
  static std::vector<std::unique_ptr<testing::CoturnServer>> servers_;

  testing::SignalWorker worker_;
  testing::StateLog one_states_, two_states_;
  testing::ReceivedData received_;
  std::weak_ptr<IceTransport> one_weak_, two_weak_;
  std::shared_ptr<IceTransport> one_, two_;
};

std::string PunchSession::problem_;
std::unique_ptr<NetworkNamespace> PunchSession::a_, PunchSession::nat_a_, PunchSession::core_, PunchSession::nat_b_,
    PunchSession::b_;
std::vector<std::unique_ptr<testing::CoturnServer>> PunchSession::servers_;

// The production windows and deadlines, in real time.
TEST_F(PunchSession, PunchingMovesARelayedSessionToADirectPairKeepingMedia) {
  ASSERT_TRUE(UseNats(false, true));
  LogCapture log;
  const long probes_before = ProbesSeen(*core_);
  ASSERT_GE(probes_before, 0) << "no probe counter on the core";
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Relayed(*one_), true);
  ASSERT_EQ(Relayed(*two_), true);
  ASSERT_TRUE(KeyReachesB("before"));

  const auto relayed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(brennvale::testing::WaitUntil(
      45s, [&] { return one_->route() == 0 && Relayed(*one_) == false && Relayed(*two_) == false; }, 10ms))
      << "route " << one_->route();
  std::printf("relay to direct pair: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - relayed_at)
                                         .count()));
  EXPECT_TRUE(log.WaitFor("UDP punch promoted socket"));
  EXPECT_TRUE(log.WaitFor(kUpgradeLine));
  EXPECT_GT(ProbesSeen(*core_), probes_before) << "no 80-byte probe with the punch magic crossed the core";
  EXPECT_TRUE(KeyReachesB("after"));
  ExpectReadyThroughout(one_states_, "offerer");
  ExpectReadyThroughout(two_states_, "answerer");
}

TEST_F(PunchSession, TwoRandomNatsGiveUpWithinTheDeadlineAndStayRelayed) {
  ASSERT_TRUE(UseNats(true, true));
  LogCapture log;
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Relayed(*one_), true);
  EXPECT_TRUE(log.WaitFor("UDP punch stopped", 45s));
  EXPECT_EQ(one_->route(), 1);
  EXPECT_EQ(Relayed(*one_), true);
  EXPECT_EQ(Relayed(*two_), true);
  log.Sync();
  EXPECT_EQ(log.Count("UDP punch promoted socket"), 0);
  EXPECT_TRUE(KeyReachesB("relayed"));
  ExpectReadyThroughout(one_states_, "offerer");
  ExpectReadyThroughout(two_states_, "answerer");
}

}  // namespace
}  // namespace sorvane
