// ICE sessions between network namespaces: a NAT with masquerade between the
// peers, coturn as STUN/TURN server, and a direct link for direct sessions.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "common/testing/log_capture.h"
#include "ice/direct_link_check.h"
#include "ice/ice_agent.h"
#include "ice/local_interfaces.h"
#include "ice/testing/ice_test_peer.h"
#include "ice/testing/network_namespace.h"

namespace sorvane {
namespace {

using testing::IceTestPeer;
using testing::IceTestPeerOptions;
using testing::NetworkNamespace;

constexpr int kReady = 4;
constexpr int kFailed = 5;
constexpr char kTurnUser[] = "bv";
constexpr char kTurnPassword[] = "relay-secret";
constexpr char kServerAddress[] = "198.18.0.2";
constexpr uint16_t kServerPort = 3478;

NiceAddress Address(const char* text) {
  NiceAddress address;
  nice_address_init(&address);
  nice_address_set_from_string(&address, text);
  return address;
}

// A (10.10.0.2, lan0) behind a masquerading NAT (lan1 / wan0) reaches the
// public side B (198.18.0.2, wan1), where coturn listens too.
class NatTopology : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::KernelHasNetworkNamespaces()) return;
    problem_ = testing::CoturnNamespaceProblem();
    if (!problem_.empty()) return;
    a_ = std::make_unique<NetworkNamespace>("svicea");
    nat_ = std::make_unique<NetworkNamespace>("svicen");
    b_ = std::make_unique<NetworkNamespace>("sviceb");
    const bool built =
        a_->ok() && nat_->ok() && b_->ok() &&
        testing::LinkNamespaces(*a_, "lan0", "10.10.0.2/24", *nat_, "lan1", "10.10.0.1/24") &&
        testing::LinkNamespaces(*nat_, "wan0", "198.18.0.1/24", *b_, "wan1", "198.18.0.2/24") &&
        a_->Ip({"route", "add", "default", "via", "10.10.0.1"}) &&
        nat_->Sysctl("net.ipv4.ip_forward", "1") &&
        nat_->Nft("table ip nat {\n chain postrouting {\n  type nat hook postrouting priority 100;\n"
                  "  oifname \"wan0\" masquerade\n }\n}\n");
    if (!built) {
      problem_ = "could not build the NAT namespaces";
      return;
    }
    turn_ = std::make_unique<testing::CoturnServer>(*b_, kServerAddress, kServerPort, kTurnUser, kTurnPassword);
    if (!turn_->WaitReady()) problem_ = "coturn did not start";
  }

  static void TearDownTestSuite() {
    turn_.reset();
    b_.reset();
    nat_.reset();
    a_.reset();
  }

  void SetUp() override {
    if (!testing::KernelHasNetworkNamespaces()) GTEST_SKIP() << "the kernel has no network namespaces";
    // Anything else that keeps the topology from standing fails the run.
    ASSERT_TRUE(problem_.empty()) << problem_;
  }

  // Creates `a` in A and `b` in B and lets both gather (bounded).
  static bool StartPeers(IceTestPeer& a, IceTestPeer& b) {
    bool a_ready = false, b_ready = false;
    a_->Run([&] { a_ready = a.Create() == 0 && a.GatherAndWait(std::chrono::seconds(15)); });
    b_->Run([&] { b_ready = b.Create() == 0 && b.GatherAndWait(); });
    return a_ready && b_ready;
  }

  static IceServerConfiguration Servers() {
    return testing::FreshConfiguration({
        {kServerAddress, kServerPort, false, false, "", "", 0},
        {kServerAddress, kServerPort, true, false, kTurnUser, kTurnPassword, 0},
        {kServerAddress, kServerPort, true, true, kTurnUser, kTurnPassword, 0},
    });
  }

  static std::string problem_;
  static std::unique_ptr<NetworkNamespace> a_;
  static std::unique_ptr<NetworkNamespace> nat_;
  static std::unique_ptr<NetworkNamespace> b_;
  static std::unique_ptr<testing::CoturnServer> turn_;
};

std::string NatTopology::problem_;
std::unique_ptr<NetworkNamespace> NatTopology::a_;
std::unique_ptr<NetworkNamespace> NatTopology::nat_;
std::unique_ptr<NetworkNamespace> NatTopology::b_;
std::unique_ptr<testing::CoturnServer> NatTopology::turn_;

