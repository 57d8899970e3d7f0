// Feeds arbitrary cursor image messages to the decoder: the first byte
// picks whether the rest is the message's text itself or a PNG file that is
// Base64-encoded first (so the chunk walk and the inflate bound are
// reached); the next four give width, height and the hotspot. A decoded
// image must have exactly the pixels its size asks for and a hotspot on it.

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "runtime/cursor_images.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  brennvale::CursorImageFields fields;
  fields.width = data[1] + 1u;
  fields.height = data[2] + 1u;
  fields.hotspot_x = static_cast<int8_t>(data[3]);
  fields.hotspot_y = data[4];
  const std::span<const uint8_t> rest(data + 5, size - 5);
  std::string text;
  if (data[0] & 1) {
    brennvale::CheckPngDataBound(rest, fields.width, fields.height);
    text.resize((rest.size() + 2) / 3 * 4 + 1);
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), rest.data(),
                                       static_cast<int>(rest.size()));
    text.resize(length > 0 ? static_cast<size_t>(length) : 0);
  } else {
    text.assign(reinterpret_cast<const char*>(rest.data()), rest.size());
  }
  fields.data = text;
  const auto image = brennvale::DecodeCursorImage(fields);
  if (!image) return 0;
  if (image->width != static_cast<int32_t>(fields.width) || image->height != static_cast<int32_t>(fields.height) ||
      image->pixels.size() != static_cast<size_t>(image->width) * image->height * 4 || image->hotspot_x < 0 ||
      image->hotspot_x > image->width || image->hotspot_y < 0 || image->hotspot_y > image->height) {
    __builtin_trap();
  }
  return 0;
}
