#pragma once

// Builds H.264 payloads bit by bit for tests: fixed-width fields, Exp-Golomb
// codes, trailing bits, emulation prevention and Annex-B framing.

#include <cstdint>
#include <vector>

namespace sorvane {

class H264BitWriter {
 public:
  H264BitWriter& Bits(uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) Bit((value >> i) & 1);
    return *this;
  }
  H264BitWriter& Bit(uint32_t bit) {
    if (used_ % 8 == 0) bytes_.push_back(0);
    if (bit) bytes_.back() |= static_cast<uint8_t>(0x80 >> (used_ % 8));
    ++used_;
    return *this;
  }
  H264BitWriter& Ue(uint32_t value) {
    const uint64_t code = uint64_t{value} + 1;
    int length = 0;
    while ((code >> length) > 1) ++length;
    Bits(0, length);
    for (int i = length; i >= 0; --i) Bit(static_cast<uint32_t>((code >> i) & 1));
    return *this;
  }
  H264BitWriter& Se(int32_t value) {
    return Ue(value > 0 ? static_cast<uint32_t>(2 * value - 1) : static_cast<uint32_t>(-2 * int64_t{value}));
  }
  // rbsp_stop_one_bit and alignment zeros.
  H264BitWriter& Trailing() {
    Bit(1);
    while (used_ % 8 != 0) Bit(0);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t used_ = 0;
};

// Inserts emulation-prevention bytes into an RBSP.
inline std::vector<uint8_t> EscapeH264Rbsp(const std::vector<uint8_t>& rbsp) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (uint8_t byte : rbsp) {
    if (zeros == 2 && byte <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Appends start code, header byte and escaped payload.
inline void AppendNal(std::vector<uint8_t>& stream, uint8_t header, const std::vector<uint8_t>& rbsp,
                      bool four_byte_start = true) {
  if (four_byte_start) stream.push_back(0);
  stream.insert(stream.end(), {0, 0, 1, header});
  const std::vector<uint8_t> escaped = EscapeH264Rbsp(rbsp);
  stream.insert(stream.end(), escaped.begin(), escaped.end());
}

}  // namespace sorvane
