#include "media/native_pixel_buffer.h"

#include <algorithm>
#include <cstring>

#include "media/nv12_color_signal.h"

namespace sorvane {

NativePixelBuffer::NativePixelBuffer(PixelFormat format, int32_t width, int32_t height, YCbCrMatrix matrix)
    : format_(format), width_(width), height_(height), matrix_(matrix) {}

NativePixelBuffer* NativePixelBuffer::Create(PixelFormat format, int32_t width, int32_t height,
                                             YCbCrMatrix matrix, size_t stride0, size_t stride1) {
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) return nullptr;
  auto* buffer = new NativePixelBuffer(format, width, height, matrix);
  const auto w = static_cast<size_t>(width);
  const auto h = static_cast<size_t>(height);
  if (buffer->planar()) {
    buffer->strides_[0] = std::max(stride0, w);
    buffer->strides_[1] = std::max(stride1, w);
    buffer->planes_[0].assign(buffer->strides_[0] * h, 0);
    buffer->planes_[1].assign(buffer->strides_[1] * (h / 2), 128);
  } else {
    buffer->strides_[0] = std::max(stride0, w * 4);
    buffer->planes_[0].assign(buffer->strides_[0] * h, 0);
  }
  return buffer;
}

void NativePixelBuffer::Retain() { references_.fetch_add(1, std::memory_order_relaxed); }

void NativePixelBuffer::Release() {
  if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

bool NativePixelBuffer::LockBaseAddress() {
  if (lock_fails_) return false;
  locks_.fetch_add(1);
  return true;
}

void NativePixelBuffer::UnlockBaseAddress() { locks_.fetch_sub(1); }

uint8_t* NativePixelBuffer::plane(size_t index) {
  if (index >= plane_count() || planes_[index].empty()) return nullptr;
  return planes_[index].data();
}

size_t NativePixelBuffer::bytes_per_row(size_t index) const {
  return index < plane_count() ? strides_[index] : 0;
}

void NativePixelBuffer::set_bytes_per_row(size_t index, size_t stride) {
  // Only ever narrower: the rows must stay inside the plane.
  if (index < plane_count()) strides_[index] = std::min(strides_[index], stride);
}

void NormalizeNv12Colors(Nv12ColorInfo info, uint8_t* data, int32_t width, int32_t height) {
  // The one adjustment every other path applies, so a picture reads the same however it was copied.
  const uint8_t color[2] = {static_cast<uint8_t>(info.full_range ? 1 : 0), static_cast<uint8_t>(info.bt709 ? 1 : 0)};
  NormalizeNv12ColorSignal(color, data, width, height);
}

SorvaneNativeVideoFrame MakeNativeVideoFrame(NativePixelBuffer* buffer) {
  SorvaneNativeVideoFrame frame{};
  frame.struct_size = sizeof(SorvaneNativeVideoFrame);
  frame.format = SORVANE_NATIVE_FORMAT_PIXEL_BUFFER;
  if (buffer != nullptr) {
    frame.width = buffer->width();
    frame.height = buffer->height();
  }
  frame.plane0 = buffer;
  frame.handle = buffer;
  frame.retain = &RetainNativePixelBuffer;
  frame.release = &ReleaseNativePixelBuffer;
  frame.copy_planes = &CopyNv12PixelBuffer;
  return frame;
}

void RetainNativePixelBuffer(void* buffer) {
  if (buffer != nullptr) static_cast<NativePixelBuffer*>(buffer)->Retain();
}

void ReleaseNativePixelBuffer(void* buffer) {
  if (buffer != nullptr) static_cast<NativePixelBuffer*>(buffer)->Release();
}

Nv12ColorInfo GetPixelBufferColorInfo(const NativePixelBuffer* buffer) {
  Nv12ColorInfo info;
  if (buffer == nullptr) return info;
  info.full_range = buffer->format() == PixelFormat::k420FullRange;
  info.bt709 = buffer->matrix() == YCbCrMatrix::kBt709;
  return info;
}

int32_t CopyNv12PixelBuffer(void* handle, uint8_t* destination, size_t capacity) {
  auto* buffer = static_cast<NativePixelBuffer*>(handle);
  if (buffer == nullptr || destination == nullptr || !buffer->planar() || buffer->plane_count() < 2) return -1;
  if (buffer->format() != PixelFormat::k420VideoRange && buffer->format() != PixelFormat::k420FullRange) return -1;
  const int64_t w = buffer->width();
  const int64_t h = buffer->height();
  constexpr int64_t kLimit = int64_t{1} << 31;
  if (w <= 0 || h <= 0 || w >= kLimit || h >= kLimit || w % 2 != 0 || h % 2 != 0) return -1;
  const auto luma = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
  if (capacity < luma + luma / 2) return -1;
  if (!buffer->LockBaseAddress()) return -1;
  const uint8_t* y_plane = buffer->plane(0);
  const uint8_t* uv_plane = buffer->plane(1);
  const auto row = static_cast<size_t>(w);
  if (y_plane == nullptr || uv_plane == nullptr || buffer->bytes_per_row(0) < row ||
      buffer->bytes_per_row(1) < row) {
    buffer->UnlockBaseAddress();
    return -1;
  }
  uint8_t* out = destination;
  for (int64_t r = 0; r < h; ++r, out += row) std::memcpy(out, y_plane + r * buffer->bytes_per_row(0), row);
  for (int64_t r = 0; r < h / 2; ++r, out += row) std::memcpy(out, uv_plane + r * buffer->bytes_per_row(1), row);
  buffer->UnlockBaseAddress();
  NormalizeNv12Colors(GetPixelBufferColorInfo(buffer), destination, static_cast<int32_t>(w),
                      static_cast<int32_t>(h));
  return 0;
}

}  // namespace sorvane
