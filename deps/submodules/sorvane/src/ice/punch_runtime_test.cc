#include "ice/punch_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "ice/testing/punch_runtime_pair.h"

namespace sorvane {
namespace {

using testing::Candidate;
using testing::kAnchorPublic;
using testing::kPoolPublicIp;
using testing::kStartMs;
using testing::kTickMs;
using testing::MappedSnapshot;
using testing::PunchPair;
using testing::Side;
using Component = testing::RecordingPunchAgentPort::Component;

// Ticks the pair until `done` holds or the clock reaches `limit_ms`.
void RunUntilOr(PunchPair& pair, int64_t limit_ms, const std::function<bool()>& done) {
  while (!done() && pair.now < limit_ms) pair.RunUntil(pair.now + kTickMs);
}

TEST(PunchRuntimeTest, PoolSocketsArePromotedThroughBothNats) {
  PunchPair pair;
  pair.Start();
  ASSERT_TRUE(pair.offerer_running);
  ASSERT_TRUE(pair.answerer_running);
  pair.RunUntil(kStartMs + 500);
  PunchRuntime& anchor = *pair.offerer.runtime;
  PunchRuntime& pool = *pair.answerer.runtime;
  EXPECT_FALSE(anchor.pool_side());
  EXPECT_TRUE(pool.pool_side());
  EXPECT_EQ(anchor.socket_goal(), 1u);
  EXPECT_EQ(pool.socket_goal(), 128u);
  EXPECT_EQ(anchor.target_ports().size(), 992u);
  EXPECT_EQ(pool.pool().size(), 128u);
  EXPECT_EQ(anchor.round(), 1);
  EXPECT_EQ(pair.answerer.port.opened.size(), 128u);
  EXPECT_EQ(pair.offerer.port.opened_as_pool, std::vector<bool>{false});

  pair.RunUntil(kStartMs + 4000);
  ASSERT_GE(pool.promoted_count(), 1u);
  EXPECT_LE(pool.promoted_count(), 4u);
  EXPECT_EQ(anchor.promoted_count(), 0u);
  for (const auto& promoted : pair.answerer.port.promoted) EXPECT_EQ(promoted.remote, kAnchorPublic);
  // Anchor probes go only to the peer address of the plan; every frame is an
  // 80-byte punch frame.
  ASSERT_FALSE(pair.offerer.port.sent.empty());
  for (const Side* side : {&pair.offerer, &pair.answerer}) {
    for (const auto& sent : side->port.sent) {
      EXPECT_EQ(sent.frame.size(), 80u);
      EXPECT_TRUE(punch::IsPunchFrame(sent.frame.data(), sent.frame.size()));
    }
  }
  for (const auto& sent : pair.offerer.port.sent) EXPECT_EQ(sent.to.ip, kPoolPublicIp);
  for (const auto& sent : pair.answerer.port.sent) EXPECT_EQ(sent.to, kAnchorPublic);

  // Without a retry the attempt ends at its round end.
  pair.RunUntil(kStartMs + 20000);
  EXPECT_TRUE(anchor.stopped());
  EXPECT_TRUE(pool.stopped());
  EXPECT_TRUE(anchor.KeysWiped());
  EXPECT_EQ(pair.answerer.port.stops, std::vector<bool>{true});
}

TEST(PunchRuntimeTest, AnchorTargetCountFollowsTheProbeShare) {
  struct Row {
    uint32_t probe_packet_budget;
    uint32_t target_port_count;
    size_t targets;
  };
  const Row rows[] = {{1024, 1024, 992}, {100, 1024, 88}, {300, 1024, 268}, {1024, 50, 50}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.probe_packet_budget);
    PunchPair pair;
    pair.offerer.config.probe_packet_budget = row.probe_packet_budget;
    pair.answerer.config.target_port_count = row.target_port_count;
    pair.Start();
    pair.RunUntil(kStartMs + 300);
    ASSERT_TRUE(pair.offerer.runtime->budget());
    EXPECT_EQ(pair.offerer.runtime->target_ports().size(), row.targets);
    EXPECT_FALSE(pair.offerer.runtime->target_ports().empty() ||
                 pair.offerer.runtime->target_ports().front() < 1024);
  }
}

TEST(PunchRuntimeTest, ProcessLimiterCapsBothRuntimes) {
  PunchPair pair;
  pair.Start();
  pair.RunUntil(kStartMs + 6000);
  // Both runtimes want 128 per second each; the process allows 200 and a
  // burst of 8.
  int total = 0;
  for (const auto& [second, sends] : pair.sends_per_second) {
    SCOPED_TRACE(second);
    EXPECT_LE(sends, 208);
    total += sends;
  }
  EXPECT_GE(pair.sends_per_second[3], 190);
  EXPECT_GT(total, 900);
}

TEST(PunchRuntimeTest, PlansTheNetworkDoesNotBackAreRefused) {
  struct Row {
    const char* name;
    std::function<void(PunchPair&)> setup;
    std::string offerer_reason;
    std::string answerer_reason;
  };
  const Row rows[] = {
      {"anchor endpoint only as a relay address",
       [](PunchPair& p) { p.answerer.port.remote_candidates = {Candidate(kAnchorPublic, true)}; }, "resources",
       "resources"},
      {"anchor endpoint on another port",
       [](PunchPair& p) { p.answerer.port.remote_candidates = {Candidate({kAnchorPublic.ip, 40001}, false)}; },
       "resources", "resources"},
      {"peer ip not among the candidates",
       [](PunchPair& p) { p.offerer.port.remote_candidates = {Candidate({"198.51.100.21", 50001}, false)}; },
       // The answerer holds no negotiation id yet, so it cannot take the stop.
       "resources", "timeout"},
      {"both mappings varying",
       [](PunchPair& p) {
         p.offerer.snapshot = MappedSnapshot(5, {"10.1.0.2", 5000}, "1", kAnchorPublic.ip, 40000, 40002);
       },
       "ineligible", "timeout"},
      {"socket open fails", [](PunchPair& p) { p.answerer.port.open_fails = true; }, "resources", "resources"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PunchPair pair;
    row.setup(pair);
    pair.Start();
    pair.RunUntil(kStartMs + 20000);
    EXPECT_EQ(pair.offerer.runtime->stop_reason(), row.offerer_reason);
    EXPECT_EQ(pair.answerer.runtime->stop_reason(), row.answerer_reason);
    EXPECT_TRUE(pair.offerer.port.sent.empty());
    EXPECT_TRUE(pair.answerer.port.promoted.empty());
  }
}

TEST(PunchRuntimeTest, ThirdRuntimeCannotApplyAPlan) {
  PunchPair pair;
  const uint64_t a = pair.limiter.Register();
  const uint64_t b = pair.limiter.Register();
  pair.Start();
  pair.RunUntil(kStartMs + 1000);
  EXPECT_EQ(pair.offerer.runtime->stop_reason(), "resources");
  EXPECT_TRUE(pair.offerer.port.sent.empty());
  pair.limiter.Unregister(a);
  pair.limiter.Unregister(b);
  EXPECT_EQ(pair.limiter.registered(), 0u);
}

TEST(PunchRuntimeTest, SocketsOpenOnlyWhenReadyAndEightAtATime) {
  PunchPair pair;
  pair.answerer.port.component = Component::Connected;
  pair.Start();
  pair.RunUntil(kStartMs + 200);
  EXPECT_TRUE(pair.answerer.port.opened.empty());
  EXPECT_FALSE(pair.answerer.runtime->stopped());
  pair.answerer.port.component = Component::Ready;
  pair.RunUntil(pair.now + kTickMs);
  EXPECT_EQ(pair.answerer.port.opened.size(), 8u);
  pair.RunUntil(pair.now + 15 * kTickMs);
  EXPECT_EQ(pair.answerer.port.opened.size(), 128u);
}

TEST(PunchRuntimeTest, LostComponentEndsTheAttemptAtOnce) {
  PunchPair pair;
  // The relay went away: the component is neither checking nor ready.
  pair.answerer.port.component = Component::Failed;
  pair.Start();
  RunUntilOr(pair, kStartMs + 2000, [&] { return pair.answerer.runtime->stopped(); });
  EXPECT_EQ(pair.answerer.runtime->stop_reason(), "resources");
  EXPECT_TRUE(pair.answerer.port.opened.empty());
  EXPECT_LT(pair.now, kStartMs + 2000);
}

TEST(PunchRuntimeTest, SlowOpensAreJudgedByTheClockAfterThem) {
  PunchPair pair;
  // One open outlasts the whole punch window.
  pair.answerer.port.open_cost_us = 25'000'000;
  pair.Start();
  RunUntilOr(pair, kStartMs + 2000, [&] { return pair.answerer.runtime->stopped(); });
  EXPECT_EQ(pair.answerer.runtime->stop_reason(), "resources");
  EXPECT_EQ(pair.answerer.port.opened.size(), 1u);
  EXPECT_LT(pair.now, kStartMs + 2000);
}

TEST(PunchRuntimeTest, ConstructionCountsAsTheFirstInterfaceCheck) {
  PunchPair pair;
  pair.offerer.port.clock_us = kStartMs * 1000;
  pair.Create();
  PunchRuntime& runtime = *pair.offerer.runtime;
  ASSERT_TRUE(runtime.Start(kStartMs));
  pair.offerer.port.interface_index = 4;
  // Only the offerer runs, so no plan forces an earlier check.
  int64_t stopped_at = 0;
  for (int64_t now = kStartMs + kTickMs; now <= kStartMs + 1000 && stopped_at == 0; now += kTickMs) {
    if (!runtime.Tick(now)) stopped_at = now;
  }
  EXPECT_EQ(runtime.stop_reason(), "interface-change");
  // The read at construction holds for the whole recheck interval.
  EXPECT_EQ(stopped_at, kStartMs + 100);
}

TEST(PunchRuntimeTest, StopsOnTheirOwn) {
  struct Row {
    const char* name;
    std::function<void(PunchPair&)> change;
    std::string reason;
    bool force;
  };
  const Row rows[] = {
      {"direct pair selected", [](PunchPair& p) { p.offerer.port.selected_relayed = false; }, "direct_selected", true},
      {"interface changed", [](PunchPair& p) { p.offerer.port.interface_index = 4; }, "interface-change", true},
      {"host candidate gone", [](PunchPair& p) { p.offerer.port.local_candidates.clear(); }, "interface-change", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PunchPair pair;
    pair.Start();
    pair.RunUntil(kStartMs + 1000);
    ASSERT_FALSE(pair.offerer.runtime->stopped());
    row.change(pair);
    pair.RunUntil(pair.now + 200);
    EXPECT_EQ(pair.offerer.runtime->stop_reason(), row.reason);
    EXPECT_EQ(pair.offerer.port.stops, std::vector<bool>{row.force});
    EXPECT_FALSE(pair.offerer_running);
  }
}

TEST(PunchRuntimeTest, ControlSendErrorStopsWithResources) {
  PunchPair pair;
  pair.offerer.port.on_control = [](std::span<const uint8_t>) { throw std::runtime_error("UDP punch HMAC failed"); };
  pair.Create();
  EXPECT_FALSE(pair.offerer.runtime->Start(pair.now));
  EXPECT_EQ(pair.offerer.runtime->stop_reason(), "resources");
  EXPECT_TRUE(pair.offerer.runtime->KeysWiped());
  EXPECT_FALSE(pair.offerer.runtime->Tick(pair.now + 10));
}

TEST(PunchRuntimeTest, SingleAttemptCompletesItsRoundAndKeepsPromotions) {
  PunchPair pair;
  // Both consistent, stable pair and retry on both: one attempt, offer anchors.
  pair.answerer.snapshot = MappedSnapshot(7, {"10.2.0.2", 6000}, "2", kPoolPublicIp, 50001, 50001);
  for (Side* side : {&pair.offerer, &pair.answerer}) {
    side->options.peer_retry = true;
    side->options.peer_stable_pair = true;
  }
  pair.Start();
  pair.RunUntil(kStartMs + 20000);
  EXPECT_EQ(pair.answerer.runtime->stop_reason(), "round-complete");
  EXPECT_EQ(pair.answerer.port.stops, std::vector<bool>{false});
  EXPECT_GE(pair.answerer.runtime->promoted_count(), 1u);
  EXPECT_EQ(pair.answerer.runtime->round(), 1);
}

TEST(PunchRuntimeTest, RetryRoundDrawsFreshPorts) {
  PunchPair pair;
  for (Side* side : {&pair.offerer, &pair.answerer}) {
    side->options.peer_retry = true;
    side->options.deadline_ms = kStartMs + 30000;
    side->config.round_duration_ms = 4000;
  }
  pair.Start();
  pair.RunUntil(kStartMs + 1000);
  const std::vector<uint16_t> first = pair.offerer.runtime->target_ports();
  ASSERT_EQ(first.size(), 992u);
  pair.RunUntil(kStartMs + 8500);
  EXPECT_EQ(pair.offerer.runtime->round(), 2);
  const std::vector<uint16_t>& second = pair.offerer.runtime->target_ports();
  ASSERT_FALSE(second.empty());
  std::vector<uint16_t> common;
  std::set_intersection(first.begin(), first.end(), second.begin(), second.end(), std::back_inserter(common));
  EXPECT_TRUE(common.empty());
}

TEST(PunchRuntimeTest, DestructionStopsAndWipes) {
  PunchPair pair;
  pair.Start();
  pair.RunUntil(kStartMs + 500);
  pair.offerer.runtime.reset();
  EXPECT_EQ(pair.offerer.port.stops, std::vector<bool>{true});
  pair.answerer.runtime->Stop("state-change", true, true);
  pair.answerer.runtime->Stop("timeout", true, true);
  EXPECT_EQ(pair.answerer.runtime->stop_reason(), "state-change");
  EXPECT_EQ(pair.answerer.port.stops, std::vector<bool>{true});
  EXPECT_FALSE(pair.answerer.runtime->Tick(pair.now + 10));
}

using punch::Kind;

// A probe-kind frame of the attempt the runtime negotiated, under the key of
// the side that sends it (2 offerer, 3 answerer).
std::vector<uint8_t> ProbeFrame(const PunchRuntime& runtime, Kind kind, size_t key, uint32_t sequence,
                                uint64_t socket, uint8_t nonce) {
  punch::ProbeToken token{};
  token.fill(nonce);
  const auto body = punch::EncodeProbeBody(socket, token);
  const punch::FrameHeader header{kind, punch::testing::TestSessionTag(), runtime.negotiation().negotiation_id(),
                                  sequence};
  return punch::EncodePunchFrame(header, body, punch::testing::TestKeys().Key(key));
}

class PunchProbeExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pair.network_up = false;
    pair.Start();
    pair.RunUntil(testing::kStartMs + 400);
    ASSERT_TRUE(anchor().budget());
    ASSERT_TRUE(pool().budget());
  }

  PunchRuntime& anchor() { return *pair.offerer.runtime; }
  PunchRuntime& pool() { return *pair.answerer.runtime; }

  void ToAnchor(const std::vector<uint8_t>& frame, const PunchAddress& from) {
    pair.Deliver(pair.offerer, 5, pair.offerer.port.opened.front().id, from, frame);
  }
  void ToPool(uint64_t socket, const std::vector<uint8_t>& frame, const PunchAddress& from) {
    pair.Deliver(pair.answerer, 7, socket, from, frame);
  }
  // Frames the anchor sent to `to` of the kind given.
  std::vector<std::vector<uint8_t>> AnchorSent(Kind kind, const PunchAddress& to) {
    std::vector<std::vector<uint8_t>> frames;
    for (const auto& sent : pair.offerer.port.sent) {
      if (sent.frame[5] == static_cast<uint8_t>(kind) && sent.to == to) frames.push_back(sent.frame);
    }
    return frames;
  }

  PunchPair pair;
};

TEST_F(PunchProbeExchangeTest, AnchorAnswersFromItsCache) {
  const PunchAddress from{testing::kPoolPublicIp, 30000};
  const std::vector<uint8_t> probe = ProbeFrame(pool(), Kind::Probe, 3, 7, 77, 1);
  ToAnchor(probe, from);
  pair.RunUntil(pair.now + 10);
  ASSERT_EQ(AnchorSent(Kind::ProbeAck, from).size(), 1u);
  // An identical repeat brings the same acknowledgement bytes again.
  ToAnchor(probe, from);
  pair.RunUntil(pair.now + 10);
  const auto acks = AnchorSent(Kind::ProbeAck, from);
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0], acks[1]);
  // The same sequence with other bytes, another peer address, a wrong key or
  // another owner token: no answer.
  ToAnchor(ProbeFrame(pool(), Kind::Probe, 3, 7, 77, 2), from);
  ToAnchor(ProbeFrame(pool(), Kind::Probe, 3, 8, 77, 3), {"198.51.100.21", 30000});
  ToAnchor(ProbeFrame(pool(), Kind::Probe, 2, 9, 77, 4), from);
  PunchCandidate info = testing::Candidate(from, false);
  info.base = pair.offerer.port.opened.front().bound;
  const std::vector<uint8_t> foreign = ProbeFrame(pool(), Kind::Probe, 3, 10, 77, 5);
  anchor().OnPunchPacket(6, pair.offerer.port.opened.front().id, &info, foreign.data(), foreign.size(), pair.now);
  pair.RunUntil(pair.now + 30);
  EXPECT_EQ(AnchorSent(Kind::ProbeAck, from).size(), 2u);
}

