// Received video through the media library's callback, on a session whose
// peer never reaches its host: the tile previews the decode thread builds,
// the stream label the renderer is handed, and which frames are copied for
// the CPU path.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/gui_runtime.h"
#include "runtime/testing/recording_services.h"
#include "runtime/testing/refusing_server_config.h"
#include "shell/testing/temp_dir.h"
#include "testing/wait_until.h"
#include "video_frames/video_renderer.h"

namespace brennvale {
namespace {

using namespace std::chrono_literals;
using Session = GuiRuntime::RemoteSession;

constexpr std::array<uint8_t, 3> kRedYuv = {81, 90, 240};
constexpr std::array<uint8_t, 3> kBlueYuv = {41, 240, 110};

// Limited-range NV12, red on the left half and blue on the right.
std::vector<uint8_t> HalvesFrame(uint32_t width, uint32_t height) {
  std::vector<uint8_t> nv12(size_t(width) * height * 3 / 2);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) nv12[size_t(y) * width + x] = x < width / 2 ? kRedYuv[0] : kBlueYuv[0];
  }
  uint8_t* uv = nv12.data() + size_t(width) * height;
  for (uint32_t row = 0; row < height / 2; ++row) {
    for (uint32_t pair = 0; pair < width / 2; ++pair) {
      const auto& colour = pair * 2 < width / 2 ? kRedYuv : kBlueYuv;
      uv[size_t(row) * width + pair * 2] = colour[1];
      uv[size_t(row) * width + pair * 2 + 1] = colour[2];
    }
  }
  return nv12;
}

// A decoder's platform buffer over NV12 bytes; every copy out is counted.
struct NativePicture {
  explicit NativePicture(uint32_t width, uint32_t height, bool readable_planes = true)
      : bytes(HalvesFrame(width, height)) {
    frame.struct_size = sizeof frame;
    frame.format = readable_planes ? SORVANE_NATIVE_FORMAT_BIPLANAR : SORVANE_NATIVE_FORMAT_PIXEL_BUFFER;
    frame.width = int32_t(width);
    frame.height = int32_t(height);
    if (readable_planes) {
      frame.plane0 = bytes.data();
      frame.plane1 = bytes.data() + size_t(width) * height;
      frame.stride0 = frame.stride1 = width;
    }
    frame.handle = this;
    frame.retain = [](void*) {};
    frame.release = [](void*) {};
    frame.copy_planes = [](void* handle, uint8_t* destination, size_t capacity) -> int32_t {
      auto* self = static_cast<NativePicture*>(handle);
      self->copies.fetch_add(1);
      if (capacity < self->bytes.size()) return -1;
      std::memcpy(destination, self->bytes.data(), self->bytes.size());
      return 0;
    };
  }
  std::vector<uint8_t> bytes;
  SorvaneNativeVideoFrame frame{};
  std::atomic<int> copies{0};
};

// A stream window's renderer as the decode thread meets it: answers from a
// script (then `result`), and every submission with its key recorded.
class RecordingRenderer : public VideoRenderer {
 public:
  struct Call {
    std::string kind;  // "native", "bytes" or "copy latest"
    std::string key;
    size_t size = 0;
  };
  bool IsAvailable() const override { return true; }
  bool IsAttached() const override { return attached.load(); }
  bool SetStreamKey(std::string) override { return false; }
  void ForgetStream(std::string_view) override {}
  int SubmitFrame(std::string_view key, const uint8_t*, size_t size, int, int, const VideoFrameTiming&,
                  FrameColour) override {
    return Record("bytes", key, size);
  }
  int OfferFrame(std::string_view key, const uint8_t*, size_t size, int, int, const VideoFrameTiming&,
                 FrameColour) override {
    return Record("offer", key, size);
  }
  int SubmitNativeFrame(std::string_view key, const SorvaneNativeVideoFrame&, const VideoFrameTiming&,
                        FrameColour) override {
    return Record("native", key, 0);
  }
  bool CopyLatestFrame(std::string_view key, std::vector<uint8_t>* out, int* width, int* height) override {
    Record("copy latest", key, 0);
    std::lock_guard lock(mutex_);
    if (last_frame.empty()) return false;
    *out = last_frame;
    *width = last_width;
    *height = last_height;
    return true;
  }
  std::vector<Call> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

