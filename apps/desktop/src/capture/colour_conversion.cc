#include "capture/colour_conversion.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <cmath>

namespace brennvale {

namespace {

uint8_t Limit(float value, float low, float high) {
  if (value < low) return static_cast<uint8_t>(low);
  if (value > high) return static_cast<uint8_t>(high);
  return static_cast<uint8_t>(value + 0.5f);
}

}  // namespace

void ConvertNv12ToBt601VideoRange(bool full_range, bool bt709, uint8_t* buffer, int width, int height) {
  if (!(full_range || bt709) || width <= 0 || height <= 0 || !buffer || width % 2 != 0 || height % 2 != 0) return;
  const float k = full_range ? 1.0f / 255.0f : 1.0f / 224.0f;
  const float s = full_range ? 219.0f / 255.0f : 1.0f;
  const float o = full_range ? 16.0f : 0.0f;
  const size_t w = static_cast<size_t>(width);
  uint8_t* chroma = buffer + w * static_cast<size_t>(height);
  for (int r = 0; r < height / 2; ++r) {
    uint8_t* uv = chroma + static_cast<size_t>(r) * w;
    uint8_t* y0 = buffer + static_cast<size_t>(2 * r) * w;
    uint8_t* y1 = y0 + w;
    for (size_t c = 0; c < w; c += 2) {
      const float u = k * (static_cast<float>(uv[c]) - 128.0f);
      const float v = k * (static_cast<float>(uv[c + 1]) - 128.0f);
      float d = 0.0f;
      float u2 = u;
      float v2 = v;
      if (bt709) {
        d = std::fmaf(u, 0.101579f, v * 0.196076f);
        u2 = std::fmaf(u, 1.8556f, -d) / 1.772f;
        v2 = std::fmaf(v, 1.5748f, -d) / 1.402f;
      }
      uv[c] = Limit(std::fmaf(u2, 224.0f, 128.0f), 16.0f, 240.0f);
      uv[c + 1] = Limit(std::fmaf(v2, 224.0f, 128.0f), 16.0f, 240.0f);
      for (uint8_t* y : {y0 + c, y0 + c + 1, y1 + c, y1 + c + 1}) {
        *y = Limit(std::fmaf(d, 219.0f, std::fmaf(static_cast<float>(*y), s, o)), 16.0f, 235.0f);
      }
    }
  }
}

bool ConvertBgrxToNv12(std::span<const uint8_t> source, int source_stride, int width, int height,
                       std::span<uint8_t> destination) {
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0 || source_stride < width * 4) return false;
  if (source.size() < static_cast<size_t>(source_stride) * static_cast<size_t>(height)) return false;
  if (destination.size() < Nv12Size(width, height)) return false;
  uint8_t* y = destination.data();
  uint8_t* uv = y + static_cast<size_t>(width) * static_cast<size_t>(height);
  return libyuv::ARGBToNV12(source.data(), source_stride, y, width, uv, width, width, height) == 0;
}

bool ScaleBgrxToNv12(std::span<const uint8_t> source, int source_stride, int source_width, int source_height,
                     std::span<uint8_t> destination, int width, int height, std::span<uint8_t> scratch) {
  if (source_width == width && source_height == height) {
    return ConvertBgrxToNv12(source, source_stride, width, height, destination);
  }
  if (source_width <= 0 || source_height <= 0 || width <= 0 || height <= 0 || source_stride < source_width * 4) {
    return false;
  }
  if (source.size() < static_cast<size_t>(source_stride) * static_cast<size_t>(source_height)) return false;
  const size_t scaled_size = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  if (scratch.size() < scaled_size) return false;
  if (libyuv::ARGBScale(source.data(), source_stride, source_width, source_height, scratch.data(), width * 4, width,
                        height, libyuv::kFilterBilinear) != 0) {
    return false;
  }
  return ConvertBgrxToNv12(scratch.first(scaled_size), width * 4, width, height, destination);
}

}  // namespace brennvale
