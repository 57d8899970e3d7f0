// Our libnice build keeps checking the direct pairs of a component that
// selected a relayed pair: two agents on two links of a router that runs
// coturn (STUN and TURN), and a rule on the router that drops every
// datagram it forwards between them, so only the relay works until the test
// removes it.

#include <agent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ice/sdp_attributes.h"
#include "ice/testing/ice_test_peer.h"
#include "ice/testing/network_namespace.h"
#include "ice/testing/raw_nice_agent.h"
#include "ice/testing/routed_coturn_test.h"
#include "testing/text_pattern.h"

namespace sorvane {
namespace {

using testing::NetworkNamespace;
using testing::IceTestPeer;
using testing::IceTestPeerOptions;
using testing::RawNiceAgent;
using brennvale::testing::TextPattern;

constexpr char kAgentA[] = "10.81.1.2";
constexpr char kAgentB[] = "10.81.2.2";
constexpr char kServer[] = "10.81.1.1";  // the router, where coturn listens
constexpr uint16_t kServerPort = 3478;
constexpr char kUser[] = "bv";
constexpr char kPassword[] = "relay-secret";
// Datagrams between the agents are forwarded by the router; those to and
// from coturn are the router's own.
struct RelayUpgradeNetwork {
  static constexpr const char* names[] = {"svrua", "svrur", "svrub"};
  static constexpr int subnet = 81;
  static constexpr uint16_t port = kServerPort;
  static constexpr const char* user = kUser;
  static constexpr const char* password = kPassword;
};

NiceComponentState Ready() { return NICE_COMPONENT_STATE_READY; }

size_t CountContaining(const std::vector<std::string>& texts, const std::string& part) {
  return static_cast<size_t>(
      std::count_if(texts.begin(), texts.end(), [&](const std::string& text) { return text.find(part) != text.npos; }));
}

// States entered after the first READY; empty when READY never came.
std::vector<NiceComponentState> StatesAfterReady(const RawNiceAgent& agent) {
  const auto& states = agent.states();
  const auto ready = std::find(states.begin(), states.end(), Ready());
  if (ready == states.end()) return {};
  return {ready + 1, states.end()};
}

class NiceRelayUpgradeTest : public testing::RoutedCoturnTest<RelayUpgradeNetwork> {
 protected:
  void TearDown() override { OpenDirectPath(); }

  // A controlling agent in A and a controlled one in B, with STUN and TURN
  // on the public router and the given window; both gather, then learn
  // each other's candidates.
  static void Start(unsigned window_ms) {
    a_->Run([&] {
      a_agent_ = testing::GatheredSessionAgent(kAgentA, true, kServer, kServerPort, kUser, kPassword, window_ms);
    });
    b_->Run([&] {
      b_agent_ = testing::GatheredSessionAgent(kAgentB, false, kServer, kServerPort, kUser, kPassword, window_ms);
    });
    ASSERT_TRUE(a_agent_ && b_agent_);
    ASSERT_GT(a_agent_->IntroduceTo(*b_agent_), 0);
    ASSERT_GT(b_agent_->IntroduceTo(*a_agent_), 0);
  }

  static void PumpBoth() {
    a_agent_->Pump();
    b_agent_->Pump();
  }
  static bool BothReadyOnTheRelay() {
    return a_agent_->state() == Ready() && b_agent_->state() == Ready() &&
           a_agent_->SelectedPairRelayed() == true && b_agent_->SelectedPairRelayed() == true;
  }
  static bool WaitBoth(std::chrono::milliseconds timeout, const std::function<bool()>& done) {
    return brennvale::testing::WaitUntil(timeout, [&] {
      PumpBoth();
      return done();
    });
  }
  // Runs both agents for a while: what must not happen gets the time to.
  static void PumpBothFor(std::chrono::steady_clock::duration period) {
    const auto end = std::chrono::steady_clock::now() + period;
    WaitBoth(std::chrono::duration_cast<std::chrono::milliseconds>(period) + std::chrono::seconds(1),
             [end] { return std::chrono::steady_clock::now() >= end; });
  }
  // Sends one datagram from A to B on the selected pair; true once B has it.
  static bool DatagramReachesB() {
    const size_t before = b_agent_->received();
    const char payload[] = "media";
    if (nice_agent_send(a_agent_->get(), a_agent_->stream(), 1, sizeof(payload), payload) < 0) return false;
    return WaitBoth(std::chrono::seconds(3), [&] { return b_agent_->received() > before; });
  }

  void ReleaseAgents() {
    a_agent_.reset();
    b_agent_.reset();
  }