TEST_F(PunchProbeExchangeTest, AtMostEightAcknowledgementsWait) {
  const PunchAddress from{testing::kPoolPublicIp, 30001};
  for (uint32_t i = 0; i < 9; ++i) ToAnchor(ProbeFrame(pool(), Kind::Probe, 3, 100 + i, 77, static_cast<uint8_t>(i)), from);
  pair.RunUntil(pair.now + 100);
  EXPECT_EQ(AnchorSent(Kind::ProbeAck, from).size(), 8u);
}

TEST_F(PunchProbeExchangeTest, PoolPromotesOnlyProvenPaths) {
  // The pool's own probes to the anchor endpoint, one per socket.
  std::map<uint64_t, std::vector<uint8_t>> probe_of;
  for (const auto& sent : pair.answerer.port.sent) {
    if (sent.frame[5] == static_cast<uint8_t>(Kind::Probe)) probe_of.try_emplace(sent.socket_id, sent.frame);
  }
  ASSERT_GE(probe_of.size(), 6u);
  auto ack_for = [&](uint64_t socket, uint32_t sequence) {
    const std::vector<uint8_t>& probe = probe_of[socket];
    const std::vector<uint8_t> payload(probe.begin() + 44, probe.begin() + 64);
    const punch::FrameHeader header{Kind::ProbeAck, punch::testing::TestSessionTag(),
                                    pool().negotiation().negotiation_id(), sequence};
    return punch::EncodePunchFrame(header, payload, punch::testing::TestKeys().Key(2));
  };
  auto socket = probe_of.begin();
  // From another address than the probe went to: ignored.
  ToPool(socket->first, ack_for(socket->first, 500), {testing::kAnchorPublic.ip, 40001});
  EXPECT_EQ(pool().promoted_count(), 0u);
  // On another socket than the probe left from: ignored.
  ToPool(std::next(socket)->first, ack_for(socket->first, 501), testing::kAnchorPublic);
  EXPECT_EQ(pool().promoted_count(), 0u);
  // Proven paths are promoted up to the limit of 4.
  uint32_t sequence = 600;
  for (auto it = probe_of.begin(); it != probe_of.end() && sequence < 606; ++it) {
    ToPool(it->first, ack_for(it->first, sequence++), testing::kAnchorPublic);
  }
  EXPECT_EQ(pool().promoted_count(), 4u);
  ASSERT_EQ(pair.answerer.port.promoted.size(), 4u);
  // A promoted socket sends no further probes in the later sweeps.
  const size_t before = pair.answerer.port.sent.size();
  pair.RunUntil(pair.now + 2500);
  for (size_t i = before; i < pair.answerer.port.sent.size(); ++i) {
    for (const auto& promoted : pair.answerer.port.promoted) {
      EXPECT_NE(pair.answerer.port.sent[i].socket_id, promoted.socket_id);
    }
  }
}

TEST_F(PunchProbeExchangeTest, PoolAnswersOnlyTheAnchorEndpoint) {
  const uint64_t socket = pair.answerer.port.opened.front().id;
  ToPool(socket, ProbeFrame(anchor(), Kind::Probe, 2, 700, 5, 1), {testing::kAnchorPublic.ip, 40002});
  pair.RunUntil(pair.now + 20);
  EXPECT_EQ(pool().promoted_count(), 0u);
  // Answering the anchor's probe proves the inbound path of that socket.
  ToPool(socket, ProbeFrame(anchor(), Kind::Probe, 2, 701, 5, 2), testing::kAnchorPublic);
  pair.RunUntil(pair.now + 20);
  ASSERT_EQ(pair.answerer.port.promoted.size(), 1u);
  EXPECT_EQ(pair.answerer.port.promoted[0].socket_id, socket);
  EXPECT_EQ(pair.answerer.port.promoted[0].remote, testing::kAnchorPublic);
}

}  // namespace
}  // namespace sorvane
