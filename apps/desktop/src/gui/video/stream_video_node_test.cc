// The stream window of the UI toolkit under Xvfb with a compositing manager,
// its video drawn by the GL renderer into the X window kept beneath it:
// decoded frames handed over on a decode thread show through the window's
// transparent video area, its overlays stay above them, the video follows
// the window when it is resized, and a display switch counts no picture
// until the new display's first frame. Without one the video window lies
// above, shaped around the overlays, and takes its new shape as an overlay
// goes though no frame follows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>

#include "gui/ui_runtime/motion_preference.h"
#include "gui/ui_runtime/testing/screen_grab.h"
#include "gui/ui_runtime/testing/ui_pump.h"
#include "gui/video/stream_view.h"
#include "gui/video/testing/stream_window_behaviour.h"
#include "testing/desktop_services.h"

// Last: Xlib's macros clash with the names above.
#include <X11/Xlib.h>

namespace brennvale {
namespace {

using std::chrono::milliseconds;
using ui::testing::PumpUntil;

constexpr int kWidth = 800;
constexpr int kHeight = 482;
constexpr int kTop = 32;

// Limited-range BT.601 (145, 54, 34): #00FF01 by the colour formulas, a
// green the toolkit never draws itself.
constexpr uint8_t kY = 145, kU = 54, kV = 34;
constexpr uint32_t kVideoRgb = 0x00FF01;
constexpr int64_t kCaptureAgeNs = 25'000'000;

bool CompositorRuns() {
  Display* x = XOpenDisplay(nullptr);
  if (!x) return false;
  const Atom cm = XInternAtom(x, "_NET_WM_CM_S0", False);
  const bool owned = XGetSelectionOwner(x, cm) != 0;
  XCloseDisplay(x);
  return owned;
}

class StreamVideoTest : public ::testing::Test {
 protected:
  virtual bool WithCompositor() const { return true; }
  void SetUp() override {
    ASSERT_NE(ui::InstalledNodeRuntime(), nullptr);
    ui::SetReducedMotion(true);
    if (WithCompositor()) {
      ASSERT_TRUE(compositor_.Start({"xcompmgr"})) << "xcompmgr";
      ASSERT_TRUE(PumpUntil(CompositorRuns, milliseconds(10000))) << "the compositing manager never took the screen";
    } else {
      ASSERT_FALSE(CompositorRuns());
    }
    auto session = std::make_shared<gui_detail::RemoteSession>();
    session->remote_id = "123456789";
    auto renderer = std::make_shared<GlVideoRenderer>();
    ASSERT_TRUE(renderer->IsAvailable());
    view_ = std::make_unique<StreamView>(session, renderer, [](ui::StreamWindow& w) {
      return FindOwnX11Window(w.get_window_title());
    });
    InitializeStreamWindow(*view_, {view_.get()}, behaviour_);
    // A display's tab, so that the title bar draws its grey over the video.
    view_->window->set_display_tabs_model(std::vector<std::string>{"Display 1"});
    ASSERT_TRUE(ui::testing::ShowAtOrigin(*view_->window, {2, 1, 0xF6F5F4, "title bar"}));
    view_->window->window().set_size(kWidth, kHeight);
    const float scale = view_->window->window().scale_factor();
    ASSERT_TRUE(PumpUntil([&] { return view_->window->get_video_area_width() * scale == kWidth; }))
        << "video area " << view_->window->get_video_area_width() << " wide at scale " << scale;
  }
  void TearDown() override {
    view_.reset();
    if (WithCompositor()) compositor_.Stop();
  }
  // The per-tick synchronisation and presentation passes until done.
  bool Tick(const std::function<bool()>& done, milliseconds limit = milliseconds(10000)) {
    return PumpUntil(
        [&] {
          view_->presenter.EnsureAttached();
          PresentAllStreams({view_.get()}, std::nullopt);
          return done();
        },
        limit);
  }
  GlVideoRenderer& gl() { return static_cast<GlVideoRenderer&>(*view_->renderer); }
  int VideoWindowWidth() {
    Display* x = XOpenDisplay(nullptr);
    XWindowAttributes a{};
    const bool ok = x && XGetWindowAttributes(x, gl().video_window(), &a);
    if (x) XCloseDisplay(x);
    return ok ? a.width : 0;
  }
  // The video window's place relative to the toolkit window, in pixels.
  struct Placed {
    int top = -1, height = 0, host_height = 0;
  };
  Placed VideoWindowPlace() {
    Placed placed;
    Display* x = XOpenDisplay(nullptr);
    if (!x) return placed;
    const Window host = FindOwnX11Window(view_->window->get_window_title());
    XWindowAttributes video{}, toolkit{};
    int vx = 0, vy = 0, hx = 0, hy = 0;
    Window child = 0;
    if (host && XGetWindowAttributes(x, gl().video_window(), &video) && XGetWindowAttributes(x, host, &toolkit) &&
        XTranslateCoordinates(x, gl().video_window(), DefaultRootWindow(x), 0, 0, &vx, &vy, &child) &&
        XTranslateCoordinates(x, host, DefaultRootWindow(x), 0, 0, &hx, &hy, &child)) {
      placed = {vy - hy, video.height, toolkit.height};
    }
    XCloseDisplay(x);
    return placed;
  }
  // Frames as the decode thread hands them over, captured 25 ms before they
  // arrived: into the renderer, then the session's new-frame flag.
  void DecodeFrames(int width, int height, int count) {
    std::thread decode([&] {
      std::vector<uint8_t> frame(size_t(width) * height * 3 / 2, kY);
      for (size_t i = size_t(width) * height; i < frame.size(); i += 2) {
        frame[i] = kU;
        frame[i + 1] = kV;
      }
      for (int i = 0; i < count; ++i) {
        const int64_t now_ns = SteadyNowNs();
        const auto timing = VideoLatencyStats::Issue(view_->session->video_latency, now_ns, now_ns - kCaptureAgeNs);
        view_->renderer->SubmitFrame(view_->session->ShownStreamLabel(), frame.data(), frame.size(), width, height,
                                     timing);
        view_->session->view_refresh = true;
      }
    });
    decode.join();
  }
  void SaveShot(const ui::Image& shot, const std::string& name) {
    if (const char* path = std::getenv("BV_UI_SCREENSHOT")) {
      ui::testing::WritePng(shot, (std::filesystem::path(path).parent_path() / (name + ".png")).string());
    }
  }

