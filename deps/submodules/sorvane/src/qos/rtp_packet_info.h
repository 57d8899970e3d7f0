#pragma once

// The RTP facts that feedback generation and matching need, taken from the
// packet classes so the estimators stay independent of packet storage.

#include <cstdint>
#include <optional>

#include "qos/units.h"

namespace sorvane::webrtc {

class RtpPacketToSend;
class RtpPacketReceived;

// Media type of an outgoing RTP packet.
enum class RtpPacketMediaType : int32_t { kAudio = 0, kVideo = 1, kRetransmission = 2, kFec = 3, kPadding = 4 };

struct ReceivedPacketInfo {
  uint32_t ssrc = 0;
  uint16_t sequence_number = 0;
  bool marker = false;
  Timestamp arrival_time = Timestamp::Zero();
  int32_t ecn = 0;
};

struct RtpPacketSendInfo {
  uint32_t ssrc = 0;
  uint16_t rtp_sequence_number = 0;
  std::optional<int64_t> transport_sequence_number;
  std::optional<RtpPacketMediaType> media_type;
  uint64_t size_bytes = 0;
  uint64_t payload_size_bytes = 0;
};

ReceivedPacketInfo ReceivedInfoOf(const RtpPacketReceived& packet);
RtpPacketSendInfo SendInfoOf(const RtpPacketToSend& packet);

}  // namespace sorvane::webrtc
