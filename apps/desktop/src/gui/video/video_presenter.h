#pragma once

// Puts decoded video into a toolkit window one of two ways: through the X11
// renderer's video window (which then draws every frame itself; beneath the
// toolkit window under a compositing manager, else above it with the
// window's overlays cut out of its shape), or, with no usable renderer or
// while it is not attached, by converting each NV12 frame to an image on
// the main thread, scaled down to the window, never up. One per stream
// window and per detached display window; main thread only.

#include <libyuv/convert_argb.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gui/ui_runtime/ui_value.h"
#include "video_frames/nv12_scale.h"
#include "logging/app_logger.h"
#include "platform/linux/video/gl_video_renderer.h"
#include "video_frames/video_latency.h"
#include "video_frames/video_renderer.h"

namespace brennvale {

// A decoded frame as the session keeps it for the window.
struct PresentedFrame {
  std::shared_ptr<std::vector<uint8_t>> bytes;  // NV12
  int width = 0;
  int height = 0;
  const void* identity = nullptr;  // changes with every decoded frame
  VideoFrameTiming timing;
};

// The CPU path's size for a frame in a window: scaled down to fit, even,
// at least 2, never above the frame's own (even) size.
inline std::pair<int, int> CpuTargetSize(int frame_width, int frame_height, int window_width, int window_height) {
  const int even_w = frame_width & ~1, even_h = frame_height & ~1;
  if (window_width < 1 || window_height < 1 || frame_width < 1 || frame_height < 1) return {even_w, even_h};
  const double g = std::min({double(window_height) / frame_height, double(window_width) / frame_width, 1.0});
  const auto fit = [](double v, int limit) { return std::min(std::max(int(std::floor(v)) & ~1, 2), limit); };
  return {fit(g * frame_width, even_w), fit(g * frame_height, even_h)};
}

template <typename Window>
class VideoPresenter {
 public:
  static constexpr int kAttachAttempts = 30;
  // The toolkit window's X window, 0 while it has none.
  using NativeViewOf = std::function<unsigned long(Window&)>;

  VideoPresenter(std::shared_ptr<VideoRenderer> renderer, std::string stream_key, NativeViewOf native_view,
                 bool manage_title_bar = true)
      : renderer_(std::move(renderer)),
        stream_key_(std::move(stream_key)),
        native_view_(std::move(native_view)),
        manage_title_bar_(manage_title_bar) {}

  void Bind(std::shared_ptr<Window> window, std::function<void()> on_attached) {
    window_ = std::move(window);
    if (renderer_) renderer_->SetStreamKey(stream_key_);
    on_attached_ = std::move(on_attached);
    window_->set_native_video_attached(false);
    attach_attempts_ = kAttachAttempts;
    skip_next_attach_ = true;
    // A video window above must take a new shape when an overlay comes or
    // goes, new frames or not: a still desktop sends none. The overlays are
    // read only then, not on every frame.
    overlays_changed_ = true;
    if constexpr (requires(Window& w) { w.on_overlays_changed(std::function<void()>{}); }) {
      window_->on_overlays_changed([this] { overlays_changed_ = true; });
    }
    under_dialog_ = false;
  }

  // The attached video window lies above the toolkit's drawing (no
  // compositing manager) rather than beneath it.
  bool VideoWindowAbove() {
    GlVideoRenderer* gl = Gl();
    return gl && gl->placement() == GlVideoRenderer::Placement::kAbove;
  }

  // Once per tick: true only on the tick the video window was attached.
  bool EnsureAttached() {
    if (!window_ || attach_attempts_ <= 0) return false;
    if (skip_next_attach_) {
      skip_next_attach_ = false;
      return false;
    }
    GlVideoRenderer* gl = Gl();
    if (!gl || !gl->IsAvailable()) {
      attach_attempts_ = 0;
      window_->set_native_video_attached(false);
      return false;
    }
    if (gl->IsSurfaceAttached()) {
      attach_attempts_ = 0;
      return false;
    }
    if (const unsigned long view = native_view_ ? native_view_(*window_) : 0) {
      window_->set_native_video_attached(true);
      // Without a compositing manager a window beneath would be hidden.
      const auto placement = gl->CompositorRuns() ? GlVideoRenderer::Placement::kBeneath
                                                  : GlVideoRenderer::Placement::kAbove;
      if (gl->Attach(view, on_attached_, manage_title_bar_, placement)) {
        attach_attempts_ = 0;
        overlays_changed_ = true;
        last_presented_ = last_submitted_ = nullptr;
        if (renderer_->SetStreamKey(stream_key_) && on_attached_) on_attached_();
        return true;
      }
      window_->set_native_video_attached(false);
    }
    if (--attach_attempts_ == 0) {
      window_->set_native_video_attached(false);
      BV_LOG_WARN("Unable to attach the GL video surface; using CPU rendering");
    }
    return false;
  }

