/*
 * Manages the build array and the block list for reports.
 */
#include "rtcp/rtcp_report.h"

namespace sorvane {

uint8_t* RtcpReport::Resize(size_t size) {
  // An equal size returns the old array with its old bytes, so a builder must overwrite
  // everything.
  if (size != size_ || !data_) {
    data_ = std::make_unique<uint8_t[]>(size);
    size_ = size;
  }
  return data_.get();
}

uint8_t* RtcpReport::WriteBlocks(uint8_t* out) const {
  for (const auto& block : blocks_) out += block.Write(out);
  return out;
}

// `in` must hold all `count` blocks; SenderReport::Parse checks this beforehand.
void RtcpReport::ReadBlocks(const uint8_t* in, size_t count) {
  blocks_.clear();
  for (size_t i = 0; i < count; ++i) {
    ReportBlock block;
    in += block.Read(in);
    blocks_.push_back(block);
  }
}

}  // namespace sorvane
