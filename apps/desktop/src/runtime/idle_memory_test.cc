/*
 * Checks when the release falls due and what it runs. The first two tests feed Due() tables of
 * ticks with made-up times, so nothing sleeps, and compare the reason at each tick. The steps of a
 * case build on each other, since the object carries its timers from one to the next. The last
 * test calls ReleaseIdleMemory() itself, real trim included, and counts the collections.
 */
#include "runtime/idle_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brennvale {
namespace {

using std::chrono::milliseconds;

using Why = IdleMemoryRelease::Why;

// One call of Due(), at_ms after the case's start. Nothing is called between two steps, so a timer
// starts at the first step that shows the new state, not at some moment before it.
struct Step {
  int at_ms;
  bool busy;
  Why due;
  bool hidden = false;  // none of the program's windows on the screen
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

// Each tick of a case in turn: whether the release is due at it, and for what.
TEST(IdleMemoryReleaseTest, ReleasesOnceAQuietMomentAfterTheStartAndAfterTheLastSession) {
  constexpr Why kNo = Why::kNone, kStart = Why::kStartUp, kEnded = Why::kSessionsEnded;
  constexpr Why kDuring = Why::kStartUpDuringSession;
  // Most cases probe both sides of a limit, as 1999 and 2000 ms do. In "a session again before the
  // quiet moment" the idle time counted from 100 is dropped at 1500 and starts again at 2500, so
  // 4000 is too early and 4500 is due.
  const std::vector<Case> cases = {
      {"never a session", {{0, false, kNo}, {1999, false, kNo}, {2000, false, kStart}, {60000, false, kNo}}},
      {"after a session",
       {{0, true, kNo}, {100, false, kNo}, {1000, false, kNo}, {2099, false, kNo}, {2100, false, kEnded},
        {2200, false, kNo}, {9000, false, kNo}}},
      {"a session after the start-up's release",
       {{0, false, kNo}, {2000, false, kStart}, {3000, true, kNo}, {3010, false, kNo}, {5010, false, kEnded}}},
      {"a session again before the quiet moment",
       {{0, true, kNo}, {100, false, kNo}, {1500, true, kNo}, {2500, false, kNo}, {4000, false, kNo},
        {4500, false, kEnded}}},
      {"every session its own release",
       {{0, true, kNo}, {10, false, kNo}, {2010, false, kEnded}, {3000, true, kNo}, {3010, false, kNo},
        {5010, false, kEnded}}},
      {"a session from the start: the start-up's blocks once it settled, the rest at its end",
       {{0, true, kNo}, {5000, true, kNo}, {9999, true, kNo}, {10000, true, kDuring}, {30000, true, kNo},
        {30010, false, kNo}, {32010, false, kEnded}, {40000, false, kNo}}},
      {"a session that ends before it settled",
       {{0, true, kNo}, {9000, true, kNo}, {9010, false, kNo}, {11010, false, kEnded}, {30000, true, kNo},
        {45000, true, kNo}}},
      {"a pause between sessions starts the settling again",
       {{0, true, kNo}, {9000, true, kNo}, {9010, false, kNo}, {9500, true, kNo}, {19499, true, kNo},
        {19500, true, kDuring}}},
  };
  for (const Case& c : cases) {
    IdleMemoryRelease release;
    // Away from the clock's zero, which the class reads as a timer not started. From zero itself,
    // the tick at 0 would leave the idle timer looking unset, the one at 1999 would start it, and
    // the release expected at 2000 would not come.
    const auto start = IdleMemoryRelease::Clock::time_point{} + std::chrono::hours(1);
    for (const Step& step : c.steps) {
      EXPECT_EQ(release.Due(step.busy, start + milliseconds(step.at_ms)), step.due) << c.name << " at " << step.at_ms;
    }
  }
}

TEST(IdleMemoryReleaseTest, ReleasesOnceAQuietMomentAfterTheWindowsWereHidden) {
  constexpr Why kNo = Why::kNone, kStart = Why::kStartUp, kEnded = Why::kSessionsEnded, kHid = Why::kWindowsHidden;
  constexpr bool kHidden = true, kShown = false;
  // In "a session while hidden" the idle and the hidden timer both start at 3500, as the busy tick
  // cleared them. At 5500 the session's reason wins and marks the hiding as served, so 9000 stays
  // quiet.
  const std::vector<Case> cases = {
      {"hidden after the start-up's release",
       {{0, false, kNo}, {2000, false, kStart}, {5000, false, kNo, kHidden}, {6999, false, kNo, kHidden},
        {7000, false, kHid, kHidden}, {60000, false, kNo, kHidden}}},
      {"shown and hidden again: a release for each hiding",
       {{0, false, kNo}, {2000, false, kStart}, {3000, false, kNo, kHidden}, {5000, false, kHid, kHidden},
        {6000, false, kNo, kShown}, {7000, false, kNo, kHidden}, {9000, false, kHid, kHidden}}},
      {"shown again before the quiet moment",
       {{0, false, kNo}, {2000, false, kStart}, {3000, false, kNo, kHidden}, {4000, false, kNo, kShown},
        {4500, false, kNo, kHidden}, {6499, false, kNo, kHidden}, {6500, false, kHid, kHidden}}},
      {"hidden from the start: the start-up's release covers the hiding",
       {{0, false, kNo, kHidden}, {2000, false, kStart, kHidden}, {4000, false, kNo, kHidden},
        {30000, false, kNo, kHidden}}},
      {"a session while hidden: its end's release covers the hiding",
       {{0, false, kNo}, {2000, false, kStart}, {3000, true, kNo, kHidden}, {3500, false, kNo, kHidden},
        {5500, false, kEnded, kHidden}, {9000, false, kNo, kHidden}}},
      {"nothing while a session runs",
       {{0, false, kNo}, {2000, false, kStart}, {3000, true, kNo, kHidden}, {9000, true, kNo, kHidden}}},
  };
  for (const Case& c : cases) {
    IdleMemoryRelease release;
    const auto start = IdleMemoryRelease::Clock::time_point{} + std::chrono::hours(1);
    for (const Step& step : c.steps) {
      EXPECT_EQ(release.Due(step.busy, start + milliseconds(step.at_ms), step.hidden), step.due)
          << c.name << " at " << step.at_ms;
    }
  }
}

TEST(IdleMemoryReleaseTest, ReleaseRunsTheUiCollectionOnlyWhenDue) {
  int collected = 0;
  ReleaseIdleMemory(Why::kSessionsEnded, [&] { ++collected; });
  EXPECT_EQ(collected, 1);
  ReleaseIdleMemory(Why::kNone, [&] { ++collected; });
  EXPECT_EQ(collected, 1);
  // This reason still trims but skips the collection, so the count stays at 1.
  ReleaseIdleMemory(Why::kStartUpDuringSession, [&] { ++collected; });
  EXPECT_EQ(collected, 1) << "a session's windows may need their markup again";
  ReleaseIdleMemory(Why::kWindowsHidden, [&] { ++collected; });
  EXPECT_EQ(collected, 2);
  // An empty function has to be tested for before the call, since calling one throws.
  ReleaseIdleMemory(Why::kStartUp, nullptr);  // no UI: only the trim
}

}  // namespace
}  // namespace brennvale
