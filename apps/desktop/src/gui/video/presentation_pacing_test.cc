#include "gui/video/presentation_pacing.h"

#include <gtest/gtest.h>

namespace brennvale {
namespace {

constexpr int64_t kMs = 1'000'000;

TEST(PresentationPacingTest, RateIsTheHighestAShownWindowNeeds) {
  struct Row {
    const char* what;
    std::vector<PacedView> views;
    int rate;
  } rows[] = {
      {"nothing shown", {}, 60},
      {"30 and 120", {{true, false, 30}, {true, false, 120}}, 120},
      {"no confirmed rate", {{true, false, 30}, {true, false, std::nullopt}}, 60},
      {"hidden with a display window", {{false, true, 144}, {true, false, 30}}, 144},
      {"hidden without one", {{false, false, 144}, {true, false, 30}}, 30},
  };
  for (const Row& r : rows) EXPECT_EQ(PresentationRate(r.views), r.rate) << r.what;
  PresentationClock clock;
  EXPECT_EQ(clock.OnTick({{true, false, 30}, {true, false, 120}}, 1000 * kMs).period_ns, 8'333'333);
}

TEST(PresentationPacingTest, TicksFollowTheDeadlineAndCountLateness) {
  PresentationTracker tracker;
  {
    std::lock_guard lock(tracker.lock);
    tracker.active = true;
  }
  const std::vector<PacedView> views{{true, false, 50, &tracker}};  // 20 ms period
  PresentationClock clock;
  const int64_t t0 = 1000 * kMs;
  auto tick = clock.OnTick(views, t0);
  EXPECT_TRUE(tick.present);
  EXPECT_EQ(tick.delay_ms, 20);
  tick = clock.OnTick(views, t0 + 5 * kMs);
  EXPECT_FALSE(tick.present) << "early: nothing presented";
  EXPECT_EQ(clock.deadline_ns(), t0 + 20 * kMs);
  tick = clock.OnTick(views, t0 + 23 * kMs);
  EXPECT_TRUE(tick.present);
  EXPECT_DOUBLE_EQ(tick.lateness_ms, 3);
  EXPECT_EQ(clock.deadline_ns(), t0 + 40 * kMs);
  EXPECT_EQ(tick.delay_ms, 17);
  std::lock_guard lock(tracker.lock);
  EXPECT_EQ(tracker.ticks, 2u);
  EXPECT_DOUBLE_EQ(tracker.lateness_max_ms, 3);
}

TEST(PresentationPacingTest, StallResynchronisesInsteadOfCatchingUp) {
  const std::vector<PacedView> views{{true, false, 60}};
  PresentationClock clock;
  const int64_t t0 = 1000 * kMs;
  clock.OnTick(views, t0);
  const int64_t late = t0 + 300 * kMs;
  const auto tick = clock.OnTick(views, late);
  EXPECT_TRUE(tick.present);
  EXPECT_EQ(clock.deadline_ns(), late + 16'666'666) << "one period after now";
  EXPECT_FALSE(clock.OnTick(views, late + kMs).present) << "no burst of catch-up ticks";
}

}  // namespace
}  // namespace brennvale
