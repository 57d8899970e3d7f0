#pragma once

// The media transport's copy of one application video frame: NV12 bytes, or
// a retained native descriptor that can be materialised into NV12 on demand.

#include <cstdint>

#include "media/native_video_frame.h"
#include "rtp/copy_on_write_buffer.h"

namespace sorvane {

struct RawFrame {
  RawFrame();
  // Copies `size` bytes of NV12.
  RawFrame(const uint8_t* data, uint64_t size, uint32_t width, uint32_t height);
  // Retains a usable descriptor; an unusable one leaves an empty frame.
  explicit RawFrame(const SorvaneNativeVideoFrame* native);
  RawFrame(RawFrame&& other) noexcept;
  RawFrame& operator=(RawFrame&& other) noexcept;
  RawFrame(const RawFrame&) = delete;
  RawFrame& operator=(const RawFrame&) = delete;
  ~RawFrame();

  // A second frame over the same pixels: the descriptor retained once more,
  // or the NV12 bytes shared until one side writes.
  RawFrame Share() const;

  // Fills the pixel buffer from the native descriptor (then released once).
  // True when the frame holds NV12 bytes afterwards.
  bool Materialize();

  CopyOnWriteBuffer buffer;
  uint64_t size = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int64_t capture_time_us = 0;
  SorvaneNativeVideoFrame native{};
  bool native_valid = false;

 private:
  void ReleaseNative();
  void TakeFrom(RawFrame& other);
};

}  // namespace sorvane
