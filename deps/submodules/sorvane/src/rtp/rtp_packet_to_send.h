#pragma once

// An outgoing RTP packet on its way from a packetizer through the send
// channel, packet history and pacer to the egress.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rtp/rtp_packet.h"

namespace sorvane::webrtc {

class RtpPacketToSend : public RtpPacket {
 public:
  enum class Kind : uint64_t { kAudio = 0, kVideo = 1, kRetransmission = 2, kFec = 3, kPadding = 4 };
  enum class OriginalKind : uint8_t { kAudio = 0, kVideo = 1 };

  RtpPacketToSend() = default;
  RtpPacketToSend(const RtpPacketToSend&) = default;
  RtpPacketToSend& operator=(const RtpPacketToSend&) = default;
  ~RtpPacketToSend() override = default;

  // Remembers the media kind before the packet becomes a retransmission.
  void SetKind(Kind new_kind);
  // Rewrites the bytes as an RFC 4588 RTX packet: header (with the caller's
  // SSRC and payload type), extension block, original sequence number, payload.
  bool BuildRtxPacket();

  int64_t capture_time = 0;
  std::optional<Kind> kind;
  std::optional<OriginalKind> original_kind;
  std::optional<uint32_t> original_ssrc;
  std::optional<int64_t> transport_sequence_number;
  std::optional<uint16_t> retransmitted_sequence_number;
  std::shared_ptr<void> attachment;
  bool first_packet_of_frame = false;
  bool key_frame = false;
  std::optional<int64_t> expiry_time;
  std::string label;
  std::vector<uint8_t> rtx_bytes;
};

}  // namespace sorvane::webrtc