  std::atomic<bool> attached{true};
  std::atomic<bool> detach_on_answer{false};
  std::atomic<int> result{kSubmitAccepted};
  std::deque<int> script;  // set before the frame is fed
  // What it still shows, for CopyLatestFrame; set before it is asked.
  std::vector<uint8_t> last_frame;
  int last_width = 0, last_height = 0;

 private:
  int Record(const char* kind, std::string_view key, size_t size) {
    std::lock_guard lock(mutex_);
    calls_.push_back({kind, std::string(key), size});
    if (detach_on_answer.load()) attached = false;
    if (script.empty()) return result.load();
    const int next = script.front();
    script.pop_front();
    return next;
  }
  std::mutex mutex_;
  std::vector<Call> calls_;
};

class ReceivedVideoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RuntimeServices services;
    services.trust = std::make_unique<testing::RecordingControllerTrust>();
    services.host_name = "unit-host";
    runtime_ = std::make_unique<GuiRuntime>(std::move(services));
    ASSERT_NE(testing::GiveRefusingServerConfig(*runtime_, dir_.Path()), nullptr);
    runtime_->SetUiWake([this] { wakes_.fetch_add(1); });
    ASSERT_EQ(runtime_->CreateConnectionPeer(), 0);
  }
  void TearDown() override {
    runtime_->BeginShutdown();
    EXPECT_TRUE(testing::WaitUntil(10s, [&] { return runtime_->ShutdownDrained(); }));
  }
  std::shared_ptr<Session> Connect(const std::string& id, bool gallery_only) {
    EXPECT_EQ(runtime_->ConnectTo(id, "hostpw", false, true, gallery_only), 0);
    std::shared_ptr<Session> session = runtime_->FindRemoteSession(id);
    EXPECT_TRUE(session);
    if (!session) return nullptr;
    session->status = 1;
    session->connected = true;
    return session;
  }
  void Attach(Session& session) {
    std::lock_guard lock(session.renderer_mutex);
    session.renderer = renderer_;
  }
  // One decoded frame, as the library delivers it.
  void Feed(Session& session, const std::string& label, uint32_t width, uint32_t height, const uint8_t* data,
            size_t size, const SorvaneNativeVideoFrame* native = nullptr) {
    SorvaneDecodedVideoFrame frame{};
    frame.data = data;
    frame.size = size;
    frame.width = int32_t(width);
    frame.height = int32_t(height);
    frame.native_frame = native;
    OnReceiveVideoFrame(&frame, session.remote_id.data(), session.remote_id.size(), label.data(), label.size(),
                        session.handler.get());
  }
  void Feed(Session& session, const std::string& label, const std::vector<uint8_t>& nv12, uint32_t width,
            uint32_t height) {
    Feed(session, label, width, height, nv12.data(), nv12.size());
  }
  void FeedNative(Session& session, const std::string& label, NativePicture& picture) {
    Feed(session, label, uint32_t(picture.frame.width), uint32_t(picture.frame.height), nullptr, 0, &picture.frame);
  }
  struct Preview {
    std::shared_ptr<const std::vector<uint8_t>> image;
    uint32_t width = 0, height = 0;
    uint64_t count = 0;
  };
  static Preview PreviewOf(Session& session) {
    std::lock_guard lock(session.preview_mutex);
    return {session.preview_image, session.preview_width, session.preview_height, session.preview_count};
  }
  static std::array<uint8_t, 4> Pixel(const Preview& p, uint32_t x, uint32_t y) {
    const size_t at = (size_t(y) * p.width + x) * 4;
    const std::vector<uint8_t>& px = *p.image;
    return {px[at], px[at + 1], px[at + 2], px[at + 3]};
  }
  struct Copies {
    bool cpu_frame = false;
    uint64_t frames_received = 0;
    uint32_t width = 0, height = 0;
  };
  static Copies CopiesOf(Session& session) {
    std::lock_guard lock(session.video_mutex);
    return {session.cpu_frame && !session.cpu_frame->empty(), session.frames_received, session.frame_width,
            session.frame_height};
  }

  testing::TempDir dir_{"bv-received-video"};
  std::unique_ptr<GuiRuntime> runtime_;
  std::shared_ptr<RecordingRenderer> renderer_ = std::make_shared<RecordingRenderer>();
  std::atomic<int> wakes_{0};
};

