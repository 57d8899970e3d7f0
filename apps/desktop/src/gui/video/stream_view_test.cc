// The stream view and the presenter's CPU path on windows kept in memory:
// frames are scaled down to the window (never up) and converted to images.
#include "gui/video/stream_view.h"

#include <gtest/gtest.h>

#include "gui/ui_runtime/memory_backend.h"
#include "gui/video/testing/stream_window_behaviour.h"

namespace brennvale {
namespace {

using gui_detail::RemoteSession;

// An NV12 frame of one brightness: w * h luma bytes of y, then half as many chroma bytes at the
// neutral 128. A 64x32 frame takes 2048 + 1024 = 3072 bytes.
std::shared_ptr<std::vector<uint8_t>> Grey(int w, int h, uint8_t y) {
  auto f = std::make_shared<std::vector<uint8_t>>(size_t(w) * h * 3 / 2, 128);
  std::fill(f->begin(), f->begin() + size_t(w) * h, y);
  return f;
}

std::shared_ptr<RemoteSession> Session(const std::string& id) {
  auto s = std::make_shared<RemoteSession>();
  s->remote_id = id;
  return s;
}

TEST(CpuTargetSizeTest, ScaledDownEvenAndNeverUp) {
  struct Row {
    // Frame size, window size, expected size. In 960x600 the width ratio 0.5 is below the height
    // ratio 0.56, so it scales both sides. An odd 1921x1081 loses a pixel each way, a 1x1 window
    // stops at the minimum of 2, and an empty window gives no ratio, so the even frame size comes
    // back.
    int fw, fh, ww, wh, w, h;
  } rows[] = {
      {1920, 1080, 960, 600, 960, 540},
      {1920, 1080, 3000, 2000, 1920, 1080},
      {1921, 1081, 3000, 2000, 1920, 1080},
      {1920, 1080, 1, 1, 2, 2},
      {1920, 1080, 0, 0, 1920, 1080},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(CpuTargetSize(r.fw, r.fh, r.ww, r.wh), std::make_pair(r.w, r.h)) << r.fw << "x" << r.fh << " in " << r.ww
                                                                               << "x" << r.wh;
  }
}

class StreamViewTest : public ::testing::Test {
 protected:
  // Views are held by pointer, so a returned reference stays valid while later calls grow the
  // vector.
  StreamView& MakeView(const std::string& id) {
    // No X server at this display: the renderer is unavailable.
    auto renderer = std::make_shared<GlVideoRenderer>(":4711");
    views_.push_back(std::make_unique<StreamView>(Session(id), renderer, nullptr, factory_));
    return *views_.back();
  }
  std::vector<StreamView*> All() {
    std::vector<StreamView*> out;
    for (auto& v : views_) out.push_back(v.get());
    return out;
  }
  // Puts a frame into the session. Bytes, size, count and refresh flag change under one hold of
  // video_mutex, so a reader that takes it sees no frame paired with another's size.
  void Deliver(StreamView& v, int w, int h, uint8_t y) {
    std::lock_guard lock(v.session->video_mutex);
    v.session->latest_frame = Grey(w, h, y);
    v.session->latest_frame_size[0] = uint32_t(w);
    v.session->latest_frame_size[1] = uint32_t(h);
    ++v.session->frames_received;
    v.session->view_refresh = true;
  }

