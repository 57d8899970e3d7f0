/*
 * Adds a packet to the adapter and at once reports it as sent, then passes the resulting data in
 * flight to the controller.
 */
#pragma once

// Registers one outgoing packet with the feedback adapter and the congestion
// controller the way the transport's paced send function does.

#include "qos/congestion_control.h"
#include "qos/transport_feedback_adapter.h"

namespace sorvane::webrtc::testing {

// A packet without a transport number becomes an untracked notice with id -1, for which the
// adapter returns nothing, so the controller is not told of it.
inline void RegisterSentPacket(TransportFeedbackAdapter& adapter, CongestionControl& controller,
                               const RtpPacketSendInfo& packet, const PacedPacketInfo& pacing, Timestamp now) {
  // Cut to whole milliseconds, so the creation time equals the send time below.
  adapter.AddPacket(packet, pacing, 0, Timestamp::Micros(now.ms() * 1000));
  SentPacketNotice notice;
  notice.packet_id = packet.transport_sequence_number.value_or(-1);
  notice.send_time_ms = now.ms();
  notice.included_in_feedback = packet.transport_sequence_number.has_value();
  notice.included_in_allocation = true;
  notice.packet_kind = 1;
  notice.packet_size_bytes = packet.size_bytes;
  if (auto sent = adapter.ProcessSentPacket(notice)) {
    const bool is_video = packet.media_type == RtpPacketMediaType::kVideo;
    controller.OnSentPacket(DataSize::Bytes(static_cast<int64_t>(packet.size_bytes)),
                            Timestamp::Millis(notice.send_time_ms), pacing.probe_cluster_id, is_video,
                            sent->data_in_flight);
  }
}

}  // namespace sorvane::webrtc::testing
