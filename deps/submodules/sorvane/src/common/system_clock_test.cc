/*
 * Checks the conversions against exact numbers by injecting fixed nanosecond sources. One last
 * test uses the real clocks, where only ordering and a one-second tolerance can be asserted.
 */
#include "common/system_clock.h"

#include <gtest/gtest.h>

namespace sorvane {
namespace {

constexpr uint64_t kEpoch = kNtpUnixEpochOffsetSeconds;

// A clock whose monotonic time is 0 and whose real time is `unix_ns`, so
// monotonic timestamps equal Unix microseconds minus unix_ns / 1000.
SystemClock FixedClock(int64_t unix_ns) {
  return SystemClock([] { return int64_t{0}; }, [unix_ns] { return unix_ns; });
}

TEST(SystemClockTest, TimestampToNtpTable) {
  // Real time 0 makes the offset 0, so Unix microseconds can be passed as timestamps. The -1 row
  // expects the previous second plus 999999 us, which needs floored division.
  SystemClock clock = FixedClock(0);
  struct Row {
    int64_t unix_us;
    uint64_t seconds;
    uint64_t fraction;
  } rows[] = {
      {0, kEpoch, 0},
      {1500000, kEpoch + 1, uint64_t{1} << 31},
      {-1, kEpoch - 1, (999999ULL << 32) / 1000000},
      {1, kEpoch, (1ULL << 32) / 1000000},
  };
  for (const Row& r : rows) {
    uint64_t ntp = clock.ConvertTimestampToNtpTime(r.unix_us);
    EXPECT_EQ(ntp >> 32, r.seconds) << r.unix_us;
    EXPECT_EQ(ntp & 0xFFFFFFFF, r.fraction) << r.unix_us;
  }
}

TEST(SystemClockTest, NtpRoundTripRestoresTheMicrosecond) {
  const int64_t now_ns = 1'700'000'000'123'456'789LL;
  // The offset is 1,700,000,000,123,456 - 5,000,000 = 1,699,999,995,123,456 us, so even timestamp
  // 0 has a fractional second to carry through. Equality holds because decoding rounds what
  // encoding truncated.
  SystemClock clock([] { return int64_t{5'000'000'000}; }, [now_ns] { return now_ns; });
  for (int64_t ts : {int64_t{0}, int64_t{1}, int64_t{999999}, int64_t{5'000'000}, int64_t{-123457},
                     int64_t{86'400'000'000}}) {
    EXPECT_EQ(clock.ConvertNtpTimeToTimestamp(clock.ConvertTimestampToNtpTime(ts)), ts) << ts;
  }
}

TEST(SystemClockTest, NtpSecondsFarAheadBelongToPreviousEra) {
  const int64_t now_unix_s = 1'700'000'000;
  SystemClock clock = FixedClock(now_unix_s * 1'000'000'000LL);
  const uint64_t now_ntp_s = static_cast<uint64_t>(now_unix_s) + kEpoch;
  // 3,908,988,800 + 2^31 + 1 wraps to 1,761,505,153. That is 2^31 - 1 seconds behind now, closer
  // than the 2^31 + 1 seconds ahead it was built from, so the past reading wins.
  const uint64_t ahead = (now_ntp_s + (1ULL << 31) + 1) & 0xFFFFFFFF;
  const int64_t unix_us = clock.ConvertNtpTimeToUnixUs(ahead << 32);
  const int64_t expected_s = static_cast<int64_t>(now_ntp_s + (1ULL << 31) + 1) - (int64_t{1} << 32) -
                             static_cast<int64_t>(kEpoch);
  EXPECT_EQ(unix_us, expected_s * 1000000);
  // Just behind now stays in the current era.
  EXPECT_EQ(clock.ConvertNtpTimeToUnixUs((now_ntp_s - 10) << 32), (now_unix_s - 10) * 1000000);
}

TEST(SystemClockTest, FractionRoundsToNearestMicrosecond) {
  SystemClock clock = FixedClock(0);
  // Half a microsecond of fraction rounds up.
  const uint64_t half_us = (1ULL << 32) / 2000000 + 1;
  // half_us is 2147 + 1 = 2148, and 2148 * 1000000 + 2^31 just passes 2^32, giving 1. With 2147
  // the result would be 0.
  EXPECT_EQ(clock.ConvertNtpTimeToUnixUs((kEpoch << 32) | half_us), 1);
  EXPECT_EQ(clock.ConvertNtpTimeToUnixUs((kEpoch << 32) | (1ULL << 31)), 500000);
}

TEST(SystemClockTest, CompactAndAbsSendTime) {
  EXPECT_EQ(CompactNtpRttToMs(32768), 500);
  // 33/65536 s is about 0.504 ms and rounds up; 32/65536 s is about 0.488 ms and rounds down.
  EXPECT_EQ(CompactNtpRttToMs(33), 1);
  EXPECT_EQ(CompactNtpRttToMs(32), 0);
  // The 24-bit format keeps 6 bits of whole seconds and 18 of fraction, so 64 s wraps to 0, and
  // 1.5 s below becomes 1.5 * 2^18 = 393216.
  EXPECT_EQ(NtpToAbsSendTime(64ULL << 32), 0u);
  EXPECT_EQ(NtpToAbsSendTime((1ULL << 32) | (1ULL << 31)), 393216u);
  EXPECT_EQ(CompactNtp(0x1122334455667788ULL), 0x33445566u);
}

TEST(SystemClockTest, EmptySourcesReadZero) {
  SystemClock clock(nullptr, nullptr);
  EXPECT_EQ(clock.CurrentTimeUs(), 0);
  EXPECT_EQ(clock.CurrentTimeMs(), 0);
  EXPECT_EQ(clock.offset_us(), 0);
  // Without a realtime source the era is chosen around the Unix epoch itself.
  EXPECT_EQ(clock.ConvertNtpTimeToUnixUs(kEpoch << 32), 0);
}

TEST(SystemClockTest, OffsetDividesEachSourceSeparately) {
  SystemClock clock([] { return int64_t{1999}; }, [] { return int64_t{2999}; });
  EXPECT_EQ(clock.offset_us(), 2 - 1);
  EXPECT_EQ(clock.CurrentTimeUs(), 1);
  EXPECT_EQ(clock.CurrentTimeMs(), 0);
}

TEST(SystemClockTest, RealClockIsMonotonicAndNearWallTime) {
  SystemClock clock;
  int64_t a = clock.CurrentTimeUs();
  int64_t b = clock.CurrentTimeUs();
  EXPECT_LE(a, b);
  const int64_t wall_us = SystemClock::RealtimeNanos() / 1000;
  const int64_t ntp_unix_us = clock.ConvertNtpTimeToUnixUs(clock.CurrentNtpTime());
  // The offset was sampled at construction and the wall clock is read later, so the two agree only
  // approximately.
  EXPECT_LT(std::llabs(ntp_unix_us - wall_us), 1'000'000);
}

}  // namespace
}  // namespace sorvane
