/*
 * Pins down the exact numeric behaviour of the unit types and of the helpers built on them: clock
 * and NTP conversion, windowed rates, the exponential filter, and the ordering of packet feedback.
 * Expected values are mostly written as literals or as the same float expressions the result
 * should follow, so a change in rounding, tie direction or window length shows up as a failure.
 * Each test builds its own objects and shares no state with the others.
 */
#include "qos/units.h"

#include <gtest/gtest.h>

#include "common/system_clock.h"
#include "qos/clock.h"
#include "qos/exponential_filter.h"
#include "qos/network_types.h"
#include "qos/rate_statistics.h"

namespace sorvane::webrtc {
namespace {

TEST(UnitsTest, MillisecondRoundingTiesTowardPlusInfinity) {
  struct Row {
    int64_t us;
    int64_t ms;
  };
  // The negative rows tell this rounding from the usual half-away-from-zero: -500 gives 0 and
  // -1500 gives -1, while one microsecond further moves to the next value.
  const Row rows[] = {{0, 0}, {499, 0}, {500, 1}, {1499, 1}, {1500, 2}, {-499, 0}, {-500, 0},
                      {-501, -1}, {-1500, -1}, {-1501, -2}, {2000, 2}, {-2000, -2}};
  for (const Row& row : rows) {
    EXPECT_EQ(TimeDelta::Micros(row.us).ms(), row.ms) << row.us;
    EXPECT_EQ(Timestamp::Micros(row.us).ms(), row.ms) << row.us;
  }
  EXPECT_EQ(TimeDelta::Micros(1499999).seconds(), 1);
  EXPECT_EQ(TimeDelta::Micros(1500000).seconds(), 2);
  EXPECT_EQ(TimeDelta::Micros(-1500000).seconds(), -1);
  EXPECT_EQ(DataRate::BitsPerSec(1500).kbps(), 2);
  EXPECT_EQ(DataRate::BitsPerSec(1499).kbps(), 1);
}

TEST(UnitsTest, InfinityArithmetic) {
  const TimeDelta inf = TimeDelta::PlusInfinity();
  const TimeDelta minf = TimeDelta::MinusInfinity();
  const TimeDelta one = TimeDelta::Millis(1);
  EXPECT_TRUE((inf + one).IsPlusInfinity());
  // Opposing infinities resolve to plus infinity instead of an undefined value; code that
  // subtracts two unset times may see this result.
  EXPECT_TRUE((inf - inf).IsPlusInfinity());
  EXPECT_TRUE((minf + one).IsMinusInfinity());
  EXPECT_TRUE((one - inf).IsMinusInfinity());
  EXPECT_TRUE((one - minf).IsPlusInfinity());
  EXPECT_TRUE((inf + minf).IsPlusInfinity());
  EXPECT_TRUE((Timestamp::PlusInfinity() - Timestamp::Seconds(1)).IsPlusInfinity());
  EXPECT_TRUE((Timestamp::Seconds(1) - Timestamp::MinusInfinity()).IsPlusInfinity());
  EXPECT_LT(minf, one);
  EXPECT_GT(inf, one);
  // Standard algorithms work on infinities because comparison uses the raw counts.
  EXPECT_EQ(std::min(inf, one), one);
}

TEST(UnitsTest, ScalingAndDivision) {
  EXPECT_EQ(DataRate::BitsPerSec(3) * 0.5, DataRate::BitsPerSec(2));   // 1.5 rounds away from zero
  EXPECT_EQ(DataRate::BitsPerSec(-3) * 0.5, DataRate::BitsPerSec(-2));
  // 1000 × 8 000 000 ÷ 10 000 us = 800 000. The next line gives 2 666 666.67 before truncation.
  EXPECT_EQ(DataSize::Bytes(1000) / TimeDelta::Millis(10), DataRate::BitsPerSec(800000));
  EXPECT_EQ(DataSize::Bytes(1) / TimeDelta::Micros(3), DataRate::BitsPerSec(2666666));
  // (1 000 000 × 33 000 + 4 000 000) ÷ 8 000 000 = 4125.5, truncated to 4125.
  EXPECT_EQ(DataRate::BitsPerSec(1000000) * TimeDelta::Millis(33), DataSize::Bytes(4125));
  EXPECT_EQ(DataRate::BitsPerSec(1) * TimeDelta::Seconds(4), DataSize::Bytes(1));  // (4e6 + 4e6) / 8e6
  // One microsecond short of half a byte: 7 999 999 ÷ 8 000 000 truncates to 0.
  EXPECT_EQ(DataRate::BitsPerSec(1) * TimeDelta::Micros(3999999), DataSize::Bytes(0));
  EXPECT_DOUBLE_EQ(DataSize::Bytes(3) / DataSize::Bytes(4), 0.75);
}

TEST(UnitsTest, TextForms) {
  struct DeltaRow {
    TimeDelta value;
    const char* text;
  };
  // The rows cover each unit switch, on exact multiples and just off them, plus zero and negative
  // values.
  const DeltaRow deltas[] = {{TimeDelta::Zero(), "0 us"},           {TimeDelta::Micros(1500), "1500 us"},
                             {TimeDelta::Micros(2000), "2 ms"},      {TimeDelta::Micros(3000000), "3 s"},
                             {TimeDelta::Micros(1000), "1 ms"},      {TimeDelta::Micros(1000000), "1 s"},
                             {TimeDelta::Micros(-2000), "-2 ms"},    {TimeDelta::Micros(-1500), "-1500 us"},
                             {TimeDelta::PlusInfinity(), "+inf ms"}, {TimeDelta::MinusInfinity(), "-inf ms"}};
  for (const auto& row : deltas) EXPECT_EQ(ToString(row.value), row.text) << row.text;
  struct RateRow {
    DataRate value;
    const char* text;
  };
  // 1001 and 2500 stay in bps because kbps is used for whole thousands alone.
  const RateRow rates[] = {{DataRate::Zero(), "0 bps"},           {DataRate::BitsPerSec(1000), "1 kbps"},
                           {DataRate::BitsPerSec(1001), "1001 bps"}, {DataRate::BitsPerSec(2500), "2500 bps"},
                           {DataRate::BitsPerSec(300000), "300 kbps"}, {DataRate::PlusInfinity(), "+inf bps"},
                           {DataRate::MinusInfinity(), "-inf bps"}};
  for (const auto& row : rates) EXPECT_EQ(ToString(row.value), row.text) << row.text;
  EXPECT_EQ(ToString(DataSize::Bytes(1200)), "1200 bytes");
  EXPECT_EQ(ToString(DataSize::PlusInfinity()), "+inf bytes");
  EXPECT_EQ(ToString(DataSize::MinusInfinity()), "-inf bytes");
}

TEST(UnitsTest, CompactNtpToTimeDelta) {
  struct Row {
    uint32_t compact;
    int64_t us;
  };
  // A count of 1 is 15.26 us, rounded to 15. The pair 0x80000000 and 0x80000001 checks where the
  // sign flips: the first is +32768 s, the second just above -32768 s.
  const Row rows[] = {{0x00010000, 1000000}, {0xFFFF0000, -1000000}, {0x00000001, 15},
                      {0x80000000, 32768000000}, {0x80000001, -32767999985}, {0x00008000, 500000}};
  for (const Row& row : rows) EXPECT_EQ(CompactNtpToTimeDelta(row.compact).us(), row.us) << std::hex << row.compact;
}

TEST(ClockTest, WebrtcClockReadsSystemClockAndConvertsToNtp) {
  // The lambda captures this by reference, so assigning to it later moves the clock. The trailing
  // 999 ns are expected to be dropped, not rounded up.
  int64_t mono_ns = 5'000'123'999;
  auto system = std::make_shared<SystemClock>([&] { return mono_ns; },
                                              [] { return int64_t{1'700'000'000} * 1'000'000'000; });
  auto clock = MakeWebrtcClock(system);
  EXPECT_EQ(clock->Now(), Timestamp::Micros(5000123));
  mono_ns = -1999;
  EXPECT_EQ(clock->Now(), Timestamp::Micros(-1));  // truncation toward zero
  // offset = 1.7e9 s − 5.000123 s; a time of 5.000123 s is exactly the Unix second.
  const uint64_t ntp = clock->ToNtpTime(Timestamp::Micros(5000123));
  // The upper 32 bits hold seconds since 1900, which is 2 208 988 800 s before the Unix epoch.
  EXPECT_EQ(ntp >> 32, (1700000000ULL + 2208988800ULL) & 0xFFFFFFFF);
  EXPECT_EQ(ntp & 0xFFFFFFFF, 0u);
  const uint64_t half = clock->ToNtpTime(Timestamp::Micros(5500123));
  // Half a second is half of the 32-bit fraction range.
  EXPECT_EQ(half & 0xFFFFFFFF, 0x80000000u);
  // One microsecond before the Unix epoch must borrow a whole second: the seconds part drops by
  // one and the fraction becomes 999 999 millionths.
  EXPECT_EQ(MonotonicToNtp(-1, 0) >> 32, (2208988800ULL - 1) & 0xFFFFFFFF);
  EXPECT_EQ(MonotonicToNtp(-1, 0) & 0xFFFFFFFF, (999999ULL << 32) / 1000000);
}

TEST(RateStatisticsTest, NeedsTwoMillisecondsOfWindow) {
  RateStatistics stats(1000, 8000.0f);
  stats.Update(1000, 0);
  // With a single millisecond covered there is no rate yet. At t = 1 the span is 2 ms, so 2000
  // bytes × 8000 ÷ 2 = 8 000 000 bps.
  EXPECT_FALSE(stats.Rate(0).has_value());
  stats.Update(1000, 1);
  ASSERT_TRUE(stats.Rate(1).has_value());
  EXPECT_EQ(*stats.Rate(1), 8000000);
}

TEST(RateStatisticsTest, FullWindowAndBucketExpiry) {
  RateStatistics stats(1000, 8000.0f);
  // Samples fall at 0, 10, ... 990, and both end points count, hence 991 ms and not 990.
  for (int t = 0; t < 1000; t += 10) stats.Update(100, t);
  // 100 samples × 100 bytes over an active window of 991 ms.
  EXPECT_EQ(*stats.Rate(990), static_cast<int64_t>(10000.0f * (8000.0f / 991.0f) + 0.5f));
  // At t = 1000 the bucket of t = 0 is exactly one window old and dropped.
  EXPECT_EQ(*stats.Rate(1000), static_cast<int64_t>(9900.0f * (8000.0f / 1000.0f) + 0.5f));
  // By now every bucket is older than the window.
  EXPECT_FALSE(stats.Rate(3000).has_value());
}

TEST(RateStatisticsTest, ShortPauseKeepsFirstTimestampLongPauseRestarts) {
  RateStatistics stats(1000, 8000.0f);
  stats.Update(100, 0);
  stats.Update(100, 500);
  stats.Update(100, 1700);  // 1.2 windows after the last sample: keeps the first time stamp
  stats.Update(100, 1701);
  // Just the samples at 1700 and 1701 are still inside, but the retained first time stamp makes
  // the divisor the full 1000 ms: 1600 bps.
  EXPECT_EQ(*stats.Rate(1701), static_cast<int64_t>(200.0f * (8000.0f / 1000.0f) + 0.5f));
  RateStatistics other(1000, 8000.0f);
  other.Update(100, 0);
  other.Update(100, 2000);  // two windows later: starts afresh
  other.Update(100, 2001);
  // The same 200 bytes after a restart are divided by 2 ms: 800 000 bps.
  EXPECT_EQ(*other.Rate(2001), static_cast<int64_t>(200.0f * (8000.0f / 2.0f) + 0.5f));
}

TEST(RateStatisticsTest, EarlierSampleIsCountedAtNewestBucket) {
  RateStatistics stats(1000, 8000.0f);
  stats.Update(100, 10);
  // Arrives after the sample at 10 with an older time. It is expected to count at 10, so the span
  // is 10 to 11, or 2 ms, with all 300 bytes included.
  stats.Update(100, 5);
  stats.Update(100, 11);
  EXPECT_EQ(*stats.Rate(11), static_cast<int64_t>(300.0f * (8000.0f / 2.0f) + 0.5f));
}

TEST(RateStatisticsTest, OverflowDisablesRateUntilReset) {
  RateStatistics stats(1000, 8000.0f);
  // Leaves room for 10 more, so the next 100 would push the 64-bit sum past its limit.
  stats.Update(std::numeric_limits<int64_t>::max() - 10, 0);
  stats.Update(100, 1);
  EXPECT_FALSE(stats.Rate(1).has_value());
  stats.Reset();
  stats.Update(1000, 0);
  stats.Update(1000, 1);
  EXPECT_TRUE(stats.Rate(1).has_value());
}

TEST(BitrateTrackerTest, UsesRoundedMilliseconds) {
  BitrateTracker tracker(TimeDelta::Seconds(1));
  tracker.Update(1000, Timestamp::Micros(400));   // 0 ms
  tracker.Update(1000, Timestamp::Micros(1500));  // 2 ms
  ASSERT_TRUE(tracker.Rate(Timestamp::Micros(1500)).has_value());
  // The rounded times 0 and 2 cover 3 ms. Truncating 1500 us to 1 ms would make it 2 and give a
  // higher rate.
  EXPECT_EQ(*tracker.Rate(Timestamp::Micros(1500)), DataRate::BitsPerSec(static_cast<int64_t>(2000.0f * (8000.0f / 3.0f) + 0.5f)));
}

TEST(ExponentialFilterTest, FirstSampleThenWeighted) {
  ExponentialFilter filter(0.9f);
  // -1 means no sample has been applied yet; the first one is then taken as is, without weighting.
  EXPECT_EQ(filter.filtered(), -1.0f);
  EXPECT_EQ(filter.Apply(1.0f, 10.0f), 10.0f);
  // 9 + 2 = 11, the value the next two checks build on.
  EXPECT_FLOAT_EQ(filter.Apply(1.0f, 20.0f), 0.9f * 10.0f + 0.1f * 20.0f);
  EXPECT_FLOAT_EQ(filter.Apply(0.0f, 1000.0f), 11.0f);  // exponent 0: a = 1
  const float a = std::pow(0.9f, 2.0f);
  // The exponent raises the weight of the old value to a power: 0.81 × 11 = 8.91.
  EXPECT_FLOAT_EQ(filter.Apply(2.0f, 0.0f), a * 11.0f);
  ExponentialFilter capped(0.5f, 5.0f);
  // The cap applies to the very first sample too.
  EXPECT_EQ(capped.Apply(1.0f, 8.0f), 5.0f);
  capped.Reset(0.5f);
  EXPECT_EQ(capped.filtered(), -1.0f);
}

TEST(TransportFeedbackReportTest, ReceivedAndSortedLists) {
  TransportFeedbackReport report;
  auto add = [&](int64_t seq, int64_t send_ms, std::optional<int64_t> recv_ms) {
    PacketFeedbackResult r;
    r.sent_packet.sequence_number = seq;
    r.sent_packet.send_time = Timestamp::Millis(send_ms);
    // Without a receive time the field keeps its default, and the packet is expected to count as
    // not received.
    if (recv_ms) r.receive_time = Timestamp::Millis(*recv_ms);
    report.packet_feedbacks.push_back(r);
  };
  add(1, 10, 50);
  add(2, 11, std::nullopt);
  add(3, 12, 40);
  add(4, 9, 40);
  add(5, 9, 40);
  EXPECT_EQ(report.ReceivedPackets().size(), 4u);
  const auto sorted = report.SortedByReceiveTime();
  ASSERT_EQ(sorted.size(), 4u);
  // Packets 3, 4 and 5 share receive time 40, so send time decides: 9 comes before 12. Packets 4
  // and 5 tie on both and stay in sequence order. Packet 1, received at 50, is last although it
  // was added first.
  EXPECT_EQ(sorted[0].sent_packet.sequence_number, 4);
  EXPECT_EQ(sorted[1].sent_packet.sequence_number, 5);
  EXPECT_EQ(sorted[2].sent_packet.sequence_number, 3);
  EXPECT_EQ(sorted[3].sent_packet.sequence_number, 1);
}

}  // namespace
}  // namespace sorvane::webrtc
