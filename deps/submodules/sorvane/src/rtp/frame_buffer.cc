/*
 * Delegates the short constructors to those taking dimensions, and hands over both bytes and
 * dimensions on a move.
 */
#include "rtp/frame_buffer.h"

#include <utility>

namespace sorvane {

FrameBuffer::FrameBuffer(uint64_t capacity) : FrameBuffer(capacity, 0, 0) {}

FrameBuffer::FrameBuffer(uint64_t capacity, int32_t w, int32_t h) : width(w), height(h) {
  if (capacity == 0) return;
  data.AllocateBlock(capacity);
  // AllocateBlock leaves the size at zero, so the new bytes count as content only after this.
  data.SetSize(capacity);
}

FrameBuffer::FrameBuffer(const uint8_t* bytes, uint64_t size) : FrameBuffer(bytes, size, 0, 0) {}

FrameBuffer::FrameBuffer(const uint8_t* bytes, uint64_t size, int32_t w, int32_t h)
    : width(w), height(h) {
  if (size == 0) return;
  data.SetData(bytes, size);
}

FrameBuffer::FrameBuffer(FrameBuffer&& other) noexcept
    : data(std::move(other.data)), width(other.width), height(other.height) {
  other.width = 0;
  other.height = 0;
}

FrameBuffer& FrameBuffer::operator=(FrameBuffer&& other) noexcept {
  // Without this check a self-move would zero its own width and height.
  if (this != &other) {
    data = std::move(other.data);
    width = other.width;
    height = other.height;
    other.width = 0;
    other.height = 0;
  }
  return *this;
}

}  // namespace sorvane
