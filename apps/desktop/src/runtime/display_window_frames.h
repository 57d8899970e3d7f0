#pragma once

// Frames for the detached display windows of a controller-side session.
// The decode thread routes each received frame by its stream label: a
// display shown in a window of its own gets it (straight into that
// window's renderer when it takes it, else as an NV12 copy in a double
// buffer), and only the display the stream window shows goes on there.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "rtc/sorvane.h"
#include "thread_annotations/thread_annotations.h"
#include "video_frames/frame_colour.h"

namespace brennvale {
namespace gui_detail {

// What a display window presents with; the window code supplies it.
class DisplayFrameRenderer {
 public:
  // Results of the submissions.
  static constexpr int kStored = 0;
  static constexpr int kOtherSource = 1;
  static constexpr int kDropped = 2;
  static constexpr int kFailed = 3;

  virtual ~DisplayFrameRenderer() = default;
  virtual bool IsAttached() const = 0;
  virtual int SubmitNativeFrame(const SorvaneNativeVideoFrame& frame, const std::string& source) = 0;
  virtual int SubmitFrame(const uint8_t* nv12, size_t size, uint32_t width, uint32_t height,
                          const std::string& source) = 0;
};

using DisplayFrameBuffer = std::shared_ptr<std::vector<uint8_t>>;

class DisplayWindowFrame {
 public:
  using Notifier = std::shared_ptr<std::function<void()>>;
  static constexpr uint32_t kMaxSide = 16384;

  DisplayWindowFrame(std::string name, std::shared_ptr<DisplayFrameRenderer> renderer, Notifier notifier)
      : name(std::move(name)), renderer(std::move(renderer)), notifier_(std::move(notifier)) {}

  // Decode thread. The window's renderer and copy take limited-range
  // BT.601, so a picture of another colour is converted in the copy.
  void Submit(const SorvaneVideoFrame& frame, FrameColour colour = {});
  void MarkFrameReady();

  const std::string name;  // "Display" + the display index + 1
  const std::shared_ptr<DisplayFrameRenderer> renderer;  // may be null
  // Kept by the window code: true exactly while the window is visible.
  std::atomic<bool> accepting{true};
  // Set for every frame taken; the window code clears it when it presents.
  std::atomic<bool> frame_ready{false};

  std::mutex mutex;
  DisplayFrameBuffer front GUARDED_BY(mutex);  // empty after the renderer took a frame
  uint32_t width GUARDED_BY(mutex) = 0;
  uint32_t height GUARDED_BY(mutex) = 0;
  uint64_t frame_count GUARDED_BY(mutex) = 0;
  std::chrono::steady_clock::time_point last_frame_time GUARDED_BY(mutex){};

 private:
  const Notifier notifier_;
  DisplayFrameBuffer back_ GUARDED_BY(mutex);
};

class DisplayWindowFrameSet {
 public:
  using RendererFactory = std::function<std::shared_ptr<DisplayFrameRenderer>()>;

  // How frame objects get their renderer; none: CPU copies only. Main thread.
  void SetRendererFactory(RendererFactory factory) { renderer_factory_ = std::move(factory); }

  // Main thread.
  std::shared_ptr<DisplayWindowFrame> Acquire(int32_t display_index, DisplayWindowFrame::Notifier notifier);
  void Remove(int32_t display_index);
  void Clear();
  bool Active() const { return active_.load(); }
  // The label of a remote display's stream ("Display1" for index 0).
  static std::string Label(int32_t display_index) { return "Display" + std::to_string(display_index + 1); }

  // Decode thread: hands the frame to the window showing its label and
  // tells whether it is also for the stream window.
  bool Route(const std::string& label, int32_t shown_display, const SorvaneVideoFrame& frame,
             FrameColour colour = {});

 private:

  std::atomic<bool> active_{false};
  RendererFactory renderer_factory_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<DisplayWindowFrame>> frames_ GUARDED_BY(mutex_);
};

}  // namespace gui_detail
}  // namespace brennvale
