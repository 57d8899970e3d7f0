// Frames of detached display windows: which frames a window takes, how its
// renderer's answers decide the buffers, and the routing by stream label.

#include "runtime/display_window_frames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace brennvale::gui_detail {
namespace {

// Logs each hand-over as text and answers with a preset result. Native and plain frames have
// separate answers, so a test can fail one path and accept the other.
class FakeRenderer : public DisplayFrameRenderer {
 public:
  bool IsAttached() const override { return attached; }
  int SubmitNativeFrame(const SorvaneNativeVideoFrame&, const std::string& source) override {
    calls.push_back("native " + source);
    return next_result(true);
  }
  int SubmitFrame(const uint8_t* nv12, size_t size, uint32_t width, uint32_t height, const std::string& source) override {
    // The bytes are copied because Submit may reuse its buffer for a later frame.
    last_bytes.assign(nv12, nv12 + size);
    calls.push_back("frame " + source + " " + std::to_string(width) + "x" + std::to_string(height) + " " +
                    std::to_string(size));
    return next_result(false);
  }

  bool attached = false;
  // The answer to a native frame, and to a plain one.
  int native_result = kStored;
  int frame_result = kStored;
  std::vector<std::string> calls;
  std::vector<uint8_t> last_bytes;

 private:
  int next_result(bool native) const { return native ? native_result : frame_result; }
};

// The renderer and the counter are declared before the frame because members are initialised in
// that order and the frame's constructor takes the renderer. The notifier captures this, so a
// Window must stay where it was built.
struct Window {
  explicit Window(std::shared_ptr<FakeRenderer> r = nullptr)
      : renderer(std::move(r)),
        frame("Display2", renderer, std::make_shared<std::function<void()>>([this] { ++notified; })) {}
  std::shared_ptr<FakeRenderer> renderer;
  int notified = 0;
  DisplayWindowFrame frame;

