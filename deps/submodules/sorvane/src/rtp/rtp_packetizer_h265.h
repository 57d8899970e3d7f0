#pragma once

// H.265 Annex B frames to RTP after RFC 7798: an access unit delimiter first,
// single NAL unit packets, fragmentation units (type 49) for large NAL units.

#include <cstdint>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "rtp/rtp_packetizer.h"

namespace sorvane {

class RtpPacketizerH265 : public RtpPacketizer {
 public:
  static constexpr uint8_t kAudType = 35;
  static constexpr uint8_t kFuType = 49;

  explicit RtpPacketizerH265(uint32_t ssrc);
  ~RtpPacketizerH265() override = default;

  PacketList Packetize(const uint8_t* data, uint32_t size, uint32_t timestamp, bool for_sending) override;
  PacketList GeneratePadding(uint32_t bytes, uint32_t timestamp, bool for_sending) override;
  void SetKeyFrame(bool) override {}

  void set_sequence_number(uint16_t seq);

 private:
  // Builds one packet behind `header` and appends it; false when it does not parse.
  bool BuildPacket(PacketList& result, uint32_t timestamp, bool for_sending, bool marker, bool padding,
                   const uint8_t* header, size_t header_size, const uint8_t* payload, size_t payload_size)
      REQUIRES(mutex_);
  PacketList PacketizeLocked(const uint8_t* data, uint32_t size, uint32_t timestamp, bool for_sending)
      REQUIRES(mutex_);

  Mutex mutex_;
  const uint32_t ssrc_;
  uint16_t sequence_number_ GUARDED_BY(mutex_) = 0;
};

}  // namespace sorvane
