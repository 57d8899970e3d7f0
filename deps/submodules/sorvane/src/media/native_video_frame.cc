#include "media/native_video_frame.h"

namespace sorvane {

const SorvaneNativeVideoFrame* ValidateNativeVideoFrame(const SorvaneNativeVideoFrame* frame) {
  if (frame == nullptr || frame->size < 80) return nullptr;
  if (frame->width == 0 || frame->height == 0 || (frame->width & 1) != 0 || (frame->height & 1) != 0) {
    return nullptr;
  }
  if (frame->user_data == nullptr || frame->release == nullptr) return nullptr;
  if (frame->format == kSorvaneNativeFormatPixelBuffer) return frame->handle != nullptr ? frame : nullptr;
  if (frame->format == kSorvaneNativeFormatScalableFrame) return frame;
  return nullptr;
}

}  // namespace sorvane
