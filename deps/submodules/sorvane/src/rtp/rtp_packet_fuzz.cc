// Any datagram must parse or fail cleanly, and a parsed packet's views stay
// inside its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtp/rtp_packet_received.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sorvane::webrtc::RtpPacketReceived packet;
  if (!packet.Build(data, size)) return 0;
  if (packet.payload_offset + packet.payload_size + packet.padding_size != size) std::abort();
  for (const auto& e : packet.extensions) {
    if (e.offset + e.length > size) std::abort();
  }
  const auto payload = packet.payload_view();
  volatile uint8_t sink = 0;
  for (uint8_t b : payload) sink = sink ^ b;
  packet.abs_send_time_id = 3;
  uint32_t value = 0;
  packet.GetAbsSendTime(&value);
  sorvane::webrtc::RtpPacketReceived copy = packet;
  copy.SetAbsSendTimeExtension(3, 0x123456);
  return 0;
}
