#include "ice/punch_mapping.h"

#include <gtest/gtest.h>

#include <functional>

#include "ice/punch_control.h"
#include "ice/testing/punch_bodies.h"

namespace sorvane {
namespace {

using nlohmann::json;
using punch::testing::EnabledConfig;
using punch::testing::HelloBody;
using punch::testing::Snapshot;

TEST(PunchMappingTest, PublicAddresses) {
  struct Row {
    const char* text;
    bool is_public;
  };
  const Row rows[] = {
      {"203.0.113.9", true},   {"198.51.100.1", true}, {"8.8.8.8", true},       {"008.8.8.8", true},
      {"223.255.255.255", true}, {"0.1.2.3", false},   {"10.1.1.1", false},     {"100.64.0.1", false},
      {"100.128.0.1", true},   {"127.0.0.1", false},   {"169.254.1.1", false},  {"172.16.0.1", false},
      {"172.32.0.1", true},    {"192.0.0.8", false},   {"192.168.1.1", false},  {"198.18.0.1", false},
      {"198.20.0.1", true},    {"224.0.0.1", false},   {"255.255.255.255", false}, {"::1", false},
      {"1.2.3", false},        {"1.2.3.4 ", false},    {"1.2.3.256", false},    {"1.2.3.0001", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(IsPublicIpv4Address(row.text), row.is_public);
  }
}

TEST(PunchMappingTest, ClassifyTable) {
  constexpr int64_t kNow = 5000;
  constexpr int64_t kMaxAge = 15000;
  struct Row {
    const char* name;
    std::function<void(PunchMappingSnapshot&)> edit;
    int mapping;
  };
  const Row rows[] = {
      {"three servers one port", [](auto&) {}, kMappingConsistent},
      {"ports 40000 40000 40002", [](auto& s) { s.samples[2].mapped_port = 40002; }, kMappingVarying},
      {"one sample", [](auto& s) { s.samples.resize(1); }, kMappingUnusable},
      {"33 samples", [](auto& s) { s.samples.resize(33, s.samples[0]); }, kMappingUnusable},
      {"32 samples", [](auto& s) { s.samples.resize(32, s.samples[0]); }, kMappingConsistent},
      {"one server two ports",
       [](auto& s) {
         s.samples.resize(2);
         s.samples[1].server_ip = s.samples[0].server_ip;
         s.samples[1].server_port = 3479;
       },
       kMappingUnusable},
      {"two mapped ips", [](auto& s) { s.samples[1].mapped_ip = "203.0.113.10"; }, kMappingUnusable},
      {"sample in the future", [](auto& s) { s.samples[0].observed_at_ms = kNow + 1; }, kMappingUnusable},
      {"sample too old", [](auto& s) { s.samples[0].observed_at_ms = kNow - kMaxAge - 1; }, kMappingUnusable},
      {"sample at max age", [](auto& s) { s.samples[0].observed_at_ms = kNow - kMaxAge; }, kMappingConsistent},
      {"private server", [](auto& s) { s.samples[0].server_ip = "192.168.1.1"; }, kMappingUnusable},
      {"loopback mapped", [](auto& s) { s.samples[0].mapped_ip = "127.0.0.1"; }, kMappingUnusable},
      {"shared mapped", [](auto& s) { for (auto& x : s.samples) x.mapped_ip = "100.64.1.1"; }, kMappingUnusable},
      {"link-local server", [](auto& s) { s.samples[1].server_ip = "169.254.0.1"; }, kMappingUnusable},
      {"multicast server", [](auto& s) { s.samples[1].server_ip = "224.0.0.9"; }, kMappingUnusable},
      {"server port 0", [](auto& s) { s.samples[1].server_port = 0; }, kMappingUnusable},
      {"mapped port 0", [](auto& s) { s.samples[1].mapped_port = 0; }, kMappingUnusable},
      {"foreign socket", [](auto& s) { s.samples[1].socket = 99; }, kMappingUnusable},
      {"other generation", [](auto& s) { s.samples[1].generation = 2; }, kMappingUnusable},
      {"component 2", [](auto& s) { s.component = 2; }, kMappingUnusable},
      {"no foundation", [](auto& s) { s.foundation.clear(); }, kMappingUnusable},
      {"base ip not ipv4", [](auto& s) { s.base_ip = "fe80::1"; }, kMappingUnusable},
      {"base port 0", [](auto& s) { s.base_port = 0; }, kMappingUnusable},
      {"socket 0", [](auto& s) { s.socket = 0; }, kMappingUnusable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PunchMappingSnapshot snapshot = Snapshot(7, 3, 40000, 0);
    row.edit(snapshot);
    EXPECT_EQ(ClassifyPunchMapping(snapshot, 1, kNow, kMaxAge), row.mapping);
  }
  EXPECT_EQ(ClassifyPunchMapping(Snapshot(7, 3, 40000, 0), 0, kNow, kMaxAge), kMappingUnusable);
  EXPECT_EQ(ClassifyPunchMapping(Snapshot(7, 3, 40000, 0), 2, kNow, kMaxAge), kMappingUnusable);
}

TEST(PunchMappingTest, SelectPrefersTheSelectedPairsAddress) {
  PunchMappingSnapshot varying = Snapshot(1, 3, 40000, 2);
  PunchMappingSnapshot consistent = Snapshot(2, 3, 41000, 0);
  std::optional<PunchMappingSnapshot> chosen =
      SelectPunchSnapshot({consistent, varying}, varying.base_ip, varying.base_port, 1, 5000, 15000);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->socket, 1u);
  // With no address match a consistent mapping beats a varying one.
  chosen = SelectPunchSnapshot({varying, consistent}, "10.9.9.9", 1, 1, 5000, 15000);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->socket, 2u);
  // Same ip, other port, still ranks above no match.
  chosen = SelectPunchSnapshot({consistent, varying}, varying.base_ip, 1, 1, 5000, 15000);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->socket, 1u);
  // Equal otherwise: the newer oldest sample wins, then the text ranking.
  PunchMappingSnapshot newer = Snapshot(3, 3, 42000, 0, 2000);
  chosen = SelectPunchSnapshot({consistent, newer}, "10.9.9.9", 1, 1, 5000, 15000);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->socket, 3u);
  PunchMappingSnapshot twin = consistent;
  twin.socket = 9;
  for (auto& s : twin.samples) s.socket = 9;
  twin.foundation = "a";
  EXPECT_TRUE(PunchSnapshotRankLess(twin, consistent));
  chosen = SelectPunchSnapshot({consistent, twin}, "10.9.9.9", 1, 1, 5000, 15000);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->socket, 9u);
  EXPECT_FALSE(SelectPunchSnapshot({}, "10.9.9.9", 1, 1, 5000, 15000));
}

