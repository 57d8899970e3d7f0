/*
 * Builds a receiver report into the object's own bytes and parses one from a received header. Both
 * directions share the block list and sender SSRC, so Parse overwrites what a later Build would
 * send.
 */
#include "rtcp/receiver_report.h"

#include "common/logger.h"
#include "rtcp/byte_io.h"
#include "rtcp/rtcp_packet.h"

namespace sorvane {

const uint8_t* ReceiverReport::Build() {
  const size_t n = blocks_.size();
  if (n > kMaxBlocks) {
    SV_LOG_ERROR("Too many RTCP receiver report blocks: {}", n);
    return nullptr;
  }
  uint8_t* p = Resize(8 + ReportBlock::kLength * n);
  p += WriteRtcpReportHeader(kRtcpVersion, false, static_cast<uint8_t>(n), kRtcpReceiverReport,
                             static_cast<uint16_t>(6 * n + 1), p);
  rtcp_io::WriteU32(p, sender_ssrc_);
  WriteBlocks(p + 4);
  return data();
}

size_t ReceiverReport::Parse(const CommonHeader& header) {
  // Clearing before the check means a failed parse leaves no stale blocks, though the earlier
  // sender SSRC remains.
  blocks_.clear();
  const size_t n = header.count_or_format;
  if (header.payload == nullptr || header.payload_size < ReportBlock::kLength * n + 4) {
    SV_LOG_WARN("RTCP receiver report payload is too short: size={}, reports={}", header.payload_size, n);
    return 0;
  }
  header_ = header;
  sender_ssrc_ = rtcp_io::ReadU32(header.payload);
  ReadBlocks(header.payload + 4, n);
  return 4 + ReportBlock::kLength * n;
}

}  // namespace sorvane
