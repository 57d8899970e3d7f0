/*
 * Moves a cursor over a byte range and refuses steps past its end.
 */
#include "rtp/byte_reader.h"

namespace sorvane {

bool ByteReader::ReadByte(uint8_t* out) {
  if (out == nullptr || position_ >= end_) return false;
  *out = data_[position_++];
  return true;
}

// A failed read leaves the outputs alone, but the cursor stays past the bytes it took.
bool ByteReader::ReadLeb128(uint64_t* value, size_t* byte_count) {
  if (value == nullptr) return false;
  uint64_t result = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (position_ >= end_) return false;
    const uint8_t b = data_[position_++];
    if (i == 9 && (b & 0x80) != 0) return false;
    // In the tenth byte only bit 63 of the value remains.
    result |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      *value = result;
      if (byte_count != nullptr) *byte_count = i + 1;
      return true;
    }
  }
  return false;
}

bool ByteReader::Consume(size_t n) {
  // Comparing with the remainder avoids the overflow that position_ + n could have.
  if (remaining() < n) return false;
  position_ += n;
  return true;
}

}  // namespace sorvane
