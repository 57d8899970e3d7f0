#pragma once

// Splits an AV1 temporal unit into its OBUs, each kept whole as it stood in
// the input (header, extension byte, size field, payload).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sorvane {

struct ObuInfo {
  static constexpr uint8_t kExtensionFlag = 0x04;
  static constexpr uint8_t kSizeFieldFlag = 0x02;

  uint8_t header = 0;
  uint8_t extension = 0;
  std::vector<uint8_t> data;
  uint64_t size = 0;
};

// Where one OBU lies in the input, so large frames need not be copied. An OBU
// whose zero size field took more than one byte is `zero_sized`: its data is
// the header (and extension byte) followed by a single 0.
struct ObuLocation {
  size_t offset = 0;
  size_t size = 0;
  uint8_t header = 0;
  uint8_t extension = 0;
  bool has_extension = false;
  bool zero_sized = false;

  // The OBU's data; `scratch` holds the rewritten form of a zero-sized OBU.
  std::span<const uint8_t> Bytes(const uint8_t* input, std::vector<uint8_t>& scratch) const;
};

// Empty for empty or malformed input.
std::vector<ObuLocation> LocateObus(const uint8_t* data, size_t size);
std::vector<ObuInfo> ParseObus(const uint8_t* data, size_t size);

}  // namespace sorvane
