#pragma once

// The capture path's pixel buffer: one NV12 picture with a reference count,
// handed to the media library as a native frame. A consumer keeps it only
// between the descriptor's retain and release, and copies it out through
// the descriptor's copy callback.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "rtc/sorvane.h"

namespace brennvale {

class CapturePixelBuffer {
 public:
  // One reference, held by the caller, who writes every byte: the pixels
  // start unset, since clearing a picture that is overwritten at once cost
  // the capture a pass over every frame.
  static CapturePixelBuffer* Create(int width, int height);

  void Retain() { references_.fetch_add(1, std::memory_order_relaxed); }
  void Release();
  int References() const { return references_.load(std::memory_order_acquire); }

  int width() const { return width_; }
  int height() const { return height_; }
  std::span<uint8_t> bytes() { return {bytes_.get(), size_}; }
  std::span<const uint8_t> bytes() const { return {bytes_.get(), size_}; }
  bool full_range = false;
  bool bt709 = false;

  // The descriptor of this buffer, as the frame callback hands it on.
  SorvaneNativeVideoFrame Describe();

 private:
  CapturePixelBuffer(int width, int height);
  std::atomic<int> references_{1};
  int width_;
  int height_;
  size_t size_;
  std::unique_ptr<uint8_t[]> bytes_;
};

// Copy callback of the descriptor: contiguous NV12 into `destination`,
// converted to BT.601 video range when the buffer is not already; 0, or -1
// (destination untouched) when it does not fit.
int32_t CopyNv12PixelBufferForCapture(void* context, uint8_t* destination, size_t size);

// Holds one reference.
struct CapturePixelBufferRelease {
  void operator()(CapturePixelBuffer* buffer) const {
    if (buffer) buffer->Release();
  }
};
using CapturePixelBufferRef = std::unique_ptr<CapturePixelBuffer, CapturePixelBufferRelease>;
CapturePixelBufferRef RetainRef(CapturePixelBuffer* buffer);

}  // namespace brennvale
