/*
 * Reads the header bytes at the front of the payload and, for NAL types 1 and 28, moves the
 * payload start past them.
 */
#include "rtp/rtp_packet_h264.h"

#include "rtp/rtp_payload_type.h"

namespace sorvane {

bool RtpPacketH264::ParsePayloadHeader() {
  // A second strip would eat payload bytes.
  if (header_parsed) return true;
  const uint8_t* p = payload();
  if (p == nullptr) return false;
  uint64_t skip = 0;
  if (payload_type == rtp::RTX) {
    if (payload_size < 2) return false;
    rtx_sequence_number = ReadU16(p);
    // Shifts the later reads and length checks past the two sequence number bytes, so an RTX
    // fragment loses 2 + 2 = 4 bytes.
    skip = 2;
  }
  if (payload_size < skip + 1) return false;
  const uint8_t header = p[skip];
  nal_header.forbidden_bit = header >> 7;
  nal_header.nri = (header >> 5) & 0x03;
  nal_header.nal_type = header & 0x1F;
  if (nal_header.nal_type == 28) {
    if (payload_size < skip + 2) return false;
    const uint8_t fu = p[skip + 1];
    fu_header.start = fu >> 7;
    fu_header.end = (fu >> 6) & 0x01;
    fu_header.reserved = (fu >> 5) & 0x01;
    fu_header.fu_type = fu & 0x1F;
    payload_offset += skip + 2;
    payload_size -= skip + 2;
  } else if (nal_header.nal_type == 1) {
    payload_offset += skip + 1;
    payload_size -= skip + 1;
  }
  header_parsed = true;
  return true;
}

}  // namespace sorvane
