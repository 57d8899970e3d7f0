#pragma once

// Shared checks for packetizer tests.

#include <gtest/gtest.h>

#include <vector>

#include "rtp/rtp_packetizer.h"

namespace sorvane::testing {

// Sequence numbers follow each other (with 16-bit wrap) and every packet
// carries the same timestamp and SSRC.
inline void ExpectConsecutive(const RtpPacketizer::PacketList& packets, uint32_t timestamp, uint32_t ssrc) {
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packets[i]->timestamp, timestamp);
    EXPECT_EQ(packets[i]->ssrc, ssrc);
    if (i > 0) {
      EXPECT_EQ(packets[i]->sequence_number, static_cast<uint16_t>(packets[i - 1]->sequence_number + 1));
    }
  }
}

inline std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  return data;
}

}  // namespace sorvane::testing
