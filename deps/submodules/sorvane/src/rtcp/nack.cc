/*
 * Keeps a list of lost sequence numbers in two forms, plain ids and packed items, and converts
 * between them. SetPacketIds packs and Parse unpacks, so both forms match after either call.
 * WriteTo and EncodedSize use the packed form alone.
 */
#include "rtcp/nack.h"

#include <algorithm>

#include "common/logger.h"
#include "rtcp/byte_io.h"

namespace sorvane::webrtc::rtcp {

void Nack::SetPacketIds(std::vector<uint16_t> ids) {
  packet_ids_ = std::move(ids);
  Pack();
}

void Nack::Pack() {
  packed_.clear();
  size_t i = 0;
  while (i < packet_ids_.size()) {
    PackedNack item;
    item.first_pid = packet_ids_[i++];
    while (i < packet_ids_.size()) {
      // The cast makes the distance wrap: from 65534 to 0 it is 1, which sets bit 1. A duplicate
      // gives 65535 and so starts a new item, as does an id more than 16 past the first.
      const uint16_t shift = static_cast<uint16_t>(packet_ids_[i] - item.first_pid - 1);
      if (shift > 15) break;
      item.bitmask = static_cast<uint16_t>(item.bitmask | 1u << shift);
      ++i;
    }
    packed_.push_back(item);
  }
}

void Nack::Unpack() {
  packet_ids_.clear();
  for (const auto& item : packed_) {
    packet_ids_.push_back(item.first_pid);
    for (uint16_t bit = 0; bit < 16; ++bit) {
      if (item.bitmask & (1u << bit)) packet_ids_.push_back(static_cast<uint16_t>(item.first_pid + bit + 1));
    }
  }
}

bool Nack::Parse(const CommonHeader& header) {
  if (header.payload == nullptr || header.payload_size < kCommonFeedbackLength + kNackItemLength) {
    SV_LOG_WARN("Payload length {} is too small for a Nack.", header.payload_size);
    return false;
  }
  ParseCommonFeedback(header.payload);
  // Integer division drops a partial item at the end: 14 bytes hold one item and two ignored
  // bytes.
  const size_t count = (header.payload_size - kCommonFeedbackLength) / kNackItemLength;
  packed_.clear();
  packed_.reserve(count);
  const uint8_t* p = header.payload + kCommonFeedbackLength;
  for (size_t i = 0; i < count; ++i, p += kNackItemLength) {
    packed_.push_back({rtcp_io::ReadU16(p), rtcp_io::ReadU16(p + 2)});
  }
  Unpack();
  return true;
}

size_t Nack::EncodedSize() const {
  return kRtcpHeaderSize + kCommonFeedbackLength + kNackItemLength * packed_.size();
}

bool Nack::WriteTo(uint8_t* buffer, size_t* index, size_t max_length, const PacketReadyCallback& callback) const {
  constexpr size_t kMinimum = kRtcpHeaderSize + kCommonFeedbackLength + kNackItemLength;
  size_t next = 0;
  while (next < packed_.size()) {
    // Guards the unsigned subtraction when *index is already past the limit.
    const size_t free = max_length > *index ? max_length - *index : 0;
    if (free < kMinimum) {
      if (!FlushBuffer(buffer, index, callback)) return false;
      continue;
    }
    // With an empty 1200-byte buffer this is (1200 - 12) / 4 = 297 items. The length field is n +
    // 2, the two SSRC words plus one word per item. The last packet stays in the buffer for the
    // caller, and an empty list writes nothing.
    const size_t n = std::min(packed_.size() - next, (free - kRtcpHeaderSize - kCommonFeedbackLength) / kNackItemLength);
    CreateHeader(kFeedbackMessageType, kRtcpTransportFeedback, n + 2, buffer, index);
    CreateCommonFeedback(buffer + *index);
    *index += kCommonFeedbackLength;
    for (size_t i = 0; i < n; ++i, ++next) {
      rtcp_io::WriteU16(buffer + *index, packed_[next].first_pid);
      rtcp_io::WriteU16(buffer + *index + 2, packed_[next].bitmask);
      *index += kNackItemLength;
    }
  }
  return true;
}

}  // namespace sorvane::webrtc::rtcp
