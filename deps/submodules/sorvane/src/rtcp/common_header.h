#pragma once

// One parsed RTCP header; the payload points into the caller's buffer.

#include <cstddef>
#include <cstdint>

namespace sorvane {

struct CommonHeader {
  // `size` is what remains of the compound packet from `data` on.
  static bool Parse(CommonHeader* header, const uint8_t* data, size_t size);

  // Bytes from this header to the next one.
  size_t packet_size() const { return 4 + payload_size + padding_size; }

  uint8_t packet_type = 0;
  uint8_t count_or_format = 0;
  uint8_t padding_size = 0;
  uint32_t payload_size = 0;
  const uint8_t* payload = nullptr;
};

}  // namespace sorvane
