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
#include <regex>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "ice/testing/ice_test_peer.h"
#include "ice/testing/network_namespace.h"
#include "testing/wait_until.h"
#include "transport/ice_transport.h"
#include "transport/testing/signal_worker.h"

namespace sorvane {
namespace {

using namespace std::chrono_literals;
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
  bool Any(const std::regex& pattern) {
    std::lock_guard lock(mutex_);
    return std::any_of(texts_.begin(), texts_.end(),
                       [&](const std::string& text) { return std::regex_search(text, pattern); });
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
    a_ = std::make_unique<NetworkNamespace>("svrxa");
    nat_a_ = std::make_unique<NetworkNamespace>("svrxna");
    core_ = std::make_unique<NetworkNamespace>("svrxc");
    nat_b_ = std::make_unique<NetworkNamespace>("svrxnb");
    b_ = std::make_unique<NetworkNamespace>("svrxb");
    const auto cidr = [](const char* address) { return std::string(address) + "/24"; };
    const bool built =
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
        core_->Ip({"route", "add", "10.84.1.0/24", "via", kNatAWan}) &&
        core_->Ip({"route", "add", "10.84.2.0/24", "via", kNatBWan}) && nat_a_->Nft(kHomeRouter) && nat_b_->Nft(kHomeRouter);
    if (!built) {
      problem_ = "could not build the NAT namespaces: " + testing::NamespaceSupportProblem();
      return;
    }
    server_ = std::make_unique<testing::CoturnServer>(*core_, kCoreToA, kServerPort, kUser, kPassword, true);
    if (!server_->WaitReady()) problem_ = "coturn did not start";
  }
  static void TearDownTestSuite() {
    server_.reset();
    b_.reset();
    nat_b_.reset();
    core_.reset();
    nat_a_.reset();
    a_.reset();
  }
  void SetUp() override {
    if (!testing::KernelHasNetworkNamespaces()) GTEST_SKIP() << "the kernel has no network namespaces";
    ASSERT_TRUE(problem_.empty()) << problem_;
    ASSERT_TRUE(core_->Nft(kDropDirectUdp));
  }
  void TearDown() override {
    if (one_) one_->DestroyIceTransmission();
    if (two_) two_->DestroyIceTransmission();
    if (core_) OpenDirectPath();
  }

  static bool OpenDirectPath() { return core_->Nft("delete table inet block\n"); }

