#include "api/video_frame_check.h"

#include <cstdint>
#include <limits>

#include "media/nv12_color_signal.h"

namespace sorvane {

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
  return frame.size >= luma + chroma;
}

}  // namespace sorvane

void SorvaneNormalizeNv12Colors(uint8_t full_range, uint8_t bt709, uint8_t* nv12, int32_t width, int32_t height) {
  const uint8_t color[2] = {static_cast<uint8_t>(full_range != 0), static_cast<uint8_t>(bt709 != 0)};
  sorvane::NormalizeNv12ColorSignal(color, nv12, width, height);
}