  testing::ChildProcess compositor_;
  std::unique_ptr<StreamView> view_;
  testing::RecordingStreamWindowBehaviour behaviour_;
};

TEST_F(StreamVideoTest, DecodedFramesShowBeneathTheOverlaysAndFollowTheWindow) {
  ASSERT_TRUE(Tick([&] { return gl().IsSurfaceAttached(); })) << "the video window never attached";
  EXPECT_TRUE(view_->window->get_native_video_attached());

  DecodeFrames(320, 180, 3);
  view_->window->set_stats_visible(true);
  view_->window->set_stats_rows(std::vector<ui::NetworkStatsRow>{{"Video", "4.2 Mbps", "12 kbps", "0%"}});
  // A click on the bar's handle reaches the toolkit window through the
  // video window, which takes no input; the open bar hangs the panel below.
  ASSERT_TRUE(ui::testing::ClickAt(10, kTop + 19));
  ASSERT_TRUE(Tick([&] { return view_->window->get_control_bar_open() && view_->window->get_control_bar_reveal() >= 1; }));
  const auto displayed = [&] { return view_->session->video_latency->Read().stage_counts[kStageDisplayed]; };
  ASSERT_TRUE(Tick([&] { return displayed() > 0; })) << "no frame was shown";
  // What the GL surface put on screen counts as displayed in the latency window.
  const std::vector<FrameLatencySample> window = view_->session->video_latency->LatencyWindow();
  ASSERT_FALSE(window.empty());
  for (const FrameLatencySample& s : window) {
    EXPECT_EQ(s.kind, FramePresentKind::Displayed) << "frame " << s.frame_id;
    EXPECT_GE(s.latency_ms, double(kCaptureAgeNs) / 1e6) << "frame " << s.frame_id;
  }
  ASSERT_TRUE(ui::testing::RunXdotool({"mousemove", "760", std::to_string(kTop + 430)}));  // no hover colours
  ui::Image shot;
  const std::string missing = ui::testing::WaitForPixels(
      {{kWidth - 60, kTop + 400, kVideoRgb, "video through the window", 4},
       {2, 1, 0xF6F5F4, "title bar", 2},
       {300, kTop + 3, 0xFAFAFA, "control bar over the video", 6},
       {307 + 5, kTop + 4 + 15, 0xD92D20, "disconnect button", 3},
       {8 + 20, kTop + 46 + 8 + 9, 0xF5F7FA, "statistics panel over the video", 3}},
      &shot, milliseconds(20000));
  SaveShot(shot, "stream_window_native_video");
  EXPECT_EQ(missing, "");
  EXPECT_EQ(view_->window->get_remote_frame_width(), 320);

  // The window grows: the video window follows and the video fills the new area.
  view_->window->window().set_size(1000, 600);
  const uint64_t before = displayed();
  DecodeFrames(320, 180, 1);
  ASSERT_TRUE(Tick([&] { return displayed() > before && view_->window->get_video_area_width() == 1000; }));
  // The resize reaches the renderer as a structure event: it asks for a pass.
  ASSERT_TRUE(Tick([&] { return VideoWindowWidth() == 1000; })) << "the video window never followed";
  gl().WaitIdle();
  ui::Image grown;
  const std::string after = ui::testing::WaitForPixels(
      {{980, kTop + 540, kVideoRgb, "video in the grown area", 4}}, &grown, milliseconds(20000));
  EXPECT_EQ(after, "");
  SaveShot(grown, "stream_window_native_video_resized");
}

// A switch to another remote display clears the video window: no picture
// counts as shown (the window then says one is awaited) until the first
// frame of that display is drawn.
TEST_F(StreamVideoTest, AfterADisplaySwitchNoPictureCountsUntilTheNewDisplaysFirstFrame) {
  ASSERT_TRUE(Tick([&] { return gl().IsSurfaceAttached(); })) << "the video window never attached";
  DecodeFrames(320, 180, 2);
  ASSERT_TRUE(Tick([&] { return view_->window->get_video_active(); })) << "the first display's picture never counted";
  view_->session->selected_display = 1;
  EXPECT_TRUE(Tick([&] { return !view_->window->get_video_active(); })) << "the first display's picture still counts";
  EXPECT_EQ(view_->presenter.stream_key(), "Display2");
  DecodeFrames(320, 180, 1);
  EXPECT_TRUE(Tick([&] { return view_->window->get_video_active(); })) << "the second display's picture never counted";
}

// Run on its own with the toolkit's X11 scale factor at 2 (its own test
// entry): the title strip's logical height is twice that in the screen's
// pixels, and the video window starts below all of it.
class ScaledStreamVideoTest : public StreamVideoTest {};

TEST_F(ScaledStreamVideoTest, TheVideoWindowStartsBelowTheTitleStripInTheScreensPixels) {
  ASSERT_FLOAT_EQ(view_->window->window().scale_factor(), 2.f) << "the entry sets WINIT_X11_SCALE_FACTOR=2";
  ASSERT_TRUE(Tick([&] { return gl().IsSurfaceAttached(); })) << "the video window never attached";
  DecodeFrames(320, 180, 2);
  ASSERT_TRUE(Tick([&] { return view_->session->video_latency->Read().stage_counts[kStageDisplayed] > 0; }));
  const int inset = int(std::lround(view_->window->get_video_top_offset() * 2));
  ASSERT_GT(inset, 0);
  Placed placed;
  EXPECT_TRUE(Tick([&] {
    placed = VideoWindowPlace();
    return placed.top == inset && placed.height == placed.host_height - inset;
  })) << "video window at " << placed.top << ", " << placed.height << " of " << placed.host_height
      << " px high; the title strip is " << inset << " px";
}

// Before the video window is attached the toolkit draws the picture: a
// window 960x540 in logical pixels is 1920x1080 on this display, and a
// frame of that size is shown whole, not halved.
TEST_F(ScaledStreamVideoTest, TheImagePathKeepsAFrameOfTheWindowsDevicePixelsWhole) {
  ui::StreamWindow& w = *view_->window;
  ASSERT_FLOAT_EQ(w.window().scale_factor(), 2.f) << "the entry sets WINIT_X11_SCALE_FACTOR=2";
  w.window().set_physical_size(1920, 1080);
  ui::WindowGeometry physical, logical;
  ASSERT_TRUE(PumpUntil([&] {
    physical = w.window().physical_size();
    logical = w.window().size();
    return physical.width == 1920 && physical.height == 1080 && logical.width == 960 && logical.height == 540;
  })) << "the window is " << physical.width << "x" << physical.height << " px, " << logical.width << "x"
      << logical.height << " logical";
  ASSERT_FALSE(gl().IsAttached()) << "no tick attached the video window";
  {
    gui_detail::RemoteSession& s = *view_->session;
    std::lock_guard lock(s.video_mutex);
    s.latest_frame = std::make_shared<std::vector<uint8_t>>(size_t(1920) * 1080 * 3 / 2, 128);
    s.latest_frame_size[0] = 1920;
    s.latest_frame_size[1] = 1080;
    ++s.frames_received;
  }
  EXPECT_TRUE(PresentStreamFrame(*view_, std::nullopt));
  ui::Image shown;
  EXPECT_TRUE(PumpUntil([&] {
    shown = w.get_video_frame();
    return shown.width != 0;
  })) << "no picture";
  EXPECT_EQ(shown.width, 1920u);
  EXPECT_EQ(shown.height, 1080u);
  EXPECT_TRUE(w.get_video_active());
}

class ShapedStreamVideoTest : public StreamVideoTest {
 protected:
  bool WithCompositor() const override { return false; }
};

// One frame, then none (a still desktop): a notice shown over the picture
// and taken away again leaves the picture whole where it was, and the holes
// are no larger than what is drawn in them.
TEST_F(ShapedStreamVideoTest, AnOverlayGoneFromAStillPictureGivesItsPlaceBackToTheVideo) {
  ASSERT_TRUE(Tick([&] { return gl().IsSurfaceAttached(); })) << "the video window never attached";
  ASSERT_EQ(gl().placement(), GlVideoRenderer::Placement::kAbove);
  ASSERT_TRUE(ui::testing::RunXdotool({"mousemove", "760", std::to_string(kTop + 430)}));
  DecodeFrames(320, 180, 1);
  const auto displayed = [&] { return view_->session->video_latency->Read().stage_counts[kStageDisplayed]; };
  ASSERT_TRUE(Tick([&] { return displayed() > 0; })) << "no frame was shown";
  // The output path converts on its own: within a few levels a channel.
  const auto video_at = [&](const ui::Image& image, int x, int y) {
    const uint32_t p = ui::testing::PixelAt(image, x, y);
    const auto near = [](uint32_t a, uint32_t b) { return (a > b ? a - b : b - a) <= 4; };
    return near(p >> 16 & 0xFF, kVideoRgb >> 16 & 0xFF) && near(p >> 8 & 0xFF, kVideoRgb >> 8 & 0xFF) &&
           near(p & 0xFF, kVideoRgb & 0xFF);
  };
  // The notice's bubble sits centred 12 px below the top of the video area,
  // one line of text high.
  const int notice_x = kWidth / 2, notice_y = kTop + 12 + 16;
  ui::Image shot;
  ASSERT_EQ(ui::testing::WaitForPixels({{notice_x, notice_y, kVideoRgb, "video where the notice goes", 4}}, &shot,
                                       milliseconds(20000)),
            "");
  // Beside the folded bar's round handle the picture shows: the hole is as
  // round as the handle.
  EXPECT_TRUE(Tick([&] {
    shot = ui::testing::GrabScreen(kWidth, kHeight);
    const int x = int(view_->window->get_control_bar_x()) + 36, y = kTop + int(view_->window->get_control_bar_y()) + 1;
    return x >= 0 && video_at(shot, x, y);
  })) << "a square hole around the bar's round handle";
  view_->window->set_display_status_text("The remote display changed");
  ASSERT_TRUE(Tick([&] {
    shot = ui::testing::GrabScreen(kWidth, kHeight);
    return !video_at(shot, notice_x, notice_y);
  })) << "the notice never showed over the video";
  // Only the bubble is cut out: below its one line the picture goes on.
  EXPECT_TRUE(video_at(shot, notice_x, kTop + 12 + 80)) << std::hex << ui::testing::PixelAt(shot, notice_x, kTop + 92);
  view_->window->set_display_status_text("");
  const bool back = Tick([&] {
    shot = ui::testing::GrabScreen(kWidth, kHeight);
    return video_at(shot, notice_x, notice_y);
  });
  SaveShot(shot, "stream_window_shaped_notice_gone");
  EXPECT_TRUE(back) << "the notice's place stays " << std::hex << ui::testing::PixelAt(shot, notice_x, notice_y);
}

}  // namespace
}  // namespace brennvale