  // The offerer in A, the answerer in B, trickling through a worker that
  // runs each side's calls in its namespace; the relay is used when needed
  // and the background checks run for `window_ms`.
  void Start(unsigned window_ms) {
    auto route_to = [this](std::weak_ptr<IceTransport>* target, const NetworkNamespace* ns) {
      return std::make_shared<CallbackSignalSender>([this, target, ns](const std::string& text) {
        worker_.Post([target, ns, text] { ns->Run([&] { testing::DeliverSignal(target->lock(), text, true); }); });
        return 0;
      });
    };
    IceTransportEnvironment environment;
    environment.agent.allow_upnp = false;
    environment.agent.relay_upgrade_timeout_ms = window_ms;
    one_ = std::make_shared<IceTransport>(
        std::make_shared<SystemClock>(), true, "relay-upgrade", "alice", "bob", route_to(&two_weak_, b_.get()),
        [this](const std::string& state, const std::string&) { one_states_.Add(state); }, nullptr, environment);
    two_ = std::make_shared<IceTransport>(
        std::make_shared<SystemClock>(), false, "relay-upgrade", "bob", "alice", route_to(&one_weak_, a_.get()),
        [this](const std::string& state, const std::string&) { two_states_.Add(state); }, nullptr, environment);
    one_weak_ = one_;
    two_weak_ = two_;
    one_->SetRouteChangeCallback([this](bool relay) {
      std::lock_guard lock(route_mutex_);
      route_changes_.push_back(relay);
    });
    IceTransport::MediaCallbacks media;
    media.data = &testing::ReceivedData::OnData;
    media.user_data = &received_;
    two_->SetMediaCallbacks(media);
    IceTransportSettings settings;
    settings.turn_mode = 1;
    const IceServerConfiguration config =
        testing::FreshConfiguration({{kCoreToA, kServerPort, false, false, "", "", 0},
                                     {kCoreToA, kServerPort, true, false, kUser, kPassword, 0}});
    for (auto* transport : {one_.get(), two_.get()}) {
      ASSERT_EQ(transport->SetParameters(settings), 0);
      transport->AddLocalVideoStream("screen");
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
  // Keyboard data from A reaches B, encrypted on the session's SRTP keys.
  bool KeyReachesB(const std::string& text) {
    return one_->SendReliableDataFrame(reinterpret_cast<const uint8_t*>(text.data()), text.size(), "keyboard") >= 0 &&
           received_.WaitFor("keyboard", text, 10s);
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
  // Every state after the first "ready" is ready or secure ready.
  static void ExpectReadyThroughout(testing::StateLog& states, const char* side) {
    const std::vector<std::string> seen = states.states();
    const auto ready = std::find(seen.begin(), seen.end(), "ready");
    ASSERT_NE(ready, seen.end()) << side;
    for (auto it = ready; it != seen.end(); ++it) {
      EXPECT_TRUE(*it == "ready" || *it == "secure_ready") << side << " went to " << *it;
    }
  }
  std::vector<bool> route_changes() {
    std::lock_guard lock(route_mutex_);
    return route_changes_;
  }

  static std::string problem_;
  static std::unique_ptr<NetworkNamespace> a_, nat_a_, core_, nat_b_, b_;
  static std::unique_ptr<testing::CoturnServer> server_;

  testing::SignalWorker worker_;
  testing::StateLog one_states_, two_states_;
  testing::ReceivedData received_;
  std::mutex route_mutex_;
  std::vector<bool> route_changes_;
  CheckStatusTexts check_status_;  // of the offerer's agent
  std::weak_ptr<IceTransport> one_weak_, two_weak_;
  std::shared_ptr<IceTransport> one_, two_;
};

std::string RelayUpgradeSession::problem_;
std::unique_ptr<NetworkNamespace> RelayUpgradeSession::a_, RelayUpgradeSession::nat_a_, RelayUpgradeSession::core_,
    RelayUpgradeSession::nat_b_, RelayUpgradeSession::b_;
std::unique_ptr<testing::CoturnServer> RelayUpgradeSession::server_;

// The production window of 30 s, in real time.
TEST_F(RelayUpgradeSession, OpeningTheDirectPathUpgradesWithinTheWindowKeepingMediaAndDtls) {
  LogCapture log;
  const auto window_opened = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(Start(30000));
  ASSERT_EQ(one_->route(), 1);
  ASSERT_EQ(Relayed(*one_), true);
  ASSERT_EQ(Relayed(*two_), true);
  EXPECT_TRUE(log.WaitFor("Keep relay active while checking direct paths for up to 30000 ms"));
  ASSERT_TRUE(KeyReachesB("before"));
  const std::vector<uint8_t> one_key = SessionKey(*one_);
  const std::vector<uint8_t> two_key = SessionKey(*two_);
  ASSERT_FALSE(one_key.empty());
  ASSERT_EQ(one_key, two_key);

  // The blocked direct pairs have failed and are put back to be checked in
  // the background: without the library's upgrade nothing would retry them.
  check_status_.Watch(one_->agent()->nice_agent());
  const std::regex failed_direct("relay-upgrade event=checklist ice_role=controlling .*failed_before_retry=[1-9]");
  ASSERT_TRUE(brennvale::testing::WaitUntil(15s, [&] { return check_status_.Any(failed_direct); }, 10ms));
  ASSERT_EQ(one_->route(), 1);

  ASSERT_TRUE(OpenDirectPath());
  const auto window_ends = window_opened + 30s;
  ASSERT_TRUE(brennvale::testing::WaitUntil(
      std::chrono::duration_cast<std::chrono::milliseconds>(window_ends - std::chrono::steady_clock::now()),
      [&] { return one_->route() == 0 && Relayed(*one_) == false && Relayed(*two_) == false; },
      10ms))
      << "route " << one_->route();
  EXPECT_TRUE(log.WaitFor(kUpgradeLine));
  EXPECT_EQ(route_changes(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(KeyReachesB("after"));

  // Still the first DTLS session: one handshake each, the same keys, and
  // READY from the first READY on.
  log.Sync();
  EXPECT_EQ(log.Count("DTLS handshake started"), 2);
  EXPECT_EQ(log.Count("DTLS handshake done"), 2);
  EXPECT_EQ(SessionKey(*one_), one_key);
  EXPECT_EQ(SessionKey(*two_), two_key);
  ExpectReadyThroughout(one_states_, "offerer");
  ExpectReadyThroughout(two_states_, "answerer");
  const std::vector<std::string> states = one_states_.states();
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
      [&] { return one_->route() != 1 || Relayed(*one_) != true || Relayed(*two_) != true; }, 10ms);
  EXPECT_FALSE(left_relay) << "route " << one_->route();
  EXPECT_EQ(route_changes(), (std::vector<bool>{true}));
  log.Sync();
  EXPECT_EQ(log.Count(kUpgradeLine), 0);
  EXPECT_TRUE(KeyReachesB("relayed"));
  ExpectReadyThroughout(one_states_, "offerer");
  ExpectReadyThroughout(two_states_, "answerer");
}

}  // namespace
}  // namespace sorvane
