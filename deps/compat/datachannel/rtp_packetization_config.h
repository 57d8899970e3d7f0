// Per-stream RTP state shared by a packetizer and its reporters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace rtc {

using SSRC = uint32_t;

class RtpPacketizationConfig {
 public:
  // Sequence number and start timestamp are random (RFC 3550 5.1).
  RtpPacketizationConfig(SSRC ssrc, std::string cname, uint8_t payloadType, uint32_t clockRate,
                         uint8_t videoOrientationId = 0);

  const SSRC ssrc;
  const std::string cname;
  uint8_t payloadType;
  const uint32_t clockRate;
  uint8_t videoOrientationId;  // 0: no orientation extension

  uint16_t sequenceNumber;
  uint32_t timestamp;
  uint32_t startTimestamp;

  // Seconds since the start timestamp, and back (mod 2^32).
  double timestampToSeconds(uint32_t rtpTimestamp) const;
  uint32_t secondsToTimestamp(double seconds) const;
};

}  // namespace rtc
