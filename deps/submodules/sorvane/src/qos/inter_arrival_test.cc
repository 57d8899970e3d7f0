/*
 * Checks both grouping classes with hand-picked send and arrival times. Most cases open two groups
 * first, because the third group is the earliest that can yield deltas. The tick-based tests add
 * wraparound, while the fixture tests cover bursts, dropped packets and reordering; both sets
 * include a jump of the arrival clock.
 */
#include <gtest/gtest.h>

#include "qos/inter_arrival.h"
#include "qos/inter_arrival_delta.h"

namespace sorvane::webrtc {
namespace {

// abs-send-time style ticks: 1 ms = 1 << 18 / 1000 ticks (about 262).
constexpr double kTicksPerMs = 262.144;
constexpr double kMsPerTick = 1.0 / kTicksPerMs;
uint32_t Ticks(double ms) { return static_cast<uint32_t>(ms * kTicksPerMs); }

TEST(InterArrivalTest, OneGroupPerPacketThirdGivesDelta) {
  // Packets 10 ms apart exceed the 5 ms group length and arrive at the same pace, so no burst
  // joins them.
  InterArrival ia(Ticks(5), kMsPerTick);
  uint32_t ts_delta = 0;
  int64_t arrival_delta = 0;
  int size_delta = 0;
  EXPECT_FALSE(ia.ComputeDeltas(Ticks(0), 100, 100, 100, &ts_delta, &arrival_delta, &size_delta));
  EXPECT_FALSE(ia.ComputeDeltas(Ticks(10), 110, 110, 200, &ts_delta, &arrival_delta, &size_delta));
  // Opening the third group compares the first two, giving a size delta of 200 - 100; this
  // packet's 300 bytes are not involved.
  EXPECT_TRUE(ia.ComputeDeltas(Ticks(20), 120, 120, 300, &ts_delta, &arrival_delta, &size_delta));
  EXPECT_EQ(ts_delta, Ticks(10) - Ticks(0));
  EXPECT_EQ(arrival_delta, 10);
  EXPECT_EQ(size_delta, 100);
}

TEST(InterArrivalTest, WrappedSendTimeIsNewer) {
  InterArrival ia(Ticks(5), kMsPerTick);
  uint32_t ts_delta = 0;
  int64_t arrival_delta = 0;
  int size_delta = 0;
  // Starts 3932 ticks below the 32-bit maximum, so the second packet stays under it and the third
  // wraps round to 1309.
  const uint32_t start = 0xFFFFFFFFu - Ticks(15);
  EXPECT_FALSE(ia.ComputeDeltas(start, 100, 100, 100, &ts_delta, &arrival_delta, &size_delta));
  EXPECT_FALSE(ia.ComputeDeltas(start + Ticks(10), 110, 110, 100, &ts_delta, &arrival_delta, &size_delta));
  EXPECT_TRUE(ia.ComputeDeltas(start + Ticks(20), 120, 120, 100, &ts_delta, &arrival_delta, &size_delta));
  EXPECT_EQ(ts_delta, Ticks(10));
}

TEST(InterArrivalTest, ClockOffsetJumpResets) {
  InterArrival ia(Ticks(5), kMsPerTick);
  uint32_t ts_delta = 0;
  int64_t arrival_delta = 0;
  int size_delta = 0;
  ia.ComputeDeltas(Ticks(0), 100, 100, 100, &ts_delta, &arrival_delta, &size_delta);
  ia.ComputeDeltas(Ticks(10), 3200, 110, 100, &ts_delta, &arrival_delta, &size_delta);
  // Compares the first two groups: arrival moved 3100 ms but system time 10 ms. The 3090 ms
  // difference passes the 3000 ms limit, and this packet is discarded with the reset.
  EXPECT_FALSE(ia.ComputeDeltas(Ticks(20), 3210, 120, 100, &ts_delta, &arrival_delta, &size_delta));
  // Reset: the next two packets only open groups again.
  EXPECT_FALSE(ia.ComputeDeltas(Ticks(30), 3220, 130, 100, &ts_delta, &arrival_delta, &size_delta));
  EXPECT_FALSE(ia.ComputeDeltas(Ticks(40), 3230, 140, 100, &ts_delta, &arrival_delta, &size_delta));
  // Compares the groups sent at 30 and 40 ms, both opened after the reset.
  EXPECT_TRUE(ia.ComputeDeltas(Ticks(50), 3240, 150, 100, &ts_delta, &arrival_delta, &size_delta));
}

class InterArrivalDeltaTest : public ::testing::Test {
 protected:
  // Arrival time also serves as system time, so the two clocks move together here and the
  // clock-jump check can't fire.
  bool Packet(int64_t send_ms, int64_t arrival_ms, size_t size = 100) {
    return ia_.ComputeDeltas(Timestamp::Millis(send_ms), Timestamp::Millis(arrival_ms), Timestamp::Millis(arrival_ms),
                             size, &send_delta_, &arrival_delta_, &size_delta_);
  }
  InterArrivalDelta ia_{TimeDelta::Millis(5)};
  TimeDelta send_delta_, arrival_delta_;
  int size_delta_ = 0;
};

TEST_F(InterArrivalDeltaTest, GroupingTable) {
  // Equal send times arriving 20 ms apart stay one group.
  EXPECT_FALSE(Packet(0, 100));
  EXPECT_FALSE(Packet(0, 120));
  EXPECT_FALSE(Packet(10, 130));
  EXPECT_TRUE(Packet(20, 140));
  EXPECT_EQ(send_delta_, TimeDelta::Millis(10));
  EXPECT_EQ(arrival_delta_, TimeDelta::Millis(10));
  // The first group holds two packets, 200 bytes, and the second holds 100. Its arrival delta runs
  // from 120, the first group's last arrival, to 130.
  EXPECT_EQ(size_delta_, -100);
}

TEST_F(InterArrivalDeltaTest, BurstArrivalsJoinTheGroup) {
  EXPECT_FALSE(Packet(0, 100));
  EXPECT_FALSE(Packet(10, 102));  // 2 ms apart, propagation delta negative: burst
  EXPECT_FALSE(Packet(20, 104));
  // Arrives 36 ms after the group's last packet, beyond the 5 ms burst limit, and was sent 30 ms
  // after its first.
  EXPECT_FALSE(Packet(30, 140));  // new group, previous unset
  EXPECT_TRUE(Packet(40, 150));
  EXPECT_EQ(send_delta_, TimeDelta::Millis(10));  // group send time = latest (20 ms) vs 30 ms
  EXPECT_EQ(arrival_delta_, TimeDelta::Millis(36));
  // The burst gathered 300 bytes against 100 in the next group; its last arrival at 104 gives the
  // 36 ms above.
  EXPECT_EQ(size_delta_, -200);
}

// The propagation delta is -4 ms, as in a burst, but an arrival distance of 6 ms is over the 5 ms
// limit.
TEST_F(InterArrivalDeltaTest, SixMillisecondArrivalsFormNewGroups) {
  EXPECT_FALSE(Packet(0, 100));
  EXPECT_FALSE(Packet(10, 106));
  EXPECT_TRUE(Packet(20, 112));
  EXPECT_EQ(arrival_delta_, TimeDelta::Millis(6));
}

TEST_F(InterArrivalDeltaTest, OutOfOrderPacketIsIgnored) {
  EXPECT_FALSE(Packet(10, 100));
  // Sent before the open group's first packet at 10 ms, so it is dropped.
  EXPECT_FALSE(Packet(5, 101));
  EXPECT_FALSE(Packet(20, 110));
  EXPECT_TRUE(Packet(30, 120));
  EXPECT_EQ(size_delta_, 0);  // the ignored packet was not counted
}

TEST_F(InterArrivalDeltaTest, ThirdReorderedGroupResets) {
  EXPECT_FALSE(Packet(0, 100));
  EXPECT_FALSE(Packet(10, 110));
  EXPECT_TRUE(Packet(20, 120));
  // An early arrival joins the group as a burst and pulls its completion
  // time before the previous group's.
  EXPECT_FALSE(Packet(30, 105));
  EXPECT_FALSE(Packet(40, 200));  // reordered 1
  EXPECT_FALSE(Packet(50, 210));  // reordered 2
  // The pair 105 and 110 was kept through the two earlier failures, so its delta of -5 ms is met a
  // third time.
  EXPECT_FALSE(Packet(60, 220));  // reordered 3: reset
  EXPECT_FALSE(Packet(70, 230));
  EXPECT_FALSE(Packet(80, 240));
  EXPECT_TRUE(Packet(90, 250));
  EXPECT_EQ(arrival_delta_, TimeDelta::Millis(10));
}

TEST_F(InterArrivalDeltaTest, ArrivalClockJumpResets) {
  EXPECT_TRUE(!Packet(0, 100));
  ia_.ComputeDeltas(Timestamp::Millis(10), Timestamp::Millis(3200), Timestamp::Millis(110), 100, &send_delta_,
                    &arrival_delta_, &size_delta_);
  // System times are passed separately to let arrival jump 3100 ms while the system clock moves 10
  // ms.
  EXPECT_FALSE(ia_.ComputeDeltas(Timestamp::Millis(20), Timestamp::Millis(3210), Timestamp::Millis(120), 100,
                                 &send_delta_, &arrival_delta_, &size_delta_));
  EXPECT_FALSE(Packet(30, 3220));
  EXPECT_FALSE(Packet(40, 3230));
  EXPECT_TRUE(Packet(50, 3240));
}

}  // namespace
}  // namespace sorvane::webrtc
