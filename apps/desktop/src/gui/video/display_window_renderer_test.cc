// A detached display window's frames into its video renderer: keys, result
// codes, latency tokens on the window's clock, and the title strip's tab
// operations.

#include "gui/video/display_window_renderer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/video/testing/stream_title_view.h"
#include "video_frames/display_tabs.h"

namespace brennvale {
namespace {

class RecordingRenderer : public VideoRenderer {
 public:
  bool IsAvailable() const override { return true; }
  bool IsAttached() const override { return attached; }
  bool SetStreamKey(std::string) override { return false; }
  void ForgetStream(std::string_view) override {}
  int SubmitFrame(std::string_view key, const uint8_t*, size_t size, int width, int height,
                  const VideoFrameTiming& timing, FrameColour) override {
    calls.push_back(std::string(key) + " " + std::to_string(width) + "x" + std::to_string(height) + " " +
                    std::to_string(size));
    timings.push_back(timing);
    return answer;
  }
  int OfferFrame(std::string_view, const uint8_t*, size_t, int, int, const VideoFrameTiming&, FrameColour) override {
    return kSubmitFailed;
  }
  int SubmitNativeFrame(std::string_view key, const SorvaneNativeVideoFrame& frame, const VideoFrameTiming& timing,
                        FrameColour) override {
    calls.push_back(std::string(key) + " native " + std::to_string(frame.width) + "x" + std::to_string(frame.height));
    timings.push_back(timing);
    return answer;
  }
  bool CopyLatestFrame(std::string_view, std::vector<uint8_t>*, int*, int*) override { return false; }

