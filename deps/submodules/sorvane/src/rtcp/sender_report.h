#pragma once

// RTCP sender report (type 200), built into a byte array of its own.

#include <cstdint>

#include "rtcp/rtcp_report.h"

namespace sorvane {

// The six sender-info words in wire order.
struct SenderInfo {
  uint32_t ssrc = 0;
  uint32_t ntp_seconds = 0;
  uint32_t ntp_fraction = 0;
  uint32_t rtp_timestamp = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
};

class SenderReport : public RtcpReport {
 public:
  // The built packet (28 + 24 per block bytes), or null with 32 blocks or more.
  // The SSRC written is the first sender-info word.
  const uint8_t* Build();
  bool Parse(const CommonHeader& header);

  SenderInfo& sender_info() { return info_; }
  const SenderInfo& sender_info() const { return info_; }

 private:
  SenderInfo info_;
};

}  // namespace sorvane
