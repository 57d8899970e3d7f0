#pragma once

// RTCP receiver report (type 201), built into a byte array of its own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "rtcp/common_header.h"
#include "rtcp/report_block.h"

namespace sorvane {

class ReceiverReport {
 public:
  static constexpr size_t kMaxBlocks = 31;

  void AddReportBlock(const ReportBlock& block) { blocks_.push_back(block); }
  // The built packet (8 + 24 per block bytes), or null with 32 blocks or more.
  const uint8_t* Build();
  // Bytes consumed (4 + 24 per block), 0 on failure.
  size_t Parse(const CommonHeader& header);

  uint32_t sender_ssrc() const { return sender_ssrc_; }
  void SetSenderSsrc(uint32_t ssrc) { sender_ssrc_ = ssrc; }
  const std::vector<ReportBlock>& report_blocks() const { return blocks_; }
  const CommonHeader& header() const { return header_; }
  size_t size() const { return size_; }
  const uint8_t* data() const { return data_.get(); }

 private:
  uint32_t sender_ssrc_ = 0;
  CommonHeader header_;
  std::vector<ReportBlock> blocks_;
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

}  // namespace sorvane
