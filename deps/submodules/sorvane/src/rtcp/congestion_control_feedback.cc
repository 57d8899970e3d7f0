/*
 * Converts per-packet arrival reports to and from RTCP feedback made of a sender SSRC, one block
 * per SSRC run and a closing timestamp. Writing fills the caller's buffer, and when the reports do
 * not fit it flushes and continues in a further packet with its own header and timestamp. Parsing
 * walks the blocks and rebuilds each sequence number from the block's first one, which is why
 * reports must be consecutive.
 */
#include "rtcp/congestion_control_feedback.h"

#include <algorithm>

#include "rtcp/byte_io.h"

namespace sorvane::webrtc::rtcp {
namespace {

constexpr size_t kBlockHeaderLength = 8;
constexpr size_t kTimestampLength = 4;
constexpr size_t kMaxPacketLength = 262140;  // largest RTCP length field, in bytes
constexpr size_t kMaxReportsPerBlock = 16384;
constexpr uint16_t kAtoTooLarge = 0x1FFE;
constexpr uint16_t kAtoUnknown = 0x1FFF;

// Bit 15 marks the packet as received, two bits carry ECN and 13 bits the offset in 1/1024 s. A
// negative offset other than kNotReceived with ECN 1 gives 0xBFFF: received, time unknown.
uint16_t EncodeReport(const CongestionControlFeedback::PacketReport& r) {
  if (r.arrival_time_offset_us == CongestionControlFeedback::kOffsetTooLarge ||
      r.arrival_time_offset_us == CongestionControlFeedback::kNotReceived) {
    return 0;
  }
  const uint16_t ecn = r.ecn >= 0 && r.ecn < 4 ? static_cast<uint16_t>(r.ecn) : 0;
  uint16_t ato;
  if (r.arrival_time_offset_us < 0) {
    ato = kAtoUnknown;
  } else {
    const float units = static_cast<float>(r.arrival_time_offset_us) * 1e-6f * 1024.0f;
    // The limit is tested on the float, since a larger value would spill into the ECN bits or not
    // fit 16 bits at all.
    ato = units >= static_cast<float>(kAtoTooLarge) ? kAtoTooLarge : static_cast<uint16_t>(units);
  }
  return static_cast<uint16_t>(0x8000 | ecn << 13 | ato);
}

}  // namespace

CongestionControlFeedback::CongestionControlFeedback(std::vector<PacketReport> reports,
                                                     uint32_t report_timestamp_compact_ntp)
    : reports_(std::move(reports)), report_timestamp_(report_timestamp_compact_ntp) {}

size_t CongestionControlFeedback::EncodedSize() const {
  size_t size = kRtcpHeaderSize + 4 + kTimestampLength;
  size_t i = 0;
  while (i < reports_.size()) {
    size_t j = i;
    while (j + 1 < reports_.size() && reports_[j + 1].ssrc == reports_[i].ssrc) ++j;
    // The 16-bit cast handles wraparound: a run from 65535 to 1 gives 3 reports, hence 8 + 6 + 2
    // bytes with padding.
    const size_t m = static_cast<uint16_t>(reports_[j].sequence_number - reports_[i].sequence_number + 1);
    size += kBlockHeaderLength + 2 * m + (m % 2 ? 2 : 0);
    i = j + 1;
  }
  return size;
}

bool CongestionControlFeedback::WriteTo(uint8_t* buffer, size_t* index, size_t max_length,
                                        const PacketReadyCallback& callback) const {
  // Header, sender SSRC and timestamp take 12 bytes; a block with one padded report adds 12 more.
  const size_t least = reports_.empty() ? 12 : 24;
  if (*index > max_length) return false;
  size_t next = 0;
  while (true) {
    while (max_length - *index < least) {
      // Flushing an empty buffer fails, so a max_length that is too small ends the loop with
      // false.
      if (!FlushBuffer(buffer, index, callback)) return false;
    }
    const size_t space = std::min((max_length - *index) & ~size_t{3}, kMaxPacketLength);
    const size_t start = *index;
    const size_t limit = start + space;
    size_t pos = start + kRtcpHeaderSize + 4;
    while (next < reports_.size() && limit - pos >= 16) {
      // The 12 bytes held back are this block's header and the packet's closing timestamp.
      const size_t half = (limit - pos - 12) / 2;
      // Capacity is kept even, so an odd count is always below it and leaves room for the 2
      // padding bytes.
      const size_t capacity = half >= kMaxReportsPerBlock ? kMaxReportsPerBlock : (half & ~size_t{1});
      const uint32_t ssrc = reports_[next].ssrc;
      size_t n = 0;
      while (n < capacity && next + n < reports_.size() && reports_[next + n].ssrc == ssrc) ++n;
      rtcp_io::WriteU32(buffer + pos, ssrc);
      rtcp_io::WriteU16(buffer + pos + 4, reports_[next].sequence_number);
      rtcp_io::WriteU16(buffer + pos + 6, static_cast<uint16_t>(n));
      pos += kBlockHeaderLength;
      for (size_t i = 0; i < n; ++i, pos += 2) rtcp_io::WriteU16(buffer + pos, EncodeReport(reports_[next + i]));
      if (n % 2) {
        rtcp_io::WriteU16(buffer + pos, 0);
        pos += 2;
      }
      next += n;
      if (next < reports_.size() && reports_[next].ssrc == ssrc) break;  // run cut by the capacity
    }
    rtcp_io::WriteU32(buffer + pos, report_timestamp_);
    pos += kTimestampLength;
    size_t header_index = start;
    // The header is written last because its length is known only now: 24 bytes give 24 / 4 - 1 =
    // 5. The call also moves header_index to the sender SSRC's place.
    CreateHeader(kFeedbackMessageType, kRtcpTransportFeedback, (pos - start) / 4 - 1, buffer, &header_index);
    rtcp_io::WriteU32(buffer + header_index, sender_ssrc_);
    *index = pos;
    if (next >= reports_.size()) return true;
    if (!FlushBuffer(buffer, index, callback)) return false;
  }
}

bool CongestionControlFeedback::Parse(const CommonHeader& header) {
  const size_t size = header.payload_size;
  if (header.payload == nullptr || size < 8 || size % 4 != 0) return false;
  const uint8_t* p = header.payload;
  sender_ssrc_ = rtcp_io::ReadU32(p);
  report_timestamp_ = rtcp_io::ReadU32(p + size - kTimestampLength);
  // Eight bytes are a report without blocks; the smallest one with a block that holds reports
  // needs 20.
  if (size <= 16) return size == 8;
  const size_t end = size - kTimestampLength;
  size_t pos = 4;
  while (true) {
    // A block with reports needs more than its 8-byte header, so a shorter rest is valid only if
    // nothing is left.
    if (pos + kBlockHeaderLength >= end) return pos == end;
    const uint32_t ssrc = rtcp_io::ReadU32(p + pos);
    const uint16_t begin = rtcp_io::ReadU16(p + pos + 4);
    const size_t n = rtcp_io::ReadU16(p + pos + 6);
    pos += kBlockHeaderLength;
    if (pos + 2 * n > end) return false;
    for (size_t i = 0; i < n; ++i, pos += 2) {
      const uint16_t v = rtcp_io::ReadU16(p + pos);
      PacketReport r;
      r.ssrc = ssrc;
      r.sequence_number = static_cast<uint16_t>(begin + i);
      r.ecn = (v >> 13) & 0x03;
      const uint16_t ato = v & 0x1FFF;
      if ((v & 0x8000) == 0 || ato == kAtoUnknown) {
        r.arrival_time_offset_us = kNotReceived;
      } else if (ato == kAtoTooLarge) {
        r.arrival_time_offset_us = kOffsetTooLarge;
      } else {
        // An offset of 512 becomes 500000 microseconds; fractions are cut off.
        r.arrival_time_offset_us = static_cast<int64_t>(ato) * 1000000 / 1024;
      }
      reports_.push_back(r);
    }
    // Stays within end, because blocks start on 4-byte boundaries and end is a multiple of 4.
    if (n % 2) pos += 2;
  }
}

}  // namespace sorvane::webrtc::rtcp
