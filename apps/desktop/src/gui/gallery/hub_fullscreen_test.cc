#include "gui/gallery/hub_fullscreen.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "audio/testing/log_capture.h"

namespace brennvale {
namespace {

constexpr int64_t kMs = 1'000'000;

// A gallery window whose native state the test moves; the switch takes
// effect when the test says so.
class FakeHubWindow : public HubTransitionWindow {
 public:
  PixelPair size{1200, 800};
  float scale = 1;
  float content_width = 1000, content_height = 700;
  bool native_fullscreen = false;
  bool native_maximized = false;
  bool switch_works = true;
  std::vector<bool> switched;
  std::optional<bool> shown_fullscreen;
  bool transition_shown = false;

  PixelPair NativeSize() override { return size; }
  float Scale() override { return scale; }
  float ContentWidth() override { return content_width; }
  float ContentHeight() override { return content_height; }
  bool NativeFullscreen() override { return native_fullscreen; }
  bool NativeMaximized() override { return native_maximized; }
  bool Switch(bool on) override {
    switched.push_back(on);
    return switch_works;
  }
  void ShowFullscreen(bool on) override { shown_fullscreen = on; }
  void ShowTransition(bool on) override { transition_shown = on; }
};

class HubFullscreenTransitionTest : public ::testing::Test {
 protected:
  // Steps every `step_ms` from `from_ms` until the transition ends or
  // `until_ms`; returns when it ended (-1: it did not), letting `at` change
  // the window before each step.
  int64_t RunUntilIdle(int64_t from_ms, int64_t until_ms, int64_t step_ms,
                       const std::function<void(int64_t)>& at = {}) {
    for (int64_t t = from_ms; t <= until_ms; t += step_ms) {
      if (at) at(t);
      StepFullscreenTransition(transition_, wall_, window_, t * kMs);
      EXPECT_EQ(window_.transition_shown, transition_.state != FullscreenTransitionRecord::kIdle) << t;
      if (transition_.state == FullscreenTransitionRecord::kIdle) return t;
    }
    return -1;
  }

  FullscreenTransitionRecord transition_;
  WindowGeometryRecord wall_;
  FakeHubWindow window_;
  brennvale::testing::LogCapture log_;
};

TEST_F(HubFullscreenTransitionTest, EndsAfterTheSizeSettlesOrAtTheMinimumWhenItNeverChanges) {
  struct Row {
    const char* what;
    int64_t resized_at_ms;  // -1: the size never changes
    int64_t ends_at_ms;
  };
  // Steps of 8 ms from 0; the switch starts at 8 ms.
  const Row rows[] = {
      {"size unchanged: the minimum, then 32 ms stable", -1, 312},
      {"resized at 48 ms: 32 ms after that", 48, 80},
      {"resized at 200 ms: 32 ms after that", 200, 232},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    transition_ = {};
    wall_ = {};
    window_ = {};
    ASSERT_TRUE(RequestFullscreenTransition(transition_, wall_, false, 0));
    EXPECT_FALSE(RequestFullscreenTransition(transition_, wall_, false, 0)) << "one at a time";
    EXPECT_TRUE(transition_.target);
    const int64_t ended = RunUntilIdle(8, 2000, 8, [&](int64_t t) {
      if (t > 8) window_.native_fullscreen = true;  // the manager's answer
      if (row.resized_at_ms >= 0 && t >= row.resized_at_ms) window_.size = {1920, 1080};
    });
    EXPECT_EQ(ended, row.ends_at_ms);
    EXPECT_EQ(window_.switched, std::vector<bool>{true});
    EXPECT_EQ(window_.shown_fullscreen, true);
    EXPECT_TRUE(wall_.fullscreen);
    EXPECT_FALSE(transition_.failed);
    EXPECT_EQ(log_.Count("transition timed out"), 0);
  }
}

TEST_F(HubFullscreenTransitionTest, ARefusedSwitchPutsTheShownStateBack) {
  window_.switch_works = false;
  ASSERT_TRUE(RequestFullscreenTransition(transition_, wall_, false, 0));
  EXPECT_TRUE(StepFullscreenTransition(transition_, wall_, window_, 5 * kMs)) << "rebuilds";
  EXPECT_EQ(transition_.state, FullscreenTransitionRecord::kIdle);
  EXPECT_EQ(window_.shown_fullscreen, false);
  EXPECT_FALSE(wall_.fullscreen);
  EXPECT_FALSE(window_.transition_shown);
  EXPECT_TRUE(transition_.failed) << "offered again";
  EXPECT_TRUE(transition_.target);

  // Asked again, and the switch goes through.
  window_.switch_works = true;
  ASSERT_TRUE(RequestFullscreenTransition(transition_, wall_, false, 10 * kMs));
  EXPECT_FALSE(transition_.failed);
  RunUntilIdle(10, 2000, 8, [&](int64_t) { window_.native_fullscreen = true; });
  EXPECT_TRUE(wall_.fullscreen);
  EXPECT_FALSE(transition_.failed);
}

TEST_F(HubFullscreenTransitionTest, LeavingWhileTheWindowStaysTooSmallTimesOutIntoARestore) {
  window_.native_fullscreen = true;
  wall_.fullscreen = true;
  wall_.size = PixelPair(1000, 700);
  ASSERT_TRUE(RequestFullscreenTransition(transition_, wall_, true, 0));
  EXPECT_FALSE(transition_.target);
  const int64_t ended = RunUntilIdle(0, 3000, 10, [&](int64_t t) {
    // The manager leaves full screen but keeps the window below its content.
    if (t > 0) {
      window_.native_fullscreen = false;
      window_.size = {600, 400};
    }
  });
  EXPECT_EQ(ended, 1500);
  EXPECT_EQ(log_.Count("Larvion fullscreen transition timed out: target=false fullscreen=false client=600x400"), 1);
  EXPECT_EQ(wall_.state, WindowGeometryRecord::kPending) << "the recorded size comes back";
  EXPECT_FALSE(wall_.fullscreen);
  EXPECT_FALSE(wall_.maximized);
  EXPECT_EQ(wall_.restore_ticks, 0);
  EXPECT_FALSE(transition_.failed) << "the restore takes it from here";
}

TEST_F(HubFullscreenTransitionTest, ARequestWaitsForARunningRestoreAndTimesOutFromTheRequest) {
  wall_.state = WindowGeometryRecord::kPending;
  wall_.fullscreen = true;  // what the pending restore will apply
  ASSERT_TRUE(RequestFullscreenTransition(transition_, wall_, false, 100 * kMs));
  EXPECT_FALSE(transition_.target) << "the wanted state counts while restoring";
  EXPECT_EQ(RunUntilIdle(100, 3000, 50), 1600);
  EXPECT_TRUE(window_.switched.empty());
  EXPECT_EQ(wall_.state, WindowGeometryRecord::kPending) << "no second restore over the running one";
  EXPECT_EQ(log_.Count("transition timed out"), 1);
  EXPECT_TRUE(transition_.failed);
}

}  // namespace
}  // namespace brennvale
