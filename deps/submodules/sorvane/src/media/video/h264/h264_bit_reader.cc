/*
 * Serves bits, flags and Exp-Golomb codes from a byte buffer, with each advance of position_
 * bounds-checked in ReadBits or SkipBits. Failures clear ok_ and nothing here sets it again, so
 * callers can chain reads.
 */
#include "media/video/h264/h264_bit_reader.h"

namespace sorvane {

bool H264BitReader::ReadBits(int count, uint32_t* out) {
  if (!ok_ || count < 0 || count > 32 || position_ + static_cast<uint64_t>(count) > total_bits_) {
    ok_ = false;
    return false;
  }
  uint64_t value = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t byte = data_[position_ >> 3];
    value = (value << 1) | ((byte >> (7 - (position_ & 7))) & 1);
    ++position_;
  }
  if (out != nullptr) *out = static_cast<uint32_t>(value);
  return true;
}

bool H264BitReader::ReadFlag(bool* out) {
  uint32_t bit = 0;
  if (!ReadBits(1, &bit)) return false;
  *out = bit != 0;
  return true;
}

bool H264BitReader::SkipBits(uint64_t count) {
  if (!ok_ || position_ + count > total_bits_) {
    ok_ = false;
    return false;
  }
  position_ += count;
  return true;
}

// Counts n zeros up to the first 1 bit, then adds an n-bit suffix to 2^n - 1. Bits 00101 give n =
// 2 and suffix 1, so 3 + 1 = 4.
bool H264BitReader::ReadExpGolomb(uint32_t* out) {
  int zeros = 0;
  uint32_t bit = 0;
  while (true) {
    if (!ReadBits(1, &bit)) return false;
    if (bit == 1) break;
    if (++zeros > 31) {
      ok_ = false;
      return false;
    }
  }
  uint32_t suffix = 0;
  if (!ReadBits(zeros, &suffix)) return false;
  const uint64_t value = ((uint64_t{1} << zeros) - 1) + suffix;
  if (value > 0xFFFFFFFFull) {
    ok_ = false;
    return false;
  }
  *out = static_cast<uint32_t>(value);
  return true;
}

bool H264BitReader::ReadSignedExpGolomb(int32_t* out) {
  uint32_t code = 0;
  if (!ReadExpGolomb(&code)) return false;
  // Odd codes are positive and even ones zero or negative: 1, 2, 3, 4 become 1, -1, 2, -2.
  const int64_t value = (code & 1) ? (static_cast<int64_t>(code) + 1) / 2 : -static_cast<int64_t>(code / 2);
  if (value > INT32_MAX || value < INT32_MIN) {
    ok_ = false;
    return false;
  }
  *out = static_cast<int32_t>(value);
  return true;
}

}  // namespace sorvane