TEST(PunchMappingTest, SelectDropsStaleSamplesFirst) {
  // Four servers, the first seen long ago: classification alone refuses it,
  // selection keeps the three fresh samples.
  PunchMappingSnapshot snapshot = Snapshot(4, 4, 40000, 0, 10000);
  snapshot.samples[0].observed_at_ms = 0;
  EXPECT_EQ(ClassifyPunchMapping(snapshot, 1, 20000, 15000), kMappingUnusable);
  const std::optional<PunchMappingSnapshot> chosen = SelectPunchSnapshot({snapshot}, "", 0, 1, 20000, 15000);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->samples.size(), 3u);
  EXPECT_EQ(chosen->samples[0].sequence, 2u);
}

TEST(PunchMappingTest, HelloSampleChoice) {
  PunchMappingSnapshot snapshot = Snapshot(5, 0, 0, 0);
  const struct {
    uint32_t sequence;
    const char* server;
    uint16_t port;
  } samples[] = {{4, "198.51.100.3", 5000}, {1, "198.51.100.1", 5000}, {5, "198.51.100.4", 5000},
                 {2, "198.51.100.1", 5002}, {3, "198.51.100.2", 5000}};
  for (const auto& s : samples) {
    snapshot.samples.push_back({5, 1, s.server, 3478, "203.0.113.9", s.port, 1000, s.sequence});
  }
  const std::optional<json> hello = BuildHelloBody(snapshot, EnabledConfig(), 1, 1500, 20000, false);
  ASSERT_TRUE(hello);
  std::vector<uint32_t> order;
  for (const json& s : (*hello)["samples"]) order.push_back(s["sequence"].get<uint32_t>());
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ((*hello)["samples"][0]["age_ms"], 500);
  EXPECT_EQ((*hello)["mode"], "pool-wide");
  EXPECT_EQ((*hello)["base"]["socket"], 5);
  EXPECT_EQ((*hello)["budget"], BudgetToJson(EnabledConfig()));
  EXPECT_EQ(ClassifyHello(*hello), kMappingVarying);

  EXPECT_FALSE(BuildHelloBody(snapshot, PunchConfig{}, 1, 1500, 20000, false));
  EXPECT_FALSE(BuildHelloBody(snapshot, EnabledConfig(), 1, 1500, 0, false));
  EXPECT_FALSE(BuildHelloBody(snapshot, EnabledConfig(), 1, 1500, 30001, false));
  EXPECT_FALSE(BuildHelloBody(snapshot, EnabledConfig(), 2, 1500, 20000, false));
  EXPECT_EQ((*BuildHelloBody(snapshot, EnabledConfig(), 1, 1500, 30000, true))["mode"], "pool-wide-retry");
}

