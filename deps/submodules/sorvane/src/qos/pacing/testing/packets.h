#pragma once

// Outgoing packets for pacer tests.

#include <cstdint>
#include <memory>

#include "rtp/rtp_packet_to_send.h"

namespace sorvane::testing {

struct PacketSpec {
  uint32_t ssrc = 1;
  webrtc::RtpPacketToSend::Kind kind = webrtc::RtpPacketToSend::Kind::kVideo;
  uint64_t payload_bytes = 1000;
  uint16_t sequence_number = 0;
  bool key_frame = false;
  bool first_packet_of_frame = false;
  int64_t capture_time_us = 0;
};

inline std::unique_ptr<webrtc::RtpPacketToSend> MakePacket(const PacketSpec& spec) {
  auto p = std::make_unique<webrtc::RtpPacketToSend>();
  p->ssrc = spec.ssrc;
  p->kind = spec.kind;
  p->payload_offset = 12;
  p->payload_size = spec.payload_bytes;
  p->sequence_number = spec.sequence_number;
  p->key_frame = spec.key_frame;
  p->first_packet_of_frame = spec.first_packet_of_frame;
  p->capture_time = spec.capture_time_us;
  return p;
}

}  // namespace sorvane::testing
