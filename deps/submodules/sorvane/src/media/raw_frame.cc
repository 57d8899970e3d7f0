/*
 * Holds a video frame as NV12 bytes, as a retained native handle, or empty. While native_valid is
 * set, this object owns one reference on the handle: construction and Share take one,
 * ReleaseNative gives it back, and a move passes it on without touching the count.
 */
#include "media/raw_frame.h"

#include <limits>

namespace sorvane {

RawFrame::RawFrame() = default;

RawFrame::RawFrame(const uint8_t* data, uint64_t bytes, uint32_t w, uint32_t h)
    : buffer(data, bytes), size(buffer.size()), width(w), height(h) {}

RawFrame::RawFrame(const SorvaneNativeVideoFrame* descriptor) {
  const SorvaneNativeVideoFrame* usable = ValidateNativeVideoFrame(descriptor);
  if (usable == nullptr) return;
  native = *usable;
  // The caller's record may be longer than this one, but the copy holds just these fields and so
  // states its own size.
  native.struct_size = sizeof(SorvaneNativeVideoFrame);
  if (native.retain != nullptr) native.retain(native.handle);
  native_valid = true;
  width = static_cast<uint32_t>(native.width);
  height = static_cast<uint32_t>(native.height);
  const uint64_t pixels = static_cast<uint64_t>(width) * height;
  if (width != 0 && height != 0 && width % 2 == 0 && height % 2 == 0 &&
      pixels <= std::numeric_limits<uint64_t>::max() / 3) {
    // NV12 takes one and a half bytes per pixel: 1920x1080 gives 2073600 x 3 / 2 = 3110400.
    size = pixels * 3 / 2;
  }
}

RawFrame::RawFrame(RawFrame&& other) noexcept { TakeFrom(other); }

RawFrame& RawFrame::operator=(RawFrame&& other) noexcept {
  if (this != &other) {
    // The old handle must be released before TakeFrom overwrites it, or its reference would be
    // lost.
    ReleaseNative();
    TakeFrom(other);
  }
  return *this;
}

RawFrame::~RawFrame() { ReleaseNative(); }

RawFrame RawFrame::Share() const {
  RawFrame copy;
  copy.buffer = buffer;
  copy.size = size;
  copy.width = width;
  copy.height = height;
  copy.capture_time_us = capture_time_us;
  if (native_valid) {
    copy.native = native;
    if (copy.native.retain != nullptr) copy.native.retain(copy.native.handle);
    copy.native_valid = true;
  }
  return copy;
}

void RawFrame::TakeFrom(RawFrame& other) {
  buffer = std::move(other.buffer);
  other.buffer = CopyOnWriteBuffer();
  size = other.size;
  width = other.width;
  height = other.height;
  capture_time_us = other.capture_time_us;
  native = other.native;
  native_valid = other.native_valid;
  other.size = 0;
  other.width = 0;
  other.height = 0;
  other.capture_time_us = 0;
  other.native = SorvaneNativeVideoFrame{};
  // Ownership has moved, so the other frame's destructor must not release the same reference
  // again.
  other.native_valid = false;
}

void RawFrame::ReleaseNative() {
  if (native_valid && native.release != nullptr) native.release(native.handle);
  native_valid = false;
  native = SorvaneNativeVideoFrame{};
}

bool RawFrame::Materialize() {
  if (!native_valid) return buffer.data() != nullptr && buffer.size() > 0;
  if (size == 0 || native.copy_planes == nullptr) return false;
  CopyOnWriteBuffer pixels;
  pixels.AllocateBlock(size);
  pixels.SetSize(size);
  // The planes go into a separate buffer first, so a failed copy leaves the handle retained and
  // the frame as it was.
  if (native.copy_planes(native.handle, pixels.MutableData(), size) != 0) return false;
  buffer = std::move(pixels);
  ReleaseNative();
  return true;
}

}  // namespace sorvane
