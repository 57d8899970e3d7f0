/*
 * Scales NV12 through libyuv's I420 scaler, with one caller-owned buffer holding both the source
 * and the destination chroma planes, while luma goes straight from source to destination.
 */
#include "video_frames/nv12_scale.h"

#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

namespace brennvale {

int ScaleNv12(const uint8_t* src_y, int src_y_stride, const uint8_t* src_uv, int src_uv_stride, int src_width,
              int src_height, uint8_t* dst_y, int dst_y_stride, uint8_t* dst_uv, int dst_uv_stride, int dst_width,
              int dst_height, int filter, std::vector<uint8_t>* scratch) {
  // Chroma has half the size on each axis, so an odd side would leave half a sample over.
  if (src_width % 2 || src_height % 2 || dst_width % 2 || dst_height % 2) return -1;
  if (src_width < 1 || src_height < 1 || dst_width < 1 || dst_height < 1) return -1;
  if (!src_y || !src_uv || !dst_y || !dst_uv || !scratch) return -1;
  const int sw = src_width / 2, sh = src_height / 2, dw = dst_width / 2, dh = dst_height / 2;
  const size_t src_plane = size_t(sw) * sh, dst_plane = size_t(dw) * dh;
  // For 1920x1080 to 960x540 this is 2 * (518400 + 129600) = 1296000 bytes. The pointers are taken
  // afterwards because resizing may move the buffer.
  scratch->resize(2 * (src_plane + dst_plane));
  uint8_t* su = scratch->data();
  uint8_t* sv = su + src_plane;
  uint8_t* du = sv + src_plane;
  uint8_t* dv = du + dst_plane;
  libyuv::SplitUVPlane(src_uv, src_uv_stride, su, sw, sv, sw, sw, sh);
  const int result = libyuv::I420Scale(src_y, src_y_stride, su, sw, sv, sw, src_width, src_height, dst_y, dst_y_stride,
                                       du, dw, dv, dw, dst_width, dst_height, libyuv::FilterMode(filter));
  if (result != 0) return result;
  libyuv::MergeUVPlane(du, dw, dv, dw, dst_uv, dst_uv_stride, dw, dh);
  return 0;
}

}  // namespace brennvale