TEST_F(NatTopology, InterfaceNamesSurviveTheFilter) {
  std::vector<std::string> in_a, in_nat;
  // A veth reports running a moment after both ends are up; wait for it, bounded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  do {
    a_->Run([&] { in_a = LocalIpAddresses(false); });
    nat_->Run([&] { in_nat = LocalIpAddresses(false); });
    auto plain = [](const std::vector<std::string>& list) {
      return std::count_if(list.begin(), list.end(), [](const std::string& a) { return a.find('%') == std::string::npos; });
    };
    if (plain(in_nat) >= 2 && plain(in_a) >= 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  // Public first, then private; link-local addresses (present once the
  // kernel finished address detection) carry their interface as zone.
  auto split = [](const std::vector<std::string>& list, std::vector<std::string>& zoned) {
    std::vector<std::string> plain;
    for (const std::string& address : list) (address.find('%') == std::string::npos ? plain : zoned).push_back(address);
    return plain;
  };
  std::vector<std::string> zoned_a, zoned_nat;
  EXPECT_EQ(split(in_a, zoned_a), std::vector<std::string>{"10.10.0.2"});
  EXPECT_EQ(split(in_nat, zoned_nat), (std::vector<std::string>{"198.18.0.1", "10.10.0.1"}));
  for (const std::string& address : zoned_a) EXPECT_TRUE(address.ends_with("%lan0")) << address;
  for (const std::string& address : zoned_nat) {
    EXPECT_TRUE(address.ends_with("%lan1") || address.ends_with("%wan0")) << address;
  }
}

TEST_F(NatTopology, PathThroughTheNatIsNotADirectLink) {
  bool across_nat = true;
  bool on_link = false;
  a_->Run([&] {
    across_nat = IsDirectLinkPeer(Address("10.10.0.2"), Address(kServerAddress));
    on_link = IsDirectLinkPeer(Address("10.10.0.2"), Address("10.10.0.1"));
  });
  EXPECT_FALSE(across_nat);
  EXPECT_TRUE(on_link);
}

struct TurnRow {
  const char* name;
  uint8_t mode;
  bool relayed;
};

class NatTurnModes : public NatTopology, public ::testing::WithParamInterface<TurnRow> {};

TEST_P(NatTurnModes, SessionConnectsAndCarriesDtls) {
  IceTestPeerOptions a_options;
  a_options.controlling = true;
  a_options.turn_mode = GetParam().mode;
  a_options.config = Servers();
  IceTestPeerOptions b_options;
  b_options.controlling = false;
  IceTestPeer a(a_options);
  IceTestPeer b(b_options);
  ASSERT_TRUE(StartPeers(a, b));
  const std::string offer = a.Description();
  const std::string answer = b.Description();
  if (GetParam().mode >= 2) {
    EXPECT_EQ(offer.find("typ host"), std::string::npos) << "a forced relay offers relayed candidates only";
  } else {
    EXPECT_NE(offer.find("10.10.0.2"), std::string::npos) << "host candidate on lan0";
  }
  if (GetParam().mode != 0) { EXPECT_NE(offer.find("typ relay"), std::string::npos); }
  ASSERT_EQ(b.agent().SetRemoteSdp(offer), 0);
  ASSERT_EQ(a.agent().SetRemoteSdp(answer), 0);
  ASSERT_EQ(b.agent().SetRemoteCandidateGatheringDone(), 0);
  ASSERT_EQ(a.agent().SetRemoteCandidateGatheringDone(), 0);

  ASSERT_TRUE(a.WaitForState(kReady, std::chrono::seconds(20)));
  ASSERT_TRUE(a.WaitForDtlsDone(std::chrono::seconds(20)));
  ASSERT_TRUE(b.WaitForDtlsDone(std::chrono::seconds(20)));
  EXPECT_EQ(a.agent().relayed_pair_time_ms() > 0, GetParam().relayed);

  std::vector<uint8_t> a_key, a_salt, a_rkey, a_rsalt, b_key, b_salt, b_rkey, b_rsalt;
  ASSERT_TRUE(a.agent().ExportSrtpKeys(a_key, a_salt, a_rkey, a_rsalt, true));
  ASSERT_TRUE(b.agent().ExportSrtpKeys(b_key, b_salt, b_rkey, b_rsalt, false));
  EXPECT_EQ(a_key, b_rkey);
  EXPECT_EQ(a_rkey, b_key);

  const std::vector<uint8_t> payload = {0x80, 0x60, 1, 2, 3, 4};
  ASSERT_EQ(a.agent().Send(payload.data(), payload.size()), 0);
  ASSERT_TRUE(b.WaitForReceived(1));
  EXPECT_EQ(b.received().front(), payload);
}

INSTANTIATE_TEST_SUITE_P(Modes, NatTurnModes,
                         ::testing::Values(TurnRow{"disabled", 0, false}, TurnRow{"auto_udp_tcp", 1, false},
                                           TurnRow{"force_udp", 2, true}, TurnRow{"force_tcp", 3, true},
                                           TurnRow{"force_udp_tcp", 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NatTopology, WrongTurnCredentialsInForcedModeFail) {
  IceServerConfiguration config = Servers();
  for (IceServer& entry : config.servers) entry.credential = "wrong";
  IceTestPeerOptions a_options;
  a_options.controlling = true;
  a_options.turn_mode = 2;
  a_options.config = config;
  IceTestPeer a(a_options);
  IceTestPeer b(IceTestPeerOptions{});
  ASSERT_TRUE(StartPeers(a, b));
  // The relay refuses the allocation, so there is nothing to offer, and the
  // component fails as its gathering ends: long before any connect timeout,
  // and without a description from the peer.
  EXPECT_TRUE(a.WaitForState(kFailed, std::chrono::seconds(1))) << ::testing::PrintToString(a.states());
  const std::string offer = a.Description();
  EXPECT_EQ(offer.find("typ relay"), std::string::npos);
  EXPECT_EQ(offer.find("typ host"), std::string::npos);
  ASSERT_EQ(b.agent().SetRemoteSdp(offer), 0);
  ASSERT_EQ(a.agent().SetRemoteSdp(b.Description()), 0);
  ASSERT_EQ(b.agent().SetRemoteCandidateGatheringDone(), 0);
  ASSERT_EQ(a.agent().SetRemoteCandidateGatheringDone(), 0);
  // The session does not fall back to the host path: the peer's host
  // candidates leave the failed component failed. A relayed session here is
  // ready within about a second (NatTurnModes).
  EXPECT_FALSE(a.WaitForState(kReady, std::chrono::seconds(4))) << ::testing::PrintToString(a.states());
  EXPECT_EQ(a.agent().GetComponentState(), kFailed);
  EXPECT_LT(b.agent().GetComponentState(), 3);
  EXPECT_EQ(a.dtls_done_count(), 0);
  EXPECT_EQ(b.dtls_done_count(), 0);
  EXPECT_TRUE(b.received().empty());
}

// A STUN server that never answers, listed first, holds neither the
// gathering nor the session: all servers are asked at once and the first
// answers decide. Waiting the silent server out would mean its request and
// two retransmissions (0.5 s and 1.5 s after it) and seconds of gathering.
TEST_F(NatTopology, ASilentStunServerDoesNotHoldTheSetUp) {
  constexpr uint16_t kSilentPort = 3490;
  brennvale::testing::UdpSocket silent(*b_, kServerAddress, kSilentPort);
  ASSERT_TRUE(silent.ok());
  std::vector<std::unique_ptr<testing::CoturnServer>> answering;
  std::vector<IceServer> servers = {{kServerAddress, kSilentPort, false, false, "", "", 0}};
  // Every second port: coturn takes the next one as its alternative port.
  for (uint16_t port : {uint16_t{3480}, uint16_t{3482}, uint16_t{3484}}) {
    answering.push_back(
        std::make_unique<testing::CoturnServer>(*b_, kServerAddress, port, kTurnUser, kTurnPassword, true));
    ASSERT_TRUE(answering.back()->WaitReady()) << "coturn did not start";
    servers.push_back({kServerAddress, port, false, false, "", "", 0});
  }
  IceTestPeerOptions a_options;
  a_options.controlling = true;
  a_options.config = testing::FreshConfiguration(servers);
  IceTestPeer a(a_options);
  IceTestPeer b(IceTestPeerOptions{});
  ASSERT_TRUE(StartPeers(a, b));
  // The mapping the answering servers saw: the NAT's outside address.
  const std::string offer = a.Description();
  EXPECT_NE(offer.find("198.18.0.1"), std::string::npos) << offer;
  EXPECT_NE(offer.find("typ srflx"), std::string::npos) << offer;
  ASSERT_EQ(b.agent().SetRemoteSdp(offer), 0);
  ASSERT_EQ(a.agent().SetRemoteSdp(b.Description()), 0);
  ASSERT_EQ(b.agent().SetRemoteCandidateGatheringDone(), 0);
  ASSERT_EQ(a.agent().SetRemoteCandidateGatheringDone(), 0);
  ASSERT_TRUE(a.WaitForDtlsDone(std::chrono::seconds(10)));
  ASSERT_TRUE(b.WaitForDtlsDone(std::chrono::seconds(10)));
  // The silent server was asked, and given up on with the gathering, before
  // its second retransmission was due.
  size_t requests = 0;
  while (!silent.Receive(std::chrono::milliseconds(requests ? 1500 : 5000)).payload.empty()) ++requests;
  EXPECT_GE(requests, 1u);
  EXPECT_LE(requests, 2u);
}

// Two hosts on one link, in direct (serverless) mode.
class DirectLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::KernelHasNetworkNamespaces()) GTEST_SKIP() << "the kernel has no network namespaces";
    const std::string problem = testing::NamespaceSupportProblem();
    ASSERT_TRUE(problem.empty()) << problem;
    one_ = std::make_unique<NetworkNamespace>("svicedx");
    two_ = std::make_unique<NetworkNamespace>("svicedy");
    ASSERT_TRUE(one_->ok() && two_->ok() &&
                testing::LinkNamespaces(*one_, "lan0", "10.20.0.2/24", *two_, "lan0", "10.20.0.3/24"));
  }

  IceTestPeerOptions Options(bool controlling) {
    IceTestPeerOptions options;
    options.controlling = controlling;
    options.traversal = {kDirectTraversalMode, controlling ? "10.20.0.2" : "10.20.0.3",
                         controlling ? "10.20.0.3" : "10.20.0.2"};
    return options;
  }

  bool Start(IceTestPeer& one, IceTestPeer& two) {
    bool ok_one = false, ok_two = false;
    one_->Run([&] { ok_one = one.Create() == 0 && one.GatherAndWait(); });
    two_->Run([&] { ok_two = two.Create() == 0 && two.GatherAndWait(); });
    return ok_one && ok_two;
  }

  std::unique_ptr<NetworkNamespace> one_;
  std::unique_ptr<NetworkNamespace> two_;
};

