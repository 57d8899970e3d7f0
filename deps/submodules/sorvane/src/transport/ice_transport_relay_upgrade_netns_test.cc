// Two sessions, each behind a masquerading NAT router of its own, meet on a
// core router that runs coturn (STUN and TURN). A rule on the core drops the
// UDP it forwards between the two NATs, so the session starts on the relay;
// once the rule goes, the library's background checks move it to the direct
// pair while media keeps flowing on the DTLS session made over the relay.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "ice/testing/network_namespace.h"
#include "testing/text_pattern.h"
#include "testing/wait_until.h"
#include "transport/testing/nat_session_pair.h"

namespace sorvane {
namespace {

using namespace std::chrono_literals;
using brennvale::testing::TextPattern;
using testing::NetworkNamespace;

constexpr char kPeerA[] = "10.84.1.2";
constexpr char kNatALan[] = "10.84.1.1";
constexpr char kNatAWan[] = "198.18.41.2";
constexpr char kCoreToA[] = "198.18.41.1";  // where coturn listens
constexpr char kCoreToB[] = "198.18.42.1";
constexpr char kNatBWan[] = "198.18.42.2";
constexpr char kNatBLan[] = "10.84.2.1";
constexpr char kPeerB[] = "10.84.2.2";
constexpr uint16_t kServerPort = 3478;
constexpr char kUser[] = "bv";
constexpr char kPassword[] = "relay-secret";
// A home router: masquerade out of wan0, and nothing unasked-for taken in,
// neither for itself (an early datagram from the relay would pin the port a
// later outbound flow needs) nor for its LAN.
constexpr char kHomeRouter[] =
    "table ip nat {\n chain postrouting {\n  type nat hook postrouting priority 100;\n"
    "  oifname \"wan0\" masquerade\n }\n}\n"
    "table ip guard {\n"
    " chain input {\n  type filter hook input priority 0;\n  iifname \"wan0\" ct state new drop\n }\n"
    " chain forward {\n  type filter hook forward priority 0;\n  iifname \"wan0\" ct state new drop\n }\n"
    "}\n";
// Only the datagrams between the NATs are forwarded by the core; coturn's
// traffic is its own.
constexpr char kDropDirectUdp[] =
    "table inet block {\n chain forward {\n  type filter hook forward priority 0;\n  meta l4proto udp drop\n }\n}\n";
constexpr char kUpgradeLine[] = "ICE relay upgraded to P2P without restarting media";

// The library's check-list reports of one agent, as it emits them; it must
// outlive the agent, whose handlers go with it.
class CheckStatusTexts {
 public:
  void Watch(NiceAgent* agent) {
    g_signal_connect(agent, "ice-check-status", G_CALLBACK(&CheckStatusTexts::OnText), this);
  }
  bool Any(const TextPattern& pattern) {
    std::lock_guard lock(mutex_);
    return std::any_of(texts_.begin(), texts_.end(), [&](const std::string& text) { return pattern.Found(text); });
  }

 private:
  static void OnText(NiceAgent*, guint, guint, gchar* text, gpointer self) {
    auto* texts = static_cast<CheckStatusTexts*>(self);
    std::lock_guard lock(texts->mutex_);
    texts->texts_.emplace_back(text ? text : "");
  }
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

class RelayUpgradeSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::KernelHasNetworkNamespaces()) return;
    problem_ = testing::NamespaceSupportProblem();
    if (!problem_.empty()) return;
    problem_ = network_.Build({"svrxa", "svrxna", "svrxc", "svrxnb", "svrxb"},
                              {kPeerA, kNatALan, kNatAWan, kCoreToA, kCoreToB, kNatBWan, kNatBLan, kPeerB,
                               "10.84.1.0/24", "10.84.2.0/24"});
    if (!problem_.empty()) return;
    if (!network_.nat_a().Nft(kHomeRouter) || !network_.nat_b().Nft(kHomeRouter)) {
      problem_ = "could not set up the NAT routers";
      return;
    }
    server_ = std::make_unique<testing::CoturnServer>(network_.core(), kCoreToA, kServerPort, kUser, kPassword, true);
    if (!server_->WaitReady()) problem_ = "coturn did not start";
  }
  static void TearDownTestSuite() {
    server_.reset();
    network_.Reset();
  }
  void SetUp() override {
    if (!testing::KernelHasNetworkNamespaces()) GTEST_SKIP() << "the kernel has no network namespaces";
    ASSERT_TRUE(problem_.empty()) << problem_;
    ASSERT_TRUE(network_.core().Nft(kDropDirectUdp));
  }
  void TearDown() override {
    if (network_.built()) OpenDirectPath();
  }

  static bool OpenDirectPath() { return network_.core().Nft("delete table inet block\n"); }

  // The relay is used when needed and the background checks run for
  // `window_ms`.
  void Start(unsigned window_ms) {
    IceTransportEnvironment environment;
    environment.agent.allow_upnp = false;
    environment.agent.relay_upgrade_timeout_ms = window_ms;
    const IceServerConfiguration config =
        testing::FreshConfiguration({{kCoreToA, kServerPort, false, false, "", "", 0},
                                     {kCoreToA, kServerPort, true, false, kUser, kPassword, 0}});
    sessions_.Start(network_, environment, config, "relay-upgrade", [this](IceTransport& transport) {
      transport.AddLocalVideoStream("screen");
      if (&transport != sessions_.one.get()) return;
      transport.SetRouteChangeCallback([this](bool relay) {
        std::lock_guard lock(route_mutex_);
        route_changes_.push_back(relay);
      });
    });
  }

