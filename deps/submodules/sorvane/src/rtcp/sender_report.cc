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
  const size_t size = 28 + ReportBlock::kLength * n;
  if (size != size_ || !data_) {
    data_ = std::make_unique<uint8_t[]>(size);
    size_ = size;
  }
  uint8_t* p = data_.get();
  p += WriteRtcpReportHeader(kRtcpVersion, false, static_cast<uint8_t>(n), kRtcpSenderReport,
                             static_cast<uint16_t>(6 * n + 6), p);
  const uint32_t words[] = {info_.ssrc,          info_.ntp_seconds,  info_.ntp_fraction,
                            info_.rtp_timestamp, info_.packet_count, info_.octet_count};
  for (uint32_t w : words) {
    rtcp_io::WriteU32(p, w);
    p += 4;
  }
  for (const auto& block : blocks_) p += block.Write(p);
  return data_.get();
}

bool SenderReport::Parse(const CommonHeader& header) {
  blocks_.clear();
  const size_t n = header.count_or_format;
  if (header.payload == nullptr || header.payload_size < ReportBlock::kLength * n + 24) {
    SV_LOG_WARN("RTCP sender report payload is too short: size={}, reports={}", header.payload_size, n);
    return false;
  }
  header_ = header;
  const uint8_t* p = header.payload;
  info_.ssrc = rtcp_io::ReadU32(p);
  info_.ntp_seconds = rtcp_io::ReadU32(p + 4);
  info_.ntp_fraction = rtcp_io::ReadU32(p + 8);
  info_.rtp_timestamp = rtcp_io::ReadU32(p + 12);
  info_.packet_count = rtcp_io::ReadU32(p + 16);
  info_.octet_count = rtcp_io::ReadU32(p + 20);
  sender_ssrc_ = info_.ssrc;
  for (size_t i = 0; i < n; ++i) {
    ReportBlock block;
    block.Read(p + 24 + ReportBlock::kLength * i);
    blocks_.push_back(block);
  }
  return true;
}

}  // namespace sorvane
