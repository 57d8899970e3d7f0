#pragma once

// Test helpers: parse the first RTCP header of a byte string, and collect the
// buffers a packet hands to its packet-ready callback.

#include <gtest/gtest.h>

#include <vector>

#include "rtcp/common_header.h"
#include "rtcp/rtcp_packet.h"

namespace sorvane::testing {

inline CommonHeader HeaderOf(const std::vector<uint8_t>& bytes) {
  CommonHeader header;
  EXPECT_TRUE(CommonHeader::Parse(&header, bytes.data(), bytes.size()));
  return header;
}

// Writes `packet` into a buffer of `max_length` bytes; every flushed buffer
// and the final pending bytes become one element of the result.
inline std::vector<std::vector<uint8_t>> WriteAll(const RtcpPacket& packet, size_t max_length, bool* ok = nullptr) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> buffer(max_length + 16);
  size_t index = 0;
  const bool result = packet.WriteTo(buffer.data(), &index, max_length, [&](const uint8_t* data, size_t length) {
    out.emplace_back(data, data + length);
  });
  if (ok != nullptr) *ok = result;
  if (index > 0) out.emplace_back(buffer.data(), buffer.data() + index);
  return out;
}

}  // namespace sorvane::testing
