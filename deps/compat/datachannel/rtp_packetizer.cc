/*
 * Turns the Binary messages of a batch into RTP packets, using stream state held in a shared
 * config. For each frame, outgoing sets the timestamp and payload type, fragment splits the data
 * and packetize puts a header before each piece. Null and non-Binary messages keep their place in
 * the batch.
 */
#include "datachannel/rtp_packetizer.h"

namespace rtc {

RtpPacketizer::RtpPacketizer(std::shared_ptr<RtpPacketizationConfig> config) : rtpConfig(std::move(config)) {}

std::vector<binary> RtpPacketizer::fragment(binary frame) { return {std::move(frame)}; }

message_ptr RtpPacketizer::packetize(const binary& payload, bool marker) {
  auto packet = make_message(kRtpHeaderSize + payload.size());
  auto* p = reinterpret_cast<uint8_t*>(packet->data());
  p[0] = 0x80;  // version 2, no padding, extension or CSRCs
  p[1] = static_cast<uint8_t>((marker ? 0x80 : 0x00) | (rtpConfig->payloadType & 0x7F));
  // Wraps from 65535 to 0 by unsigned arithmetic.
  uint16_t seq = rtpConfig->sequenceNumber++;
  p[2] = static_cast<uint8_t>(seq >> 8);
  p[3] = static_cast<uint8_t>(seq);
  uint32_t ts = rtpConfig->timestamp;
  uint32_t ssrc = rtpConfig->ssrc;
  for (int i = 0; i < 4; ++i) {
    p[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
    p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  }
  std::copy(payload.begin(), payload.end(), packet->begin() + kRtpHeaderSize);
  return packet;
}

void RtpPacketizer::outgoing(message_vector& messages, const message_callback&) {
  message_vector result;
  for (auto& message : messages) {
    if (!message || message->type != Message::Binary) {
      result.push_back(std::move(message));
      continue;
    }
    // A frame's own payload type holds for its packets alone; the default is restored after them.
    uint8_t default_type = rtpConfig->payloadType;
    if (const auto& info = message->frameInfo) {
      // A time in seconds wins over a raw timestamp. A raw value of zero counts as unset and
      // leaves the config's timestamp as it was.
      if (info->timestampSeconds) rtpConfig->timestamp = rtpConfig->secondsToTimestamp(info->timestampSeconds->count());
      else if (info->timestamp) rtpConfig->timestamp = info->timestamp;
      if (info->payloadType) rtpConfig->payloadType = info->payloadType;
    }
    auto payloads = fragment(binary(message->begin(), message->end()));
    for (size_t i = 0; i < payloads.size(); ++i)
      result.push_back(packetize(payloads[i], markLastPacket() && i + 1 == payloads.size()));
    rtpConfig->payloadType = default_type;
  }
  messages.swap(result);
}

}  // namespace rtc
