/*
 * Remembers a packet's media kind and turns it into an RTX packet by writing its fields and old
 * buffer parts to rtx_bytes, which Build then parses so that offsets and sizes match the new
 * bytes.
 */
#include "rtp/rtp_packet_to_send.h"

namespace sorvane::webrtc {

void RtpPacketToSend::SetKind(Kind new_kind) {
  if (kind == Kind::kAudio) {
    original_kind = OriginalKind::kAudio;
  } else if (kind == Kind::kVideo) {
    original_kind = OriginalKind::kVideo;
  }
  kind = new_kind;
}

bool RtpPacketToSend::BuildRtxPacket() {
  if (!retransmitted_sequence_number) return false;
  const uint64_t csrc_end = kRtpHeaderSize + 4ull * csrcs.size();
  // The extension block is later copied raw from csrc_end to payload_offset, so that range must
  // not run backwards or past the buffer.
  if (has_extension && (payload_offset < csrc_end || buffer.data() == nullptr ||
                        buffer.block_size() < payload_offset)) {
    return false;
  }
  if (payload_size > 0 &&
      (buffer.data() == nullptr || buffer.block_size() < payload_offset + payload_size)) {
    return false;
  }
  rtx_bytes.clear();
  rtx_bytes.reserve(static_cast<size_t>(payload_offset + 2 + payload_size));
  // The original padding is not carried over, so the P bit must not be either:
  // the receiver would otherwise eat payload bytes as padding.
  rtx_bytes.push_back(static_cast<uint8_t>(version << 6 | has_extension << 4 | (csrcs.size() & 0x0F)));
  rtx_bytes.push_back(static_cast<uint8_t>(marker << 7 | (payload_type & 0x7F)));
  AppendU16(rtx_bytes, sequence_number);
  AppendU32(rtx_bytes, timestamp);
  AppendU32(rtx_bytes, ssrc);
  for (uint32_t c : csrcs) AppendU32(rtx_bytes, c);
  if (has_extension) {
    rtx_bytes.insert(rtx_bytes.end(), buffer.data() + csrc_end, buffer.data() + payload_offset);
  }
  // After the rebuild this number counts as payload, so calling the method again would put two
  // more bytes in front.
  AppendU16(rtx_bytes, *retransmitted_sequence_number);
  if (payload_size > 0) {
    const uint8_t* p = buffer.data() + payload_offset;
    rtx_bytes.insert(rtx_bytes.end(), p, p + payload_size);
  }
  return Build(rtx_bytes.data(), rtx_bytes.size());
}

}  // namespace sorvane::webrtc