  uint64_t Count() {
    std::lock_guard lock(frame.mutex);
    return frame.frame_count;
  }
  // Returns a share of the buffer. While the caller keeps it, the use count stays above one and
  // Submit will not write into it.
  DisplayFrameBuffer Front() {
    std::lock_guard lock(frame.mutex);
    return frame.front;
  }
};

// The frame points into bytes, so the Picture must outlive each Submit that reads it, and a copy
// would still point at the source's buffer.
struct Picture {
  Picture(uint32_t w, uint32_t h, uint8_t value) : bytes(static_cast<size_t>(w) * h * 3 / 2, value) {
    frame.data = bytes.data();
    frame.size = bytes.size();
    frame.width = w;
    frame.height = h;
  }
  std::vector<uint8_t> bytes;
  SorvaneVideoFrame frame{};
};

// The window's renderer and copy take limited-range BT.601: a full-range
// picture reaches either only after conversion (white 255 becomes 235).
TEST(DisplayWindowFrameTest, PictureOfAnotherColourIsConvertedFirst) {
  // Four luma and two chroma bytes of a 2 x 2 picture. Full-range white becomes 16 + 219 = 235,
  // and neutral chroma stays at 128.
  const std::vector<uint8_t> converted = {235, 235, 235, 235, 128, 128};
  Picture white(2, 2, 255);
  white.bytes[4] = white.bytes[5] = 128;
  Window copy_only;
  copy_only.frame.Submit(white.frame, FrameColour{1, 0});
  ASSERT_NE(copy_only.Front(), nullptr);
  EXPECT_EQ(*copy_only.Front(), converted);
  EXPECT_EQ(white.bytes[0], 255) << "the decoder's picture is left alone";

  auto renderer = std::make_shared<FakeRenderer>();
  renderer->attached = true;
  Window shown(renderer);
  shown.frame.Submit(white.frame, FrameColour{1, 0});
  // A single call, because a picture that needs conversion skips the direct hand-over and goes in
  // once as the converted copy.
  EXPECT_EQ(renderer->calls, std::vector<std::string>{"frame Display2 2x2 6"});
  EXPECT_EQ(renderer->last_bytes, converted);
  // Limited BT.601 goes straight in.
  shown.frame.Submit(white.frame);
  EXPECT_EQ(renderer->last_bytes, white.bytes);
  EXPECT_EQ(shown.Count(), 2u);
}

TEST(DisplayWindowFrameTest, TakesOnlyFramesOfAUsableSize) {
  struct Case {
    const char* name;
    uint32_t width, height;
    size_t trim;  // bytes short of NV12
    bool taken;
  };
  // 16386 is even, so that row fails on the side limit alone, while 1921 fails for being odd. The
  // short row has 6143 of the 6144 bytes that 64 x 64 needs.
  const std::vector<Case> cases = {
      {"1920 x 1080", 1920, 1080, 0, true},   {"1921 x 1080", 1921, 1080, 0, false},
      {"height 0", 640, 0, 0, false},         {"16386 x 2", 16386, 2, 0, false},
      {"16384 x 2", 16384, 2, 0, true},       {"one byte short", 64, 64, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window window;
    Picture picture(c.width, c.height, 7);
    picture.frame.size -= c.trim;
    window.frame.Submit(picture.frame);
    EXPECT_EQ(window.Count(), c.taken ? 1u : 0u);
    EXPECT_EQ(window.notified, c.taken ? 1 : 0);
    EXPECT_EQ(window.frame.frame_ready.load(), c.taken);
  }
}

TEST(DisplayWindowFrameTest, WithoutARendererEveryFrameSwapsInTheNewestCopy) {
  Window window;
  Picture first(64, 32, 1);
  window.frame.Submit(first.frame);
  const DisplayFrameBuffer held = window.Front();  // the window code still reads it
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)[0], 1);
  Picture second(64, 32, 2);
  window.frame.Submit(second.frame);
  Picture third(64, 32, 3);
  // After the second frame the back buffer is the one that held still shares. The third Submit
  // sees a use count of two and allocates a new buffer, which is why held keeps its 1.
  window.frame.Submit(third.frame);
  EXPECT_EQ((*window.Front())[0], 3);
  EXPECT_EQ((*held)[0], 1);  // not overwritten while shared
  EXPECT_EQ(window.Count(), 3u);
  {
    std::lock_guard lock(window.frame.mutex);
    EXPECT_EQ(window.frame.width, 64u);
    EXPECT_EQ(window.frame.height, 32u);
  }
  // A minimised window takes nothing, its last frame ages.
  window.frame.accepting = false;
  window.frame.Submit(first.frame);
  EXPECT_EQ(window.Count(), 3u);
  EXPECT_EQ((*window.Front())[0], 3);
}

