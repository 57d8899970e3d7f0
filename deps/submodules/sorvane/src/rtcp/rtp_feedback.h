#pragma once

// Transport- and payload-specific feedback (types 205/206): the two SSRC
// words that follow every such header.

#include <cstdint>

#include "rtcp/rtcp_packet.h"

namespace sorvane {

class RtpFeedback : public RtcpPacket {
 public:
  static constexpr size_t kCommonFeedbackLength = 8;

  ~RtpFeedback() override = default;

  uint32_t sender_ssrc() const { return sender_ssrc_; }
  void SetSenderSsrc(uint32_t ssrc) { sender_ssrc_ = ssrc; }
  uint32_t media_ssrc() const { return media_ssrc_; }
  void SetMediaSsrc(uint32_t ssrc) { media_ssrc_ = ssrc; }

 protected:
  void ParseCommonFeedback(const uint8_t* payload);
  void CreateCommonFeedback(uint8_t* payload) const;

  uint32_t sender_ssrc_ = 0;
  uint32_t media_ssrc_ = 0;
};

}  // namespace sorvane
