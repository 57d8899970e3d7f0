// Two sessions behind home routers of their own (see PunchNetwork): one NAT
// keeps a socket's port for every destination, the other gives each
// destination a random port of its own, so the ICE checks between the
// server-reflexive candidates cannot pass and the session starts on the
// relay. The punch runtime then opens a direct path (pool sockets on the
// random side, probes through both NATs), promotes a socket, and ICE moves
// the session to the direct pair while media goes on. With both NATs random
// the attempt gives up and the session stays relayed.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "common/testing/log_capture.h"
#include "testing/wait_until.h"
#include "transport/testing/nat_session_pair.h"
#include "transport/testing/punch_network.h"

namespace sorvane {
namespace {

using namespace std::chrono_literals;

constexpr char kUpgradeLine[] = "ICE relay upgraded to P2P without restarting media";

class PunchSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::KernelHasNetworkNamespaces()) return;
    problem_ = network_.Build({"svpxa", "svpxna", "svpxc", "svpxnb", "svpxb"});
  }
  static void TearDownTestSuite() { network_.Reset(); }
  void SetUp() override {
    if (!testing::KernelHasNetworkNamespaces()) GTEST_SKIP() << "the kernel has no network namespaces";
    ASSERT_TRUE(problem_.empty()) << problem_;
  }

  static void Start(testing::NatSessionPair& sessions) {
    sessions.Start(network_.network(), testing::PunchNetwork::Environment(), testing::PunchNetwork::Servers(),
                   "punch");
  }
  void Start() { Start(sessions_); }

  static std::string problem_;
  static testing::PunchNetwork network_;
  testing::NatSessionPair sessions_;
};

std::string PunchSession::problem_;
testing::PunchNetwork PunchSession::network_;

// The production windows and deadlines, in real time. An attempt can miss:
// each round the anchor probes 992 of the 64,512 ports at random and the
// random NAT has mapped the pool's 128 sockets to as many, about two hits
// expected, so both rounds of an attempt miss about once in fifty. A miss
// must end on the deadline with the session relayed and working; fresh
// sessions (fresh mappings) then try again.
TEST_F(PunchSession, PunchingMovesARelayedSessionToADirectPairKeepingMedia) {
  constexpr int kAttempts = 3;
  ASSERT_TRUE(network_.UseNats(false, true));
  LogCapture log;
  const long probes_before = network_.ProbesSeen();
  ASSERT_GE(probes_before, 0) << "no probe counter on the core";
  std::unique_ptr<testing::NatSessionPair> sessions;
  bool direct = false;
  int attempt = 0;
  while (!direct && attempt < kAttempts) {
    ++attempt;
    sessions = std::make_unique<testing::NatSessionPair>();
    ASSERT_NO_FATAL_FAILURE(Start(*sessions));
    ASSERT_TRUE(sessions->BothRelayed());
    ASSERT_TRUE(sessions->KeyReachesB("before"));
    const int missed_before = log.Count("UDP punch stopped: reason=timeout");
    const auto relayed_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(brennvale::testing::WaitUntil(
        45s,
        [&] {
          direct = sessions->BothDirect();
          return direct || log.Count("UDP punch stopped: reason=timeout") >= missed_before + 2;
        },
        10ms))
        << "attempt " << attempt << " neither went direct nor ended; route " << sessions->one->route();
    std::printf("attempt %d: %s after %lld ms\n", attempt, direct ? "direct pair" : "missed",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - relayed_at)
                                           .count()));
    if (!direct) {
      EXPECT_TRUE(sessions->BothRelayed());
      EXPECT_TRUE(sessions->KeyReachesB("missed"));
    }
  }
  ASSERT_TRUE(direct) << kAttempts << " attempts missed";
  // The pair went direct while the punch was probing. Usually a pool socket
  // took it (promoted); now and then one of the anchor's probes lands on the
  // random NAT's mapping of the answerer's own ICE socket instead, which ICE's
  // background checks toward the anchor keep open, and the next check passes
  // as a peer-reflexive pair with nothing promoted: the same direct path.
  EXPECT_TRUE(log.WaitFor("UDP punch stopped: reason=direct_selected"));
  log.Sync();
  EXPECT_EQ(log.Count("reason=direct_selected round=0"), 0) << "ICE went direct before the punch probed";
  EXPECT_GE(log.Count("reason=direct_selected round=1") + log.Count("reason=direct_selected round=2"), 1);
  std::printf("direct pair on %s\n",
              log.Count("UDP punch promoted socket") > 0 ? "a promoted pool socket" : "the answerer's ICE socket");
  EXPECT_TRUE(log.WaitFor(kUpgradeLine));
  EXPECT_GT(network_.ProbesSeen(), probes_before) << "no 80-byte probe with the punch magic crossed the core";
  EXPECT_TRUE(sessions->KeyReachesB("after"));
  sessions->ExpectReadyThroughout(true);
}

TEST_F(PunchSession, TwoRandomNatsGiveUpWithinTheDeadlineAndStayRelayed) {
  ASSERT_TRUE(network_.UseNats(true, true));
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
