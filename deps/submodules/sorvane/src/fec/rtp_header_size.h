#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "rtp/rtp_packet.h"  // ReadU16, ReadU32

namespace sorvane {

// Length of the RTP header (CSRCs and extension included) of a packet of
// version 2 without padding, or nothing when the bytes cannot hold it or it
// leaves no payload.
std::optional<size_t> RtpHeaderSize(std::span<const uint8_t> packet);

inline void WriteBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void WriteBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace sorvane