TEST_F(DirectLink, DirectSessionConnectsOnThePinnedAddresses) {
  IceTestPeer one(Options(true));
  IceTestPeer two(Options(false));
  ASSERT_TRUE(Start(one, two));
  const std::string offer = one.Description();
  EXPECT_NE(offer.find("10.20.0.2"), std::string::npos);
  // Candidates of other addresses are kept out of a direct session.
  EXPECT_EQ(two.agent().AddRemoteCandidate("a=candidate:9 1 UDP 2013266431 10.20.0.9 5000 typ host"), -1);
  EXPECT_EQ(two.direct_errors(), std::vector<int32_t>{6});
  ASSERT_EQ(two.agent().SetRemoteSdp(offer + "a=candidate:9 1 UDP 2013266431 10.20.0.9 5000 typ host\r\n"), 0);
  ASSERT_EQ(one.agent().SetRemoteSdp(two.Description()), 0);
  ASSERT_EQ(one.agent().SetRemoteCandidateGatheringDone(), 0);
  ASSERT_EQ(two.agent().SetRemoteCandidateGatheringDone(), 0);
  ASSERT_TRUE(one.WaitForDtlsDone());
  ASSERT_TRUE(two.WaitForDtlsDone());
  bool direct = false;
  one_->Run([&] { direct = IsDirectLinkPeer(Address("10.20.0.2"), Address("10.20.0.3")); });
  EXPECT_TRUE(direct);
}

