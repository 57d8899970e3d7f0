#pragma once

// Common interface of the packetizers that turn one frame into RTP packets.
// Each packetizer writes the complete wire bytes itself, numbering packets
// with its own sequence counter, and returns packets already parsed.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "rtp/rtp_packet.h"
#include "rtp/rtp_payload_type.h"

namespace sorvane {

class RtpPacketizer {
 public:
  using PacketList = std::vector<std::unique_ptr<RtpPacket>>;
  static constexpr uint32_t kDefaultMaxPayloadSize = 1150;
  static constexpr size_t kAbsSendTimeBlockSize = 8;

  virtual ~RtpPacketizer() = default;

  // With `for_sending` every element is a webrtc::RtpPacketToSend.
  virtual PacketList Packetize(const uint8_t* data, uint32_t size, uint32_t timestamp, bool for_sending) = 0;
  virtual PacketList GeneratePadding(uint32_t bytes, uint32_t timestamp, bool for_sending) = 0;
  virtual void SetKeyFrame(bool key_frame) = 0;

  static std::unique_ptr<RtpPacketizer> Create(rtp::PAYLOAD_TYPE payload_type, uint32_t ssrc);

  void SetAbsSendTimeExtensionId(std::optional<uint8_t> id);
  // The one-element extension block (value zero; the egress fills it in).
  void AppendAbsSendTimeExtension(std::vector<uint8_t>& out) const;

  uint32_t max_payload_size() const { return max_payload_size_; }
  void set_max_payload_size(uint32_t size) { max_payload_size_ = size; }
  std::optional<uint8_t> abs_send_time_id() const { return abs_send_time_id_; }

 protected:
  // Appends the 12-byte fixed header (no CSRCs) and, when set, the extension block.
  void AppendHeader(std::vector<uint8_t>& out, bool padding, bool marker, uint8_t payload_type,
                    uint16_t sequence_number, uint32_t timestamp, uint32_t ssrc) const;
  // Builds a packet of the requested flavour from `bytes`; null when parsing fails.
  static std::unique_ptr<RtpPacket> MakePacket(const std::vector<uint8_t>& bytes, bool for_sending);

  uint32_t max_payload_size_ = kDefaultMaxPayloadSize;
  std::optional<uint8_t> abs_send_time_id_;
};

}  // namespace sorvane
