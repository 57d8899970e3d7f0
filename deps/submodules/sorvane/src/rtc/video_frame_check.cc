/*
 * Decides whether a video frame may enter the send path by checking pointers, sizes and strides,
 * without reading pixel data. The native descriptor is tried first; the raw buffer counts only
 * when that descriptor is invalid or its size differs from the frame's.
 */
#include "rtc/video_frame_check.h"

#include <cstdint>
#include <limits>

namespace sorvane {

const SorvaneNativeVideoFrame* ValidateNativeVideoFrame(const SorvaneNativeVideoFrame* f) {
  // The size comes before the other fields because a shorter descriptor may not contain them; a
  // longer one is accepted.
  if (!f || f->struct_size < sizeof(SorvaneNativeVideoFrame)) return nullptr;
  if (!f->handle || !f->retain || !f->release || !f->copy_planes) return nullptr;
  if (f->width <= 0 || f->height <= 0 || f->width % 2 != 0 || f->height % 2 != 0) return nullptr;
  const auto width = static_cast<uint32_t>(f->width);
  switch (f->format) {
    case 1:
    case 2:
      if (!f->plane0 || !f->plane1 || f->stride0 < width || f->stride1 < width) return nullptr;
      if (f->format == 2 && !f->plane2) return nullptr;
      return f;
    case 3:
    case 6:
      return f->plane0 ? f : nullptr;
    case 5:
      return f->plane0 && f->plane1 ? f : nullptr;
    default:
      return nullptr;
  }
}

bool IsUsableVideoFrame(const SorvaneVideoFrame& frame) {
  if (const auto* native = ValidateNativeVideoFrame(frame.native_frame)) {
    if (static_cast<int64_t>(native->width) == frame.width &&
        static_cast<int64_t>(native->height) == frame.height) {
      return true;
    }
  }
  if (!frame.data || frame.width == 0 || frame.height == 0) return false;
  if (frame.width % 2 != 0 || frame.height % 2 != 0) return false;
  // width and height are 32-bit, so the luma product fits 64 bits; the half
  // for chroma must still fit when added.
  const uint64_t luma = static_cast<uint64_t>(frame.width) * frame.height;
  const uint64_t chroma = luma / 2;
  if (luma > std::numeric_limits<uint64_t>::max() - chroma) return false;
  // A 640x480 frame has 307200 luma and 153600 chroma bytes, so it needs at least 460800; a larger
  // buffer passes.
  return frame.size >= luma + chroma;
}

}  // namespace sorvane
