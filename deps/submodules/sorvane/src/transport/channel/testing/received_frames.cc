/*
 * Counts recorded RTCP packets by type and format, walking every datagram packet by packet, since
 * one datagram can carry several back to back.
 */
#include "transport/channel/testing/received_frames.h"

#include "rtcp/common_header.h"

namespace sorvane::testing {

size_t RtcpRecorder::Count(uint8_t type, int format) {
  std::lock_guard<std::mutex> lock(mutex_);
  return CountLocked(type, format);
}

size_t RtcpRecorder::CountLocked(uint8_t type, int format) {
  size_t n = 0;
  for (const auto& d : datagrams_) {
    size_t offset = 0;
    CommonHeader header;
    while (offset < d.size() && CommonHeader::Parse(&header, d.data() + offset, d.size() - offset)) {
      // A negative format matches every format of the type.
      if (header.packet_type == type && (format < 0 || header.count_or_format == format)) ++n;
      offset += header.packet_size();
    }
  }
  return n;
}

}  // namespace sorvane::testing
