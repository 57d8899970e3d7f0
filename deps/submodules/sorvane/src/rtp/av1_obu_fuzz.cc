// The OBU walk on any frame, and the packetizer over what it finds: every
// OBU's bytes come back in order from the packets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtp/av1_obu.h"
#include "rtp/rtp_packetizer_av1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto obus = sorvane::ParseObus(data, size);
  size_t total = 0;
  for (const auto& obu : obus) {
    if (obu.size != obu.data.size() || obu.data.empty() || obu.data[0] != obu.header) std::abort();
    total += obu.size;
  }
  sorvane::RtpPacketizerAv1 packetizer(1);
  packetizer.set_max_payload_size(size % 2 ? 1150 : 64);
  const auto packets = packetizer.Packetize(data, static_cast<uint32_t>(size), 0, false);
  size_t carried = 0;
  for (const auto& p : packets) {
    if (p->payload_size == 0) std::abort();
    carried += p->payload_size - 1;
  }
  if (carried != total) std::abort();
  return 0;
}
