#pragma once

// AV1 temporal units to RTP: every OBU in packets of its own behind the
// one-byte aggregation header, whose Z and Y bits mark the frame's first and
// last packet.

#include <cstdint>
#include <vector>

#include "rtp/rtp_packetizer.h"

namespace sorvane {

class RtpPacketizerAv1 : public RtpPacketizer {
 public:
  explicit RtpPacketizerAv1(uint32_t ssrc);
  ~RtpPacketizerAv1() override = default;

  PacketList Packetize(const uint8_t* data, uint32_t size, uint32_t timestamp, bool for_sending) override;
  PacketList GeneratePadding(uint32_t, uint32_t, bool) override { return {}; }
  void SetKeyFrame(bool key_frame) override { key_frame_ = key_frame; }

  void set_sequence_number(uint16_t seq) { sequence_number_ = seq; }

 private:
  void Emit(PacketList& result, uint8_t aggregation_header, bool marker, uint32_t timestamp,
            const uint8_t* chunk, size_t chunk_size, bool for_sending);

  uint16_t sequence_number_ = 0;
  const uint32_t ssrc_;
  bool key_frame_ = false;
  std::vector<uint8_t> work_;
};

}  // namespace sorvane
