#pragma once

// Cursor pictures between a host and its controllers. The host turns the
// picture of its cursor into a cursor image packet (a PNG in Base64, named
// by a hash of its content so a controller needs each picture once); the
// controller decodes such a packet within fixed bounds, since it comes
// from a peer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brennvale {

// The host's cursor picture as the local cursor reader makes it.
struct CursorImage {
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t hotspot_x = 0;
  int32_t hotspot_y = 0;
  float scale_factor = 1.0f;
  std::vector<uint8_t> pixels;  // RGBA, rows of width * 4 bytes
};

// A picture a controller received, ready to draw.
struct CapturedCursorImage {
  int32_t width = 0;
  int32_t height = 0;
  int32_t hotspot_x = 0;
  int32_t hotspot_y = 0;
  float scale_factor = 1.0f;
  std::vector<uint8_t> pixels;  // RGBA, width * height * 4 bytes
};

inline constexpr uint32_t kMaxCursorImageSide = 256;
inline constexpr size_t kMaxCursorImageBase64 = 65536;

// Never 0: 0 means "no picture".
uint64_t CursorImageId(const CursorImage& image);

// The serialised cursor image message, empty when the picture cannot be
// sent (size limits, encoding failure, id 0).
std::string BuildCursorImagePacket(const CursorImage& image, uint64_t image_id);

// The fields of a received cursor image message.
struct CursorImageFields {
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t hotspot_x = 0;
  int32_t hotspot_y = 0;
  float scale_factor = 1.0f;
  std::string_view data;  // Base64 of a PNG
};

// Empty when the message is refused.
std::shared_ptr<const CapturedCursorImage> DecodeCursorImage(const CursorImageFields& fields);

// The chunk walk of a received PNG: chunks in bounds, one IEND at the end,
// and IDAT data that inflates into at most what the picture size allows.
bool CheckPngDataBound(std::span<const uint8_t> png, uint32_t width, uint32_t height);

}  // namespace brennvale