  // The presented size (width in the low 32 bits) and whether a new frame
  // was shown. A window with a picture flag is told whether its stream's
  // picture shows; a pass that changed nothing leaves the flag alone.
  std::pair<uint64_t, bool> Present(const PresentedFrame& frame) {
    if (!window_) return {0, false};
    GlVideoRenderer* gl = Gl();
    if (gl && gl->IsAttached()) {
      if (frame.bytes && frame.width > 0 && frame.height > 0 && frame.identity != last_submitted_) {
        const int r = gl->OfferFrame(stream_key_, frame.bytes->data(), frame.bytes->size(), frame.width,
                                     frame.height, frame.timing);
        if (r == kSubmitAccepted || r == kSubmitBusy) last_submitted_ = frame.identity;
      }
      const float offset = window_->get_video_top_offset();
      const bool overlays_changed = overlays_changed_;
      if (gl->placement() == GlVideoRenderer::Placement::kAbove && (overlays_changed_ || offset != overlays_offset_)) {
        gl->SetOverlayRects(OverlayRects(offset));
        overlays_offset_ = offset;
      }
      overlays_changed_ = false;
      // The offset is in the window's logical length; the renderer places
      // its video window in the host's pixels.
      const double scale = std::max(window_->window().scale_factor(), 0.01f);
      const PresentResult result = gl->Present(stream_key_, double(offset) * scale);
      if (gl->placement() == GlVideoRenderer::Placement::kAbove) ShowUnderDialog(frame, overlays_changed);
      // Cleared: the renderer holds nothing of this stream (a display just
      // switched to), so no picture shows. Nothing to present (busy, hidden
      // or nothing new) leaves what shows as it is.
      if (result.status == kCleared) SetFramePresented(false);
      if (result.status != kPresented) return {0, false};
      SetFramePresented(true);
      const bool fresh = reinterpret_cast<const void*>(result.sequence) != last_presented_;
      last_presented_ = reinterpret_cast<const void*>(result.sequence);
      return {Pack(result.width, result.height), fresh};
    }
    return PresentOnCpu(frame);
  }

  // The stream the window shows changed (another remote display): the
  // renderer takes that stream's frames from now on. True when it changed.
  bool SetStreamKey(std::string key) {
    if (key == stream_key_) return false;
    stream_key_ = std::move(key);
    last_submitted_ = nullptr;
    if (renderer_ && window_) renderer_->SetStreamKey(stream_key_);
    return true;
  }
  const std::string& stream_key() const { return stream_key_; }

  bool NeedsRedraw() {
    GlVideoRenderer* gl = Gl();
    return gl && gl->IsAttached() && ((overlays_changed_ && VideoWindowAbove()) || gl->NeedsPresent());
  }

  void Detach() {
    if (renderer_) renderer_->SetStreamKey("");
    if (GlVideoRenderer* gl = Gl()) gl->Detach();
    if constexpr (requires(Window& w) { w.on_overlays_changed(std::function<void()>{}); }) {
      if (window_) window_->on_overlays_changed([] {});
    }
    attach_attempts_ = 0;
    skip_next_attach_ = false;
    window_.reset();
    on_attached_ = nullptr;
  }

  const std::shared_ptr<VideoRenderer>& renderer() const { return renderer_; }

 private:
  static uint64_t Pack(int width, int height) { return uint64_t(uint32_t(width)) | uint64_t(uint32_t(height)) << 32; }
  GlVideoRenderer* Gl() const { return dynamic_cast<GlVideoRenderer*>(renderer_.get()); }

  // The overlays the window publishes over its video area, in its pixels;
  // a window that publishes none covers nothing of the video.
  std::vector<GlVideoRenderer::Rect> OverlayRects(float top_offset) {
    std::vector<GlVideoRenderer::Rect> rects;
    if constexpr (requires(Window& w) { w.get_overlay_rects(); }) {
      const float scale = std::max(window_->window().scale_factor(), 0.01f);
      for (const auto& r : window_->get_overlay_rects()) {
        const int left = int(std::floor(r.x * scale)), top = int(std::floor((r.y + top_offset) * scale));
        rects.push_back({left, top, int(std::ceil((r.x + r.width) * scale)) - left,
                         int(std::ceil((r.y + top_offset + r.height) * scale)) - top,
                         int(std::floor(std::max(r.radius, 0.0f) * scale))});
      }
    }
    return rects;
  }

  // The stream window's status line and pointer overlays go by it; a
  // display window has no such flag.
  void SetFramePresented(bool presented) {
    if constexpr (requires(Window& w) { w.set_video_active(true); }) window_->set_video_active(presented);
  }

