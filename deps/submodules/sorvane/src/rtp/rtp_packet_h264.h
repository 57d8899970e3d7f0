#pragma once

// Receive side of the H.264 framing: strips the RTX original sequence number
// and the single-packet or fragmentation header off a received payload.

#include <cstdint>

#include "rtp/rtp_packet.h"

namespace sorvane {

class RtpPacketH264 : public RtpPacket {
 public:
  struct NalHeader {
    uint8_t forbidden_bit = 0;
    uint8_t nri = 0;
    uint8_t nal_type = 0;
  };
  struct FuHeader {
    uint8_t start = 0;
    uint8_t end = 0;
    uint8_t reserved = 0;
    uint8_t fu_type = 0;
  };

  RtpPacketH264() = default;
  ~RtpPacketH264() override = default;

  bool ParsePayloadHeader();

  uint16_t rtx_sequence_number = 0;
  NalHeader nal_header;
  FuHeader fu_header;
  bool header_parsed = false;
};

}  // namespace sorvane