  // Declared before views_, so the views are destroyed first, while the factory and behaviour they
  // were given still exist.
  ui::MemoryBackendFactory factory_;
  testing::RecordingStreamWindowBehaviour behaviour_;
  std::vector<std::unique_ptr<StreamView>> views_;
};

TEST_F(StreamViewTest, InitialisationNamesTheWindowAndFillsTheRendererSlot) {
  StreamView& id_view = MakeView("123456789");
  InitializeStreamWindow(id_view, All(), behaviour_);
  EXPECT_EQ(behaviour_.strings_applied, 1);
  EXPECT_EQ(id_view.window->get_video_status_text(), "Connecting…");
  EXPECT_EQ(id_view.target_label, "123 456 789");
  EXPECT_EQ(id_view.window->get_window_title(), "123 456 789");
  {
    std::lock_guard lock(id_view.session->renderer_mutex);
    EXPECT_EQ(id_view.session->renderer, id_view.renderer);
  }
  EXPECT_EQ(id_view.window->window().geometry().width, 1280);
  EXPECT_EQ(id_view.window->window().geometry().height, 720);
  std::vector<uint32_t> ordinals;
  // Three views of one address and port share a label and are numbered. All() already holds the
  // view made by id and the one being initialised, yet the first ordinal is 1: neither counts as
  // an earlier window of this target.
  for (int i = 0; i < 3; ++i) {
    StreamView& lan = MakeView("lan" + std::to_string(i));
    InitializeStreamWindow(lan, All(), behaviour_, "fe80::1", 7000);
    ordinals.push_back(lan.window_ordinal);
    // The IPv6 address is put in brackets, which keeps its colons apart from the one before the
    // port.
    EXPECT_EQ(lan.target_label, "[fe80::1]:7000");
  }
  EXPECT_EQ(ordinals, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(StreamTargetLabel("12345678", "", 0), "12345678") << "other lengths stay as they are";
  views_.front().reset();
  std::lock_guard lock(views_.back()->session->renderer_mutex);
  EXPECT_NE(views_.back()->session->renderer, nullptr);
}

TEST_F(StreamViewTest, WithoutGlTheCpuPathPresentsScaledDown) {
  StreamView& v = MakeView("peer");
  InitializeStreamWindow(v, All(), behaviour_);
  v.window->window().set_size(960, 600);
  v.window->show();
  EXPECT_FALSE(v.renderer->IsAvailable());
  // The first call only uses up the skip set by Bind. The second finds the renderer unavailable
  // and drops the remaining attempts to 0, so from here on the CPU path is the lasting one.
  EXPECT_FALSE(v.presenter.EnsureAttached()) << "the first tick is skipped";
  EXPECT_FALSE(v.presenter.EnsureAttached());
  EXPECT_FALSE(v.window->get_native_video_attached());
  Deliver(v, 1920, 1080, 235);
  PresentAllStreams(All(), std::nullopt);
  const ui::Image shown = v.window->get_video_frame();
  EXPECT_EQ(shown.width, 960u);
  EXPECT_EQ(shown.height, 540u);
  ASSERT_FALSE(shown.rgba.empty());
  EXPECT_EQ(shown.rgba[0], 255) << "limited-range white";
  EXPECT_EQ(shown.rgba[3], 255);
  EXPECT_EQ(v.window->get_remote_frame_width(), 1920) << "the frame's own size is reported";
  EXPECT_TRUE(v.window->get_video_active());
  // The same frame again: nothing is converted.
  EXPECT_FALSE(PresentStreamFrame(v, std::nullopt));
  // Nothing new and no redraw wanted: the pass leaves the window alone.
  v.window->set_video_frame({});
  // The empty image is a marker: had the pass converted the frame again, the width would be 960
  // rather than 0.
  PresentAllStreams(All(), std::nullopt);
  EXPECT_EQ(v.window->get_video_frame().width, 0u);
  // A hidden window is not presented into.
  v.window->hide();
  // The frame waits in the session while the window is hidden, and the pass after show() still
  // presents it. At 640x360 it fits into 960x600, so the ratio is capped at 1.
  Deliver(v, 640, 360, 16);
  PresentAllStreams(All(), std::nullopt);
  EXPECT_EQ(v.window->get_video_frame().width, 0u);
  v.window->show();
  PresentAllStreams(All(), std::nullopt);
  EXPECT_EQ(v.window->get_video_frame().width, 640u) << "never scaled up";
  EXPECT_EQ(v.window->get_video_frame().rgba[1], 0) << "limited-range black";
}

TEST_F(StreamViewTest, ShortFramesAreNotShown) {
  StreamView& v = MakeView("peer");
  InitializeStreamWindow(v, All(), behaviour_);
  // 16x8 needs 16 * 8 * 3 / 2 = 192 bytes and the buffer has 100, so Present refuses it before any
  // pixel is read. The identity only has to be a non-null address.
  PresentedFrame frame{std::make_shared<std::vector<uint8_t>>(100), 16, 8, &frame, {}};
  EXPECT_EQ(v.presenter.Present(frame), std::make_pair(uint64_t(0), false));
  EXPECT_EQ(v.window->get_video_frame().width, 0u);
}

// A picture that went (nothing of the stream, or a frame cut short) no
// longer counts as shown; a pass that shows nothing new changes nothing.
TEST_F(StreamViewTest, ThePictureFlagFollowsWhatTheImagePathShows) {
  StreamView& v = MakeView("peer");
  InitializeStreamWindow(v, All(), behaviour_);
  const auto shown = Grey(64, 32, 128);
  struct Row {
    const char* what;
    // The short buffer below has 64 * 32 = 2048 bytes, enough for the luma alone, where 3072 are
    // needed.
    std::shared_ptr<std::vector<uint8_t>> bytes;
    int width, height;
    // Whether the second frame reuses the first one's identity; the presenter then returns early
    // and leaves the flag as it was.
    bool same_identity;
    bool active;
  } rows[] = {
      {"no frame of the stream", nullptr, 64, 32, false, false},
      {"no width", shown, 0, 32, false, false},
      {"no height", shown, 64, 0, false, false},
      {"fewer bytes than its size needs", std::make_shared<std::vector<uint8_t>>(64 * 32), 64, 32, false, false},
      {"the shown frame again", shown, 64, 32, true, true},
      {"a new frame", Grey(64, 32, 16), 64, 32, false, true},
  };
  // Identities are only compared, never dereferenced, so a counter cast to a pointer will do. It
  // is raised before use: 0 would equal the presenter's initial null and make the first frame
  // count as already shown.
  uintptr_t identity = 0;
  for (const Row& r : rows) {
    const PresentedFrame first{shown, 64, 32, reinterpret_cast<const void*>(++identity), {}};
    // Each row starts from a picture that shows, so a flag found false afterwards was cleared by
    // the second Present.
    ASSERT_TRUE(v.presenter.Present(first).second) << r.what;
    ASSERT_TRUE(v.window->get_video_active()) << r.what;
    const void* next = r.same_identity ? first.identity : reinterpret_cast<const void*>(++identity);
    v.presenter.Present({r.bytes, r.width, r.height, next, {}});
    EXPECT_EQ(v.window->get_video_active(), r.active) << r.what;
  }
}

// The window's device pixels bound the picture, not its logical size: on a
// display scaled twice over a 960x540 window holds 1920x1080 as it is.
TEST_F(StreamViewTest, TheImagePathScalesToTheWindowsDevicePixels) {
  struct Row {
    float scale;
    uint32_t width, height;
  } rows[] = {{2.f, 1920, 1080}, {1.5f, 1440, 810}, {1.f, 960, 540}};
  for (const Row& r : rows) {
    StreamView& v = MakeView("peer");
    InitializeStreamWindow(v, All(), behaviour_);
    // The scale is set before presenting because the size in device pixels is read at conversion:
    // at 1.5 the 960x540 window has 1440x810 of them, 0.75 of the frame.
    static_cast<ui::MemoryBackend&>(v.window->backend()).set_scale_factor(r.scale);
    v.window->window().set_size(960, 540);
    v.window->show();
    Deliver(v, 1920, 1080, 235);
    EXPECT_TRUE(PresentStreamFrame(v, std::nullopt)) << "scale " << r.scale;
    const ui::Image shown = v.window->get_video_frame();
    EXPECT_EQ(shown.width, r.width) << "scale " << r.scale;
    EXPECT_EQ(shown.height, r.height) << "scale " << r.scale;
    EXPECT_EQ(v.window->get_remote_frame_width(), 1920) << "the frame's own size is reported";
  }
}

// Records the stream keys it is told to show; takes no frames.
class KeyRecordingRenderer : public VideoRenderer {
 public:
  // The presenter reaches its video window only through a cast to GlVideoRenderer, which fails for
  // this class, so SetStreamKey is the one renderer call it makes here.
  bool IsAvailable() const override { return false; }
  bool IsAttached() const override { return false; }
  bool SetStreamKey(std::string key) override {
    keys.push_back(key);
    return true;
  }
  void ForgetStream(std::string_view) override {}
  int SubmitFrame(std::string_view, const uint8_t*, size_t, int, int, const VideoFrameTiming&, FrameColour) override {
    return kSubmitFailed;
  }
  int OfferFrame(std::string_view, const uint8_t*, size_t, int, int, const VideoFrameTiming&, FrameColour) override {
    return kSubmitFailed;
  }
  int SubmitNativeFrame(std::string_view, const SorvaneNativeVideoFrame&, const VideoFrameTiming&,
                        FrameColour) override {
    return kSubmitFailed;
  }
  bool CopyLatestFrame(std::string_view, std::vector<uint8_t>*, int*, int*) override { return false; }
  std::vector<std::string> keys;
};

TEST_F(StreamViewTest, TheRendererShowsTheStreamOfTheDisplayTheWindowShows) {
  auto renderer = std::make_shared<KeyRecordingRenderer>();
  views_.push_back(std::make_unique<StreamView>(Session("123456789"), renderer, nullptr, factory_));
  StreamView& v = *views_.back();
  InitializeStreamWindow(v, All(), behaviour_);
  // Binding the window hands over the key at once, attached or not; display index 0 gives
  // Display1.
  EXPECT_EQ(renderer->keys, (std::vector<std::string>{"Display1"})) << "the stream label, as frames are submitted";
  PresentAllStreams(All(), std::nullopt);
  EXPECT_EQ(renderer->keys.size(), 1u) << "unchanged: not set again";
  // The window switched to the second display, even while hidden.
  v.session->selected_display = 1;
  PresentAllStreams(All(), std::nullopt);
  EXPECT_EQ(renderer->keys, (std::vector<std::string>{"Display1", "Display2"}));
  EXPECT_EQ(v.presenter.stream_key(), "Display2");
  v.presenter.Detach();
  EXPECT_EQ(renderer->keys.back(), "");
}

}  // namespace
}  // namespace brennvale