  bool attached = true;
  int answer = kSubmitAccepted;
  std::vector<std::string> calls;
  std::vector<VideoFrameTiming> timings;
};

struct Rig {
  std::shared_ptr<RecordingRenderer> gl = std::make_shared<RecordingRenderer>();
  std::shared_ptr<VideoLatencyStats> stats = std::make_shared<VideoLatencyStats>();
  int64_t now_ns = 5'000'000;
  DisplayWindowRenderer renderer{gl, stats, [this] { return now_ns; }};
  std::vector<uint8_t> nv12 = std::vector<uint8_t>(4 * 2 * 3 / 2, 16);
};

TEST(DisplayWindowRendererTest, RendererAnswersBecomeWindowResults) {
  struct Row {
    int answer;
    int result;
  };
  const Row rows[] = {{kSubmitAccepted, gui_detail::DisplayFrameRenderer::kStored},
                      {kSubmitOtherStream, gui_detail::DisplayFrameRenderer::kOtherSource},
                      {kSubmitBusy, gui_detail::DisplayFrameRenderer::kDropped},
                      {kSubmitFailed, gui_detail::DisplayFrameRenderer::kFailed},
                      {7, gui_detail::DisplayFrameRenderer::kFailed},
                      {-1, gui_detail::DisplayFrameRenderer::kFailed}};
  for (const Row& row : rows) {
    Rig rig;
    rig.gl->answer = row.answer;
    EXPECT_EQ(rig.renderer.SubmitFrame(rig.nv12.data(), rig.nv12.size(), 4, 2, "Display2"), row.result) << row.answer;
    SorvaneNativeVideoFrame native{};
    native.width = 640;
    native.height = 360;
    EXPECT_EQ(rig.renderer.SubmitNativeFrame(native, "Display2"), row.result) << row.answer;
    EXPECT_EQ(rig.gl->calls, (std::vector<std::string>{"Display2 4x2 12", "Display2 native 640x360"}));
  }
}

TEST(DisplayWindowRendererTest, EachFrameGetsALatencyTokenOnTheWindowsClock) {
  Rig rig;
  ASSERT_EQ(rig.renderer.SubmitFrame(rig.nv12.data(), rig.nv12.size(), 4, 2, "Display1"), 0);
  rig.now_ns += 16'000'000;
  ASSERT_EQ(rig.renderer.SubmitFrame(rig.nv12.data(), rig.nv12.size(), 4, 2, "Display1"), 0);
  ASSERT_EQ(rig.gl->timings.size(), 2u);
  EXPECT_EQ(rig.gl->timings[0].frame_number, 1u);
  EXPECT_EQ(rig.gl->timings[1].frame_number, 2u);
  EXPECT_EQ(rig.gl->timings[0].arrival_ns, 5'000'000);
  EXPECT_EQ(rig.gl->timings[1].arrival_ns, 21'000'000);
  EXPECT_EQ(rig.gl->timings[1].stats, rig.stats);
  const VideoLatencyStats::Snapshot snapshot = rig.stats->Read();
  EXPECT_EQ(snapshot.stage_counts[kStageReceived], 2u);
  EXPECT_EQ(snapshot.frame_interval.count, 1u);
  EXPECT_DOUBLE_EQ(snapshot.frame_interval.max_ms, 16.0);

  // Without statistics the frame still goes in, with its arrival time.
  DisplayWindowRenderer bare(rig.gl, nullptr, [] { return int64_t{42}; });
  EXPECT_EQ(bare.SubmitFrame(rig.nv12.data(), rig.nv12.size(), 4, 2, "Display1"), 0);
  EXPECT_EQ(rig.gl->timings.back().arrival_ns, 42);
  EXPECT_EQ(rig.gl->timings.back().stats, nullptr);
}

TEST(DisplayWindowRendererTest, UnattachedOrMissingRendererFailsWithoutACall) {
  Rig rig;
  rig.gl->attached = false;
  EXPECT_FALSE(rig.renderer.IsAttached());
  EXPECT_EQ(rig.renderer.SubmitFrame(rig.nv12.data(), rig.nv12.size(), 4, 2, "Display1"),
            gui_detail::DisplayFrameRenderer::kFailed);
  EXPECT_EQ(rig.renderer.SubmitNativeFrame(SorvaneNativeVideoFrame{}, "Display1"),
            gui_detail::DisplayFrameRenderer::kFailed);
  rig.gl->attached = true;
  EXPECT_EQ(rig.renderer.SubmitFrame(nullptr, 12, 4, 2, "Display1"), gui_detail::DisplayFrameRenderer::kFailed);
  EXPECT_TRUE(rig.gl->calls.empty());
  DisplayWindowRenderer none(nullptr, rig.stats, [] { return int64_t{0}; });
  EXPECT_FALSE(none.IsAttached());
  EXPECT_EQ(none.SubmitFrame(rig.nv12.data(), rig.nv12.size(), 4, 2, "Display1"),
            gui_detail::DisplayFrameRenderer::kFailed);
}

TEST(DisplayTabsTest, OperationsReachTheTitleView) {
  DisplayTabs tabs;
  // Without a title view (a display window): nothing happens, nothing hovered.
  EXPECT_FALSE(tabs.SetDisplayTabs({"1"}, {"Display 1"}, 0, false, "", "", nullptr));
  tabs.SelectDisplayTab(1);
  EXPECT_EQ(tabs.HoveredDisplayTab(), (HoveredTab{-1, 0, -1}));

  auto view = std::make_shared<testing::RecordingStreamTitleView>();
  tabs.SetTitleView(view);
  std::vector<std::pair<int, bool>> activated;
  ASSERT_TRUE(tabs.SetDisplayTabs({"1", "2"}, {"Display 1", "Display 2"}, 1, true, "Open", "Open in a new window",
                                  [&](int index, bool open) { activated.emplace_back(index, open); }));
  EXPECT_EQ(view->short_names, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(view->full_names, (std::vector<std::string>{"Display 1", "Display 2"}));
  EXPECT_EQ(view->selected, 1);
  EXPECT_TRUE(view->can_open);
  EXPECT_EQ(view->open_label, "Open");
  EXPECT_EQ(view->open_help, "Open in a new window");
  ASSERT_TRUE(view->activate);
  view->activate(0, true);
  EXPECT_EQ(activated, (std::vector<std::pair<int, bool>>{{0, true}}));

  EXPECT_FALSE(tabs.SetDisplayTabs({"1", "2"}, {"Display 1"}, 0, true, "", "", nullptr)) << "names must pair up";
  EXPECT_EQ(view->rebuilds, 1);

  tabs.SelectDisplayTab(0);
  EXPECT_EQ(view->selections, std::vector<int>{0});
  EXPECT_TRUE(view->last_animated);
  view->hover = {12.5f, 3, 1};
  EXPECT_EQ(tabs.HoveredDisplayTab(), (HoveredTab{12.5f, 3, 1}));
}

}  // namespace
}  // namespace brennvale
