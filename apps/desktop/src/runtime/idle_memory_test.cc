#include "runtime/idle_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brennvale {
namespace {

using std::chrono::milliseconds;

struct Step {
  int at_ms;
  bool busy;
  bool due;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

// Each tick of a case in turn: whether the release is due at it.
TEST(IdleMemoryReleaseTest, ReleasesOnceAQuietMomentAfterTheLastSession) {
  const std::vector<Case> cases = {
      {"never a session", {{0, false, false}, {5000, false, false}, {60000, false, false}}},
      {"after a session",
       {{0, true, false}, {100, false, false}, {1000, false, false}, {2099, false, false}, {2100, false, true},
        {2200, false, false}, {9000, false, false}}},
      {"a session again before the quiet moment",
       {{0, true, false}, {100, false, false}, {1500, true, false}, {2500, false, false}, {4000, false, false},
        {4500, false, true}}},
      {"every session its own release",
       {{0, true, false}, {10, false, false}, {2010, false, true}, {3000, true, false}, {3010, false, false},
        {5010, false, true}}},
      {"busy throughout", {{0, true, false}, {5000, true, false}, {10000, true, false}}},
  };
  for (const Case& c : cases) {
    IdleMemoryRelease release;
    const auto start = IdleMemoryRelease::Clock::time_point{} + std::chrono::hours(1);
    for (const Step& step : c.steps) {
      EXPECT_EQ(release.Due(step.busy, start + milliseconds(step.at_ms)), step.due) << c.name << " at " << step.at_ms;
    }
  }
}

TEST(IdleMemoryReleaseTest, ReleaseRunsTheUiCollection) {
  int collected = 0;
  ReleaseIdleMemory([&] { ++collected; });
  EXPECT_EQ(collected, 1);
  ReleaseIdleMemory(nullptr);  // no UI: only the trim
}

}  // namespace
}  // namespace brennvale