TEST_F(DirectLink, FingerprintMismatchRaisesTheDirectError) {
  IceTestPeer one(Options(true));
  IceTestPeer two(Options(false));
  ASSERT_TRUE(Start(one, two));
  ASSERT_EQ(two.agent().SetRemoteSdp(one.Description()), 0);
  ASSERT_EQ(one.agent().SetRemoteSdp(testing::ReplaceFingerprints(two.Description())), 0);
  ASSERT_EQ(one.agent().SetRemoteCandidateGatheringDone(), 0);
  ASSERT_EQ(two.agent().SetRemoteCandidateGatheringDone(), 0);
  ASSERT_TRUE(one.WaitForState(kFailed));
  EXPECT_EQ(one.direct_errors(), std::vector<int32_t>{8});
}

TEST_F(DirectLink, HandshakeTimeoutRaisesTheDirectError) {
  IceTestPeerOptions options = Options(true);
  options.environment.dtls_handshake_timeout_ms = 300;
  IceTestPeer one(options);
  IceTestPeer two(Options(false));
  ASSERT_TRUE(Start(one, two));
  const std::string answer = two.Description();  // before two learns that one sends no fingerprint
  ASSERT_EQ(two.agent().SetRemoteSdp(testing::RemoveLines(one.Description(), "a=fingerprint:")), 0);
  ASSERT_EQ(one.agent().SetRemoteSdp(answer), 0);
  ASSERT_EQ(one.agent().SetRemoteCandidateGatheringDone(), 0);
  ASSERT_EQ(two.agent().SetRemoteCandidateGatheringDone(), 0);
  ASSERT_TRUE(one.WaitForState(kFailed)) << ::testing::PrintToString(one.states()) << " / "
                                         << ::testing::PrintToString(two.states());
  EXPECT_EQ(one.direct_errors(), std::vector<int32_t>{3});
}

}  // namespace
}  // namespace sorvane
