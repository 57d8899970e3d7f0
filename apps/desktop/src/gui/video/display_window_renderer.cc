#include "gui/video/display_window_renderer.h"

#include <utility>

namespace brennvale {
namespace {

// The renderer's answers are the window buffer's, code for code; anything
// else counts as a failure so the window keeps its CPU copy.
static_assert(kSubmitAccepted == gui_detail::DisplayFrameRenderer::kStored);
static_assert(kSubmitOtherStream == gui_detail::DisplayFrameRenderer::kOtherSource);
static_assert(kSubmitBusy == gui_detail::DisplayFrameRenderer::kDropped);
static_assert(kSubmitFailed == gui_detail::DisplayFrameRenderer::kFailed);

int WindowResult(int submit) {
  return submit >= kSubmitAccepted && submit <= kSubmitFailed ? submit : gui_detail::DisplayFrameRenderer::kFailed;
}

}  // namespace

DisplayWindowRenderer::DisplayWindowRenderer(std::shared_ptr<VideoRenderer> renderer,
                                             std::shared_ptr<VideoLatencyStats> stats, Clock clock)
    : renderer_(std::move(renderer)), stats_(std::move(stats)), clock_(std::move(clock)) {}

bool DisplayWindowRenderer::IsAttached() const { return renderer_ && renderer_->IsAttached(); }

VideoFrameTiming DisplayWindowRenderer::Received() {
  const int64_t now_ns = clock_();
  if (!stats_) return VideoFrameTiming{nullptr, 0, now_ns, 0};
  const VideoFrameTiming timing = VideoLatencyStats::Issue(stats_, now_ns);
  MarkFrameStage(timing, kStageReceived, now_ns);
  return timing;
}

int DisplayWindowRenderer::SubmitNativeFrame(const SorvaneNativeVideoFrame& frame, const std::string& source) {
  if (!IsAttached()) return kFailed;
  return WindowResult(renderer_->SubmitNativeFrame(source, frame, Received()));
}

int DisplayWindowRenderer::SubmitFrame(const uint8_t* nv12, size_t size, uint32_t width, uint32_t height,
                                       const std::string& source) {
  if (!IsAttached() || nv12 == nullptr) return kFailed;
  return WindowResult(
      renderer_->SubmitFrame(source, nv12, size, static_cast<int>(width), static_cast<int>(height), Received()));
}

}  // namespace brennvale