TEST(DisplayWindowFrameTest, TheRenderersAnswerDecidesTheBuffers) {
  struct Case {
    const char* name;
    int frame_result;
    bool counted;
    bool front;  // a CPU copy is left to draw
  };
  const std::vector<Case> cases = {
      {"stored", DisplayFrameRenderer::kStored, true, false},
      {"other source", DisplayFrameRenderer::kOtherSource, false, false},
      {"busy", DisplayFrameRenderer::kDropped, false, false},
      {"failed", DisplayFrameRenderer::kFailed, true, true},
      // Taken without a CPU copy: the (empty) back buffer is swapped in.
      {"unknown answer", 9, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto renderer = std::make_shared<FakeRenderer>();
    renderer->attached = true;
    renderer->frame_result = c.frame_result;
    Window window(renderer);
    Picture picture(64, 32, 5);
    window.frame.Submit(picture.frame);
    EXPECT_EQ(window.Count(), c.counted ? 1u : 0u);
    EXPECT_EQ(window.notified, c.counted ? 1 : 0);
    EXPECT_EQ(window.Front() != nullptr, c.front);
    // A failed hand-over is tried once more with the CPU copy.
    const size_t expected_calls = c.frame_result == DisplayFrameRenderer::kFailed ? 2 : 1;
    ASSERT_EQ(renderer->calls.size(), expected_calls);
    // 64 x 32 x 3 / 2 = 3072 bytes.
    EXPECT_EQ(renderer->calls.front(), "frame Display2 64x32 3072");
  }
}

// A native frame whose handle is the object itself, so the static Copy callback can find its
// settings again. The descriptor pointers refer to this object, which must therefore stay in
// place.
struct NativePicture {
  static int32_t Copy(void* handle, uint8_t* destination, size_t capacity) {
    auto* self = static_cast<NativePicture*>(handle);
    if (self->fail) return -1;
    std::fill(destination, destination + capacity, self->value);
    return 0;
  }
  NativePicture(int32_t w, int32_t h) {
    // Submit wants at least 80 here; the descriptor with 79 further down is just under that limit.
    native.struct_size = sizeof native;
    native.width = w;
    native.height = h;
    native.handle = this;
    native.copy_planes = &Copy;
    frame.native_frame = &native;
  }
  SorvaneNativeVideoFrame native{};
  SorvaneVideoFrame frame{};
  bool fail = false;
  uint8_t value = 9;
};

TEST(DisplayWindowFrameTest, NativeFramesGoToTheRendererOrAreCopied) {
  auto renderer = std::make_shared<FakeRenderer>();
  renderer->attached = true;
  Window window(renderer);
  NativePicture native(32, 16);
  window.frame.Submit(native.frame);
  EXPECT_EQ(renderer->calls, std::vector<std::string>{"native Display2"});
  EXPECT_EQ(window.Count(), 1u);
  EXPECT_FALSE(window.Front());

  // The renderer fails it: the copy is drawn; a failing copy changes nothing.
  renderer->native_result = DisplayFrameRenderer::kFailed;
  // Both answers must fail for a copy to reach the front. If the plain hand-over were stored, the
  // renderer would own the picture and front would be empty.
  renderer->frame_result = DisplayFrameRenderer::kFailed;
  window.frame.Submit(native.frame);
  ASSERT_TRUE(window.Front());
  EXPECT_EQ(window.Front()->size(), 32u * 16 * 3 / 2);
  EXPECT_EQ((*window.Front())[0], 9);
  native.fail = true;
  // The renderer still refuses native frames, so Submit reaches the copy, gets -1 and returns
  // before counting: the count stays at 2.
  window.frame.Submit(native.frame);
  EXPECT_EQ(window.Count(), 2u);

  // An unusable descriptor is ignored.
  NativePicture small(32, 16);
  small.native.struct_size = 79;
  window.frame.Submit(small.frame);
  NativePicture no_copy(32, 16);
  no_copy.native.copy_planes = nullptr;
  window.frame.Submit(no_copy.frame);
  EXPECT_EQ(window.Count(), 2u);
  EXPECT_EQ(window.notified, 2);
}

TEST(DisplayWindowFrameSetTest, RoutesFramesByLabel) {
  DisplayWindowFrameSet set;
  Picture picture(64, 32, 4);
  // No display windows: everything is for the stream window.
  for (const char* label : {"Display1", "Display2", "Display3"}) EXPECT_TRUE(set.Route(label, 0, picture.frame));

  int woken = 0;
  auto notifier = std::make_shared<std::function<void()>>([&] { ++woken; });
  const std::shared_ptr<DisplayWindowFrame> second = set.Acquire(1, notifier);
  EXPECT_EQ(second->name, "Display2");
  EXPECT_EQ(set.Acquire(1, nullptr), second);  // the same object, its notifier kept
  EXPECT_TRUE(set.Active());
  // False because display 0 is shown and its label is Display1; the window for Display2 has still
  // received the frame.
  EXPECT_FALSE(set.Route("Display2", 0, picture.frame));
  EXPECT_TRUE(set.Route("Display1", 0, picture.frame));
  EXPECT_FALSE(set.Route("Display3", 0, picture.frame));
  // A label without a number equals neither a window's label nor that of the shown display.
  EXPECT_FALSE(set.Route("Display", 0, picture.frame));
  {
    std::lock_guard lock(second->mutex);
    EXPECT_EQ(second->frame_count, 1u);
  }
  EXPECT_EQ(woken, 1);

  // The last window closed: still active until cleared.
  set.Remove(1);
  EXPECT_TRUE(set.Active());
  EXPECT_FALSE(set.Route("Display2", 0, picture.frame));
  EXPECT_EQ(woken, 1);
  set.Clear();
  EXPECT_FALSE(set.Active());
  // With the set inactive, Route returns before comparing labels, so even a display that is not
  // shown goes to the stream window.
  EXPECT_TRUE(set.Route("Display2", 0, picture.frame));
}

}  // namespace
}  // namespace brennvale::gui_detail
