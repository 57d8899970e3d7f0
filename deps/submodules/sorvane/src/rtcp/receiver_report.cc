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
  const size_t size = 8 + ReportBlock::kLength * n;
  if (size != size_ || !data_) {
    data_ = std::make_unique<uint8_t[]>(size);
    size_ = size;
  }
  uint8_t* p = data_.get();
  p += WriteRtcpReportHeader(kRtcpVersion, false, static_cast<uint8_t>(n), kRtcpReceiverReport,
                             static_cast<uint16_t>(6 * n + 1), p);
  rtcp_io::WriteU32(p, sender_ssrc_);
  p += 4;
  for (const auto& block : blocks_) p += block.Write(p);
  return data_.get();
}

size_t ReceiverReport::Parse(const CommonHeader& header) {
  blocks_.clear();
  const size_t n = header.count_or_format;
  if (header.payload == nullptr || header.payload_size < ReportBlock::kLength * n + 4) {
    SV_LOG_WARN("RTCP receiver report payload is too short: size={}, reports={}", header.payload_size, n);
    return 0;
  }
  header_ = header;
  sender_ssrc_ = rtcp_io::ReadU32(header.payload);
  for (size_t i = 0; i < n; ++i) {
    ReportBlock block;
    block.Read(header.payload + 4 + ReportBlock::kLength * i);
    blocks_.push_back(block);
  }
  return 4 + ReportBlock::kLength * n;
}

}  // namespace sorvane
