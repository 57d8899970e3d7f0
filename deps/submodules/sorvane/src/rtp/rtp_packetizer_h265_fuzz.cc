// The Annex B scan of the H.265 packetizer on any frame: payloads stay within
// the limit and only the frame's last packet carries the marker.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtp/rtp_packetizer_h265.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sorvane::RtpPacketizerH265 packetizer(1);
  packetizer.set_max_payload_size(size % 2 ? 1150 : 16);
  const auto packets = packetizer.Packetize(data, static_cast<uint32_t>(size), 0, false);
  for (size_t i = 0; i < packets.size(); ++i) {
    if (packets[i]->payload_size > packetizer.max_payload_size()) std::abort();
    if (packets[i]->marker != (i + 1 == packets.size())) std::abort();
  }
  return 0;
}
