#pragma once

// Read cursor over a byte range, used to walk AV1 OBUs.

#include <cstddef>
#include <cstdint>

namespace sorvane {

class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0), end_(size_) {}

  bool ReadByte(uint8_t* out);
  // Unsigned LEB128 of at most 10 bytes; `byte_count` receives its length.
  bool ReadLeb128(uint64_t* value, size_t* byte_count = nullptr);
  bool Consume(size_t n);

  size_t position() const { return position_; }
  size_t remaining() const { return end_ - position_; }
  bool AtEnd() const { return position_ >= end_; }
  const uint8_t* current() const { return data_ + position_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
  size_t end_;
};

}  // namespace sorvane
