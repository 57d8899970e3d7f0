// The game mouse on a stream window kept in memory, with a fake capture.
#include "gui/stream/game_mouse_capture.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "gui/ui_runtime/memory_backend.h"

namespace brennvale {
namespace {

class FakeCapture : public RelativeMouseCapture {
 public:
  bool SetRelativeMouseCapture(bool on) override {
    calls.push_back(on);
    return true;
  }
  std::optional<std::pair<double, double>> TakeRelativeMouseMotion() override {
    if (!available) return std::nullopt;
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
  const Row rows[] = {
      {"150 % in halves", 150, {{0.5, 0}, {0.5, 0}}, {{1, 0}}, 0.5f},
      {"clamped", 100, {{20000, -20000}}, {{10000, -10000}}, 0},
      {"negative truncates toward zero", 100, {{-1.7, 0.2}}, {{-1, 0}}, -0.7f},
      {"no motion sends nothing", 100, {{0, 0}}, {}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    state_ = {};
    sent_.clear();
    context_.sensitivity_percent = r.sensitivity;
    capture_.motions.assign(r.motions.begin(), r.motions.end());
    for (size_t i = 0; i < r.motions.size(); ++i) EXPECT_EQ(Tick(), 1);
    EXPECT_EQ(sent_, r.sent);
    EXPECT_NEAR(state_.pointer_residual[0], r.residual_x, 1e-5);
  }
}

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
  window_->set_game_mouse_captured(false);
  EXPECT_EQ(Tick(), 1);
  EXPECT_TRUE(capture_.calls.empty());
  window_->set_game_mouse_captured(true);
  capture_.available = false;
  context_.keyboard_target = false;
  EXPECT_EQ(Tick(), 0);
  EXPECT_FALSE(window_->get_game_mouse_mode());
  EXPECT_TRUE(released_.empty());  // not the keyboard target: held inputs stay
}

class ScaledPointerTest : public GameMouseTest {
 protected:
  void SetUp() override {
    GameMouseTest::SetUp();
    window_->set_video_active(true);
    Out("video_content_rect", ui::ToValue(ui::StreamRect{0, 0, 800, 450}));
    Out("video_area_width", ui::ToValue(800.0f));
    Out("video_area_height", ui::ToValue(450.0f));
    Out("video_top_offset", ui::ToValue(30.0f));
    window_->backend().SetHandler("", "is_over_controls", [this](std::span<const ui::Value>) {
      return ui::ToValue(over_controls_);
    });
    pointer_.pointer_capture_state = kPointerCaptured;
    context_.sensitivity_percent = 200;
    scaled_.game = &context_;
    scaled_.warps.inside = [this](float x, float y) {
      warps_.push_back({"inside", x, y});
      return true;
    };
    scaled_.warps.outside = [this](float x, float y) {
      warps_.push_back({"outside", x, y});
      return outside_ok_;
    };
    scaled_.send_absolute = [this](float x, float y) { moves_.push_back({x, y}); };
  }
  void Out(const char* name, const ui::Value& v) { window_->backend().SetProperty("", name, v); }
  int Tick() { return UpdateScaledPointer(*window_, pointer_, capture_, scaled_); }

  struct Warp {
    std::string form;
    float x, y;
  };
  ScaledPointerState pointer_;
  ScaledPointerContext scaled_;
  std::vector<Warp> warps_;
  std::vector<std::pair<float, float>> moves_;
  bool outside_ok_ = true;
  bool over_controls_ = false;
};

TEST_F(ScaledPointerTest, MovesTheVirtualPointerByTheScaledMotion) {
  capture_.motions = {{10, -5}};
  EXPECT_EQ(Tick(), 1);
  ASSERT_EQ(moves_.size(), 1u);
  EXPECT_FLOAT_EQ(moves_[0].first, 420);
  EXPECT_FLOAT_EQ(moves_[0].second, 215);
  EXPECT_FLOAT_EQ(window_->global<ui::RemoteCursor>().get_pointer_x(), 420);
}

TEST_F(ScaledPointerTest, PushingPastTheRightEdgeReleasesJustOutsideIt) {
  capture_.motions = {{199.5, 0}, {4.5, 0}};  // to x = 799, then 8 past the edge
  EXPECT_EQ(Tick(), 1);
  EXPECT_EQ(Tick(), 0);
  ASSERT_EQ(warps_.size(), 1u);
  EXPECT_EQ(warps_[0].form, "outside");
  EXPECT_FLOAT_EQ(warps_[0].x, 804);
  EXPECT_FLOAT_EQ(warps_[0].y, 225 + 30);
  EXPECT_EQ(pointer_.pointer_capture_state, kPointerReleasedAtEdge);
  EXPECT_EQ(pointer_.exit_edge, kEdgeRight);
  EXPECT_TRUE(pointer_.exit_placed);
  EXPECT_EQ(capture_.calls, std::vector<bool>{false});
}

TEST_F(ScaledPointerTest, FailedOutsideWarpsFallBackInside) {
  outside_ok_ = false;
  capture_.motions = {{-300, 0}};
  EXPECT_EQ(Tick(), 0);
  ASSERT_EQ(warps_.size(), 3u);
  EXPECT_EQ(warps_[1].form, "outside");
  EXPECT_FLOAT_EQ(warps_[1].x, 1);  // one unit inside the left edge
  EXPECT_EQ(warps_[2].form, "inside");
  EXPECT_EQ(pointer_.pointer_capture_state, kPointerReleasedAtEdge);
}

TEST_F(ScaledPointerTest, NoEdgeExitInFullscreenAndReleaseAtOneHundredPercent) {
  window_->set_fullscreen(true);
  capture_.motions = {{300, 0}, {300, 0}};
  EXPECT_EQ(Tick(), 1);
  EXPECT_EQ(Tick(), 1);
  EXPECT_TRUE(warps_.empty());
  context_.sensitivity_percent = 100;
  EXPECT_EQ(Tick(), 0);
  EXPECT_EQ(pointer_.pointer_capture_state, kPointerReleased);
  EXPECT_TRUE(warps_.empty());  // not placed
}

TEST_F(ScaledPointerTest, EscapeAndOverlaysReleaseAtThePointer) {
  escape_ = true;
  capture_.motions = {{1, 1}};
  EXPECT_EQ(Tick(), 0);
  EXPECT_FALSE(escape_);
  ASSERT_EQ(warps_.size(), 1u);
  EXPECT_EQ(warps_[0].form, "inside");
  EXPECT_EQ(pointer_.pointer_capture_state, kPointerReleased);

  pointer_.pointer_capture_state = kPointerCaptured;
  over_controls_ = true;
  EXPECT_EQ(Tick(), 0);
  EXPECT_EQ(pointer_.pointer_capture_state, kPointerIdle);
}

}  // namespace
}  // namespace brennvale
