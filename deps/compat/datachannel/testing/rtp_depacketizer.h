// Receivers of the standard payload formats, written as a receiver reads
// them, to check the packetizers by round trip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "datachannel/message.h"

namespace rtc_testing {

struct RtpHeader {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  rtc::binary payload;
};

// RFC 3550 5.1; nullopt for anything that is not a version-2 packet.
std::optional<RtpHeader> ParseRtp(const rtc::binary& packet);

// Each returns the NAL units (without start codes) or OBUs of one frame, or
// an error text naming the first rule a packet broke.
struct Depacketized {
  std::vector<rtc::binary> units;
  std::string error;
};

// RFC 6184: single NAL unit, STAP-A and FU-A packets.
Depacketized DepacketizeH264(const std::vector<RtpHeader>& packets);
// RFC 7798: single NAL unit, aggregation and fragmentation unit packets.
Depacketized DepacketizeH265(const std::vector<RtpHeader>& packets);
// AV1 RTP payload format: OBU elements (without size fields), Z/Y continuation.
Depacketized DepacketizeAv1(const std::vector<RtpHeader>& packets);

}  // namespace rtc_testing
