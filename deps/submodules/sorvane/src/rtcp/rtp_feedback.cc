/*
 * Reads and writes the sender SSRC at offset 0 and the media SSRC at offset 4; callers must supply
 * eight bytes.
 */
#include "rtcp/rtp_feedback.h"

#include "rtcp/byte_io.h"

namespace sorvane {

void RtpFeedback::ParseCommonFeedback(const uint8_t* payload) {
  sender_ssrc_ = rtcp_io::ReadU32(payload);
  media_ssrc_ = rtcp_io::ReadU32(payload + 4);
}

void RtpFeedback::CreateCommonFeedback(uint8_t* payload) const {
  rtcp_io::WriteU32(payload, sender_ssrc_);
  rtcp_io::WriteU32(payload + 4, media_ssrc_);
}

}  // namespace sorvane
