#pragma once

// Fuzz input as one RTCP packet: the parsed header when the bytes carry a
// valid one, else the whole input as payload.

#include <cstddef>
#include <cstdint>

#include "rtcp/common_header.h"

namespace sorvane::testing {

inline CommonHeader FuzzHeader(const uint8_t* data, size_t size, uint8_t type, uint8_t format) {
  CommonHeader h;
  if (CommonHeader::Parse(&h, data, size)) return h;
  h = CommonHeader();
  h.packet_type = type;
  h.count_or_format = format;
  h.payload = data;
  h.payload_size = static_cast<uint32_t>(size);
  return h;
}

}  // namespace sorvane::testing
