/*
 * Splits the first payload byte into flags, then moves offset and size together so that the
 * payload's end stays fixed.
 */
#include "rtp/rtp_packet_av1.h"

namespace sorvane {

bool RtpPacketAv1::ParseAggregationHeader() {
  if (payload_size == 0) return false;
  const uint8_t* p = payload();
  if (p == nullptr) return false;
  aggregation_header = p[0];
  z = (p[0] & 0x80) != 0;
  y = (p[0] & 0x40) != 0;
  w = (p[0] >> 4) & 0x03;
  n = (p[0] & 0x08) != 0;
  ++payload_offset;
  --payload_size;
  return true;
}

}  // namespace sorvane