  static std::unique_ptr<RawNiceAgent> a_agent_, b_agent_;
};

std::unique_ptr<RawNiceAgent> NiceRelayUpgradeTest::a_agent_, NiceRelayUpgradeTest::b_agent_;

TEST_F(NiceRelayUpgradeTest, ADirectPathThatOpensTakesOverFromTheRelayWithoutLeavingReady) {
  Start(30000);
  ASSERT_TRUE(WaitBoth(std::chrono::seconds(20), BothReadyOnTheRelay))
      << "A " << a_agent_->state() << " B " << b_agent_->state();
  ASSERT_TRUE(DatagramReachesB());
  // The window is open, and the blocked direct pairs have failed and are
  // put back to be checked (the summary of a pass counts them first).
  const TextPattern failed_direct("relay-upgrade event=checklist ice_role=controlling .*failed_before_retry=[1-9]");
  ASSERT_TRUE(WaitBoth(std::chrono::seconds(15), [&] {
    const auto& texts = a_agent_->check_status();
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& text) { return failed_direct.Found(text); });
  }));
  const size_t changes_a = a_agent_->selected_pair_changes();

  ASSERT_TRUE(OpenDirectPath());
  // Failed direct pairs are retried every 3 s: the upgrade comes well inside the window.
  ASSERT_TRUE(WaitBoth(std::chrono::seconds(20), [] {
    return a_agent_->SelectedPairRelayed() == false && b_agent_->SelectedPairRelayed() == false;
  })) << "A relayed " << a_agent_->SelectedPairRelayed().value_or(true) << " B relayed "
      << b_agent_->SelectedPairRelayed().value_or(true);
  EXPECT_GT(a_agent_->selected_pair_changes(), changes_a);
  EXPECT_TRUE(DatagramReachesB());

  // READY throughout on both sides.
  for (RawNiceAgent* agent : {a_agent_.get(), b_agent_.get()}) {
    for (NiceComponentState state : StatesAfterReady(*agent)) {
      EXPECT_EQ(state, Ready()) << (agent == a_agent_.get() ? "A" : "B") << " went to "
                                << nice_component_state_to_string(state);
    }
    EXPECT_EQ(agent->state(), Ready());
  }
  // The controlling side chose, sent and saw the direct pair valid; the
  // controlled side received the nomination. Each event once per pair.
  const auto& a_texts = a_agent_->check_status();
  const auto& b_texts = b_agent_->check_status();
  EXPECT_GE(CountContaining(a_texts, "relay-upgrade event=check-valid ice_role=controlling"), 1u);
  EXPECT_EQ(CountContaining(a_texts, "relay-upgrade event=nomination-queued ice_role=controlling"), 1u);
  EXPECT_EQ(CountContaining(a_texts, "relay-upgrade event=nomination-sent ice_role=controlling"), 1u);
  EXPECT_EQ(CountContaining(b_texts, "relay-upgrade event=nomination-received ice_role=controlled"), 1u);
  EXPECT_EQ(CountContaining(b_texts, "event=nomination-queued"), 0u);  // the controlled agent never nominates
  ReleaseAgents();
}

TEST_F(NiceRelayUpgradeTest, ARelayThatStaysBlockedStaysSelectedThroughTheWindow) {
  constexpr unsigned kWindowMs = 4000;
  Start(kWindowMs);
  ASSERT_TRUE(WaitBoth(std::chrono::seconds(20), BothReadyOnTheRelay));
  const auto ready_at = std::chrono::steady_clock::now();
  // Past the window (which opened before READY), the summaries stop.
  PumpBothFor(std::chrono::milliseconds(kWindowMs) - (std::chrono::steady_clock::now() - ready_at));
  const size_t summaries = CountContaining(a_agent_->check_status(), "relay-upgrade event=checklist");
  EXPECT_GE(summaries, 1u);
  EXPECT_LE(summaries, 2u);  // first tick, then every 3 s of a 4 s window
  PumpBothFor(std::chrono::milliseconds(3500));  // longer than one summary period
  EXPECT_EQ(CountContaining(a_agent_->check_status(), "relay-upgrade event=checklist"), summaries);
  EXPECT_EQ(a_agent_->SelectedPairRelayed(), true);
  EXPECT_EQ(b_agent_->SelectedPairRelayed(), true);
  for (RawNiceAgent* agent : {a_agent_.get(), b_agent_.get()}) {
    for (NiceComponentState state : StatesAfterReady(*agent)) EXPECT_EQ(state, Ready());
  }
  EXPECT_EQ(CountContaining(a_agent_->check_status(), "event=nomination-queued"), 0u);
  EXPECT_TRUE(DatagramReachesB());
  ReleaseAgents();
}

