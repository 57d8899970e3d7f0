#pragma once

// What sender and receiver reports share: the parsed header, the report
// block list and the owned array the packet is built into.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "rtcp/common_header.h"
#include "rtcp/report_block.h"

namespace sorvane {

class RtcpReport {
 public:
  // Count 32 and above does not fit the five-bit field.
  static constexpr size_t kMaxBlocks = 31;

  void AddReportBlock(const ReportBlock& block) { blocks_.push_back(block); }

  uint32_t sender_ssrc() const { return sender_ssrc_; }
  void SetSenderSsrc(uint32_t ssrc) { sender_ssrc_ = ssrc; }
  const std::vector<ReportBlock>& report_blocks() const { return blocks_; }
  const CommonHeader& header() const { return header_; }
  size_t size() const { return size_; }
  const uint8_t* data() const { return data_.get(); }

 protected:
  // The build array, reallocated only when the size changes.
  uint8_t* Resize(size_t size);
  // Writes the blocks in list order from `out` on; returns the end.
  uint8_t* WriteBlocks(uint8_t* out) const;
  // Replaces the list with `count` blocks read from `in`.
  void ReadBlocks(const uint8_t* in, size_t count);

  uint32_t sender_ssrc_ = 0;
  CommonHeader header_;
  std::vector<ReportBlock> blocks_;

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

}  // namespace sorvane
