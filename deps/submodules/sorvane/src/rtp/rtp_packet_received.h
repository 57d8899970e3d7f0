#pragma once

// An incoming RTP packet as the receivers and the receive-side estimator see it.

#include <cstdint>
#include <limits>
#include <memory>

#include "rtp/rtp_packet.h"

namespace sorvane::webrtc {

class RtpPacketReceived : public RtpPacket {
 public:
  RtpPacketReceived() = default;
  RtpPacketReceived(const RtpPacketReceived&) = default;
  RtpPacketReceived& operator=(const RtpPacketReceived&) = default;
  ~RtpPacketReceived() override = default;

  int64_t arrival_time = std::numeric_limits<int64_t>::min();
  int32_t ecn = 0;
  int32_t clock_rate = 0;
  bool recovered = false;
  std::shared_ptr<void> attachment;
};

}  // namespace sorvane::webrtc
