/*
 * Drives the presentation timer and the period statistics with made-up clock values, so nothing
 * sleeps and the expected numbers can be worked out by hand. Views stand for windows, and a
 * tracker hung on a view collects its tick figures. In the period test the steps build on each
 * other: closing one period starts the next.
 */
#include "gui/video/presentation_pacing.h"

#include <gtest/gtest.h>

namespace brennvale {
namespace {

constexpr int64_t kMs = 1'000'000;

TEST(PresentationPacingTest, RateIsTheHighestAShownWindowNeeds) {
  // Views list shown, display window and rate in that order. A view without a rate asks for 60 and
  // beats the 30 beside it; a hidden view's 144 counts only while it has a display window.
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
  // The clock starts with a deadline of 0, so the first tick presents at once and sets the
  // schedule from t0.
  auto tick = clock.OnTick(views, t0);
  EXPECT_TRUE(tick.present);
  EXPECT_EQ(tick.delay_ms, 20);
  tick = clock.OnTick(views, t0 + 5 * kMs);
  EXPECT_FALSE(tick.present) << "early: nothing presented";
  EXPECT_EQ(clock.deadline_ns(), t0 + 20 * kMs);
  // This is 3 ms past the deadline. The next one is counted from the old deadline, not from now,
  // so lateness does not add up: t0 + 40 ms, 17 ms away.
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
  // The deadline was about t0 + 16.7 ms, so this tick is some 283 ms late, over kStallNs.
  const int64_t late = t0 + 300 * kMs;
  const auto tick = clock.OnTick(views, late);
  EXPECT_TRUE(tick.present);
  EXPECT_EQ(clock.deadline_ns(), late + 16'666'666) << "one period after now";
  EXPECT_FALSE(clock.OnTick(views, late + kMs).present) << "no burst of catch-up ticks";
}


// A period closes only when the window's shown state or its display
// changes; an inactive tracker closes nothing and counts nothing.
TEST(PresentationPacingTest, APeriodClosesWhenTheShownStateOrTheDisplayChanges) {
  PresentationTracker tracker;
  const int64_t t0 = 1000 * kMs;
  EXPECT_FALSE(RotatePresentationPeriod(tracker, false, 0, t0)) << "unchanged and inactive";
  tracker.CountSample(5.0, t0);
  EXPECT_FALSE(RotatePresentationPeriod(tracker, true, 0, t0)) << "it was not active: nothing to close";
  // The 30th sample has no lateness: it counts as a presentation but not as a frame time, which
  // leaves 29 values of 2 ms and a sum of 58.
  for (int i = 1; i <= 30; ++i) tracker.CountSample(i == 30 ? std::nullopt : std::optional<double>(2.0), t0 + i * 33 * kMs);
  tracker.CountSchedulerCallback(-4.0);
  tracker.CountSchedulerCallback(6.0);
  EXPECT_FALSE(RotatePresentationPeriod(tracker, true, 0, t0 + 1000 * kMs)) << "same state: the period goes on";

  const auto closed = RotatePresentationPeriod(tracker, true, 1, t0 + 1000 * kMs);
  ASSERT_TRUE(closed) << "the display changed";
  EXPECT_EQ(closed->stream_key, 0);
  EXPECT_EQ(closed->samples, 30u);
  EXPECT_EQ(closed->valid_frame_times, 29u);
  EXPECT_DOUBLE_EQ(closed->frame_time_sum_ms, 58.0);
  EXPECT_DOUBLE_EQ(closed->length_ms, 1000.0);
  EXPECT_DOUBLE_EQ(closed->PresentedFps(), 30.0);
  EXPECT_EQ(closed->scheduler_callbacks, 2u);
  EXPECT_DOUBLE_EQ(closed->scheduler_lateness_sum_ms, 6.0) << "a negative delay counts as 0";
  EXPECT_DOUBLE_EQ(closed->frame_time_max_ms, 2.0) << "the last frame came 10 ms ago";
  EXPECT_DOUBLE_EQ(closed->lateness_max_ms, 1000.0) << "no tick in the whole period";

  // The next period starts empty; a stall shows as its longest frame time.
  tracker.CountSample(1.0, t0 + 1100 * kMs);
  // From the sample at 1100 ms to this close is 400 ms, over the 200 ms limit, so the gap replaces
  // the measured 1 ms.
  const auto hidden = RotatePresentationPeriod(tracker, false, 1, t0 + 1500 * kMs);
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->samples, 1u);
  EXPECT_EQ(hidden->scheduler_callbacks, 0u);
  EXPECT_DOUBLE_EQ(hidden->frame_time_max_ms, 400.0);
  tracker.CountSample(1.0, t0 + 1600 * kMs);
  EXPECT_FALSE(RotatePresentationPeriod(tracker, true, 1, t0 + 2000 * kMs)) << "a hidden period is not reported";
  std::lock_guard lock(tracker.lock);
  EXPECT_EQ(tracker.samples - tracker.period_first_sample, 0u) << "hidden windows count no presentations";
}

}  // namespace
}  // namespace brennvale
