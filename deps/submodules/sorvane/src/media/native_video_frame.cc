/*
 * Checks a native frame descriptor and hands back the same pointer, or null, so a caller can test
 * and use one value. It takes no reference and calls none of the descriptor's functions.
 */
#include "media/native_video_frame.h"

#include <cstdint>

namespace sorvane {

const SorvaneNativeVideoFrame* ValidateNativeVideoFrame(const SorvaneNativeVideoFrame* f) {
  // struct_size is checked before the other fields, so a shorter record is refused without reading
  // past its end.
  if (!f || f->struct_size < sizeof(SorvaneNativeVideoFrame)) return nullptr;
  if (!f->handle || !f->retain || !f->release || !f->copy_planes) return nullptr;
  if (f->width <= 0 || f->height <= 0 || f->width % 2 != 0 || f->height % 2 != 0) return nullptr;
  const auto width = static_cast<uint32_t>(f->width);
  switch (f->format) {
    case SORVANE_NATIVE_FORMAT_BIPLANAR:
    case SORVANE_NATIVE_FORMAT_TRIPLANAR:
      if (!f->plane0 || !f->plane1 || f->stride0 < width || f->stride1 < width) return nullptr;
      if (f->format == SORVANE_NATIVE_FORMAT_TRIPLANAR && !f->plane2) return nullptr;
      return f;
    case SORVANE_NATIVE_FORMAT_PIXEL_BUFFER:
    case SORVANE_NATIVE_FORMAT_PLATFORM:
      return f->plane0 ? f : nullptr;
    case SORVANE_NATIVE_FORMAT_SCALABLE:
      return f->plane0 && f->plane1 ? f : nullptr;
    default:
      return nullptr;
  }
}

}  // namespace sorvane
