// Peer connections across two network namespaces joined by a veth link:
// directly, with a silent STUN server among answering ones, and relay-only
// through coturn over UDP and over TCP.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "datachannel/peer_connection.h"
#include "datachannel/testing/channel_pair.h"
#include "datachannel/testing/peer_pair.h"
#include "testing/network_namespace.h"
#include "testing/wait_until.h"

namespace rtc {
namespace {

using brennvale::testing::NetworkNamespace;
using impl::testing::Inbox;
using impl::testing::LoopbackConfiguration;
using impl::testing::PeerPair;

// Both ends lie in the same /24, so they reach each other over the veth link without a route.
constexpr char kClientAddress[] = "10.41.7.2";
constexpr char kServerAddress[] = "10.41.7.1";
constexpr uint16_t kTurnPort = 3478;
constexpr char kUser[] = "bv";
constexpr char kPassword[] = "relay-secret";
constexpr auto kTimeout = std::chrono::seconds(20);

// The namespaces and the coturn server are built once and shared by the tests. A setup problem is
// kept in problem_, so that SetUp can report it for each test.
class PeerConnectionNetnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    problem_ = brennvale::testing::NamespaceSupportProblem();
    if (!problem_.empty()) return;
    client_ = std::make_unique<NetworkNamespace>("bvpca");
    server_ = std::make_unique<NetworkNamespace>("bvpcb");
    ASSERT_TRUE(client_->ok() && server_->ok() &&
                brennvale::testing::LinkNamespaces(*client_, "lan0", std::string(kClientAddress) + "/24", *server_,
                                                   "wan0", std::string(kServerAddress) + "/24"));
    turn_ = std::make_unique<brennvale::testing::CoturnServer>(*server_, kServerAddress, kTurnPort, kUser, kPassword);
    ASSERT_TRUE(turn_->WaitReady()) << "coturn did not start";
  }
  // The server runs inside server_, so it goes before the namespaces do.
  static void TearDownTestSuite() {
    turn_.reset();
    server_.reset();
    client_.reset();
  }
  void SetUp() override {
    // Checked first, so a kernel without the feature skips the test, while other setup problems
    // fail it.
    if (!brennvale::testing::KernelHasNetworkNamespaces()) GTEST_SKIP() << "the kernel has no network namespaces";
    ASSERT_TRUE(problem_.empty()) << problem_;
    ASSERT_TRUE(turn_);
  }

  static void RunIn(const NetworkNamespace& ns, const std::function<void()>& task) { ns.Run(task); }

  // Sends one message from peer 0 to peer 1 and checks the size that arrives. The channel is made
  // before negotiation, so this also covers the path through pending_channels_. A failed ASSERT
  // returns from this helper only, not from the test that called it.
  static void ExpectChannelEcho(PeerPair& pair) {
    auto channel = pair.pc[0]->createDataChannel("across");
    pair.Negotiate();
    ASSERT_TRUE(pair.WaitState(0, PeerConnection::State::Connected, kTimeout));
    auto remote = pair.WaitRemoteChannel(1, 0);
    ASSERT_NE(remote, nullptr);
    ASSERT_TRUE(brennvale::testing::WaitUntil(kTimeout, [&] { return channel->isOpen(); }));
    // Listens before the send, so the message cannot arrive unobserved.
    Inbox inbox(*remote);
    // 131102 bytes is more than the 65536 assumed for a peer that names no maximum, and more than
    // one UDP datagram can hold, so the message has to travel in pieces.
    ASSERT_TRUE(channel->send(binary(131102, std::byte{7})));
    ASSERT_TRUE(inbox.WaitFor(1, kTimeout));
    EXPECT_EQ(std::get<binary>(inbox.messages()[0]).size(), 131102u);
  }

  static std::string problem_;
  static std::unique_ptr<NetworkNamespace> client_;
  static std::unique_ptr<NetworkNamespace> server_;
  static std::unique_ptr<brennvale::testing::CoturnServer> turn_;
};

std::string PeerConnectionNetnsTest::problem_;
std::unique_ptr<NetworkNamespace> PeerConnectionNetnsTest::client_;
std::unique_ptr<NetworkNamespace> PeerConnectionNetnsTest::server_;
std::unique_ptr<brennvale::testing::CoturnServer> PeerConnectionNetnsTest::turn_;

