#pragma once

// The congestion-control feedback (RFC 8888) as the feedback generator makes
// it and the feedback adapter reads it, independent of the RTCP wire classes:
// the transport glue converts to and from the RTCP packet.

#include <cstdint>
#include <optional>
#include <vector>

#include "qos/units.h"

namespace sorvane::webrtc {

struct CcFeedbackPacketReport {
  uint32_t ssrc = 0;
  uint16_t sequence_number = 0;
  // Report time minus arrival time; minus infinity = not received.
  TimeDelta arrival_time_offset = TimeDelta::MinusInfinity();
  int32_t ecn = 0;
};

struct CcFeedbackMessage {
  std::vector<CcFeedbackPacketReport> reports;
  uint32_t report_timestamp_compact_ntp = 0;

  // Serialized size in bytes (header, sender SSRC, blocks, time stamp).
  uint64_t BlockLength() const;
};

// Wire form of one report (R bit, ECN, 1/1024 s arrival offset) and back.
uint16_t EncodeCcFeedbackReport(const CcFeedbackPacketReport& report);
TimeDelta DecodeCcFeedbackArrivalOffset(uint16_t word);

// The RTP facts of a received packet that feedback generation needs.
struct ReceivedPacketInfo {
  uint32_t ssrc = 0;
  uint16_t sequence_number = 0;
  bool marker = false;
  Timestamp arrival_time = Timestamp::Zero();
  int32_t ecn = 0;
};

// Media type of an outgoing RTP packet.
enum class RtpPacketMediaType : int32_t { kAudio = 0, kVideo = 1, kRetransmission = 2, kFec = 3, kPadding = 4 };

// The RTP facts of an outgoing packet that the feedback adapter needs.
struct RtpPacketSendInfo {
  uint32_t ssrc = 0;
  uint16_t rtp_sequence_number = 0;
  std::optional<int64_t> transport_sequence_number;
  std::optional<RtpPacketMediaType> media_type;
  uint64_t size_bytes = 0;
  uint64_t payload_size_bytes = 0;
};

}  // namespace sorvane::webrtc
