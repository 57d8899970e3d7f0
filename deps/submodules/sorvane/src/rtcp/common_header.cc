/*
 * Validates one RTCP header against the bytes left in the buffer and splits what follows it into
 * payload and padding. The checks run in order, so each byte is read only once it is known to
 * exist, and each failure logs its own reason.
 */
#include "rtcp/common_header.h"

#include "common/logger.h"
#include "rtcp/byte_io.h"
#include "rtcp/rtcp_packet.h"

namespace sorvane {

bool CommonHeader::Parse(CommonHeader* header, const uint8_t* data, size_t size) {
  if (header == nullptr) return false;
  // Null data then fails as too short instead of being read.
  if (data == nullptr) size = 0;
  if (size < kRtcpHeaderSize) {
    SV_LOG_WARN("Too little data ({} byte{}) remaining in buffer to parse RTCP header (4 bytes).", size,
                size == 1 ? "" : "s");
    return false;
  }
  const uint8_t version = data[0] >> 6;
  if (version != kRtcpVersion) {
    SV_LOG_WARN("Invalid RTCP header: Version must be {} but was {}", kRtcpVersion, version);
    return false;
  }
  header->count_or_format = data[0] & 0x1F;
  header->packet_type = data[1];
  // The field counts 32-bit words after the header, so 2 means 8 bytes.
  header->payload_size = static_cast<uint32_t>(rtcp_io::ReadU16(data + 2)) * 4;
  header->payload = data + kRtcpHeaderSize;
  header->padding_size = 0;
  // Must precede the padding check, which reads the packet's last byte.
  if (size < header->payload_size + kRtcpHeaderSize) {
    SV_LOG_WARN("Buffer too small ({} bytes) to fit an RtcpPacket with a header and {} bytes.", size,
                header->payload_size);
    return false;
  }
  if ((data[0] & 0x20) == 0) return true;
  if (header->payload_size == 0) {
    SV_LOG_WARN("Invalid RTCP header: Padding bit set but 0 payload size specified.");
    return false;
  }
  header->padding_size = header->payload[header->payload_size - 1];
  if (header->padding_size == 0) {
    SV_LOG_WARN("Invalid RTCP header: Padding bit set but 0 padding size specified.");
    return false;
  }
  if (header->padding_size > header->payload_size) {
    SV_LOG_WARN("Invalid RTCP header: Too many padding bytes ({}) for a packet payload size of {} bytes.",
                header->padding_size, header->payload_size);
    return false;
  }
  // With 8 bytes after the header and a last byte of 4, payload and padding are 4 each, and
  // packet_size() still gives 12.
  header->payload_size -= header->padding_size;
  return true;
}

}  // namespace sorvane
