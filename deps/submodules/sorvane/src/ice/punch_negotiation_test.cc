#include "ice/punch_negotiation.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>

#include "ice/punch_mapping.h"
#include "ice/testing/punch_bodies.h"

namespace sorvane {
namespace {

using nlohmann::json;
using punch::Kind;
using Preparation = PunchNegotiation::Preparation;
using State = PunchNegotiation::State;

constexpr int64_t kTickMs = 10;

struct SentFrame {
  int64_t at_ms;
  Kind kind;
};

// One side of the exchange with everything its callbacks saw.
struct Peer {
  Peer(PunchNegotiation::Role role, json hello) : role(role), hello(std::move(hello)) {}

  PunchNegotiation::Role role;
  json hello;
  bool stable_pair = false;
  std::function<std::optional<json>(const json&, const json&)> build_plan;
  bool allocation_ok = true;
  std::deque<Preparation> polls;  // empty: no poll slot
  bool draw_ok = true;

  std::unique_ptr<PunchNegotiation> negotiation;
  std::vector<std::string> states;
  std::vector<std::string> stops;
  std::vector<SentFrame> sent;
  std::vector<std::vector<uint8_t>> sent_bytes;
  int peer_hellos = 0;
  int probing_calls = 0;
  int64_t probing_at_ms = -1;
  punch::NegotiationId probing_id{};
  json probing_plan;

  bool Offerer() const { return role == PunchNegotiation::Role::Offerer; }
  std::vector<int64_t> SentTimes(Kind kind) const {
    std::vector<int64_t> times;
    for (const SentFrame& f : sent) {
      if (f.kind == kind) times.push_back(f.at_ms);
    }
    return times;
  }
};

// Carries frames between the peers one tick later, dropping or rewriting
// the ones the test names, on a clock the test advances.
class LossyRelay {
 public:
  // Returns false to drop; may rewrite the frame. `nth` counts frames of
  // that kind from that sender, from 0.
  using Filter = std::function<bool(const Peer& from, Kind kind, int nth, std::vector<uint8_t>& frame)>;

  LossyRelay(Peer& offerer, Peer& answerer) : offerer_(offerer), answerer_(answerer) {}

  void set_filter(Filter filter) { filter_ = std::move(filter); }
  int64_t now() const { return now_ms_; }

  void Wire(Peer& peer) {
    PunchNegotiation::Callbacks callbacks;
    callbacks.send_control = [this, &peer](std::span<const uint8_t> bytes) {
      const Kind kind = static_cast<Kind>(bytes[5]);
      peer.sent.push_back({now_ms_, kind});
      peer.sent_bytes.emplace_back(bytes.begin(), bytes.end());
      std::vector<uint8_t> frame(bytes.begin(), bytes.end());
      const int nth = counts_[{&peer, kind}]++;
      if (filter_ && !filter_(peer, kind, nth, frame)) return;
      in_flight_.push_back({now_ms_ + kTickMs, &peer == &offerer_ ? &answerer_ : &offerer_, std::move(frame)});
    };
    callbacks.peer_hello_received = [&peer](const json&, int64_t) { ++peer.peer_hellos; };
    callbacks.build_plan = [&peer](const json& own, const json& other) -> std::optional<json> {
      if (peer.build_plan) return peer.build_plan(own, other);
      return peer.Offerer() ? BuildPlanBody(own, other, peer.stable_pair) : BuildPlanBody(other, own, peer.stable_pair);
    };
    callbacks.begin_allocation = [&peer](const json&) { return peer.allocation_ok; };
    if (!peer.polls.empty()) {
      callbacks.poll_allocation = [&peer] {
        const Preparation p = peer.polls.front();
        if (peer.polls.size() > 1) peer.polls.pop_front();
        return p;
      };
    }
    callbacks.start_probing = [&peer](const punch::NegotiationId& id, const json& plan, int64_t now) {
      ++peer.probing_calls;
      peer.probing_at_ms = now;
      peer.probing_id = id;
      peer.probing_plan = plan;
    };
    callbacks.stopped = [&peer](std::string_view reason) { peer.stops.emplace_back(reason); };
    callbacks.draw_negotiation_id = [&peer](punch::NegotiationId& id) {
      id = punch::testing::TestNegotiationId();
      return peer.draw_ok;
    };
    callbacks.state_changed = [&peer](std::string_view state) { peer.states.emplace_back(state); };
    peer.negotiation = std::make_unique<PunchNegotiation>(peer.role, punch::testing::TestSessionTag(),
                                                          punch::testing::TestKeys(), std::move(callbacks));
  }