TEST_F(PeerConnectionNetnsTest, DirectAcrossTwoNamespaces) {
  Configuration a = LoopbackConfiguration();
  a.bindAddress = kClientAddress;
  Configuration b = LoopbackConfiguration();
  b.bindAddress = kServerAddress;
  // On Linux a socket belongs to the network namespace of the thread that creates it, so each
  // peer's tasks must run inside its own namespace.
  PeerPair pair(a, b, [](int index, const std::function<void()>& task) { RunIn(index == 0 ? *client_ : *server_, task); });
  ExpectChannelEcho(pair);
  Candidate local, remote;
  ASSERT_TRUE(pair.pc[0]->getSelectedCandidatePair(&local, &remote));
  // The chosen pair has to span the veth link, with one address from each namespace.
  EXPECT_EQ(local.address(), kClientAddress);
  EXPECT_EQ(remote.address(), kServerAddress);
}

// A STUN server that never answers, listed first, holds neither the
// gathering nor the session, and is not asked again once the others have
// answered; waiting it out would mean its retransmissions, the first two
// 0.5 s and 1.5 s after its request.
TEST_F(PeerConnectionNetnsTest, ASilentStunServerDoesNotHoldTheGathering) {
  constexpr uint16_t kSilentPort = 3490;
  // Bound but never replying: requests queue up here to be counted, where a closed port could draw
  // an ICMP error and end the wait early.
  brennvale::testing::UdpSocket silent(*server_, kServerAddress, kSilentPort);
  ASSERT_TRUE(silent.ok());
  Configuration a = LoopbackConfiguration();
  a.bindAddress = kClientAddress;
  a.iceServers.emplace_back(kServerAddress, kSilentPort);
  // Keeps the answering servers alive until the test ends.
  std::vector<std::unique_ptr<brennvale::testing::CoturnServer>> answering;
  // Every second port: coturn takes the next one as its alternative port.
  for (uint16_t port : {uint16_t{3480}, uint16_t{3482}}) {
    answering.push_back(
        std::make_unique<brennvale::testing::CoturnServer>(*server_, kServerAddress, port, kUser, kPassword, true));
    ASSERT_TRUE(answering.back()->WaitReady()) << "coturn did not start";
    a.iceServers.emplace_back(kServerAddress, port);
  }
  Configuration b = LoopbackConfiguration();
  b.bindAddress = kServerAddress;
  PeerPair pair(a, b, [](int index, const std::function<void()>& task) { RunIn(index == 0 ? *client_ : *server_, task); });
  ExpectChannelEcho(pair);
  ASSERT_TRUE(brennvale::testing::WaitUntil(
      kTimeout, [&] { return pair.pc[0]->gatheringState() == PeerConnection::GatheringState::Complete; }));
  // Counts what the silent socket received, allowing 5 s for the first datagram and 1.5 s for each
  // further one; an empty payload ends the loop. Retransmissions at 0.5 s and 1.5 s lie 1 s apart,
  // within that window. A request and one retransmission give 2 and pass; a second retransmission
  // would give 3 and fail.
  size_t requests = 0;
  while (!silent.Receive(std::chrono::milliseconds(requests ? 1500 : 5000)).payload.empty()) ++requests;
  // At least one request shows that the silent server was really asked; without it the upper bound
  // would prove nothing.
  EXPECT_GE(requests, 1u);
  EXPECT_LE(requests, 2u);
}

TEST_F(PeerConnectionNetnsTest, RelayOnlyThroughCoturn) {
  struct Row {
    const char* name;
    IceServer::RelayType relay;
  };
  const Row rows[] = {{"TURN over UDP", IceServer::RelayType::TurnUdp}, {"TURN over TCP", IceServer::RelayType::TurnTcp}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Built anew for each row, so the relay of the previous row is not carried over.
    Configuration config = LoopbackConfiguration();
    config.bindAddress = kClientAddress;
    config.iceTransportPolicy = TransportPolicy::Relay;
    config.iceServers.emplace_back(kServerAddress, kTurnPort, kUser, kPassword, row.relay);
    // Both ends in the client namespace: only the relay joins them.
    PeerPair pair(config, config, [](int, const std::function<void()>& task) { RunIn(*client_, task); });
    ExpectChannelEcho(pair);
    Candidate local, remote;
    ASSERT_TRUE(pair.pc[0]->getSelectedCandidatePair(&local, &remote));
    // The policy admits relayed candidates only, so a host pair here would mean that the peers had
    // bypassed coturn, which they could, sharing a namespace.
    EXPECT_EQ(local.type(), Candidate::Type::Relayed);
    EXPECT_EQ(remote.type(), Candidate::Type::Relayed);
    // A relayed candidate carries the address allocated on the TURN server, not the one the client
    // is bound to.
    EXPECT_EQ(local.address(), kServerAddress);
  }
}

}  // namespace
}  // namespace rtc
