#pragma once

// Most-significant-first bit reader over an unescaped H.264 payload. Once a
// read fails every later read fails too.

#include <cstddef>
#include <cstdint>

namespace sorvane {

class H264BitReader {
 public:
  H264BitReader(const uint8_t* data, size_t length) : data_(data), total_bits_(static_cast<uint64_t>(length) * 8) {}

  bool ReadBits(int count, uint32_t* out);
  bool ReadBit(uint32_t* out) { return ReadBits(1, out); }
  bool ReadFlag(bool* out);
  bool SkipBits(uint64_t count);
  bool ReadExpGolomb(uint32_t* out);
  bool ReadSignedExpGolomb(int32_t* out);
  bool ok() const { return ok_; }

 private:
  const uint8_t* data_;
  uint64_t total_bits_;
  uint64_t position_ = 0;
  bool ok_ = true;
};

}  // namespace sorvane