TEST_F(ReceivedVideoTest, TheDecodeThreadScalesEachFrameToTheTileThatAsksForIt) {
  struct Case {
    const char* name;
    uint32_t width, height;
    int32_t longest;  // the tile's request; 0: no tile wants a picture
    uint32_t preview_width, preview_height;  // 0: no preview
  };
  const Case cases[] = {
      {"1080p on a grid tile", 1920, 1080, 320, 320, 180},
      {"portrait", 1080, 1920, 320, 180, 320},
      {"a focused tile", 1920, 1080, 1280, 1280, 720},
      {"a tile larger than the frame: never enlarged", 200, 100, 320, 200, 100},
      {"an odd result is rounded down to even", 1366, 768, 500, 500, 280},
      {"a side that would vanish keeps 2 pixels", 16384, 2, 320, 320, 2},
      {"odd width: none", 1921, 1080, 320, 0, 0},
      {"odd height: none", 1920, 1081, 320, 0, 0},
      {"no tile wants it: none", 1920, 1080, 0, 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Session> session = Connect("10000000" + std::to_string(n++), true);
    ASSERT_TRUE(session);
    session->preview_size = c.longest;
    const std::vector<uint8_t> nv12 = HalvesFrame(c.width & ~1u, c.height & ~1u);
    std::vector<uint8_t> bytes(size_t(c.width) * c.height * 3 / 2 + c.width, 128);
    std::memcpy(bytes.data(), nv12.data(), std::min(bytes.size(), nv12.size()));
    Feed(*session, "Display1", c.width, c.height, bytes.data(), bytes.size());

    const Preview preview = PreviewOf(*session);
    // A gallery session without a stream window keeps no frame of its own.
    const Copies copies = CopiesOf(*session);
    EXPECT_FALSE(copies.cpu_frame);
    EXPECT_EQ(copies.frames_received, 0u);
    EXPECT_EQ(copies.width, c.width);
    EXPECT_EQ(copies.height, c.height);
    if (c.preview_width == 0) {
      EXPECT_EQ(preview.image, nullptr);
      EXPECT_EQ(preview.count, 0u);
      continue;
    }
    ASSERT_NE(preview.image, nullptr);
    EXPECT_EQ(preview.count, 1u);
    EXPECT_EQ(preview.width, c.preview_width);
    EXPECT_EQ(preview.height, c.preview_height);
    ASSERT_EQ(preview.image->size(), size_t(c.preview_width) * c.preview_height * 4);
    // The picture itself: red on the left, blue on the right, opaque.
    const auto left = Pixel(preview, preview.width / 4, preview.height / 2);
    const auto right = Pixel(preview, preview.width * 3 / 4, preview.height / 2);
    EXPECT_GT(left[0], 200);
    EXPECT_LT(left[2], 60);
    EXPECT_GT(right[2], 200);
    EXPECT_LT(right[0], 60);
    EXPECT_EQ(left[3], 255);
  }
}

TEST_F(ReceivedVideoTest, ANativeFrameTheRendererTookIsNeverCopied) {
  std::shared_ptr<Session> session = Connect("123456789", false);
  ASSERT_TRUE(session);
  Attach(*session);
  NativePicture picture(1920, 1080);

  FeedNative(*session, "Display1", picture);
  std::vector<RecordingRenderer::Call> calls = renderer_->Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, "native");
  EXPECT_EQ(calls[0].key, "Display1") << "the renderer takes frames by stream label";
  EXPECT_EQ(picture.copies.load(), 0);
  Copies copies = CopiesOf(*session);
  EXPECT_FALSE(copies.cpu_frame);
  EXPECT_EQ(copies.frames_received, 1u);
  EXPECT_EQ(copies.width, 1920u);
  EXPECT_TRUE(session->view_refresh.load());
  EXPECT_GE(wakes_.load(), 1);

  // A tile asks for pictures too: its preview is scaled from the native
  // planes where they lie, still without a copy.
  session->preview_size = 320;
  FeedNative(*session, "Display1", picture);
  EXPECT_EQ(picture.copies.load(), 0);
  Preview preview = PreviewOf(*session);
  EXPECT_EQ(preview.width, 320u);
  EXPECT_EQ(preview.height, 180u);
  EXPECT_EQ(renderer_->Take().size(), 1u);
  EXPECT_FALSE(CopiesOf(*session).cpu_frame);

  // A buffer whose planes cannot be read is copied once, for the preview only.
  NativePicture opaque(1920, 1080, false);
  FeedNative(*session, "Display1", opaque);
  EXPECT_EQ(opaque.copies.load(), 1);
  EXPECT_EQ(PreviewOf(*session).count, preview.count + 1);
  EXPECT_FALSE(CopiesOf(*session).cpu_frame);
  EXPECT_EQ(renderer_->Take().size(), 1u);

  // The window shows the second display: its label is the renderer's key,
  // and the first display, no longer shown, is copied at most once a second.
  session->preview_size = 0;
  session->selected_display = 1;
  FeedNative(*session, "Display2", picture);
  calls = renderer_->Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].key, "Display2");
  EXPECT_EQ(picture.copies.load(), 0);
  const int wakes = wakes_.load();
  FeedNative(*session, "Display1", picture);
  FeedNative(*session, "Display1", picture);
  EXPECT_TRUE(renderer_->Take().empty()) << "a display not shown never reaches the renderer";
  EXPECT_EQ(picture.copies.load(), 1);
  EXPECT_EQ(wakes_.load(), wakes) << "nor wakes the window";

  // Closing a session whose frames all went to the renderer saves the
  // renderer's last frame of the shown display, as none was copied.
  std::shared_ptr<Session> rendered = Connect("987654321", false);
  ASSERT_TRUE(rendered);
  Attach(*rendered);
  FeedNative(*rendered, "Display1", picture);
  EXPECT_EQ(renderer_->Take().size(), 1u);
  runtime_->CloseRemoteSession(rendered);
  calls = renderer_->Take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, "copy latest");
  EXPECT_EQ(calls[0].key, "Display1");
}

