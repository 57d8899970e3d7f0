// Our libnice build keeps a pair's consent (RFC 7675) through a silence
// longer than two consent checks: two agents as the sessions make them, on
// one link, and a rule in one namespace that drops every datagram it
// receives for a while. Consent checks are single requests every 4 to 6 s,
// so a link that loses a few per cent of its packets loses one now and
// then; a pair that gave up after 10 s would fail on such a link. A request
// left unanswered is followed by a new one about a second later, so a run
// of lost answers on a very lossy link does not use up those 30 s either.

#include <agent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "ice/testing/network_namespace.h"
#include "ice/testing/raw_nice_agent.h"

namespace sorvane {
namespace {

using testing::NetworkNamespace;
using testing::RawNiceAgent;

constexpr char kAgentA[] = "10.83.0.1";
constexpr char kAgentB[] = "10.83.0.2";
constexpr char kSilence[] =
    "table inet silence {\n chain input {\n  type filter hook input priority 0;\n  meta l4proto udp drop\n }\n}\n";
// STUN binding requests and success answers: the message type, then the
// magic cookie, at the start of the UDP payload.
constexpr char kStunRequest[] = "meta l4proto udp @th,64,16 0x0001 @th,96,32 0x2112a442";
constexpr char kStunAnswer[] = "meta l4proto udp @th,64,16 0x0101 @th,96,32 0x2112a442";

class NiceConsentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::KernelHasNetworkNamespaces()) GTEST_SKIP() << "the kernel has no network namespaces";
    a_ = std::make_unique<NetworkNamespace>("svconsa");
    b_ = std::make_unique<NetworkNamespace>("svconsb");
    ASSERT_TRUE(a_->ok() && b_->ok() &&
                testing::LinkNamespaces(*a_, "c0", std::string(kAgentA) + "/24", *b_, "c0",
                                        std::string(kAgentB) + "/24"))
        << testing::NamespaceSupportProblem();
    const auto make = [](const NetworkNamespace& ns, std::unique_ptr<RawNiceAgent>& agent, const char* address,
                         bool controlling) {
      ns.Run([&] {
        agent = std::make_unique<RawNiceAgent>(static_cast<NiceAgentOption>(
            NICE_AGENT_OPTION_REGULAR_NOMINATION | NICE_AGENT_OPTION_SUPPORT_RENOMINATION |
            NICE_AGENT_OPTION_CONSENT_FRESHNESS));
        g_object_set(agent->get(), "controlling-mode", controlling, nullptr);
        ASSERT_TRUE(agent->AddLocalAddress(address));
        ASSERT_NE(agent->AddStream(), 0u);
        ASSERT_TRUE(agent->Gather());
      });
    };
    ASSERT_NO_FATAL_FAILURE(make(*a_, a_agent_, kAgentA, true));
    ASSERT_NO_FATAL_FAILURE(make(*b_, b_agent_, kAgentB, false));
    ASSERT_GT(a_agent_->IntroduceTo(*b_agent_), 0);
    ASSERT_GT(b_agent_->IntroduceTo(*a_agent_), 0);
  }
  void TearDown() override {
    a_agent_.reset();
    b_agent_.reset();
    b_.reset();
    a_.reset();
  }

  bool WaitBoth(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
    return brennvale::testing::WaitUntil(timeout, [&] {
      a_agent_->Pump();
      b_agent_->Pump();
      return done();
    });
  }
  // Runs both agents for a while: what must not happen gets the time to.
  void PumpBothFor(std::chrono::milliseconds period) {
    const auto end = std::chrono::steady_clock::now() + period;
    WaitBoth(period + std::chrono::seconds(1), [end] { return std::chrono::steady_clock::now() >= end; });
  }
  bool BothReady() const {
    return a_agent_->state() == NICE_COMPONENT_STATE_READY && b_agent_->state() == NICE_COMPONENT_STATE_READY;
  }
  static bool EverFailed(const RawNiceAgent& agent) {
    const auto& states = agent.states();
    return std::find(states.begin(), states.end(), NICE_COMPONENT_STATE_FAILED) != states.end();
  }

  // Counts the binding requests that reach B, which after nomination are
  // A's consent requests.
  bool CountRequestsAtB() {
    return b_->Nft(std::string("table inet probe {\n counter requests {}\n chain input {\n"
                               "  type filter hook input priority 0;\n  ") +
                   kStunRequest + " counter name requests\n }\n}\n");
  }
  // -1 when the counter cannot be read.
  long RequestsAtB() const { return b_->NftCounterPackets("probe", "requests"); }
  // Pumps both agents until B has seen more than `count` requests.
  bool WaitForRequestBeyond(long count, std::chrono::milliseconds timeout) {
    auto next_read = std::chrono::steady_clock::now();
    return WaitBoth(timeout, [&] {
      if (std::chrono::steady_clock::now() < next_read) return false;
      next_read = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      return RequestsAtB() > count;
    });
  }

  std::unique_ptr<NetworkNamespace> a_, b_;
  std::unique_ptr<RawNiceAgent> a_agent_, b_agent_;
};

