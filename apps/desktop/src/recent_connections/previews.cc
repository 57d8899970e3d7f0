// Connection previews: the last decoded frame of a session stored as a PNG of
// at most 1024 pixels on its longer side, and fitted to the place that shows
// it without ever being enlarged.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include <libyuv/convert.h>
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include "recent_connections/thumbnail.h"

// Private copies of stb: the GUI's test programs carry their own.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

namespace brennvale {
namespace fs = std::filesystem;

namespace {

constexpr double kMaxPreviewSide = 1024.0;

struct StbImage {
  ~StbImage() { stbi_image_free(pixels); }
  unsigned char* pixels = nullptr;
};

struct StbBuffer {
  ~StbBuffer() { STBIW_FREE(bytes); }
  unsigned char* bytes = nullptr;
};

int32_t RoundAtLeastOne(double value) { return std::max<int32_t>(1, static_cast<int32_t>(std::lround(value))); }

bool IsPreviewKey(const std::string& base) {
  return Thumbnail::IsDeviceId(base) || Thumbnail::IsLanRecordKey(base) || Thumbnail::IsIncomingRecordKey(base);
}

// Written beside the preview and renamed over it, so a crash never leaves a
// truncated picture.
bool WriteFileAtomically(const fs::path& path, const unsigned char* bytes, size_t size) {
  fs::path temporary = path;
  temporary += ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  for (size_t done = 0; ok && done < size;) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  std::error_code error;
  if (ok) fs::rename(temporary, path, error);
  if (!ok || error) {
    fs::remove(temporary, error);
    return false;
  }
  return true;
}

}  // namespace

bool Thumbnail::WritePreview(const std::string& key, const std::vector<uint8_t>* frame, int32_t width,
                             int32_t height) {
  const fs::path path = PathOf(key + ".png");
  if (!save_previews) {
    std::error_code error;
    fs::remove(path, error);
    return !error;
  }
  if (frame == nullptr || width < 1 || height < 1) return true;
  const int64_t chroma_stride = (static_cast<int64_t>(width) + 1) / 2 * 2;
  const int64_t chroma_rows = (static_cast<int64_t>(height) + 1) / 2;
  // A frame shorter than its stated size is refused instead of over-read.
  if (static_cast<int64_t>(frame->size()) < int64_t{width} * height + chroma_stride * chroma_rows) return false;
  const double scale = std::min(kMaxPreviewSide / std::max(width, height), 1.0);
  const int32_t out_width = RoundAtLeastOne(width * scale);
  const int32_t out_height = RoundAtLeastOne(height * scale);
  const int32_t half_width = (width + 1) / 2;
  const int32_t half_height = (height + 1) / 2;
  const uint8_t* y = frame->data();
  const uint8_t* uv = y + static_cast<size_t>(width) * height;
  std::vector<uint8_t> i420(static_cast<size_t>(width) * height + 2 * static_cast<size_t>(half_width) * half_height);
  uint8_t* dst_y = i420.data();
  uint8_t* dst_u = dst_y + static_cast<size_t>(width) * height;
  uint8_t* dst_v = dst_u + static_cast<size_t>(half_width) * half_height;
  if (libyuv::NV12ToI420(y, width, uv, static_cast<int>(chroma_stride), dst_y, width, dst_u, half_width, dst_v,
                         half_width, width, height) != 0) {
    return false;
  }
  const int32_t out_half_width = (out_width + 1) / 2;
  const int32_t out_half_height = (out_height + 1) / 2;
  std::vector<uint8_t> scaled(static_cast<size_t>(out_width) * out_height +
                              2 * static_cast<size_t>(out_half_width) * out_half_height);
  uint8_t* s_y = scaled.data();
  uint8_t* s_u = s_y + static_cast<size_t>(out_width) * out_height;
  uint8_t* s_v = s_u + static_cast<size_t>(out_half_width) * out_half_height;
  if (libyuv::I420Scale(dst_y, width, dst_u, half_width, dst_v, half_width, width, height, s_y, out_width, s_u,
                        out_half_width, s_v, out_half_width, out_width, out_height, libyuv::kFilterBox) != 0) {
    return false;
  }
  std::vector<uint8_t> rgba(static_cast<size_t>(out_width) * out_height * 4);
  if (libyuv::I420ToABGR(s_y, out_width, s_u, out_half_width, s_v, out_half_width, rgba.data(), out_width * 4,
                         out_width, out_height) != 0) {
    return false;
  }
  StbBuffer png;
  int png_size = 0;
  png.bytes = stbi_write_png_to_mem(rgba.data(), out_width * 4, out_width, out_height, 4, &png_size);
  if (png.bytes == nullptr || png_size <= 0) return false;
  return WriteFileAtomically(path, png.bytes, static_cast<size_t>(png_size));
}

bool Thumbnail::LoadPreview(const std::string& path, int32_t target_width, int32_t target_height,
                            std::vector<uint8_t>* pixels, int32_t* width, int32_t* height) {
  if (target_width < 1 || target_height < 1 || !pixels || !width || !height) return false;
  pixels->clear();
  *width = 0;
  *height = 0;
  StbImage image;
  int image_width = 0;
  int image_height = 0;
  {
    std::lock_guard lock(record_lock);
    int channels = 0;
    image.pixels = stbi_load(path.c_str(), &image_width, &image_height, &channels, 4);
  }
  if (image.pixels == nullptr || image_width < 1 || image_height < 1) return false;
  const uint64_t W = static_cast<uint64_t>(image_width);
  const uint64_t H = static_cast<uint64_t>(image_height);
  const uint64_t w = static_cast<uint64_t>(target_width);
  const uint64_t h = static_cast<uint64_t>(target_height);
  uint64_t crop_width = W;
  uint64_t crop_height = H;
  if (H * w < W * h) {
    crop_width = std::max<uint64_t>(1, H * w / h);
  } else {
    crop_height = std::max<uint64_t>(1, W * h / w);
  }
  const uint64_t left = (W - crop_width) / 2;
  const uint64_t top = (H - crop_height) / 2;
  const double factor = std::min({static_cast<double>(crop_width) / w, static_cast<double>(crop_height) / h, 1.0});
  const int32_t out_width = RoundAtLeastOne(w * factor);
  const int32_t out_height = RoundAtLeastOne(h * factor);
  const int cw = static_cast<int>(crop_width);
  const int ch = static_cast<int>(crop_height);
  std::vector<uint8_t> planes(static_cast<size_t>(cw) * ch * 4);
  std::vector<uint8_t> scaled(static_cast<size_t>(out_width) * out_height * 4);
  const uint8_t* origin = image.pixels + (top * W + left) * 4;
  uint8_t* p[4];
  uint8_t* q[4];
  for (int i = 0; i < 4; ++i) {
    p[i] = planes.data() + static_cast<size_t>(i) * cw * ch;
    q[i] = scaled.data() + static_cast<size_t>(i) * out_width * out_height;
  }
  libyuv::SplitARGBPlane(origin, static_cast<int>(W * 4), p[0], cw, p[1], cw, p[2], cw, p[3], cw, cw, ch);
  for (int i = 0; i < 4; ++i) {
    libyuv::ScalePlane(p[i], cw, cw, ch, q[i], out_width, out_width, out_height, libyuv::kFilterBox);
  }
  pixels->resize(static_cast<size_t>(out_width) * out_height * 4);
  libyuv::MergeARGBPlane(q[0], out_width, q[1], out_width, q[2], out_width, q[3], out_width, pixels->data(),
                         out_width * 4, out_width, out_height);
  *width = out_width;
  *height = out_height;
  return true;
}

int Thumbnail::ClearPreviews(bool keep_previews) {
  std::lock_guard lock(record_lock);
  save_previews = keep_previews;
  if (keep_previews) return 0;
  try {
    for (const fs::path& path : FindThumbnailPath(directory_)) {
      const std::string name = path.filename().string();
      std::error_code error;
      if (IsLegacyName(name)) {
        if (fs::file_size(path) == 0) continue;
        const fs::file_time_type time = fs::last_write_time(path);
        fs::resize_file(path, 0);
        fs::last_write_time(path, time);
      } else if (path.extension() == ".png" && IsPreviewKey(path.stem().string())) {
        fs::remove(path);
      }
    }
  } catch (const fs::filesystem_error&) {
    return -1;
  }
  return 0;
}

}  // namespace brennvale
