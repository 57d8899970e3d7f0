/*
 * Turns a cursor picture into a serialised message and a received message back into pixels. On the
 * way out the picture is checked, written as a PNG, encoded in Base64 and placed in a
 * RemoteAction. On the way in the cheap checks come first: text length, sizes, alphabet, signature
 * and header. The chunk walk then bounds the inflated data, and only after that is the picture
 * itself decoded. Both directions report failure by an empty result.
 */
#include "runtime/cursor_images.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "remote_action/remote_action.h"

// Private copies of stb, PNG only: what a peer sends meets no other decoder.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>

namespace brennvale {
namespace {

constexpr uint8_t kPngSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};

// Frees stb's buffer on each way out of the decoder, also when the size is refused after decoding;
// a null pointer is fine for stbi_image_free.
struct StbPixels {
  ~StbPixels() { stbi_image_free(pixels); }
  stbi_uc* pixels = nullptr;
};

// One FNV-1a step per byte, wrapping at 64 bits. The hash is passed in and out, so successive
// calls continue one stream.
void HashBytes(uint64_t& hash, const uint8_t* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= 0x100000001b3ull;
  }
}

// Feeds the low byte first whatever the machine's byte order, so 32 goes in as 32, 0, 0, 0 and
// equal pictures get equal ids everywhere.
void HashWord(uint64_t& hash, uint32_t word) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                            static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
  HashBytes(hash, bytes, sizeof bytes);
}

// PNG stores its lengths with the high byte first: 0, 0, 0, 13 gives 13.
uint32_t BigEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

bool IsBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

uint64_t CursorImageId(const CursorImage& image) {
  uint64_t hash = 0xcbf29ce484222325ull;
  HashWord(hash, image.width);
  HashWord(hash, image.height);
  HashWord(hash, static_cast<uint32_t>(image.hotspot_x));
  HashWord(hash, static_cast<uint32_t>(image.hotspot_y));
  uint32_t scale_bits = 0;
  std::memcpy(&scale_bits, &image.scale_factor, sizeof scale_bits);
  HashWord(hash, scale_bits);
  HashBytes(hash, image.pixels.data(), image.pixels.size());
  // 0 is reserved, so a hash of 0 becomes 1.
  return hash <= 1 ? 1 : hash;
}

std::string BuildCursorImagePacket(const CursorImage& image, uint64_t image_id) {
  // These limits also keep the int casts below in range: the largest picture has 256 * 256 * 4 =
  // 262144 bytes.
  if (image_id == 0 || image.width < 1 || image.width > kMaxCursorImageSide || image.height < 1 ||
      image.height > kMaxCursorImageSide ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return {};
  }
  std::vector<uint8_t> png;
  const auto append = [](void* context, void* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    const auto* bytes = static_cast<const uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
  };
  if (stbi_write_png_to_func(append, &png, static_cast<int>(image.width), static_cast<int>(image.height), 4,
                             image.pixels.data(), static_cast<int>(image.width * 4)) == 0 ||
      png.empty()) {
    return {};
  }
  // Refused before encoding: its text would exceed the limit anyway.
  if ((png.size() + 2) / 3 * 4 > kMaxCursorImageBase64) return {};
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 4 input bytes need 8
  // characters and 1 more. The resize below drops it.
  std::string base64((png.size() + 2) / 3 * 4 + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), png.data(),
                                     static_cast<int>(png.size()));
  if (length < 4 || static_cast<size_t>(length) > kMaxCursorImageBase64) return {};
  base64.resize(static_cast<size_t>(length));

  RemoteAction action;
  action.SetType(RemoteActionType::CursorImage);
  action.image_id = image_id;
  action.width = image.width;
  action.height = image.height;
  action.hotspot_x = image.hotspot_x;
  action.hotspot_y = image.hotspot_y;
  action.scale_factor = image.scale_factor;
  action.data = std::move(base64);
  return SerializeRemoteAction(action);
}

