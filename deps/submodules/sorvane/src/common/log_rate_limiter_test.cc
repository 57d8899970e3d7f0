/*
 * Feeds LogRateLimiter made-up times, so window changes and held-back counts are checked without
 * waiting.
 */
#include "common/log_rate_limiter.h"

#include <gtest/gtest.h>

namespace sorvane {
namespace {

TEST(LogRateLimiterTest, BurstPerWindowThenCountsTheRest) {
  LogRateLimiter limiter(1000, 3);
  // Starts non-zero so that a missing write of 0 is noticed.
  uint64_t suppressed = 99;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(limiter.Allow(10 + i, &suppressed));
    EXPECT_EQ(suppressed, 0u);
  }
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(limiter.Allow(500, &suppressed));
  // The window began at 10, so 1010 is the first time that opens a new one: 1010 - 10 = 1000.
  EXPECT_TRUE(limiter.Allow(1010, &suppressed));
  EXPECT_EQ(suppressed, 50u);
  EXPECT_TRUE(limiter.Allow(1011, &suppressed));
  EXPECT_EQ(suppressed, 0u);
  // A clock that steps back starts a new window rather than going silent.
  EXPECT_TRUE(limiter.Allow(0, &suppressed));
}

TEST(LogRateLimiterTest, CallersMayIgnoreTheHeldBackCount) {
  LogRateLimiter limiter(1000, 1);
  EXPECT_TRUE(limiter.Allow(0, nullptr));
  EXPECT_FALSE(limiter.Allow(1, nullptr));
}

}  // namespace
}  // namespace sorvane
