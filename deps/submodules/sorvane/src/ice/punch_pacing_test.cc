#include "ice/punch_pacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace sorvane::punch {
namespace {

Random32 Seeded(uint32_t seed) {
  auto engine = std::make_shared<std::mt19937>(seed);
  return [engine](uint32_t& out) {
    out = static_cast<uint32_t>((*engine)());
    return true;
  };
}

TEST(PunchPacingTest, PickTargetPortsTable) {
  std::set<uint16_t> most;
  for (uint32_t port = 1024; most.size() < 64000; ++port) most.insert(static_cast<uint16_t>(port));
  struct Row {
    const char* name;
    uint32_t count;
    const std::set<uint16_t>* excluded;
    size_t size;
  };
  const std::set<uint16_t> none;
  const Row rows[] = {
      {"zero", 0, &none, 0},
      {"too many", 1025, &none, 0},
      {"one", 1, &none, 1},
      {"most", 1024, &none, 1024},
      {"too few candidates", 1024, &most, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<uint16_t> ports = PickTargetPorts(row.count, *row.excluded, Seeded(7));
    ASSERT_EQ(ports.size(), row.size);
    EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end()));
    EXPECT_EQ(std::adjacent_find(ports.begin(), ports.end()), ports.end());
    for (uint16_t port : ports) {
      EXPECT_GE(port, 1024);
      EXPECT_FALSE(row.excluded->contains(port));
    }
  }
}

TEST(PunchPacingTest, PickTargetPortsRandomSource) {
  EXPECT_TRUE(PickTargetPorts(4, {}, nullptr).empty());
  int calls = 0;
  EXPECT_TRUE(PickTargetPorts(4, {}, [&](uint32_t&) { return ++calls, false; }).empty());
  EXPECT_EQ(calls, 1);
  // Values at or above the rejection limit are drawn again, 32 times at most.
  calls = 0;
  EXPECT_TRUE(PickTargetPorts(4, {}, [&](uint32_t& out) { return ++calls, out = UINT32_MAX, true; }).empty());
  EXPECT_EQ(calls, 32);
  // With exclusions leaving exactly the candidates asked for, all are returned.
  std::set<uint16_t> excluded;
  for (uint32_t port = 1024; port <= 65535; ++port) {
    if (port != 2000 && port != 3000) excluded.insert(static_cast<uint16_t>(port));
  }
  EXPECT_EQ(PickTargetPorts(2, excluded, Seeded(1)), (std::vector<uint16_t>{2000, 3000}));
  // Different draws give different sets: the choice is random, not a fixed range.
  EXPECT_NE(PickTargetPorts(16, {}, Seeded(1)), PickTargetPorts(16, {}, Seeded(2)));
  uint32_t value = 0;
  EXPECT_TRUE(PunchRandom32(value));
}

TEST(PunchPacingTest, ProbeWindowTable) {
  struct Row {
    int64_t start, deadline;
    uint32_t duration, reserve;
    ProbeWindow expected;
  };
  const Row rows[] = {
      {0, 20000, 10000, 3000, {10000, 13000}}, {0, 12000, 10000, 3000, {9000, 12000}},
      {0, 3000, 10000, 3000, {0, 0}},          {0, 20000, 10000, 2999, {0, 0}},
      {0, 20000, 10000, 15001, {0, 0}},        {0, 20000, 0, 3000, {0, 0}},
      {0, 20000, 15001, 3000, {0, 0}},         {-1, 20000, 10000, 3000, {0, 0}},
      {5000, 5000, 10000, 3000, {0, 0}},       {100, 3101, 10000, 3000, {101, 3101}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.start << " " << row.deadline << " " << row.duration << " " << row.reserve);
    EXPECT_EQ(ProbeWindowFor(row.start, row.deadline, row.duration, row.reserve), row.expected);
  }
}

TEST(PunchPacingTest, BucketAllowsBurstThenRate) {
  ProbeBucket bucket;
  bucket.Init(128, 8, 0);
  int taken = 0;
  while (bucket.TryTake(0)) ++taken;
  EXPECT_EQ(taken, 8);
  // 128 packets per second: 1000 thousandths every 7.8125 ms.
  struct Row {
    int64_t now;
    bool take;
  };
  const Row rows[] = {{7, false}, {8, true}, {15, false}, {16, true}, {23, false}, {24, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.now);
    EXPECT_EQ(bucket.TryTake(row.now), row.take);
  }
  // After a long silence the bucket holds only its burst again.
  taken = 0;
  while (bucket.TryTake(100000)) ++taken;
  EXPECT_EQ(taken, 8);
}

TEST(PunchPacingTest, BucketIgnoresTimeGoingBack) {
  ProbeBucket bucket;
  bucket.Init(128, 1, 1000);
  EXPECT_TRUE(bucket.TryTake(1000));
  EXPECT_EQ(bucket.tokens(), 0);
  EXPECT_FALSE(bucket.Refill(999));
  EXPECT_EQ(bucket.tokens(), 0);
  EXPECT_FALSE(bucket.Refill(1005));
  EXPECT_EQ(bucket.tokens(), 640);
  EXPECT_TRUE(bucket.Refill(1008));
  EXPECT_EQ(bucket.tokens(), 1000);
}

TEST(PunchPacingTest, PacerSpacesRounds) {
  RoundPacer pacer(4, 3);
  struct Row {
    int64_t now;
    std::optional<uint64_t> due;
  };
  int64_t round_start = 0;
  for (uint32_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (uint64_t item = 0; item < 4; ++item) {
      EXPECT_EQ(pacer.Due(round_start), item);
      pacer.Advance(round_start);
    }
    EXPECT_EQ(pacer.rounds_done(), round + 1);
    EXPECT_EQ(pacer.Due(round_start + 999), std::nullopt);
    round_start += 1000;
  }
  EXPECT_EQ(pacer.Due(1'000'000), std::nullopt);
  pacer.Advance(1'000'000);
  EXPECT_EQ(pacer.rounds_done(), 3u);

  // A slow round starts the next one at once when it took longer than a second.
  RoundPacer slow(2, 2);
  slow.Advance(0);
  slow.Advance(1500);
  EXPECT_EQ(slow.Due(1500), 0u);
  EXPECT_EQ(RoundPacer().Due(0), std::nullopt);
}

}  // namespace
}  // namespace sorvane::punch
