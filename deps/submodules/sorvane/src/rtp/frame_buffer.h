#pragma once

// Bytes plus picture dimensions: the leading member of the library's raw,
// encoded, decoded and received frame records.

#include <cstdint>

#include "rtp/copy_on_write_buffer.h"

namespace sorvane {

struct FrameBuffer {
  FrameBuffer() = default;
  explicit FrameBuffer(uint64_t capacity);
  FrameBuffer(uint64_t capacity, int32_t width, int32_t height);
  FrameBuffer(const uint8_t* bytes, uint64_t size);
  FrameBuffer(const uint8_t* bytes, uint64_t size, int32_t width, int32_t height);
  FrameBuffer(const FrameBuffer&) = default;
  FrameBuffer(FrameBuffer&& other) noexcept;
  FrameBuffer& operator=(const FrameBuffer&) = default;
  FrameBuffer& operator=(FrameBuffer&& other) noexcept;
  ~FrameBuffer() = default;

  CopyOnWriteBuffer data;
  int32_t width = 0;
  int32_t height = 0;
};

}  // namespace sorvane