TEST(PunchMappingTest, PlanTable) {
  struct Row {
    const char* name;
    json offer;
    json answer;
    bool stable_pair;
    const char* anchor;  // nullptr: no plan
    bool single_attempt;
  };
  const json consistent = HelloBody(40000, 0);
  const json varying = HelloBody(41000, 2);
  const json consistent_retry = HelloBody(40000, 0, true);
  const json varying_retry = HelloBody(41000, 2, true);
  const Row rows[] = {
      {"offer consistent", consistent, varying, false, "offer", false},
      {"answer consistent", varying, consistent, false, "answer", false},
      {"both consistent", consistent, HelloBody(42000, 0), false, nullptr, false},
      {"both consistent stable retry", consistent_retry, HelloBody(42000, 0, true), true, "offer", true},
      {"both consistent stable no retry", consistent, HelloBody(42000, 0), true, nullptr, false},
      {"both varying", varying, HelloBody(42000, 3), false, nullptr, false},
      {"modes differ", consistent, varying_retry, false, nullptr, false},
      {"stable pair with varying answer", consistent_retry, varying_retry, true, "offer", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<json> plan = BuildPlanBody(row.offer, row.answer, row.stable_pair);
    ASSERT_EQ(plan.has_value(), row.anchor != nullptr);
    if (!plan) continue;
    EXPECT_EQ((*plan)["anchor"], row.anchor);
    EXPECT_EQ(plan->contains("max_attempts"), row.single_attempt);
    const json& anchor = std::string(row.anchor) == "offer" ? row.offer : row.answer;
    const json& other = std::string(row.anchor) == "offer" ? row.answer : row.offer;
    EXPECT_EQ((*plan)["anchor_endpoint"]["ip"], anchor["samples"][0]["ip"]);
    EXPECT_EQ((*plan)["anchor_endpoint"]["port"], anchor["samples"][0]["port"]);
    EXPECT_EQ((*plan)["peer_ip"], other["samples"][0]["ip"]);
    EXPECT_EQ((*plan)["offer_hello"], punch::CanonicalDigest(punch::Kind::Hello, row.offer));
    EXPECT_EQ((*plan)["answer_hello"], punch::CanonicalDigest(punch::Kind::Hello, row.answer));
    EXPECT_EQ((*plan)["duration_ms"], 10000);
    EXPECT_EQ(BuildPlanBody(row.offer, row.answer, row.stable_pair), plan);
  }
}

TEST(PunchMappingTest, PlanDurationAndMergedBudget) {
  struct Row {
    int64_t offer_remaining, answer_remaining;
    std::optional<uint64_t> duration;
  };
  const Row rows[] = {{6000, 9000, std::nullopt}, {6001, 9000, 1}, {30000, 9000, 3000}, {30000, 30000, 10000}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.offer_remaining);
    const std::optional<json> plan = BuildPlanBody(HelloBody(40000, 0, false, row.offer_remaining),
                                                   HelloBody(41000, 2, false, row.answer_remaining), false);
    ASSERT_EQ(plan.has_value(), row.duration.has_value());
    if (plan) { EXPECT_EQ((*plan)["duration_ms"].get<uint64_t>(), *row.duration); }
  }
  json offer = HelloBody(40000, 0);
  json answer = HelloBody(41000, 2);
  answer["budget"]["probe_pps"] = 200;
  answer["budget"]["pool_size"] = 16;
  offer["budget"]["ice_finish_reserve_ms"] = 5000;
  const std::optional<json> plan = BuildPlanBody(offer, answer, false);
  ASSERT_TRUE(plan);
  EXPECT_EQ((*plan)["budget"]["probe_pps"], 128);
  EXPECT_EQ((*plan)["budget"]["pool_size"], 16);
  EXPECT_EQ((*plan)["budget"]["ice_finish_reserve_ms"], 5000);
  // 20000 remaining - 5000 reserve - 3000 leaves 12000, capped by the round.
  EXPECT_EQ((*plan)["duration_ms"], 10000);
  offer["samples"] = json::array();
  EXPECT_FALSE(BuildPlanBody(offer, answer, false));
}

}  // namespace
}  // namespace sorvane
