#include "channels/reliable_window.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sorvane {
namespace {

// Acknowledgements at a steady rate for `duration_ms`, each with the same
// round-trip sample; the window at the end.
struct Steady {
  double segments_per_ms;
  int32_t rtt_ms;
  uint32_t duration_ms;
};

uint32_t WindowAfter(ReliableWindow& window, const Steady& run, uint32_t& now_ms, double& acked) {
  for (uint32_t t = 0; t < run.duration_ms; ++t) {
    acked += run.segments_per_ms;
    window.Update(now_ms++, static_cast<uint32_t>(acked), run.rtt_ms);
  }
  return window.segments();
}

TEST(ReliableWindowTest, CoversTheRoutesBandwidthDelayProduct) {
  struct Row {
    const char* name;
    Steady run;
    uint32_t low, high;
  } rows[] = {
      // 1.25 x rate x (round trip + 1 ms).
      {"40 ms at 50 segments/ms", {50, 40, 2000}, 2500, 2600},
      {"20 ms at 100 segments/ms", {100, 20, 2000}, 2600, 2650},
      {"the standard window is the least", {10, 5, 2000}, 256, 256},
      {"a short route at a high rate", {220, 0, 2000}, 270, 290},
      {"bounded in memory", {400, 40, 2000}, 8192, 8192},
  };
  for (const Row& row : rows) {
    ReliableWindow window;
    uint32_t now = 1000;
    double acked = 0;
    const uint32_t segments = WindowAfter(window, row.run, now, acked);
    EXPECT_GE(segments, row.low) << row.name;
    EXPECT_LE(segments, row.high) << row.name;
    EXPECT_EQ(window.span(), std::min(2 * segments, ReliableWindow::kMaxSegments)) << row.name;
  }
}

TEST(ReliableWindowTest, StandardWindowUntilThereIsARoundTrip) {
  ReliableWindow window;
  for (uint32_t t = 0; t < 100; ++t) window.Update(t, t * 100, -1);
  EXPECT_EQ(window.segments(), ReliableWindow::kMinSegments);
  EXPECT_EQ(window.min_rtt_ms(), -1);
}

// A queue of its own raises the smoothed round trip; the window follows
// only a little of that rise, so the queue cannot feed itself.
TEST(ReliableWindowTest, SmoothedExcessOverTheSmallestRoundTripIsBounded) {
  ReliableWindow window;
  uint32_t now = 1000;
  double acked = 0;
  WindowAfter(window, {50, 40, 500}, now, acked);
  const uint32_t before = window.segments();
  WindowAfter(window, {50, 400, 2000}, now, acked);
  EXPECT_EQ(window.min_rtt_ms(), 40);
  EXPECT_LE(window.round_trip_ms(), 40 + 5 + 1 + 1e-9);
  EXPECT_LE(window.segments(), before * 46 / 41 + 1);
}

// Busy threads stretch a short round trip a little: the window allows it.
TEST(ReliableWindowTest, ShortRoundTripsAllowTwoMillisecondsOfDelay) {
  ReliableWindow window;
  uint32_t now = 1000;
  double acked = 0;
  for (uint32_t t = 0; t < 2000; ++t) {
    acked += 200;
    window.Update(now++, static_cast<uint32_t>(acked), t % 4 == 0 ? 0 : 4);
  }
  EXPECT_EQ(window.min_rtt_ms(), 0);
  EXPECT_NEAR(window.round_trip_ms(), 3.0, 1e-9);
  EXPECT_NEAR(window.segments(), std::ceil(1.25 * 200 * 3), 2);
}

// Samples older than ten seconds no longer set the smallest round trip, and
// the rate follows what is acknowledged now.
TEST(ReliableWindowTest, FollowsARouteThatChanges) {
  ReliableWindow window;
  uint32_t now = 1000;
  double acked = 0;
  WindowAfter(window, {100, 10, 1000}, now, acked);
  WindowAfter(window, {20, 60, 12000}, now, acked);
  EXPECT_EQ(window.min_rtt_ms(), 60);
  EXPECT_NEAR(window.delivery_rate(), 20, 0.5);
  EXPECT_NEAR(window.segments(), 1.25 * 20 * 61, 40);
}

}  // namespace
}  // namespace sorvane