  void StartBoth(int64_t deadline_in_ms = 20000) {
    Wire(offerer_);
    Wire(answerer_);
    ASSERT_TRUE(offerer_.negotiation->Start(offerer_.hello, now_ms_, now_ms_ + deadline_in_ms));
    ASSERT_TRUE(answerer_.negotiation->Start(answerer_.hello, now_ms_, now_ms_ + deadline_in_ms));
  }

  void Deliver(Peer& to, const std::vector<uint8_t>& frame) {
    to.negotiation->OnControlFrame(frame.data(), frame.size(), now_ms_);
  }

  // Advances the clock tick by tick, delivering due frames and ticking both.
  void RunUntil(int64_t end_ms) {
    while (now_ms_ < end_ms) {
      now_ms_ += kTickMs;
      while (!in_flight_.empty() && in_flight_.front().due_ms <= now_ms_) {
        InFlight next = std::move(in_flight_.front());
        in_flight_.pop_front();
        if (next.to->negotiation) Deliver(*next.to, next.frame);
      }
      for (Peer* peer : {&offerer_, &answerer_}) {
        if (peer->negotiation) peer->negotiation->OnTick(now_ms_);
      }
    }
  }

 private:
  struct InFlight {
    int64_t due_ms;
    Peer* to;
    std::vector<uint8_t> frame;
  };

