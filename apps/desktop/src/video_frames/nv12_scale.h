#pragma once

// Resizes an NV12 picture into another NV12 picture: the chroma is split
// into planes, the three planes are scaled as I420 and the chroma merged
// again. The scratch holds the intermediate planes between calls.

#include <cstdint>
#include <vector>

namespace brennvale {

// 0 on success, -1 for invalid arguments, else the scaler's own result.
// filter: libyuv's modes (0 none, 1 linear, 2 bilinear, 3 box).
int ScaleNv12(const uint8_t* src_y, int src_y_stride, const uint8_t* src_uv, int src_uv_stride, int src_width,
              int src_height, uint8_t* dst_y, int dst_y_stride, uint8_t* dst_uv, int dst_uv_stride, int dst_width,
              int dst_height, int filter, std::vector<uint8_t>* scratch);

}  // namespace brennvale
