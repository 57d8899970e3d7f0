// RTX build from any parsed packet, then the receiver's restore: the original
// sequence number and payload come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rtp/rtp_packet_to_send.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sorvane::webrtc::RtpPacketToSend packet;
  if (!packet.Build(data, size)) return 0;
  const std::vector<uint8_t> original(packet.payload_view().begin(), packet.payload_view().end());
  const uint16_t seq = packet.sequence_number;
  packet.retransmitted_sequence_number = seq;
  packet.original_ssrc = packet.ssrc;
  packet.ssrc = 0x1234;
  packet.payload_type = 127;
  if (!packet.BuildRtxPacket()) return 0;
  // Restore: strip the two-byte original sequence number.
  const auto rtx = packet.payload_view();
  if (rtx.size() != original.size() + 2) std::abort();
  if ((rtx[0] << 8 | rtx[1]) != seq) std::abort();
  if (!original.empty() && std::memcmp(rtx.data() + 2, original.data(), original.size()) != 0) std::abort();
  return 0;
}