// The caller must have limited width and height already, because the bound is cast to int.
bool CheckPngDataBound(std::span<const uint8_t> png, uint32_t width, uint32_t height) {
  if (png.size() < sizeof kPngSignature) return false;
  std::vector<uint8_t> idat;
  size_t offset = sizeof kPngSignature;
  // A chunk takes 12 bytes besides its data: length, type and CRC. The offset never passes the
  // end, so the subtraction cannot wrap.
  while (png.size() - offset >= 12) {
    const uint32_t length = BigEndian32(png.data() + offset);
    const uint8_t* type = png.data() + offset + 4;
    // Length, type, data and CRC must fit in what is left.
    if (length > png.size() - offset - 12) return false;
    const uint8_t* data = type + 4;
    const size_t end = offset + 12 + length;
    // The IDAT chunks together hold one zlib stream, so they are joined before inflating.
    if (std::memcmp(type, "IDAT", 4) == 0) idat.insert(idat.end(), data, data + length);
    if (std::memcmp(type, "IEND", 4) == 0) {
      if (length != 0 || end != png.size() || idat.empty()) return false;
      // Allows 8 bytes per pixel, as 16-bit RGBA needs, and a filter byte per row for each of
      // seven interlace passes. A 32 x 32 picture gets 8192 + 224 = 8416 bytes. The buffer has a
      // fixed size, so a longer stream makes the inflate fail instead of growing memory.
      const size_t bound = static_cast<size_t>(width) * height * 8 + static_cast<size_t>(height) * 7;
      std::vector<char> inflated(bound);
      const int produced = stbi_zlib_decode_buffer(inflated.data(), static_cast<int>(bound),
                                                   reinterpret_cast<const char*>(idat.data()),
                                                   static_cast<int>(idat.size()));
      return produced >= 1;
    }
    offset = end;
  }
  return false;
}

std::shared_ptr<const CapturedCursorImage> DecodeCursorImage(const CursorImageFields& fields) {
  const std::string_view text = fields.data;
  if (text.empty() || text.size() > kMaxCursorImageBase64 || text.size() % 4 != 0) return nullptr;
  if (fields.width < 1 || fields.width > kMaxCursorImageSide || fields.height < 1 ||
      fields.height > kMaxCursorImageSide || !std::isfinite(fields.scale_factor) || fields.scale_factor <= 0) {
    return nullptr;
  }
  size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  // Checked before decoding because EVP_DecodeBlock itself tolerates whitespace at the ends; this
  // also refuses '=' anywhere but in the last two places.
  if (!std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding), IsBase64Character)) {
    return nullptr;
  }
  std::vector<uint8_t> decoded(text.size() / 4 * 3);
  const int length = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length < 0 || static_cast<size_t>(length) < padding) return nullptr;
  // EVP_DecodeBlock counts padding as zero bytes: "QQ==" gives 3, and less 2 for padding leaves
  // the 1 real byte.
  const size_t png_size = static_cast<size_t>(length) - padding;
  if (png_size <= 32 || std::memcmp(decoded.data(), kPngSignature, sizeof kPngSignature) != 0) return nullptr;
  const std::span<const uint8_t> png(decoded.data(), png_size);

  int header_width = 0;
  int header_height = 0;
  int channels = 0;
  // The header must agree with the message before any pixels are decoded, so the checked sizes
  // also govern the bound below.
  if (!stbi_info_from_memory(png.data(), static_cast<int>(png.size()), &header_width, &header_height, &channels) ||
      header_width != static_cast<int>(fields.width) || header_height != static_cast<int>(fields.height)) {
    return nullptr;
  }
  if (!CheckPngDataBound(png, fields.width, fields.height)) return nullptr;
  StbPixels rgba;
  int decoded_width = 0;
  int decoded_height = 0;
  rgba.pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &decoded_width, &decoded_height,
                                      &channels, 4);
  if (!rgba.pixels || decoded_width != static_cast<int>(fields.width) ||
      decoded_height != static_cast<int>(fields.height)) {
    return nullptr;
  }
  auto image = std::make_shared<CapturedCursorImage>();
  image->width = decoded_width;
  image->height = decoded_height;
  // The upper limit is the width itself, not the last column: on a 32-wide picture 40 becomes 32
  // and -3 becomes 0.
  image->hotspot_x = std::clamp(fields.hotspot_x, 0, decoded_width);
  image->hotspot_y = std::clamp(fields.hotspot_y, 0, decoded_height);
  image->scale_factor = fields.scale_factor;
  image->pixels.assign(rgba.pixels, rgba.pixels + static_cast<size_t>(decoded_width) * decoded_height * 4);
  return image;
}

}  // namespace brennvale
