#pragma once

// Splits an AV1 temporal unit into its OBUs, each kept whole as it stood in
// the input (header, extension byte, size field, payload).

#include <cstddef>
#include <cstdint>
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

// Empty for empty or malformed input.
std::vector<ObuInfo> ParseObus(const uint8_t* data, size_t size);

}  // namespace sorvane
