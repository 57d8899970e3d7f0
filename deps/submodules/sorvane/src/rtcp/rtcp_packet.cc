/*
 * Writes the four-byte header that opens an RTCP packet and holds the buffer hand-off that
 * feedback packets share. CreateHeader writes at the caller's index and moves it past the header,
 * while FlushBuffer passes on what has gathered and rewinds that index. HeaderLength derives the
 * length field from the virtual EncodedSize. Reports do not derive from RtcpPacket and use the
 * free function at the end instead.
 */
#include "rtcp/rtcp_packet.h"

#include <limits>

#include "common/logger.h"
#include "rtcp/byte_io.h"

namespace sorvane {

void RtcpPacket::CreateHeader(size_t count_or_format, uint8_t packet_type, size_t length, bool padding,
                              uint8_t* buffer, size_t* index) {
  if (length >= 0xFFFFU) SV_LOG_CRITICAL("length must be less than 0xffffU");
  if (count_or_format >= 0x1F) SV_LOG_CRITICAL("count_or_format must be less than 0x1f");
  uint8_t* p = buffer + *index;
  // The top two bits hold version 2 and 0x20 is the padding bit: count 1 gives 0x81, or 0xA1 with
  // padding.
  p[0] = static_cast<uint8_t>((padding ? 0xA0 : 0x80) | (count_or_format & 0x1F));
  p[1] = packet_type;
  rtcp_io::WriteU16(p + 2, static_cast<uint16_t>(length));
  *index += kRtcpHeaderSize;
}

void RtcpPacket::CreateHeader(size_t count_or_format, uint8_t packet_type, size_t length, uint8_t* buffer,
                              size_t* index) {
  CreateHeader(count_or_format, packet_type, length, false, buffer, index);
}

bool RtcpPacket::FlushBuffer(uint8_t* buffer, size_t* index, const PacketReadyCallback& callback) {
  // False means nothing was pending, so the flush has freed no space.
  if (*index == 0) return false;
  if (callback) callback(buffer, *index);
  *index = 0;
  return true;
}

size_t RtcpPacket::HeaderLength() const {
  const size_t size = EncodedSize();
  // Zero needs its own test: it passes the modulo check below, and size - 4 would wrap around.
  if (size == 0) {
    SV_LOG_CRITICAL("length_in_bytes must be a positive value");
    return std::numeric_limits<size_t>::max();
  }
  if (size % 4 != 0) {
    SV_LOG_CRITICAL("Padding must be handled by each subclass, length_in_bytes [{}]", size);
    return std::numeric_limits<size_t>::max();
  }
  // The field counts 32-bit words less one, so 20 bytes give 4.
  return (size - 4) / 4;
}

size_t WriteRtcpReportHeader(uint8_t version, bool padding, uint8_t count, uint8_t packet_type, uint16_t length,
                             uint8_t* out) {
  if (out == nullptr) return 0;
  // The count is not masked, so above 31 it would spill into the padding bit; SenderReport::Build
  // checks kMaxBlocks first.
  out[0] = static_cast<uint8_t>(count | padding << 5 | version << 6);
  out[1] = packet_type;
  rtcp_io::WriteU16(out + 2, length);
  return kRtcpHeaderSize;
}

}  // namespace sorvane
