/*
 * Converts FIR packets between wire bytes and a list of requests. Parse replaces the list after
 * the size checks pass; WriteTo appends one whole packet at *index, first flushing bytes already
 * pending if there is no room. The finished packet stays in the buffer, so the caller must still
 * send what lies below *index.
 */
#include "rtcp/fir.h"

#include "common/logger.h"
#include "rtcp/byte_io.h"

namespace sorvane::webrtc::rtcp {

bool Fir::Parse(const CommonHeader& header) {
  if (header.payload == nullptr || header.payload_size <= kCommonFeedbackLength + kFciLength - 1) {
    SV_LOG_WARN("Packet is too small to be a valid FIR packet.");
    return false;
  }
  // This works on the whole payload because the common part is also 8 bytes: 24 gives two entries,
  // 20 is refused.
  if (header.payload_size % kFciLength != 0) {
    SV_LOG_WARN("Invalid size for a valid FIR packet.");
    return false;
  }
  ParseCommonFeedback(header.payload);
  const size_t count = (header.payload_size - kCommonFeedbackLength) / kFciLength;
  entries_.clear();
  entries_.reserve(count);
  const uint8_t* p = header.payload + kCommonFeedbackLength;
  for (size_t i = 0; i < count; ++i, p += kFciLength) entries_.push_back({rtcp_io::ReadU32(p), p[4]});
  return true;
}

size_t Fir::EncodedSize() const { return kRtcpHeaderSize + kCommonFeedbackLength + kFciLength * entries_.size(); }

bool Fir::WriteTo(uint8_t* buffer, size_t* index, size_t max_length, const PacketReadyCallback& callback) const {
  // A flush empties the buffer, so the second pass measures against the full limit. If the packet
  // is still too big, nothing is left to flush and the call fails.
  while (*index + EncodedSize() > max_length) {
    if (!FlushBuffer(buffer, index, callback)) return false;
  }
  CreateHeader(kFeedbackMessageType, kRtcpPayloadFeedback, HeaderLength(), buffer, index);
  rtcp_io::WriteU32(buffer + *index, sender_ssrc_);
  rtcp_io::WriteU32(buffer + *index + 4, 0);  // media SSRC is unused in a FIR
  *index += kCommonFeedbackLength;
  for (const auto& e : entries_) {
    uint8_t* p = buffer + *index;
    rtcp_io::WriteU32(p, e.ssrc);
    p[4] = e.seq_nr;
    p[5] = p[6] = p[7] = 0;
    *index += kFciLength;
  }
  return true;
}

}  // namespace sorvane::webrtc::rtcp
