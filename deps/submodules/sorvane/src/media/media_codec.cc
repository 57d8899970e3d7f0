#include "media/media_codec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/logger.h"

namespace sorvane {

void EncodedFrame::SetPayload(const uint8_t* bytes, uint64_t length) {
  CopyOnWriteBuffer fresh;
  fresh.AllocateBlock(std::max<uint64_t>(length, 1));
  fresh.SetSize(length);
  if (length > 0) std::memcpy(fresh.MutableData(), bytes, static_cast<size_t>(length));
  buffer = std::move(fresh);
  size = length;
  width = 0;
  height = 0;
}

void DecodedFrame::AssignBuffer(uint64_t bytes, int32_t w, int32_t h) {
  if (buffer.capacity() < bytes || buffer.block().use_count() > 1) buffer.AllocateBlock(std::max<uint64_t>(bytes, 1));
  buffer.SetSize(bytes);
  size = bytes;
  width = w;
  height = h;
}

int MediaCodec::Init() {
  SV_LOG_INFO("Not implemented");
  return 0;
}

int MediaCodec::Init(const EncoderConfig& /*config*/) {
  SV_LOG_INFO("Not implemented");
  return 0;
}

int MediaCodec::Encode(RawFrame& /*frame*/, VideoEncodeCallback /*callback*/) {
  SV_LOG_INFO("Not implemented");
  return 0;
}

int MediaCodec::Decode(std::unique_ptr<ReceivedFrame> /*frame*/, VideoDecodeCallback /*callback*/) {
  SV_LOG_INFO("Not implemented");
  return 0;
}

int MediaCodec::Encode(const int16_t* /*pcm*/, uint64_t /*bytes*/, AudioEncodeCallback /*callback*/) {
  SV_LOG_INFO("Not implemented");
  return 0;
}

int MediaCodec::Decode(const uint8_t* /*packet*/, uint64_t /*bytes*/, AudioDecodeCallback /*callback*/) {
  SV_LOG_INFO("Not implemented");
  return 0;
}

uint64_t MediaCodec::AlignResolution(int32_t width, int32_t height) const {
  if (width < 2 || height < 2) return 0;
  const uint64_t max = MaxResolution();
  double max_width = PackedWidth(max);
  double max_height = PackedHeight(max);
  if (max_width < 2 || max_height < 2) return 0;
  max_width = std::min(max_width, 4147200.0);
  max_height = std::min(max_height, 4147200.0);
  double scale = std::min({1.0, max_width / width, max_height / height});
  const double pixels = static_cast<double>(width) * height;
  constexpr double kMaxPixels = 8294400.0;
  if (pixels > kMaxPixels) scale = std::min(scale, std::sqrt(kMaxPixels / pixels));
  auto side = [scale](int32_t value) {
    int64_t scaled = static_cast<int64_t>(scale * value) & ~int64_t{1};
    return static_cast<uint32_t>(scaled <= 0 ? 2 : scaled);
  };
  return PackResolution(side(width), side(height));
}

uint64_t MediaCodec::AlignResolutionForFrame(RawFrame& /*frame*/, int32_t width, int32_t height) {
  return AlignResolution(width, height);
}

bool MediaCodec::ScaleNativeFrame(RawFrame& frame, uint32_t width, uint32_t height) {
  if (!frame.native_valid || frame.native.format != kSorvaneNativeFormatScalableFrame || frame.native.scale == nullptr) {
    return false;
  }
  SorvaneNativeVideoFrame* scaled = frame.native.scale(frame.native.handle, width, height);
  if (scaled == nullptr) return false;
  // The scaled frame takes its own reference; the one the callback handed us goes back now.
  RawFrame replacement(scaled);
  if (scaled->release != nullptr) scaled->release(scaled->handle);
  if (!replacement.native_valid || replacement.width != width || replacement.height != height) return false;
  replacement.capture_time_us = frame.capture_time_us;
  frame = std::move(replacement);
  return true;
}

}  // namespace sorvane
