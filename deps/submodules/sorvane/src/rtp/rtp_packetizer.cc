/*
 * Picks the packetizer for a payload type and supplies the header writing and packet building they
 * share. A subclass fills a byte vector through AppendHeader, adds its payload and passes the
 * vector to MakePacket. The extension id must be set before packetizing, as it decides the header
 * layout.
 */
#include "rtp/rtp_packetizer.h"

#include "rtp/rtp_packet_to_send.h"
#include "rtp/rtp_packetizer_av1.h"
#include "rtp/rtp_packetizer_generic.h"
#include "rtp/rtp_packetizer_h264.h"
#include "rtp/rtp_packetizer_h265.h"

namespace sorvane {

std::unique_ptr<RtpPacketizer> RtpPacketizer::Create(rtp::PAYLOAD_TYPE payload_type, uint32_t ssrc) {
  switch (payload_type) {
    case rtp::H265:
      return std::make_unique<RtpPacketizerH265>(ssrc);
    case rtp::AV1:
      return std::make_unique<RtpPacketizerAv1>(ssrc);
    case rtp::H264:
      return std::make_unique<RtpPacketizerH264>(ssrc);
    default:
      return std::make_unique<RtpPacketizerGeneric>(static_cast<int32_t>(payload_type), ssrc);
  }
}

void RtpPacketizer::SetAbsSendTimeExtensionId(std::optional<uint8_t> id) {
  // One-byte extension headers have a 4-bit id in which 0 means padding and 15 is reserved. Such
  // ids, or larger ones, switch the extension off.
  if (id && (*id == 0 || *id >= 15)) {
    abs_send_time_id_.reset();
    return;
  }
  abs_send_time_id_ = id;
}

void RtpPacketizer::AppendAbsSendTimeExtension(std::vector<uint8_t>& out) const {
  if (!abs_send_time_id_) return;
  // The length field 1 means one 32-bit word. For id 4 the element byte is 0x42, where the low 2
  // stands for three data bytes.
  const uint8_t block[kAbsSendTimeBlockSize] = {
      0xBE, 0xDE, 0x00, 0x01, static_cast<uint8_t>(*abs_send_time_id_ << 4 | 2), 0x00, 0x00, 0x00};
  out.insert(out.end(), block, block + kAbsSendTimeBlockSize);
}

void RtpPacketizer::AppendHeader(std::vector<uint8_t>& out, bool padding, bool marker, uint8_t payload_type,
                                 uint16_t sequence_number, uint32_t timestamp, uint32_t ssrc) const {
  // The X bit comes from the same optional that AppendAbsSendTimeExtension tests, so flag and
  // block agree.
  out.push_back(static_cast<uint8_t>(0x80 | padding << 5 | abs_send_time_id_.has_value() << 4));
  out.push_back(static_cast<uint8_t>(marker << 7 | (payload_type & 0x7F)));
  AppendU16(out, sequence_number);
  AppendU32(out, timestamp);
  AppendU32(out, ssrc);
  AppendAbsSendTimeExtension(out);
}

std::unique_ptr<RtpPacket> RtpPacketizer::MakePacket(const std::vector<uint8_t>& bytes, bool for_sending) {
  std::unique_ptr<RtpPacket> packet;
  if (for_sending) {
    packet = std::make_unique<webrtc::RtpPacketToSend>();
  } else {
    packet = std::make_unique<RtpPacket>();
  }
  if (!packet->Build(bytes.data(), bytes.size())) return nullptr;
  return packet;
}

}  // namespace sorvane