  Peer& offerer_;
  Peer& answerer_;
  Filter filter_;
  int64_t now_ms_ = 100000;
  std::deque<InFlight> in_flight_;
  std::map<std::pair<const Peer*, Kind>, int> counts_;
};

Peer Offerer(json hello = punch::testing::HelloBody(40000, 0)) {
  return Peer{PunchNegotiation::Role::Offerer, std::move(hello)};
}
Peer Answerer(json hello = punch::testing::HelloBody(41000, 2)) {
  return Peer{PunchNegotiation::Role::Answerer, std::move(hello)};
}

// A frame from `from` carrying `body`, under its own key, with the sequence given.
std::vector<uint8_t> ForgeFrame(const Peer& from, Kind kind, std::span<const uint8_t> body, uint32_t sequence,
                                const punch::NegotiationId& id) {
  punch::FrameHeader header;
  header.kind = kind;
  header.session_tag = punch::testing::TestSessionTag();
  if (kind != Kind::Hello) header.negotiation_id = id;
  header.sequence = sequence;
  return punch::EncodePunchFrame(header, body, punch::testing::TestKeys().Key(from.Offerer() ? 0 : 1));
}

// Only the answerer's first hello gets through, so every later plan, ready or
// start is a timer repeat and not an answer to a repeated hello.
bool FirstAnswererHelloOnly(const Peer& from, Kind kind, int nth) {
  return from.Offerer() || kind != Kind::Hello || nth == 0;
}

uint32_t SequenceOf(const std::vector<uint8_t>& frame) {
  return (uint32_t{frame[40]} << 24) | (uint32_t{frame[41]} << 16) | (uint32_t{frame[42]} << 8) | frame[43];
}

TEST(PunchNegotiationTest, BothSidesReachProbing) {
  Peer offerer = Offerer();
  Peer answerer = Answerer();
  LossyRelay relay(offerer, answerer);
  const int64_t t0 = relay.now();
  relay.StartBoth();
  relay.RunUntil(t0 + 3000);
  EXPECT_EQ(offerer.states, (std::vector<std::string>{"hello", "allocating", "await-ready", "probing"}));
  EXPECT_EQ(answerer.states, (std::vector<std::string>{"hello", "allocating", "await-start", "probing"}));
  EXPECT_EQ(offerer.probing_calls, 1);
  EXPECT_EQ(answerer.probing_calls, 1);
  EXPECT_EQ(offerer.probing_id, punch::testing::TestNegotiationId());
  EXPECT_EQ(answerer.probing_id, offerer.probing_id);
  EXPECT_EQ(answerer.probing_plan, offerer.probing_plan);
  EXPECT_EQ(offerer.negotiation->plan_digest(), answerer.negotiation->plan_digest());
  EXPECT_EQ(offerer.peer_hellos, 1);
  EXPECT_TRUE(offerer.stops.empty());
  EXPECT_TRUE(answerer.stops.empty());
  // Repeated hellos bring answers at once; once the start is acknowledged
  // nothing repeats on the timer.
  for (const Peer* peer : {&offerer, &answerer}) {
    for (const SentFrame& frame : peer->sent) EXPECT_LT(frame.at_ms, t0 + 100);
  }
  EXPECT_GE(offerer.SentTimes(Kind::Start).size(), 1u);
  // The deadline still ends a negotiation that is probing.
  relay.RunUntil(t0 + 20000);
  EXPECT_EQ(offerer.stops, std::vector<std::string>{"timeout"});
  EXPECT_EQ(answerer.stops, std::vector<std::string>{"timeout"});
  EXPECT_TRUE(offerer.negotiation->KeysWiped());
  EXPECT_TRUE(answerer.negotiation->KeysWiped());
}

TEST(PunchNegotiationTest, LossyRelayTable) {
  using FromOfferer = bool;
  struct Row {
    const char* name;
    FromOfferer from_offerer;
    Kind kind;
    int dropped;  // first copies lost; -1 for every copy
    bool both_probing;
    std::vector<std::string> offerer_stops;
  };
  const Row rows[] = {
      {"first answerer hello", false, Kind::Hello, 1, true, {}},
      {"three answerer hellos", false, Kind::Hello, 3, true, {}},
      {"two offerer hellos", true, Kind::Hello, 2, true, {}},
      {"two plans", true, Kind::Plan, 2, true, {}},
      {"three readies", false, Kind::Ready, 3, true, {}},
      {"two starts", true, Kind::Start, 2, true, {}},
      {"every plan", true, Kind::Plan, -1, false, {"timeout"}},
      {"every ready", false, Kind::Ready, -1, false, {"timeout"}},
      {"every start acknowledgement", false, Kind::StartAck, -1, true, {"timeout"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Peer offerer = Offerer();
    Peer answerer = Answerer();
    LossyRelay relay(offerer, answerer);
    relay.set_filter([&row](const Peer& from, Kind kind, int nth, std::vector<uint8_t>&) {
      if (from.Offerer() != row.from_offerer || kind != row.kind) return true;
      return row.dropped >= 0 && nth >= row.dropped;
    });
    const int64_t t0 = relay.now();
    relay.StartBoth();
    relay.RunUntil(t0 + 5000);
    EXPECT_EQ(offerer.probing_calls == 1 && answerer.probing_calls == 1, row.both_probing);
    EXPECT_EQ(offerer.stops, row.offerer_stops);
    EXPECT_LE(offerer.negotiation->control_frames_sent(), 48u);
  }
}

TEST(PunchNegotiationTest, UnansweredStagesGiveUpOnSchedule) {
  // Every start acknowledgement is lost: the start goes out on entering
  // probing and at +200, +600 and +1400 ms; at +2200 ms the offerer stops.
  Peer offerer = Offerer();
  Peer answerer = Answerer();
  LossyRelay relay(offerer, answerer);
  relay.set_filter([](const Peer& from, Kind kind, int nth, std::vector<uint8_t>&) {
    return kind != Kind::StartAck && FirstAnswererHelloOnly(from, kind, nth);
  });
  relay.StartBoth();
  relay.RunUntil(relay.now() + 5000);
  ASSERT_GE(offerer.probing_at_ms, 0);
  const int64_t p = offerer.probing_at_ms;
  EXPECT_EQ(offerer.SentTimes(Kind::Start), (std::vector<int64_t>{p, p + 200, p + 600, p + 1400}));
  EXPECT_EQ(offerer.stops, std::vector<std::string>{"timeout"});
  EXPECT_EQ(offerer.states.back(), "stopped");
  // The timeout is announced to the peer, which stops with the same reason.
  EXPECT_EQ(offerer.SentTimes(Kind::Stop), (std::vector<int64_t>{p + 2200}));
  EXPECT_EQ(answerer.stops, std::vector<std::string>{"timeout"});
  EXPECT_TRUE(answerer.SentTimes(Kind::Stop).empty());
  // Each repeated start brought the acknowledgement again.
  EXPECT_EQ(answerer.SentTimes(Kind::StartAck).size(), 4u);
}

TEST(PunchNegotiationTest, SilentPeer) {
  Peer offerer = Offerer();
  Peer answerer = Answerer();
  LossyRelay relay(offerer, answerer);
  relay.set_filter([](const Peer& from, Kind, int, std::vector<uint8_t>&) { return from.Offerer(); });
  const int64_t t = relay.now();
  relay.StartBoth(10000);
  relay.RunUntil(t + 12000);
  EXPECT_EQ(offerer.SentTimes(Kind::Hello), (std::vector<int64_t>{t, t + 200, t + 600, t + 1400}));
  EXPECT_EQ(offerer.sent.size(), 4u);
  EXPECT_EQ(offerer.stops, std::vector<std::string>{"timeout"});
  // No negotiation id yet, so no stop frame went out.
  EXPECT_TRUE(offerer.SentTimes(Kind::Stop).empty());
  EXPECT_EQ(offerer.states, (std::vector<std::string>{"hello", "stopped"}));
}

TEST(PunchNegotiationTest, StartRules) {
  Peer offerer = Offerer();
  Peer answerer = Answerer();
  LossyRelay relay(offerer, answerer);
  relay.Wire(offerer);
  const int64_t now = relay.now();
  EXPECT_FALSE(offerer.negotiation->Start(offerer.hello, now, now + 30001));
  EXPECT_FALSE(offerer.negotiation->Start(offerer.hello, now, now));
  json bad = offerer.hello;
  bad["mode"] = "other";
  EXPECT_FALSE(offerer.negotiation->Start(bad, now, now + 1000));
  EXPECT_TRUE(offerer.states.empty());
  EXPECT_TRUE(offerer.negotiation->Start(offerer.hello, now, now + 30000));
  EXPECT_FALSE(offerer.negotiation->Start(offerer.hello, now, now + 1000));
  EXPECT_EQ(offerer.negotiation->state(), State::Hello);

  // Without the plan, allocation or id slots the negotiation does not start.
  PunchNegotiation bare(PunchNegotiation::Role::Offerer, punch::testing::TestSessionTag(), punch::testing::TestKeys(),
                        {});
  EXPECT_FALSE(bare.Start(offerer.hello, now, now + 1000));
  EXPECT_EQ(bare.state(), State::Idle);
}

TEST(PunchNegotiationTest, ControlBudgetOfOne) {
  json hello = punch::testing::HelloBody(40000, 0);
  hello["budget"]["control_packet_budget"] = 1;
  Peer offerer = Offerer(hello);
  Peer answerer = Answerer();
  LossyRelay relay(offerer, answerer);
  relay.set_filter([](const Peer&, Kind, int, std::vector<uint8_t>&) { return false; });
  const int64_t t = relay.now();
  relay.StartBoth();
  relay.RunUntil(t + 1000);
  EXPECT_EQ(offerer.sent.size(), 1u);
  EXPECT_EQ(offerer.stops, std::vector<std::string>{"budget"});
  EXPECT_EQ(offerer.negotiation->control_frames_sent(), 1u);
}

TEST(PunchNegotiationTest, RepeatedAndReencodedHellos) {
  Peer offerer = Offerer();
  Peer answerer = Answerer();
  LossyRelay relay(offerer, answerer);
  // The answerer's readies are lost, so the offerer sits in await-ready.
  relay.set_filter([](const Peer& from, Kind kind, int, std::vector<uint8_t>&) {
    return from.Offerer() || kind != Kind::Ready;
  });
  relay.StartBoth();
  relay.RunUntil(relay.now() + 100);
  ASSERT_EQ(offerer.negotiation->state(), State::AwaitReady);
  const std::vector<uint8_t> answer_hello = answerer.sent_bytes.front();
  const size_t before = offerer.sent.size();
  relay.Deliver(offerer, answer_hello);
  ASSERT_EQ(offerer.sent.size(), before + 2);
  EXPECT_EQ(offerer.sent[before].kind, Kind::Hello);
  EXPECT_EQ(offerer.sent[before + 1].kind, Kind::Plan);
  EXPECT_TRUE(offerer.stops.empty());

  // The same hello content in other bytes (white space after it) is a conflict.
  std::vector<uint8_t> body = punch::EncodeControlBody(Kind::Hello, answerer.hello);
  body.push_back(' ');
  relay.Deliver(offerer, ForgeFrame(answerer, Kind::Hello, body, 90, {}));
  EXPECT_EQ(offerer.stops, std::vector<std::string>{"conflict"});
  // The conflict is announced: a stop frame with the negotiation id.
  EXPECT_EQ(offerer.sent.back().kind, Kind::Stop);
}

TEST(PunchNegotiationTest, ReplayConflictStops) {
  Peer offerer = Offerer();
  Peer answerer = Answerer();
  LossyRelay relay(offerer, answerer);
  relay.StartBoth();
  relay.RunUntil(relay.now() + 100);
  // A different frame under a sequence the answerer already accepted.
  const std::vector<uint8_t>& plan = offerer.sent_bytes[2];
  ASSERT_EQ(static_cast<Kind>(plan[5]), Kind::Plan);
  const std::vector<uint8_t> stop = punch::EncodeControlBody(Kind::Stop, {{"reason", "disconnect"}});
  relay.Deliver(answerer, ForgeFrame(offerer, Kind::Stop, stop, SequenceOf(plan), offerer.probing_id));
  EXPECT_EQ(answerer.stops, std::vector<std::string>{"conflict"});
}

TEST(PunchNegotiationTest, AnswererIgnoresAPlanItDerivesDifferently) {
  Peer offerer = Offerer();
  Peer answerer = Answerer();
  answerer.build_plan = [](const json& own, const json& other) -> std::optional<json> {
    std::optional<json> plan = BuildPlanBody(other, own, false);
    if (plan) (*plan)["max_attempts"] = 1;
    return plan;
  };
  LossyRelay relay(offerer, answerer);
  relay.set_filter([](const Peer& from, Kind kind, int nth, std::vector<uint8_t>&) {
    return FirstAnswererHelloOnly(from, kind, nth);
  });
  const int64_t t = relay.now();
  relay.StartBoth();
  relay.RunUntil(t + 5000);
  EXPECT_EQ(answerer.negotiation->state(), State::Hello);
  EXPECT_TRUE(answerer.stops.empty());
  EXPECT_TRUE(answerer.SentTimes(Kind::Ready).empty());
  // The offerer repeats hello and plan three times, then gives up.
  EXPECT_EQ(offerer.SentTimes(Kind::Plan).size(), 4u);
  EXPECT_EQ(offerer.stops, std::vector<std::string>{"timeout"});
}

TEST(PunchNegotiationTest, PlanBeforeHelloWaitsForTheRepeat) {
  Peer offerer = Offerer();
  Peer answerer = Answerer();
  LossyRelay relay(offerer, answerer);
  // The first two offerer hellos are lost: the first plan finds no hello.
  relay.set_filter([](const Peer& from, Kind kind, int nth, std::vector<uint8_t>&) {
    return !(from.Offerer() && kind == Kind::Hello && nth < 2);
  });
  const int64_t t = relay.now();
  relay.StartBoth();
  relay.RunUntil(t + 150);
  EXPECT_EQ(answerer.negotiation->state(), State::Hello);
  relay.RunUntil(t + 3000);
  EXPECT_EQ(answerer.probing_calls, 1);
  EXPECT_EQ(offerer.probing_calls, 1);
  EXPECT_GE(answerer.probing_at_ms, t + 200);
}

TEST(PunchNegotiationTest, ReadyWithAnotherBudgetIsIgnored) {
  Peer offerer = Offerer();
  Peer answerer = Answerer();
  LossyRelay relay(offerer, answerer);
  relay.set_filter([&answerer](const Peer& from, Kind kind, int nth, std::vector<uint8_t>& frame) {
    if (from.Offerer() || kind != Kind::Ready) return FirstAnswererHelloOnly(from, kind, nth);
    std::optional<json> body = punch::ParseControl(Kind::Ready, std::span(frame).subspan(44, frame.size() - 60));
    (*body)["budget"]["burst_packets"] = (*body)["budget"]["burst_packets"].get<int>() - 1;
    const std::vector<uint8_t> edited = punch::EncodeControlBody(Kind::Ready, *body);
    punch::NegotiationId id{};
    std::copy_n(frame.begin() + 24, 16, id.begin());
    frame = ForgeFrame(answerer, Kind::Ready, edited, SequenceOf(frame), id);
    return true;
  });
  relay.StartBoth();
  relay.RunUntil(relay.now() + 5000);
  EXPECT_EQ(offerer.probing_calls, 0);
  EXPECT_EQ(offerer.SentTimes(Kind::Plan).size(), 4u);
  EXPECT_EQ(offerer.stops, std::vector<std::string>{"timeout"});
}

TEST(PunchNegotiationTest, PeerStopIsNotAnswered) {
  Peer offerer = Offerer();
  Peer answerer = Answerer();
  LossyRelay relay(offerer, answerer);
  relay.StartBoth();
  relay.RunUntil(relay.now() + 500);
  ASSERT_EQ(answerer.negotiation->state(), State::Probing);
  offerer.negotiation->Stop("disconnect", true);
  offerer.negotiation->Stop("timeout", true);
  relay.RunUntil(relay.now() + 100);
  EXPECT_EQ(offerer.stops, std::vector<std::string>{"disconnect"});
  EXPECT_EQ(answerer.stops, std::vector<std::string>{"disconnect"});
  EXPECT_TRUE(answerer.SentTimes(Kind::Stop).empty());
  EXPECT_EQ(offerer.SentTimes(Kind::Stop).size(), 1u);
  EXPECT_TRUE(offerer.negotiation->KeysWiped());
  EXPECT_TRUE(answerer.negotiation->KeysWiped());
  // Stopped is final.
  EXPECT_FALSE(offerer.negotiation->Start(offerer.hello, relay.now(), relay.now() + 1000));
}

TEST(PunchNegotiationTest, RefusedStepsTable) {
  struct Row {
    const char* name;
    std::function<void(Peer& offerer, Peer& answerer)> setup;
    std::vector<std::string> offerer_stops;
    bool offerer_sent_stop;
    std::vector<std::string> answerer_stops;
  };
  const Row rows[] = {
      {"offerer cannot plan", [](Peer& o, Peer&) { o.build_plan = [](const json&, const json&) { return std::nullopt; }; },
       {"ineligible"}, false, {}},
      {"id not drawn", [](Peer& o, Peer&) { o.draw_ok = false; }, {"resources"}, false, {}},
      {"offerer allocation refused", [](Peer& o, Peer&) { o.allocation_ok = false; }, {"resources"}, true, {}},
      {"answerer allocation fails", [](Peer&, Peer& a) { a.polls = {Preparation::Pending, Preparation::Failed}; },
       {"resources"}, false, {"resources"}},
      {"both mappings varying", [](Peer& o, Peer&) { o.hello = punch::testing::HelloBody(40000, 3); }, {"ineligible"},
       false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Peer offerer = Offerer();
    Peer answerer = Answerer();
    row.setup(offerer, answerer);
    LossyRelay relay(offerer, answerer);
    relay.StartBoth();
    relay.RunUntil(relay.now() + 1000);
    EXPECT_EQ(offerer.stops, row.offerer_stops);
    EXPECT_EQ(!offerer.SentTimes(Kind::Stop).empty(), row.offerer_sent_stop);
    EXPECT_EQ(answerer.stops, row.answerer_stops);
  }
}

TEST(PunchNegotiationTest, PendingAllocationWaitsForReady) {
  Peer offerer = Offerer();
  offerer.polls = {Preparation::Pending, Preparation::Pending, Preparation::Pending, Preparation::Ready};
  Peer answerer = Answerer();
  LossyRelay relay(offerer, answerer);
  relay.StartBoth();
  relay.RunUntil(relay.now() + 20);
  EXPECT_EQ(offerer.negotiation->state(), State::Allocating);
  EXPECT_TRUE(offerer.SentTimes(Kind::Plan).empty());
  relay.RunUntil(relay.now() + 1000);
  EXPECT_EQ(offerer.probing_calls, 1);
  EXPECT_EQ(answerer.probing_calls, 1);
}

TEST(PunchNegotiationTest, FrameAfterDeadlineStops) {
  Peer offerer = Offerer();
  Peer answerer = Answerer();
  LossyRelay relay(offerer, answerer);
  relay.Wire(offerer);
  relay.Wire(answerer);
  const int64_t now = relay.now();
  ASSERT_TRUE(offerer.negotiation->Start(offerer.hello, now, now + 100));
  ASSERT_TRUE(answerer.negotiation->Start(answerer.hello, now, now + 1000));
  offerer.negotiation->OnControlFrame(answerer.sent_bytes[0].data(), answerer.sent_bytes[0].size(), now + 100);
  EXPECT_EQ(offerer.stops, std::vector<std::string>{"timeout"});
  EXPECT_EQ(offerer.peer_hellos, 0);
}

}  // namespace
}  // namespace sorvane
