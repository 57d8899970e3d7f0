/*
 * Copies the fields the estimators need out of the stored RTP packets into small value structs.
 */
#include "qos/rtp_packet_info.h"

#include "rtp/rtp_packet_received.h"
#include "rtp/rtp_packet_to_send.h"

namespace sorvane::webrtc {

ReceivedPacketInfo ReceivedInfoOf(const RtpPacketReceived& packet) {
  ReceivedPacketInfo info;
  info.ssrc = packet.ssrc;
  info.sequence_number = packet.sequence_number;
  info.marker = packet.marker;
  // The packet keeps its arrival time as a count of microseconds.
  info.arrival_time = Timestamp::Micros(packet.arrival_time);
  info.ecn = packet.ecn;
  return info;
}

RtpPacketSendInfo SendInfoOf(const RtpPacketToSend& packet) {
  RtpPacketSendInfo info;
  info.ssrc = packet.ssrc;
  info.rtp_sequence_number = packet.sequence_number;
  info.transport_sequence_number = packet.transport_sequence_number;
  // The kind is carried over by number, so both enums must keep matching values; a packet without
  // a kind leaves media_type empty.
  if (packet.kind) info.media_type = static_cast<RtpPacketMediaType>(static_cast<int32_t>(*packet.kind));
  info.size_bytes = packet.size();
  info.payload_size_bytes = packet.payload_size;
  return info;
}

}  // namespace sorvane::webrtc
