#pragma once

// Receive side of the AV1 framing: takes the aggregation header off a payload.

#include <cstdint>

#include "rtp/rtp_packet.h"

namespace sorvane {

class RtpPacketAv1 : public RtpPacket {
 public:
  RtpPacketAv1() = default;
  ~RtpPacketAv1() override = default;

  // Each call consumes one more payload byte.
  bool ParseAggregationHeader();

  uint8_t aggregation_header = 0;
  bool z = false;
  bool y = false;
  uint8_t w = 0;
  bool n = false;
};

}  // namespace sorvane
