#include "capture/capture_pixel_buffer.h"

#include <cstring>

#include "capture/colour_conversion.h"

namespace brennvale {

namespace {

void RetainContext(void* context) {
  if (context) static_cast<CapturePixelBuffer*>(context)->Retain();
}

void ReleaseContext(void* context) {
  if (context) static_cast<CapturePixelBuffer*>(context)->Release();
}

}  // namespace

CapturePixelBuffer::CapturePixelBuffer(int width, int height)
    : width_(width),
      height_(height),
      size_(Nv12Size(width, height)),
      bytes_(std::make_unique_for_overwrite<uint8_t[]>(size_)) {}

CapturePixelBuffer* CapturePixelBuffer::Create(int width, int height) {
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) return nullptr;
  return new CapturePixelBuffer(width, height);
}

void CapturePixelBuffer::Release() {
  if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

SorvaneNativeVideoFrame CapturePixelBuffer::Describe() {
  SorvaneNativeVideoFrame frame{};
  frame.struct_size = sizeof(SorvaneNativeVideoFrame);
  frame.format = SORVANE_NATIVE_FORMAT_PIXEL_BUFFER;
  frame.width = width_;
  frame.height = height_;
  frame.plane0 = this;
  frame.handle = this;
  frame.retain = &RetainContext;
  frame.release = &ReleaseContext;
  frame.copy_planes = &CopyNv12PixelBufferForCapture;
  return frame;
}

int32_t CopyNv12PixelBufferForCapture(void* context, uint8_t* destination, size_t size) {
  if (!context || !destination) return -1;
  auto* buffer = static_cast<CapturePixelBuffer*>(context);
  const auto bytes = buffer->bytes();
  if (size < bytes.size() || bytes.size() != Nv12Size(buffer->width(), buffer->height())) return -1;
  std::memcpy(destination, bytes.data(), bytes.size());
  ConvertNv12ToBt601VideoRange(buffer->full_range, buffer->bt709, destination, buffer->width(), buffer->height());
  return 0;
}

CapturePixelBufferRef RetainRef(CapturePixelBuffer* buffer) {
  if (buffer) buffer->Retain();
  return CapturePixelBufferRef(buffer);
}

}  // namespace brennvale
