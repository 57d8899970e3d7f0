// The AV1 depacketiser's aggregation header, consumed until the payload ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtp/rtp_packet_av1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sorvane::RtpPacketAv1 packet;
  if (!packet.Build(data, size)) return 0;
  const uint64_t end = packet.payload_offset + packet.payload_size;
  size_t steps = 0;
  while (packet.ParseAggregationHeader()) {
    if (++steps > size || packet.payload_offset + packet.payload_size != end) std::abort();
  }
  return 0;
}
