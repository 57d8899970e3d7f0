// The H.264 depacketiser's header strip on any received packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtp/rtp_packet_h264.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sorvane::RtpPacketH264 packet;
  if (!packet.Build(data, size)) return 0;
  // Stripping must move the offset up and the size down by the same amount, so their sum has to
  // stay at this value.
  const uint64_t end = packet.payload_offset + packet.payload_size;
  if (packet.ParsePayloadHeader()) {
    if (packet.payload_offset + packet.payload_size != end || end > size) std::abort();
    volatile uint8_t sink = 0;
    for (uint8_t b : packet.payload_view()) sink = sink ^ b;
    // Takes the early return, as the header is already parsed.
    packet.ParsePayloadHeader();
  }
  return 0;
}