  // The DTLS session's exported keying material: unchanged while the
  // session is the one first made.
  static std::vector<uint8_t> SessionKey(const IceTransport& transport) {
    std::vector<uint8_t> key(32);
    if (!transport.agent() || !transport.agent()->ExportKeyingMaterial("EXTRACTOR-relay-upgrade-test", std::nullopt,
                                                                      key)) {
      return {};
    }
    return key;
  }
  std::vector<bool> route_changes() {
    std::lock_guard lock(route_mutex_);
    return route_changes_;
  }

  static std::string problem_;
  static testing::NatPairNetwork network_;
  static std::unique_ptr<testing::CoturnServer> server_;

  std::mutex route_mutex_;
  std::vector<bool> route_changes_;
  CheckStatusTexts check_status_;  // of the offerer's agent
  testing::NatSessionPair sessions_;
};

std::string RelayUpgradeSession::problem_;
testing::NatPairNetwork RelayUpgradeSession::network_;
std::unique_ptr<testing::CoturnServer> RelayUpgradeSession::server_;

// The production window of 30 s, in real time.
TEST_F(RelayUpgradeSession, OpeningTheDirectPathUpgradesWithinTheWindowKeepingMediaAndDtls) {
  LogCapture log;
  const auto window_opened = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(Start(30000));
  ASSERT_EQ(sessions_.one->route(), 1);
  ASSERT_TRUE(sessions_.BothRelayed());
  EXPECT_TRUE(log.WaitFor("Keep relay active while checking direct paths for up to 30000 ms"));
  ASSERT_TRUE(sessions_.KeyReachesB("before"));
  const std::vector<uint8_t> one_key = SessionKey(*sessions_.one);
  const std::vector<uint8_t> two_key = SessionKey(*sessions_.two);
  ASSERT_FALSE(one_key.empty());
  ASSERT_EQ(one_key, two_key);

  // The blocked direct pairs have failed and are put back to be checked in
  // the background: without the library's upgrade nothing would retry them.
  check_status_.Watch(sessions_.one->agent()->nice_agent());
  const TextPattern failed_direct("relay-upgrade event=checklist ice_role=controlling .*failed_before_retry=[1-9]");
  ASSERT_TRUE(brennvale::testing::WaitUntil(15s, [&] { return check_status_.Any(failed_direct); }, 10ms));
  ASSERT_EQ(sessions_.one->route(), 1);

  ASSERT_TRUE(OpenDirectPath());
  const auto window_ends = window_opened + 30s;
  ASSERT_TRUE(brennvale::testing::WaitUntil(
      std::chrono::duration_cast<std::chrono::milliseconds>(window_ends - std::chrono::steady_clock::now()),
      [&] { return sessions_.BothDirect(); }, 10ms))
      << "route " << sessions_.one->route();
  EXPECT_TRUE(log.WaitFor(kUpgradeLine));
  EXPECT_EQ(route_changes(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(sessions_.KeyReachesB("after"));

  // Still the first DTLS session: one handshake each, the same keys, and
  // READY from the first READY on.
  log.Sync();
  EXPECT_EQ(log.Count("DTLS handshake started"), 2);
  EXPECT_EQ(log.Count("DTLS handshake done"), 2);
  EXPECT_EQ(SessionKey(*sessions_.one), one_key);
  EXPECT_EQ(SessionKey(*sessions_.two), two_key);
  sessions_.ExpectReadyThroughout();
  const std::vector<std::string> states = sessions_.one_states.states();
  EXPECT_EQ(std::count(states.begin(), states.end(), "secure_ready"), 1);
}

// A shortened window: the direct pairs stay blocked through it and past it,
// and the session stays on the relay, still carrying media.
TEST_F(RelayUpgradeSession, ASessionWhoseDirectPathStaysBlockedStaysRelayed) {
  constexpr unsigned kWindowMs = 4000;
  LogCapture log;
  const auto window_opened = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(Start(kWindowMs));
  EXPECT_TRUE(log.WaitFor("Keep relay active while checking direct paths for up to 4000 ms"));
  // Through the window and one retry period of the checks past it.
  const auto until = window_opened + std::chrono::milliseconds(kWindowMs) + 3500ms;
  const bool left_relay = brennvale::testing::WaitUntil(
      std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()),
      [&] { return sessions_.one->route() != 1 || !sessions_.BothRelayed(); }, 10ms);
  EXPECT_FALSE(left_relay) << "route " << sessions_.one->route();
  EXPECT_EQ(route_changes(), (std::vector<bool>{true}));
  log.Sync();
  EXPECT_EQ(log.Count(kUpgradeLine), 0);
  EXPECT_TRUE(sessions_.KeyReachesB("relayed"));
  sessions_.ExpectReadyThroughout();
}

}  // namespace
}  // namespace sorvane
