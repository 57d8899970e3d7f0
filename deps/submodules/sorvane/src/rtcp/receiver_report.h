#pragma once

// RTCP receiver report (type 201), built into a byte array of its own.

#include <cstddef>
#include <cstdint>

#include "rtcp/rtcp_report.h"

namespace sorvane {

class ReceiverReport : public RtcpReport {
 public:
  // The built packet (8 + 24 per block bytes), or null with 32 blocks or more.
  const uint8_t* Build();
  // Bytes consumed (4 + 24 per block), 0 on failure.
  size_t Parse(const CommonHeader& header);
};

}  // namespace sorvane
