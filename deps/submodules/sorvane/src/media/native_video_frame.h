#pragma once

// The application's native frame descriptor as the codec path reads it. Kept
// as a plain C record: it crosses the library's function interface.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SorvaneNativeVideoFrame SorvaneNativeVideoFrame;

// Descriptor formats the library understands.
enum {
  kSorvaneNativeFormatPixelBuffer = 3,
  kSorvaneNativeFormatScalableFrame = 5,
};

struct SorvaneNativeVideoFrame {
  uint32_t size;  // bytes of this record; at least 80 to be valid
  uint32_t format;
  uint32_t width;
  uint32_t height;
  void* handle;
  // Format 5: a new descriptor of the given size; its one reference goes back
  // through that descriptor's release callback.
  SorvaneNativeVideoFrame* (*scale)(void* user_data, uint32_t width, uint32_t height);
  void* user_data;
  void (*retain)(void* user_data);
  void (*release)(void* user_data);
  // Fills `capacity` bytes of NV12 at `destination`; 0 on success.
  int (*copy_to_nv12)(void* user_data, uint8_t* destination, uint64_t capacity);
  void* reserved[2];
};

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(SorvaneNativeVideoFrame) == 80, "descriptor layout is part of the interface");

namespace sorvane {

// The descriptor when it is usable, else null.
const SorvaneNativeVideoFrame* ValidateNativeVideoFrame(const SorvaneNativeVideoFrame* frame);

}  // namespace sorvane
#endif
