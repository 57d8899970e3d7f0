/*
 * Adds up the header part by part, checking the packet size before each length field is read.
 */
#include "fec/rtp_header_size.h"

namespace sorvane {

std::optional<size_t> RtpHeaderSize(std::span<const uint8_t> packet) {
  if (packet.size() < 12 || (packet[0] & 0xE0) != 0x80) return std::nullopt;
  size_t header = 12 + 4 * size_t{packet[0] & 0x0Fu};
  if (packet.size() < header) return std::nullopt;
  if (packet[0] & 0x10) {
    if (packet.size() < header + 4) return std::nullopt;
    // The length field counts 32-bit words after the 4-byte extension header: 6 adds 28 bytes.
    header += 4 + 4 * size_t{ReadU16(&packet[header + 2])};
  }
  if (header >= packet.size()) return std::nullopt;
  return header;
}

}  // namespace sorvane
