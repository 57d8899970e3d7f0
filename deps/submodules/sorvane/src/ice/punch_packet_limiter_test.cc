#include "ice/punch_packet_limiter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace sorvane {
namespace {

TEST(PunchPacketLimiterTest, AtMostTwoRuntimesAtOnce) {
  PunchPacketLimiter limiter;
  PunchLimiterTicket first(limiter);
  PunchLimiterTicket second(limiter);
  PunchLimiterTicket third(limiter);
  EXPECT_EQ(first.id(), 1u);
  EXPECT_EQ(second.id(), 2u);
  EXPECT_EQ(third.id(), 0u);
  EXPECT_FALSE(third.Acquire(false, 0));
  EXPECT_EQ(limiter.registered(), 2u);
  first.Release();
  EXPECT_EQ(limiter.registered(), 1u);
  // A released id stays refused; a new runtime gets a fresh id.
  EXPECT_FALSE(limiter.Acquire(1, true, 0));
  PunchLimiterTicket fourth(limiter);
  EXPECT_EQ(fourth.id(), 3u);
  {
    PunchLimiterTicket moved = std::move(fourth);
    EXPECT_EQ(fourth.id(), 0u);
    EXPECT_EQ(limiter.registered(), 2u);
  }
  EXPECT_EQ(limiter.registered(), 1u);
}

TEST(PunchPacketLimiterTest, ManyThreadsAskingForRuntimes) {
  PunchPacketLimiter limiter;
  std::vector<uint64_t> ids(16);
  std::vector<std::thread> threads;
  for (uint64_t& id : ids) threads.emplace_back([&] { id = limiter.Register(); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::count_if(ids.begin(), ids.end(), [](uint64_t id) { return id != 0; }), 2);
}

TEST(PunchPacketLimiterTest, AcknowledgementsGoFirst) {
  PunchPacketLimiter limiter;
  const uint64_t a = limiter.Register();
  const uint64_t b = limiter.Register();
  // Empty the shared bucket.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(limiter.Acquire(a, false, 0));
  EXPECT_FALSE(limiter.Acquire(a, false, 0));  // a's probe waits first
  EXPECT_FALSE(limiter.Acquire(b, true, 0));   // then b's acknowledgement
  // A token is there after 5 ms; b's acknowledgement is served before a's earlier probe.
  EXPECT_FALSE(limiter.Acquire(a, false, 5));
  EXPECT_TRUE(limiter.Acquire(b, true, 5));
  EXPECT_TRUE(limiter.Acquire(a, false, 10));
  // The clock going back yields nothing.
  EXPECT_FALSE(limiter.Acquire(a, false, 9));
  // Unregistering drops the waiting entry: b is not stuck behind a.
  EXPECT_FALSE(limiter.Acquire(a, false, 10));
  limiter.Unregister(a);
  EXPECT_TRUE(limiter.Acquire(b, false, 15));
}

TEST(PunchPacketLimiterTest, ProcessCapOfTwoHundredPerSecond) {
  PunchPacketLimiter limiter;
  const uint64_t a = limiter.Register();
  const uint64_t b = limiter.Register();
  int sent = 0;
  // Both runtimes ask every millisecond for one second: 8 at once plus 200.
  for (int64_t now = 0; now < 1000; ++now) {
    sent += limiter.Acquire(a, false, now);
    sent += limiter.Acquire(b, true, now);
  }
  EXPECT_GE(sent, 200);
  EXPECT_LE(sent, 208);
}

TEST(PunchPacketLimiterTest, ProbeBudgetTable) {
  struct Row {
    uint32_t budget;
    uint32_t share;
  };
  const Row rows[] = {{1024, 992}, {256, 224}, {64, 56}, {7, 7}, {1, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.budget);
    PunchProbeBudget budget(200, 8, row.budget, 2, 0);
    EXPECT_EQ(budget.probe_share(), row.share);
    int64_t now = 0;
    uint32_t probes = 0;
    while (budget.Consume(now, false)) ++probes, now += 5;
    EXPECT_EQ(probes, row.share);
    uint32_t acks = 0;
    while (budget.Consume(now, true)) ++acks, now += 5;
    EXPECT_EQ(acks, row.budget - row.share);
    EXPECT_FALSE(budget.CanSend(true));
    budget.StartRetryRound();
    EXPECT_EQ(budget.rounds_used(), 2u);
    EXPECT_TRUE(budget.Consume(now + 5, false));
  }
}

TEST(PunchPacketLimiterTest, ProbeBudgetRate) {
  // Rate 128 and burst 8, full at start: 8 frames at once, then one about every 8 ms.
  PunchProbeBudget budget(128, 8, 1024, 1, 0);
  int at_once = 0;
  while (budget.Consume(0, false)) ++at_once;
  EXPECT_EQ(at_once, 8);
  EXPECT_FALSE(budget.HasToken(7));
  EXPECT_TRUE(budget.HasToken(8));
  EXPECT_TRUE(budget.Consume(8, false));
  int in_a_second = 0;
  for (int64_t now = 9; now <= 1008; ++now) in_a_second += budget.Consume(now, false);
  EXPECT_GE(in_a_second, 127);
  EXPECT_LE(in_a_second, 129);
  EXPECT_EQ(budget.sent_probes(), budget.sent_total());
}

}  // namespace
}  // namespace sorvane