// The host going away ends the measuring periods and keeps the renderer's
// last picture, which was never copied, as the session's saved picture.
TEST_F(ReceivedVideoTest, AnEndedConnectionKeepsTheRenderersLastPictureAndEndsItsStatistics) {
  std::shared_ptr<Session> session = Connect("123456789", false);
  ASSERT_TRUE(session);
  Attach(*session);
  NativePicture picture(64, 32);
  FeedNative(*session, "Display1", picture);
  renderer_->Take();
  {
    std::lock_guard lock(session->video_mutex);
    ASSERT_FALSE(session->latest_frame && !session->latest_frame->empty()) << "the renderer took it";
  }
  const int64_t now = SteadyNowNs();
  {
    std::lock_guard lock(session->preview_mutex);
    session->preview_timing = VideoLatencyStats::Issue(session->preview_latency, now);
  }
  session->video_latency->RecordFrame(VideoLatencyStats::Issue(session->video_latency, now, now), now + 5000000,
                                      FramePresentKind::Displayed);
  ASSERT_TRUE(session->video_latency->AverageLatency(now + 5000000));
  renderer_->last_frame.assign(64 * 32 * 3 / 2, 7);
  renderer_->last_width = 64;
  renderer_->last_height = 32;

  OnConnectionStatus(static_cast<SorvaneConnectionStatus>(5), session->remote_id.data(), session->remote_id.size(),
                     session->handler.get());
  {
    std::lock_guard lock(session->video_mutex);
    ASSERT_TRUE(session->latest_frame);
    EXPECT_EQ(session->latest_frame->size(), 64u * 32 * 3 / 2);
    EXPECT_EQ(session->latest_frame_size[0], 64u);
    EXPECT_EQ(session->latest_frame_size[1], 32u);
    EXPECT_EQ(session->frame_width, 0u);
  }
  EXPECT_FALSE(session->video_latency->AverageLatency(now + 5000000));
  std::lock_guard lock(session->preview_mutex);
  EXPECT_FALSE(session->preview_timing.stats) << "the preview's token is released";
}

