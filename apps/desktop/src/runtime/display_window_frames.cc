/*
 * Decides for each received frame whether a detached window takes it, and whether the picture goes
 * to the window's renderer or into an NV12 copy swapped to the front. Route finds the window by
 * stream label under the set's mutex, releases it, then calls Submit, which works under the
 * frame's own mutex. The notifier runs after both are released, so its callback may lock either
 * one. Until the first Acquire and again after Clear, Route passes every frame on to the stream
 * window.
 */
#include "runtime/display_window_frames.h"

#include <cstring>
#include <utility>

namespace brennvale {
namespace gui_detail {

void DisplayWindowFrame::Submit(const SorvaneVideoFrame& frame, FrameColour colour) {
  if (!accepting.load()) return;
  const auto now = std::chrono::steady_clock::now();
  const SorvaneNativeVideoFrame* native = frame.native_frame;
  uint32_t w = frame.width;
  uint32_t h = frame.height;
  if (native) {
    if (native->struct_size < 80 || !native->handle || !native->copy_planes) return;
    if (native->width < 0 || native->height < 0) return;
    w = static_cast<uint32_t>(native->width);
    h = static_cast<uint32_t>(native->height);
  }
  // NV12 halves the chroma in both directions, so odd sides cannot be stored.
  if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide || w % 2 != 0 || h % 2 != 0) return;
  // Full-size luma plus half as many chroma bytes: 64 x 32 gives 2048 + 1024 = 3072.
  const size_t n = static_cast<size_t>(w) * h * 3 / 2;
  if (!native && (!frame.data || frame.size < n)) return;
  // Native copies come out normalised already.
  const bool convert = !native && colour != FrameColour{};
  {
    std::lock_guard lock(mutex);
    const bool attached = renderer && renderer->IsAttached();
    int result = DisplayFrameRenderer::kFailed;
    if (attached && !convert) {
      result = native ? renderer->SubmitNativeFrame(*native, name) : renderer->SubmitFrame(frame.data, n, w, h, name);
    }
    // kFailed is also the starting value, so this branch runs without an attached renderer and for
    // pictures to convert, not just after a failed submission.
    if (result == DisplayFrameRenderer::kFailed) {
      // The CPU copy; a buffer the window still reads is left to it.
      if (!back_ || back_.use_count() > 1) back_ = std::make_shared<std::vector<uint8_t>>();
      back_->resize(n);
      if (native) {
        // Returning here leaves front, the counters and frame_ready as they were.
        if (native->copy_planes(native->handle, back_->data(), n) != 0) return;
      } else {
        std::memcpy(back_->data(), frame.data, n);
        if (convert) {
          SorvaneNormalizeNv12Colors(static_cast<uint8_t>(colour.full_range), static_cast<uint8_t>(colour.bt709),
                                     back_->data(), static_cast<int32_t>(w), static_cast<int32_t>(h));
        }
      }
      // -1 matches no named result, so with no renderer attached the copy is swapped in below.
      result = attached ? renderer->SubmitFrame(back_->data(), n, w, h, name) : -1;
    }
    if (result == DisplayFrameRenderer::kOtherSource || result == DisplayFrameRenderer::kDropped) return;
    if (result == DisplayFrameRenderer::kStored) {
      front.reset();
    } else {
      std::swap(front, back_);
    }
    width = w;
    height = h;
    ++frame_count;
    last_frame_time = now;
  }
  MarkFrameReady();
}

void DisplayWindowFrame::MarkFrameReady() {
  frame_ready.store(true);
  if (notifier_) (*notifier_)();
}

std::shared_ptr<DisplayWindowFrame> DisplayWindowFrameSet::Acquire(int32_t display_index,
                                                                   DisplayWindowFrame::Notifier notifier) {
  const std::string label = Label(display_index);
  std::shared_ptr<DisplayWindowFrame> frame;
  {
    std::lock_guard lock(mutex_);
    std::shared_ptr<DisplayWindowFrame>& slot = frames_[label];
    if (!slot) {
      // Used for an empty slot alone: a repeated Acquire returns the existing object and ignores
      // the notifier passed with it.
      slot = std::make_shared<DisplayWindowFrame>(label, renderer_factory_ ? renderer_factory_() : nullptr,
                                                  std::move(notifier));
    }
    frame = slot;
  }
  active_.store(true);
  return frame;
}

void DisplayWindowFrameSet::Remove(int32_t display_index) {
  std::lock_guard lock(mutex_);
  frames_.erase(Label(display_index));
}

void DisplayWindowFrameSet::Clear() {
  {
    std::lock_guard lock(mutex_);
    frames_.clear();
  }
  active_.store(false);
}

bool DisplayWindowFrameSet::Route(const std::string& label, int32_t shown_display, const SorvaneVideoFrame& frame,
                                  FrameColour colour) {
  if (!active_.load()) return true;
  std::shared_ptr<DisplayWindowFrame> window;
  {
    std::lock_guard lock(mutex_);
    const auto it = frames_.find(label);
    if (it != frames_.end()) window = it->second;
  }
  // Outside the set's lock: a frame's lock is never held with it.
  if (window) window->Submit(frame, colour);
  // Independent of the window lookup, so one frame can go to both windows.
  return label == Label(shown_display);
}

}  // namespace gui_detail
}  // namespace brennvale
