#pragma once

// H.264 frames as the system frames them: the frame is opaque bytes, sent
// whole behind 0x21 when it fits, otherwise as equal FU-A style chunks.

#include <cstdint>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "rtp/rtp_packetizer.h"

namespace sorvane {

class RtpPacketizerH264 : public RtpPacketizer {
 public:
  static constexpr uint8_t kSingleHeader = 0x21;
  static constexpr uint8_t kFuIndicator = 0x1C;
  static constexpr uint8_t kFuType = 28;

  explicit RtpPacketizerH264(uint32_t ssrc);
  ~RtpPacketizerH264() override = default;

  PacketList Packetize(const uint8_t* data, uint32_t size, uint32_t timestamp, bool for_sending) override;
  PacketList GeneratePadding(uint32_t bytes, uint32_t timestamp, bool for_sending) override;
  void SetKeyFrame(bool) override {}

  void set_sequence_number(uint16_t seq);

 private:
  void StartPacket(bool padding, bool marker, uint8_t payload_type, uint32_t timestamp) REQUIRES(mutex_);

  Mutex mutex_;
  uint16_t sequence_number_ GUARDED_BY(mutex_) = 0;
  const uint32_t ssrc_;
  std::vector<uint8_t> work_ GUARDED_BY(mutex_);
};

}  // namespace sorvane
