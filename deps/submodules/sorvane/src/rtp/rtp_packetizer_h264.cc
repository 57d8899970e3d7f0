/*
 * Sends a frame as one packet behind a single header byte, or as fragments behind two header bytes
 * once it exceeds the payload limit, and makes padding packets on request. The limit counts frame
 * bytes, so the header bytes come on top of it. Each public call holds the mutex throughout, so
 * the packets of one call get consecutive numbers even with several threads.
 */
#include "rtp/rtp_packetizer_h264.h"

namespace sorvane {

RtpPacketizerH264::RtpPacketizerH264(uint32_t ssrc) : ssrc_(ssrc) {}

void RtpPacketizerH264::set_sequence_number(uint16_t seq) {
  MutexLock lock(&mutex_);
  sequence_number_ = seq;
}

// The caller appends the payload to work_ afterwards. The counter is raised before use, so a new
// object starts at 1, and 65535 is followed by 0.
void RtpPacketizerH264::StartPacket(bool padding, bool marker, uint8_t payload_type, uint32_t timestamp) {
  work_.clear();
  AppendHeader(work_, padding, marker, payload_type, ++sequence_number_, timestamp, ssrc_);
}

RtpPacketizer::PacketList RtpPacketizerH264::Packetize(const uint8_t* data, uint32_t size, uint32_t timestamp,
                                                       bool for_sending) {
  MutexLock lock(&mutex_);
  PacketList result;
  // A null pointer with size 0 passes: an empty frame still yields one packet, holding just 0x21.
  if (data == nullptr && size != 0) return result;
  const uint32_t max = max_payload_size_;
  if (size <= max) {
    StartPacket(false, true, rtp::H264, timestamp);
    work_.push_back(kSingleHeader);
    work_.insert(work_.end(), data, data + size);
    if (auto packet = MakePacket(work_, for_sending)) result.push_back(std::move(packet));
    return result;
  }
  if (max == 0) return result;  // no fragment could carry a byte
  const uint32_t count = size / max + (size % max != 0 ? 1 : 0);
  for (uint32_t i = 0; i < count; ++i) {
    const bool first = i == 0;
    const bool last = i == count - 1;
    const size_t begin = static_cast<size_t>(i) * max;
    const size_t chunk = last ? size - begin : max;
    StartPacket(false, last, rtp::H264, timestamp);
    work_.push_back(kFuIndicator);
    // Start bit, end bit and type: three fragments get 0x9C, 0x1C and 0x5C.
    work_.push_back(static_cast<uint8_t>(first << 7 | last << 6 | kFuType));
    work_.insert(work_.end(), data + begin, data + begin + chunk);
    if (auto packet = MakePacket(work_, for_sending)) result.push_back(std::move(packet));
  }
  return result;
}

RtpPacketizer::PacketList RtpPacketizerH264::GeneratePadding(uint32_t bytes, uint32_t timestamp, bool for_sending) {
  MutexLock lock(&mutex_);
  PacketList result;
  const uint32_t max = max_payload_size_;
  if (max == 0) return result;  // nothing could ever be produced
  uint32_t remaining = bytes;
  while (remaining > 0) {
    const uint32_t k = remaining < max ? remaining : max;
    StartPacket(true, false, rtp::H264_PADDING, timestamp);
    // k is at least 1, so k - 1 cannot wrap. The closing 1 is the RTP padding count and covers
    // only itself, so the zeros parse as payload.
    work_.insert(work_.end(), k - 1, 0);
    work_.push_back(1);
    if (auto packet = MakePacket(work_, for_sending)) result.push_back(std::move(packet));
    remaining -= k;
  }
  return result;
}

}  // namespace sorvane
