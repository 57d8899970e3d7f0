// The game mouse on a stream window kept in memory, with a fake capture.
#include "gui/stream/game_mouse_capture.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "gui/ui_runtime/memory_backend.h"

namespace brennvale {
namespace {

// A capture driven by hand: motions are handed out one per call, and calls records each switch so
// a test can count releases.
class FakeCapture : public RelativeMouseCapture {
 public:
  bool SetRelativeMouseCapture(bool on) override {
    calls.push_back(on);
    return true;
  }
  std::optional<std::pair<double, double>> TakeRelativeMouseMotion() override {
    if (!available) return std::nullopt;
    // An empty queue reads as zero motion, so the capture still counts as alive. Only available =
    // false gives nullopt, which the tick takes as a lost capture.
    if (motions.empty()) return std::make_pair(0.0, 0.0);
    auto m = motions.front();
    motions.pop_front();
    return m;
  }
  std::deque<std::pair<double, double>> motions;
  bool available = true;
  std::vector<bool> calls;
};

class GameMouseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = ui::StreamWindow::create(factory_);
    window_->set_game_mouse_mode(true);
    window_->set_game_mouse_captured(true);
    context_.escape_requested = &escape_;
    context_.send_relative = [this](int32_t dx, int32_t dy) { sent_.push_back({dx, dy}); };
    context_.release_held_inputs = [this](int flag) { released_.push_back(flag); };
    context_.keyboard_target = true;
  }
  int Tick() { return UpdateGameMouseCapture(*window_, state_, capture_, context_); }

  ui::MemoryBackendFactory factory_;
  std::shared_ptr<ui::StreamWindow> window_;
  GameMouseState state_;
  FakeCapture capture_;
  bool escape_ = false;
  GameMouseContext context_;
  std::vector<std::pair<int32_t, int32_t>> sent_;
  std::vector<int> released_;
};

TEST_F(GameMouseTest, CarriesFractionsAndClampsLargeMotion) {
  struct Row {
    const char* name;
    float sensitivity;
    std::vector<std::pair<double, double>> motions;
    std::vector<std::pair<int32_t, int32_t>> sent;
    float residual_x;
  };
  // In the third row -1.7 sends -1 and keeps -0.7, where rounding down would send -2. In the
  // clamped row the residual is 0 because the excess 10000 is discarded.
  const Row rows[] = {
      {"150 % in halves", 150, {{0.5, 0}, {0.5, 0}}, {{1, 0}}, 0.5f},
      {"clamped", 100, {{20000, -20000}}, {{10000, -10000}}, 0},
      {"negative truncates toward zero", 100, {{-1.7, 0.2}}, {{-1, 0}}, -0.7f},
      {"no motion sends nothing", 100, {{0, 0}}, {}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows share one fixture; without this the 0.5 left by the first row would be added to the
    // motion of the second.
    state_ = {};
    sent_.clear();
    context_.sensitivity_percent = r.sensitivity;
    capture_.motions.assign(r.motions.begin(), r.motions.end());
    for (size_t i = 0; i < r.motions.size(); ++i) EXPECT_EQ(Tick(), 1);
    EXPECT_EQ(sent_, r.sent);
    EXPECT_NEAR(state_.pointer_residual[0], r.residual_x, 1e-5);
  }
}

// The tick clears the request and turns the mode off, so the direct release afterwards stops at
// the mode check and adds no second call.
TEST_F(GameMouseTest, ReleaseShortcutEndsCaptureOnce) {
  escape_ = true;
  EXPECT_EQ(Tick(), 0);
  EXPECT_FALSE(escape_);
  EXPECT_FALSE(window_->get_game_mouse_mode());
  EXPECT_FALSE(window_->get_game_mouse_captured());
  EXPECT_EQ(capture_.calls, std::vector<bool>{false});
  EXPECT_EQ(released_, std::vector<int>{1});
  // Already released: nothing more.
  ReleaseGameMouse(*window_, capture_, context_);
  EXPECT_EQ(capture_.calls.size(), 1u);
}

TEST_F(GameMouseTest, LostMotionReleasesAndUncapturedWaits) {
  // Mode on but not captured: the tick returns 1 before it asks for motion, and the mode stays on
  // for a later capture.
  window_->set_game_mouse_captured(false);
  EXPECT_EQ(Tick(), 1);
  EXPECT_TRUE(capture_.calls.empty());
  window_->set_game_mouse_captured(true);
  capture_.available = false;
  // With the keyboard held elsewhere, the lost capture is still switched off, but the held-input
  // callback is skipped.
  context_.keyboard_target = false;
  EXPECT_EQ(Tick(), 0);
  EXPECT_FALSE(window_->get_game_mouse_mode());
  EXPECT_TRUE(released_.empty());  // not the keyboard target: held inputs stay
}

}  // namespace
}  // namespace brennvale
