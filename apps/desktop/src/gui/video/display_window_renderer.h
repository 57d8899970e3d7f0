#pragma once

// A detached display window's video renderer as the window's frames reach
// it on the decode thread: each frame goes to the renderer under the
// window's name ("Display" + index + 1) with a latency token of its own.
// The window's presenter attaches the renderer without title management.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/display_window_frames.h"
#include "video_frames/video_latency.h"
#include "video_frames/video_renderer.h"

namespace brennvale {

class DisplayWindowRenderer : public gui_detail::DisplayFrameRenderer {
 public:
  using Clock = std::function<int64_t()>;  // steady nanoseconds

  DisplayWindowRenderer(std::shared_ptr<VideoRenderer> renderer, std::shared_ptr<VideoLatencyStats> stats,
                        Clock clock = SteadyNowNs);

  bool IsAttached() const override;
  int SubmitNativeFrame(const SorvaneNativeVideoFrame& frame, const std::string& source) override;
  int SubmitFrame(const uint8_t* nv12, size_t size, uint32_t width, uint32_t height,
                  const std::string& source) override;

  const std::shared_ptr<VideoRenderer>& renderer() const { return renderer_; }

 private:
  VideoFrameTiming Received();

  std::shared_ptr<VideoRenderer> renderer_;
  std::shared_ptr<VideoLatencyStats> stats_;
  Clock clock_;
};

}  // namespace brennvale
