// Every codec packetizer on any frame and payload limit: payloads stay within
// the limit (plus the codec's own header bytes), only the last packet carries
// the marker, and sequence numbers follow each other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtp/rtp_packetizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t max = static_cast<uint32_t>(data[0] << 8 | data[1]) % 1400;
  const sorvane::rtp::PAYLOAD_TYPE types[] = {sorvane::rtp::H264, sorvane::rtp::H265, sorvane::rtp::AV1};
  const auto type = types[data[2] % 3];
  data += 3;
  size -= 3;
  auto packetizer = sorvane::RtpPacketizer::Create(type, 1);
  packetizer->set_max_payload_size(max);
  packetizer->SetKeyFrame(true);
  const auto packets = packetizer->Packetize(data, static_cast<uint32_t>(size), 0, false);
  // H.264 adds up to two header bytes, AV1 one; H.265 payloads include theirs.
  const uint64_t overhead = type == sorvane::rtp::H264 ? 2 : type == sorvane::rtp::AV1 ? 1 : 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto& p = *packets[i];
    if (p.payload_size > max + overhead && !(type == sorvane::rtp::H264 && size == 0)) std::abort();
    if (p.marker != (i + 1 == packets.size())) std::abort();
    if (i > 0 && p.sequence_number != static_cast<uint16_t>(packets[i - 1]->sequence_number + 1)) std::abort();
  }
  const auto padding = packetizer->GeneratePadding(static_cast<uint32_t>(size), 0, false);
  for (const auto& p : padding) {
    if (p->padding_size != 1 || p->payload_size + 1 > max) std::abort();
  }
  return 0;
}