TEST_F(ReceivedVideoTest, OnlyAFrameTheRendererCouldNotTakeIsCopiedForTheWindow) {
  struct Case {
    const char* name;
    bool renderer;
    bool attached_after;  // the renderer's state once it answered
    std::deque<int> answers;
    bool native;
    std::vector<std::string> submissions;  // kind of each call
    int native_copies;
    bool cpu_copy;
    uint64_t frames_received;
  };
  const Case cases[] = {
      {"bytes taken", true, true, {kSubmitAccepted}, false, {"bytes"}, 0, false, 1},
      {"native taken", true, true, {kSubmitAccepted}, true, {"native"}, 0, false, 1},
      {"dropped by a busy renderer", true, true, {kSubmitBusy}, true, {"native"}, 0, false, 0},
      {"refused while still attached", true, true, {kSubmitFailed}, false, {"bytes"}, 0, false, 0},
      {"refused, then detached", true, false, {kSubmitFailed}, false, {"bytes"}, 0, true, 1},
      {"a native buffer refused goes in as bytes", true, true, {kSubmitFailed, kSubmitAccepted}, true,
       {"native", "bytes"}, 1, false, 1},
      {"another stream (a switch not followed yet)", true, true, {kSubmitOtherStream}, true, {"native"}, 1, true, 1},
      {"no renderer", false, true, {}, true, {}, 1, true, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Session> session = Connect("20000000" + std::to_string(n++), false);
    ASSERT_TRUE(session);
    renderer_->attached = true;
    renderer_->script = c.answers;
    if (c.renderer) Attach(*session);
    NativePicture picture(1280, 720);
    session->view_refresh = false;
    // A renderer detached on the main thread while it answered.
    renderer_->detach_on_answer = !c.attached_after;
    if (c.native) {
      FeedNative(*session, "Display1", picture);
    } else {
      Feed(*session, "Display1", HalvesFrame(1280, 720), 1280, 720);
    }
    std::vector<std::string> kinds;
    for (const RecordingRenderer::Call& call : renderer_->Take()) {
      kinds.push_back(call.kind);
      EXPECT_EQ(call.key, "Display1");
    }
    EXPECT_EQ(kinds, c.submissions);
    EXPECT_EQ(picture.copies.load(), c.native ? c.native_copies : 0);
    const Copies copies = CopiesOf(*session);
    EXPECT_EQ(copies.cpu_frame, c.cpu_copy);
    EXPECT_EQ(copies.frames_received, c.frames_received);
    EXPECT_EQ(session->view_refresh.load(), c.frames_received > 0) << "the window wakes for what it can show";
  }
}

// Every frame for the stream window, also one of a display the window does
// not show, is numbered in the session's video statistics and counts as an
// arrival of its measuring period; a gallery session without a window
// numbers none.
TEST_F(ReceivedVideoTest, EveryFrameForTheStreamWindowCarriesATokenOfItsVideoLatency) {
  struct Case {
    const char* name;
    bool gallery_only;
    int32_t shown_display;
    bool renderer;
    bool token;
  };
  const Case cases[] = {
      {"the shown display, copied", false, 0, false, true},
      {"the shown display, taken by the renderer", false, 0, true, true},
      {"a display the window does not show", false, 1, false, true},
      {"a display the window does not show, beside a renderer", false, 1, true, true},
      {"a gallery session without a window", true, 0, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Session> session = Connect("30000000" + std::to_string(n++), c.gallery_only);
    ASSERT_TRUE(session);
    session->selected_display = c.shown_display;
    renderer_->result = kSubmitAccepted;
    if (c.renderer) Attach(*session);
    session->video_latency->SetActive(true, c.shown_display, SteadyNowNs());
    Feed(*session, "Display1", HalvesFrame(64, 32), 64, 32);
    renderer_->Take();

    VideoFrameTiming timing;
    {
      std::lock_guard lock(session->video_mutex);
      timing = session->latest_frame_timing;
    }
    const uint64_t arrivals = session->video_latency->Read().stage_counts[kStageReceived];
    if (c.token) {
      EXPECT_EQ(timing.stats, session->video_latency);
      EXPECT_EQ(timing.frame_number, 1u);
      EXPECT_EQ(arrivals, 1u);
    } else {
      EXPECT_FALSE(timing.stats);
      EXPECT_EQ(arrivals, 0u);
    }
  }
}

// A still host desktop sends its picture again once a second: each repeat
// is swapped in, counted and shown like a new frame, and so is the change
// after it.
TEST_F(ReceivedVideoTest, ARepeatedPictureIsTakenAndShownLikeANewOne) {
  std::shared_ptr<Session> session = Connect("123456789", false);
  ASSERT_TRUE(session);
  const std::vector<uint8_t> still = HalvesFrame(64, 32);
  std::vector<uint8_t> changed = still;
  changed[0] = 200;
  const std::vector<uint8_t>* const pictures[] = {&still, &still, &still, &changed};
  uint64_t count = 0;
  for (const std::vector<uint8_t>* picture : pictures) {
    SCOPED_TRACE(count);
    session->view_refresh = false;
    const int wakes = wakes_.load();
    Feed(*session, "Display1", *picture, 64, 32);
    ++count;
    EXPECT_TRUE(session->view_refresh.load()) << "the window draws it";
    EXPECT_GT(wakes_.load(), wakes);
    std::lock_guard lock(session->video_mutex);
    EXPECT_EQ(session->frames_received, count);
    ASSERT_TRUE(session->cpu_frame);
    EXPECT_EQ(*session->cpu_frame, *picture);
    EXPECT_EQ(session->latest_frame, session->cpu_frame);
    EXPECT_EQ(session->latest_frame_timing.frame_number, count);
  }
}

// What the host announced and confirmed on a session of this installation,
// as its messages and connection reports arrive through the callbacks.
class ControllerSessionTest : public ReceivedVideoTest {
 protected:
  static void Data(Session& session, const std::string& label, const std::string& text) {
    OnReceiveDataBuffer(text.data(), text.size(), session.remote_id.data(), session.remote_id.size(), label.data(),
                        label.size(), session.handler.get());
  }
  static void Status(Session& session, int32_t status) {
    OnConnectionStatus(static_cast<SorvaneConnectionStatus>(status), session.remote_id.data(),
                       session.remote_id.size(), session.handler.get());
  }
};

// A preview acknowledgement counts only in a version this side knows, for
// an ID a request can carry, with a plain yes or no.
TEST_F(ControllerSessionTest, APreviewAcknowledgementCountsOnlyInAWellFormedEnvelope) {
  std::shared_ptr<Session> session = Connect("123456789", false);
  ASSERT_TRUE(session);
  session->supports_larvion_preview = true;
  {
    std::lock_guard lock(session->video_settings_lock);
    for (uint32_t id : {5u, 6u, 7u}) session->pending_previews.push_back({id, 15, 30});
    session->confirmed_frame_rate_known = true;
  }
  const char* const refused[] = {
      R"({"type":"larvion_preview_status","version":3,"request_id":6,"accepted":true})",
      R"({"type":"larvion_preview_status","version":0,"request_id":6,"accepted":true})",
      R"({"type":"larvion_preview_status","request_id":6,"accepted":true})",
      R"({"type":"larvion_preview_status","version":"1","request_id":6,"accepted":true})",
      R"({"type":"larvion_preview_status","version":1.0,"request_id":6,"accepted":true})",
      R"({"type":"larvion_preview_status","version":1,"request_id":0,"accepted":true})",
      R"({"type":"larvion_preview_status","version":1,"request_id":4294967296,"accepted":true})",
      R"({"type":"larvion_preview_status","version":1,"request_id":6,"accepted":1})",
  };
  for (const char* text : refused) {
    Data(*session, "control_data", text);
    std::lock_guard lock(session->video_settings_lock);
    EXPECT_EQ(session->acked_preview_id, 0u) << text;
    EXPECT_FALSE(session->acked_preview_accepted) << text;
    EXPECT_EQ(session->pending_previews.size(), 3u) << text;
    EXPECT_TRUE(session->confirmed_frame_rate_known) << text;
  }
  Data(*session, "control_data", R"({"type":"larvion_preview_status","version":2,"request_id":6,"accepted":true})");
  std::lock_guard lock(session->video_settings_lock);
  EXPECT_EQ(session->acked_preview_id, 6u);
  EXPECT_TRUE(session->acked_preview_accepted);
  ASSERT_EQ(session->pending_previews.size(), 1u);
  EXPECT_EQ(session->pending_previews.front().request_id, 7u);
  EXPECT_EQ(session->confirmed_frame_rate, 30);
}

// Once the connection ended, nothing the host announced or confirmed
// outlives it: input and the window's pace wait for the next host's word.
// Gathering again on a live connection keeps it all.
TEST_F(ControllerSessionTest, AnEndedConnectionForgetsTheHostsCapabilitiesAndConfirmations) {
  const struct {
    int32_t status;
    bool ended;
  } cases[] = {{2, false}, {3, true}, {4, true}, {5, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::shared_ptr<Session> session = Connect("30000000" + std::to_string(n++), false);
    ASSERT_TRUE(session);
    RemoteAction info = MakeHostInfoAction("host", {{"Screen", 0, 0, 1920, 1080}}, true, "1.7.9", 3);
    info.host_info.supports_text_input = true;
    info.host_info.supports_relative_mouse = true;
    info.host_info.supports_precise_wheel = true;
    info.host_info.supports_larvion_preview = true;
    Data(*session, "control_data", SerializeRemoteAction(info));
    ASSERT_TRUE(session->text_input_enabled.load()) << "a Linux host types text";
    {
      std::lock_guard lock(session->video_settings_lock);
      session->pending_previews.push_back({5, 15, 30});
    }
    Data(*session, "control_data", R"({"type":"larvion_preview_status","version":1,"request_id":5,"accepted":true})");
    {
      std::lock_guard lock(session->video_settings_lock);
      ASSERT_TRUE(session->confirmed_frame_rate_known);
      ASSERT_TRUE(session->confirmed_preview_fps_known);
    }
    {
      std::lock_guard lock(session->cursor_lock);
      session->cursor_images.push_front({42, std::make_shared<CapturedCursorImage>()});
    }

    Status(*session, c.status);
    EXPECT_EQ(session->text_input_enabled.load(), !c.ended);
    EXPECT_EQ(session->supports_relative_mouse.load(), !c.ended);
    EXPECT_EQ(session->supports_precise_wheel.load(), !c.ended);
    EXPECT_EQ(session->FindCursorImage(42) != nullptr, !c.ended);
    std::lock_guard lock(session->video_settings_lock);
    EXPECT_EQ(session->confirmed_frame_rate_known, !c.ended);
    EXPECT_EQ(session->confirmed_frame_rate, c.ended ? 0 : 30);
    EXPECT_EQ(session->confirmed_preview_fps_known, !c.ended);
    EXPECT_EQ(session->confirmed_preview_fps, c.ended ? 0 : 15);
  }
}

}  // namespace
}  // namespace brennvale