TEST_F(NiceConsentTest, PairKeepsConsentThroughFourteenSilentSeconds) {
  ASSERT_TRUE(WaitBoth(std::chrono::seconds(10), [&] { return BothReady(); }));
  // Nothing reaches A: no answers to its consent checks, no checks from B
  // answered. Fourteen seconds hold at least two checks of each agent, and
  // stay well inside 30 s of the last answer either had.
  ASSERT_TRUE(a_->Nft(kSilence));
  PumpBothFor(std::chrono::seconds(14));
  ASSERT_TRUE(a_->Nft("delete table inet silence\n"));
  EXPECT_FALSE(EverFailed(*a_agent_));
  EXPECT_FALSE(EverFailed(*b_agent_));
  // The pair carries data again once the link does.
  const char payload[] = "media";
  const size_t before = b_agent_->received();
  ASSERT_GE(nice_agent_send(a_agent_->get(), a_agent_->stream(), 1, sizeof(payload), payload), 0);
  EXPECT_TRUE(WaitBoth(std::chrono::seconds(3), [&] { return b_agent_->received() > before; }));
  EXPECT_TRUE(BothReady());
}

TEST_F(NiceConsentTest, AnUnansweredConsentRequestIsFollowedWithinAboutASecond) {
  ASSERT_TRUE(WaitBoth(std::chrono::seconds(10), [&] { return BothReady(); }));
  ASSERT_TRUE(CountRequestsAtB());
  // A hears none of B's answers; everything else still flows.
  ASSERT_TRUE(a_->Nft(std::string("table inet deaf {\n chain input {\n  type filter hook input priority 0;\n  ") +
                      kStunAnswer + " drop\n }\n}\n"));
  const long start = RequestsAtB();
  ASSERT_GE(start, 0);
  ASSERT_TRUE(WaitForRequestBeyond(start, std::chrono::seconds(7)));
  // Every request from here on goes unanswered: at the regular 4 to 6 s
  // interval six seconds would hold one more, followed up they hold five.
  const long missed = RequestsAtB();
  PumpBothFor(std::chrono::seconds(6));
  const long followed = RequestsAtB() - missed;
  EXPECT_GE(followed, 4);
  EXPECT_LE(followed, 8);

  // Once an answer arrives again the regular interval holds: after the
  // first answered request, eight seconds hold one or two more.
  ASSERT_TRUE(a_->Nft("delete table inet deaf\n"));
  const long deaf_end = RequestsAtB();
  ASSERT_TRUE(WaitForRequestBeyond(deaf_end, std::chrono::seconds(3)));
  PumpBothFor(std::chrono::milliseconds(300));
  const long answered = RequestsAtB();
  PumpBothFor(std::chrono::seconds(8));
  const long regular = RequestsAtB() - answered;
  EXPECT_GE(regular, 1);
  EXPECT_LE(regular, 2);
  EXPECT_FALSE(EverFailed(*a_agent_));
  EXPECT_FALSE(EverFailed(*b_agent_));
  EXPECT_TRUE(BothReady());
}

}  // namespace
}  // namespace sorvane
