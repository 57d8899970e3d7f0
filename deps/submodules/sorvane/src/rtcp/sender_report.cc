/*
 * Converts between a sender report's fields and its wire form: header, six info words, then the
 * report blocks. Build writes into the array owned by the base class, so a later Build overwrites
 * or replaces the bytes returned earlier.
 */
#include "rtcp/sender_report.h"

#include "common/logger.h"
#include "rtcp/byte_io.h"
#include "rtcp/rtcp_packet.h"

namespace sorvane {

const uint8_t* SenderReport::Build() {
  const size_t n = blocks_.size();
  if (n > kMaxBlocks) {
    SV_LOG_ERROR("Too many RTCP sender report blocks: {}", n);
    return nullptr;
  }
  // 28 is the 4-byte header plus six 4-byte words.
  uint8_t* p = Resize(28 + ReportBlock::kLength * n);
  p += WriteRtcpReportHeader(kRtcpVersion, false, static_cast<uint8_t>(n), kRtcpSenderReport,
                             static_cast<uint16_t>(6 * n + 6), p);
  for (uint32_t word : {info_.ssrc, info_.ntp_seconds, info_.ntp_fraction, info_.rtp_timestamp,
                        info_.packet_count, info_.octet_count}) {
    rtcp_io::WriteU32(p, word);
    p += 4;
  }
  WriteBlocks(p);
  return data();
}

bool SenderReport::Parse(const CommonHeader& header) {
  // Cleared before the check, so a rejected packet leaves no blocks, while the header and sender
  // info keep their earlier values.
  blocks_.clear();
  const size_t n = header.count_or_format;
  if (header.payload == nullptr || header.payload_size < ReportBlock::kLength * n + 24) {
    SV_LOG_WARN("RTCP sender report payload is too short: size={}, reports={}", header.payload_size, n);
    return false;
  }
  header_ = header;
  const uint8_t* p = header.payload;
  uint32_t* words[] = {&info_.ssrc,          &info_.ntp_seconds,  &info_.ntp_fraction,
                       &info_.rtp_timestamp, &info_.packet_count, &info_.octet_count};
  for (size_t i = 0; i < 6; ++i) *words[i] = rtcp_io::ReadU32(p + 4 * i);
  // Keeps the base class accessor in step with the parsed info.
  sender_ssrc_ = info_.ssrc;
  ReadBlocks(p + 24, n);
  return true;
}

}  // namespace sorvane
