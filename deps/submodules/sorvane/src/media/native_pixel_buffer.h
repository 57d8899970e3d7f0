#pragma once

// A reference-counted picture buffer of our own standing in for the
// platform's pixel buffers: bi-planar 4:2:0 (video or full range) or packed
// BGRA, with per-plane strides, a base-address lock and a colour matrix tag.
// Native frames wrap it; their callbacks retain, release and copy it out.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtc/sorvane.h"

namespace sorvane {

constexpr uint32_t FourCc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 |
         static_cast<uint32_t>(d);
}

enum class PixelFormat : uint32_t {
  k420VideoRange = FourCc('4', '2', '0', 'v'),
  k420FullRange = FourCc('4', '2', '0', 'f'),
  kBgra = FourCc('B', 'G', 'R', 'A'),
};

enum class YCbCrMatrix { kNone, kBt601, kBt709 };

class NativePixelBuffer {
 public:
  // One reference, owned by the caller. Strides below the row size are
  // raised to it; a non-positive or odd size gives null.
  static NativePixelBuffer* Create(PixelFormat format, int32_t width, int32_t height,
                                   YCbCrMatrix matrix = YCbCrMatrix::kNone, size_t stride0 = 0,
                                   size_t stride1 = 0);

  void Retain();
  void Release();  // the last reference deletes the buffer

  // Read-only lock of the plane memory; false when locking is made to fail.
  bool LockBaseAddress();
  void UnlockBaseAddress();

  PixelFormat format() const { return format_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  bool planar() const { return format_ != PixelFormat::kBgra; }
  size_t plane_count() const { return planar() ? 2 : 1; }
  YCbCrMatrix matrix() const { return matrix_; }
  // Null for a plane the format does not have.
  uint8_t* plane(size_t index);
  size_t bytes_per_row(size_t index) const;

  // References held: 1 when only the caller's is left (an encoder then
  // fills the buffer again).
  int references() const { return references_.load(); }
  // Test hooks: locks held, a lock that fails, a plane stride that lies
  // about its rows.
  int locks() const { return locks_.load(); }
  void set_lock_fails(bool fails) { lock_fails_ = fails; }
  void set_bytes_per_row(size_t index, size_t stride);

 private:
  NativePixelBuffer(PixelFormat format, int32_t width, int32_t height, YCbCrMatrix matrix);
  ~NativePixelBuffer() = default;

  const PixelFormat format_;
  const int32_t width_;
  const int32_t height_;
  const YCbCrMatrix matrix_;
  std::atomic<int> references_{1};
  std::atomic<int> locks_{0};
  bool lock_fails_ = false;
  std::vector<uint8_t> planes_[2];
  size_t strides_[2] = {0, 0};
};

// What the colour adjustment needs to know of a picture.
struct Nv12ColorInfo {
  bool full_range = false;
  bool bt709 = false;
};

// Rewrites a contiguous NV12 picture in place into limited-range BT.601 when
// either flag is set and the picture is valid; otherwise leaves it.
void NormalizeNv12Colors(Nv12ColorInfo info, uint8_t* data, int32_t width, int32_t height);

// The descriptor of a buffer: format 3, the buffer as plane0 and handle, and
// the three functions below. It does not take a reference.
SorvaneNativeVideoFrame MakeNativeVideoFrame(NativePixelBuffer* buffer);
void RetainNativePixelBuffer(void* buffer);
void ReleaseNativePixelBuffer(void* buffer);
// Contiguous NV12 of a bi-planar 8-bit 4:2:0 buffer, colours normalised;
// 0, or -1 on any refusal.
int32_t CopyNv12PixelBuffer(void* buffer, uint8_t* destination, size_t capacity);
Nv12ColorInfo GetPixelBufferColorInfo(const NativePixelBuffer* buffer);

}  // namespace sorvane
