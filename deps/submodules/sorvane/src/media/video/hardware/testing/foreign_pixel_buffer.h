#pragma once

// A picture buffer of the application's own kind, as its capture describes
// one: the native format number of the layer's pixel buffers, another type
// behind the handle, reachable only through the descriptor's functions.

#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

#include "media/native_video_frame.h"

namespace sorvane::vt {

struct ForeignPixelBuffer {
  explicit ForeignPixelBuffer(std::vector<uint8_t> nv12_bytes) : nv12(std::move(nv12_bytes)) {}

  // The descriptor takes no reference; a frame made from it does.
  SorvaneNativeVideoFrame Describe(int32_t width, int32_t height) {
    SorvaneNativeVideoFrame descriptor{};
    descriptor.struct_size = sizeof(SorvaneNativeVideoFrame);
    descriptor.format = kSorvaneNativeFormatPixelBuffer;
    descriptor.width = width;
    descriptor.height = height;
    descriptor.plane0 = this;
    descriptor.handle = this;
    descriptor.retain = &Retain;
    descriptor.release = &Release;
    descriptor.copy_planes = &Copy;
    return descriptor;
  }

  static void Retain(void* handle) { ++static_cast<ForeignPixelBuffer*>(handle)->references; }
  static void Release(void* handle) { --static_cast<ForeignPixelBuffer*>(handle)->references; }
  static int32_t Copy(void* handle, uint8_t* destination, size_t capacity) {
    auto* buffer = static_cast<ForeignPixelBuffer*>(handle);
    ++buffer->copies;
    if (buffer->copy_fails || destination == nullptr || capacity < buffer->nv12.size()) return -1;
    std::memcpy(destination, buffer->nv12.data(), buffer->nv12.size());
    return 0;
  }

  std::vector<uint8_t> nv12;  // first, where a misread header of ours would look
  std::atomic<int> references{1};
  std::atomic<int> copies{0};
  bool copy_fails = false;
};

}  // namespace sorvane::vt
