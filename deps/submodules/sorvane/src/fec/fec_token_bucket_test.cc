/*
 * Checks the byte budget for repair packets through its own calls, with rates in bits per second,
 * times in milliseconds and levels in bytes. The tests pass the clock in as plain numbers, so the
 * expected levels are exact.
 */
#include "fec/fec_token_bucket.h"

#include <gtest/gtest.h>

namespace sorvane {
namespace {

TEST(FecTokenBucketTest, UnlimitedRateAlwaysGrants) {
  FecTokenBucket b;
  EXPECT_TRUE(b.TryConsume(1e9, 0));
  EXPECT_TRUE(b.TryConsume(1e9, 5));
  EXPECT_EQ(b.level_bytes(), 0);
}

TEST(FecTokenBucketTest, RefillIsCappedAtOneSecond) {
  FecTokenBucket b;
  b.SetCapacity(1e6);
  b.SetRate(8000, 0);
  EXPECT_FALSE(b.TryConsume(1, 0));
  // 8000 bps is 1000 bytes per second, so 2000 ms would bring 2000 bytes; the level stops at 1000
  // although the capacity is 1e6.
  EXPECT_TRUE(b.TryConsume(0, 2000));
  EXPECT_DOUBLE_EQ(b.level_bytes(), 1000);
}

TEST(FecTokenBucketTest, Table) {
  struct Row {
    const char* name;
    int64_t rate1;
    int64_t t1;
    int64_t rate2;
    int64_t t2;
    double expected_level;
  } rows[] = {
      // 80 kbps for 500 ms = 5000 bytes, capped at 4800.
      {"capped at capacity", 80000, 0, 80000, 500, 4800},
      // 8 kbps for 500 ms = 500 bytes, then halved with the rate.
      {"lower rate scales level", 8000, 0, 4000, 500, 250},
      {"zero rate empties", 8000, 0, 0, 500, 0},
      {"time going back empties", 8000, 500, 8000, 100, 0},
  };
  for (const auto& row : rows) {
    FecTokenBucket b;
    b.SetRate(row.rate1, row.t1);
    b.SetRate(row.rate2, row.t2);
    EXPECT_DOUBLE_EQ(b.level_bytes(), row.expected_level) << row.name;
  }
}

TEST(FecTokenBucketTest, ConsumeRefusesMoreThanLevel) {
  FecTokenBucket b;
  b.SetRate(8000, 0);
  EXPECT_TRUE(b.TryConsume(100, 100));  // 100 bytes accrued
  EXPECT_FALSE(b.TryConsume(1, 100));
  b.SetCapacity(50);
  // 100 ms at 8000 bps would add 100 bytes, but the lowered capacity holds the level at 50.
  EXPECT_TRUE(b.TryConsume(0, 200));
  EXPECT_DOUBLE_EQ(b.level_bytes(), 50);
}

}  // namespace
}  // namespace sorvane