  static bool Complete(const PresentedFrame& frame) {
    return frame.bytes && frame.width > 0 && frame.height > 0 &&
           frame.bytes->size() >= size_t(frame.width) * frame.height * 3 / 2;
  }

  // A dialog cuts the whole video area out of a video window above, so its
  // scrim would dim the toolkit's black: the toolkit draws the picture there
  // itself while one is open, at most twice a second (each conversion costs
  // the main thread tens of milliseconds). A dialog coming or going changes
  // the overlays, so the window is asked only then and while one is open.
  void ShowUnderDialog(const PresentedFrame& frame, bool overlays_changed) {
    if constexpr (requires(Window& w) {
                    w.get_dialog_open();
                    w.set_picture_under_dialog(true);
                  }) {
      if (!overlays_changed && !under_dialog_) return;
      const bool open = window_->get_dialog_open();
      if (open != under_dialog_) {
        under_dialog_ = open;
        window_->set_picture_under_dialog(open);
        under_dialog_shown_ = nullptr;
        under_dialog_next_ns_ = 0;
      }
      if (!open || !Complete(frame) || frame.identity == under_dialog_shown_) return;
      const int64_t now = SteadyNowNs();
      if (now < under_dialog_next_ns_) return;
      if (ConvertToImage(frame)) under_dialog_shown_ = frame.identity;
      under_dialog_next_ns_ = now + kUnderDialogIntervalNs;
    }
  }

  std::pair<uint64_t, bool> PresentOnCpu(const PresentedFrame& frame) {
    if (!Complete(frame)) {
      SetFramePresented(false);
      return {0, false};
    }
    if (frame.identity == last_presented_) return {0, false};
    // Said once the path is the lasting one, not for the frames before the
    // video window is attached.
    if (!cpu_path_announced_ && attach_attempts_ <= 0) {
      cpu_path_announced_ = true;
      BV_LOG_WARN("Video is drawn through the toolkit's image path");
    }
    if (!ConvertToImage(frame)) return {0, false};
    if (frame.timing.stats) frame.timing.stats->RecordFrame(frame.timing, SteadyNowNs(), FramePresentKind::Rendered);
    SetFramePresented(true);
    const bool fresh = frame.identity != last_presented_;
    last_presented_ = frame.identity;
    return {Pack(frame.width, frame.height), fresh};
  }

  // The frame scaled down to the window and handed to it as its image.
  bool ConvertToImage(const PresentedFrame& frame) {
    // In device pixels, or a scaled display would get a blurred picture.
    // The size only: the toolkit asks the X server for a position, which
    // ends the process once another client destroyed the window.
    const ui::WindowGeometry g = window_->window().physical_size();
    auto [w, h] = CpuTargetSize(frame.width, frame.height, int(g.width), int(g.height));
    const uint8_t* y = frame.bytes->data();
    const uint8_t* uv = y + size_t(frame.width) * frame.height;
    int stride = frame.width;
    if (w != frame.width || h != frame.height) {
      scaled_.resize(size_t(w) * h * 3 / 2);
      if (ScaleNv12(y, frame.width, uv, frame.width, frame.width & ~1, frame.height & ~1, scaled_.data(), w,
                    scaled_.data() + size_t(w) * h, w, w, h, 3, &scratch_) == 0) {
        y = scaled_.data();
        uv = y + size_t(w) * h;
        stride = w;
      } else {
        w = frame.width;
        h = frame.height;
      }
    }
    ui::Image image;
    image.width = uint32_t(w);
    image.height = uint32_t(h);
    image.rgba.resize(size_t(w) * h * 4);
    // libyuv's ABGR is R, G, B, A in memory order.
    if (libyuv::NV12ToABGR(y, stride, uv, stride, image.rgba.data(), w * 4, w, h) != 0) return false;
    window_->set_video_frame(image);
    return true;
  }

  static constexpr int64_t kUnderDialogIntervalNs = 500'000'000;

  std::shared_ptr<VideoRenderer> renderer_;
  std::string stream_key_;
  NativeViewOf native_view_;
  bool manage_title_bar_;
  std::shared_ptr<Window> window_;
  std::function<void()> on_attached_;
  const void* last_presented_ = nullptr;
  const void* last_submitted_ = nullptr;
  std::vector<uint8_t> scaled_;
  std::vector<uint8_t> scratch_;
  int attach_attempts_ = 0;
  bool skip_next_attach_ = false;
  bool cpu_path_announced_ = false;
  bool overlays_changed_ = false;
  float overlays_offset_ = 0;  // the video's top offset the overlays were read at
  bool under_dialog_ = false;
  const void* under_dialog_shown_ = nullptr;
  int64_t under_dialog_next_ns_ = 0;
};

}  // namespace brennvale