TEST_F(NiceRelayUpgradeTest, WithoutAWindowNothingIsCheckedInTheBackground) {
  Start(0);
  ASSERT_TRUE(WaitBoth(std::chrono::seconds(30), BothReadyOnTheRelay))
      << "A " << a_agent_->state() << " B " << b_agent_->state();
  EXPECT_EQ(CountContaining(a_agent_->check_status(), "relay-upgrade"), 0u);
  EXPECT_EQ(CountContaining(b_agent_->check_status(), "relay-upgrade"), 0u);
  EXPECT_EQ(CountContaining(a_agent_->check_status(), "status=relay-background"), 0u);
  ReleaseAgents();
}

// The session's own agents, with the window their descriptions negotiate
// (30 s): the DTLS session made on the relay carries on over the direct pair.
TEST_F(NiceRelayUpgradeTest, TheSessionsAgentsMoveToTheDirectPairKeepingTheirDtlsSession) {
  const auto options = [](bool controlling, const char* address) {
    IceTestPeerOptions options;
    options.controlling = controlling;
    options.turn_mode = 1;  // relays when needed
    options.local_addresses = {address};
    options.config = testing::FreshConfiguration({{kServer, kServerPort, false, false, "", "", 0},
                                                  {kServer, kServerPort, true, false, kUser, kPassword, 0}});
    return options;
  };
  IceTestPeer a(options(true, kAgentA));
  IceTestPeer b(options(false, kAgentB));
  bool a_ready = false, b_ready = false;
  a_->Run([&] { a_ready = a.Create() == 0 && a.GatherAndWait(std::chrono::seconds(15)); });
  b_->Run([&] { b_ready = b.Create() == 0 && b.GatherAndWait(std::chrono::seconds(15)); });
  ASSERT_TRUE(a_ready && b_ready);
  const std::string offer = a.Description();
  const std::string answer = b.Description();
  ASSERT_NE(offer.find(kRelayUpgradeLine), std::string::npos);
  ASSERT_NE(answer.find(kRelayUpgradeLine), std::string::npos);
  ASSERT_EQ(b.agent().SetRemoteSdp(offer), 0);
  ASSERT_EQ(a.agent().SetRemoteSdp(answer), 0);
  ASSERT_EQ(b.agent().SetRemoteCandidateGatheringDone(), 0);
  ASSERT_EQ(a.agent().SetRemoteCandidateGatheringDone(), 0);
  ASSERT_TRUE(a.WaitForState(NICE_COMPONENT_STATE_READY, std::chrono::seconds(20)));
  ASSERT_TRUE(a.WaitForDtlsDone(std::chrono::seconds(20)) && b.WaitForDtlsDone(std::chrono::seconds(20)));

  const auto relayed = [](IceTestPeer& peer) -> std::optional<bool> {
    NiceCandidate* local = nullptr;
    NiceCandidate* remote = nullptr;
    if (!nice_agent_get_selected_pair(peer.agent().nice_agent(), peer.agent().stream_id(), 1, &local, &remote)) {
      return std::nullopt;
    }
    return local->type == NICE_CANDIDATE_TYPE_RELAYED || remote->type == NICE_CANDIDATE_TYPE_RELAYED;
  };
  const std::vector<uint8_t> payload = {0x80, 0x60, 1, 2, 3, 4};
  const auto a_reaches_b = [&] {
    const size_t before = b.received_count();
    return a.agent().Send(payload.data(), payload.size()) == 0 && b.WaitForReceived(before + 1);
  };
  ASSERT_EQ(relayed(a), true);
  ASSERT_EQ(relayed(b), true);
  ASSERT_TRUE(a_reaches_b());
  const int selections = a.selected_pair_count();
  ASSERT_TRUE(OpenDirectPath());
  // The agent switches its pair before the selection reaches the peer's callback.
  ASSERT_TRUE(brennvale::testing::WaitUntil(std::chrono::seconds(25), [&] {
    return relayed(a) == false && relayed(b) == false && a.selected_pair_count() > selections;
  })) << "A relayed " << relayed(a).value_or(true) << " B relayed " << relayed(b).value_or(true) << " selections "
      << a.selected_pair_count() << " of " << selections;
  EXPECT_TRUE(a_reaches_b());

  // One handshake each, and READY from the first READY on.
  EXPECT_EQ(a.dtls_done_count(), 1);
  EXPECT_EQ(b.dtls_done_count(), 1);
  for (IceTestPeer* peer : {&a, &b}) {
    const std::vector<int> states = peer->states();
    const auto ready = std::find(states.begin(), states.end(), NICE_COMPONENT_STATE_READY);
    ASSERT_NE(ready, states.end());
    for (auto it = ready; it != states.end(); ++it) EXPECT_EQ(*it, NICE_COMPONENT_STATE_READY);
  }
}

}  // namespace
}  // namespace sorvane
