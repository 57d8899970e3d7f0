/*
 * Declares a packetizer whose chunk size ignores the configurable payload limit and whose sequence
 * counter lives as long as the object.
 */
#pragma once

// Packetizer for audio and data: fixed 1150-byte chunks, no payload header.

#include <cstdint>
#include <vector>

#include "rtp/rtp_packetizer.h"

namespace sorvane {

class RtpPacketizerGeneric : public RtpPacketizer {
 public:
  static constexpr uint32_t kChunkSize = 1150;

  RtpPacketizerGeneric(int32_t payload_type, uint32_t ssrc);
  ~RtpPacketizerGeneric() override = default;

  PacketList Packetize(const uint8_t* data, uint32_t size, uint32_t timestamp, bool for_sending) override;
  PacketList GeneratePadding(uint32_t bytes, uint32_t timestamp, bool for_sending) override;
  void SetKeyFrame(bool) override {}

  uint16_t sequence_number() const { return sequence_number_; }
  // Takes the number last used, not the next one: after 65534 the next packet carries 65535 and
  // the one after it 0.
  void set_sequence_number(uint16_t seq) { sequence_number_ = seq; }

 private:
  int32_t payload_type_;
  uint16_t sequence_number_ = 0;
  uint32_t ssrc_;
  std::vector<uint8_t> work_;
};

}  // namespace sorvane
