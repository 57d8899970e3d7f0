/*
 * Splits an Annex B frame at its start codes and sends each NAL unit as one packet, or as
 * fragmentation units when it is larger than the payload limit. The first packet is a delimiter,
 * inserted if the frame does not begin with one. A frame goes out whole or not at all: a malformed
 * unit or a packet that cannot be built makes the result empty. The public calls lock the mutex,
 * and the helpers below them rely on it for the sequence counter.
 */
#include "rtp/rtp_packetizer_h265.h"

#include <cstring>
#include <optional>

namespace sorvane {
namespace {

struct StartCode {
  size_t pos;   // first byte of the start code
  size_t size;  // 3 or 4
};

// Next 00 00 01 (or 00 00 00 01) at or after `from`; searched only while at
// least three bytes remain.
std::optional<StartCode> FindStartCode(const uint8_t* data, size_t size, size_t from) {
  // Look for the 01 byte with memchr, then check the two zeros before it.
  size_t one = from + 2;
  // Starting two bytes past from keeps both checked zeros at or after it, so the reads before the
  // hit stay inside the buffer.
  while (one < size) {
    const void* hit = std::memchr(data + one, 1, size - one);
    if (hit == nullptr) return std::nullopt;
    one = static_cast<size_t>(static_cast<const uint8_t*>(hit) - data);
    if (data[one - 1] == 0 && data[one - 2] == 0) {
      const size_t i = one - 2;
      // A third zero makes it a four-byte code, unless it lies before from. For 00 00 00 01
      // searched from 0, the 01 is at 3, i is 1, and the result is position 0 with size 4.
      if (i > from && data[i - 1] == 0) return StartCode{i - 1, 4};
      return StartCode{i, 3};
    }
    ++one;
  }
  return std::nullopt;
}

}  // namespace

RtpPacketizerH265::RtpPacketizerH265(uint32_t ssrc) : ssrc_(ssrc) {}

void RtpPacketizerH265::set_sequence_number(uint16_t seq) {
  MutexLock lock(&mutex_);
  sequence_number_ = seq;
}

bool RtpPacketizerH265::BuildPacket(PacketList& result, uint32_t timestamp, bool for_sending, bool marker,
                                    bool padding, const uint8_t* header, size_t header_size,
                                    const uint8_t* payload, size_t payload_size) {
  std::vector<uint8_t> bytes;
  bytes.reserve(kRtpHeaderSize + kAbsSendTimeBlockSize + header_size + payload_size);
  AppendHeader(bytes, padding, marker, padding ? rtp::H265_PADDING : rtp::H265, ++sequence_number_, timestamp,
               ssrc_);
  if (header_size > 0) bytes.insert(bytes.end(), header, header + header_size);
  if (padding) {
    bytes.insert(bytes.end(), payload_size, 0);
    // Overwrites the last zero with the RTP padding count. payload_size must be at least 1, or
    // this would hit the header; GeneratePadding ensures it by passing k > 0.
    bytes.back() = 1;
  } else if (payload_size > 0) {
    bytes.insert(bytes.end(), payload, payload + payload_size);
  }
  auto packet = MakePacket(bytes, for_sending);
  if (!packet) return false;
  result.push_back(std::move(packet));
  return true;
}

RtpPacketizer::PacketList RtpPacketizerH265::Packetize(const uint8_t* data, uint32_t size, uint32_t timestamp,
                                                       bool for_sending) {
  MutexLock lock(&mutex_);
  return PacketizeLocked(data, size, timestamp, for_sending);
}

RtpPacketizer::PacketList RtpPacketizerH265::PacketizeLocked(const uint8_t* data, uint32_t size,
                                                             uint32_t timestamp, bool for_sending) {
  PacketList result;
  const uint32_t max = max_payload_size_;
  // A fragment spends 3 bytes on its headers, so the limit must exceed 3 for the loop below to
  // advance.
  if (data == nullptr || size == 0 || max <= 3) return {};
  auto code = FindStartCode(data, size, 0);
  if (!code || code->pos + code->size >= size) return {};
  size_t nal_begin = code->pos + code->size;
  static const uint8_t kAud[3] = {0x46, 0x01, 0x50};
  while (true) {
    auto next = FindStartCode(data, size, nal_begin);
    const size_t nal_end = next ? next->pos : size;
    const bool last = nal_end == size;
    const uint8_t* nal = data + nal_begin;
    const size_t nal_size = nal_end - nal_begin;
    // A unit needs its two header bytes and at least one more. Also refused are a set forbidden
    // bit, a zero temporal id field and types from 48 up, since 0x60 >> 1 is 48; that range
    // includes the fragment type 49 itself.
    if (nal_size < 3 || (nal[0] & 0x80) != 0 || (nal[1] & 0x07) == 0 || nal[0] >= 0x60) return {};
    const uint8_t type = nal[0] >> 1;
    // Holds for the first unit alone, as each pass that continues has left a packet in the result.
    if (result.empty() && type != kAudType) {
      if (!BuildPacket(result, timestamp, for_sending, false, false, kAud, sizeof(kAud), nullptr, 0)) return {};
    }
    // If the dropped delimiter came last, the packet before it would already have been built
    // without the marker, so the frame would have no end.
    if (type == kAudType && !result.empty()) {
      // A delimiter after the first packet is dropped, but it must not end the frame.
      if (last) return {};
    } else if (nal_size > max) {
      const size_t chunk_max = max - 3;
      // The two NAL header bytes are not sent as data; the receiver rebuilds them from the
      // fragment's headers. A 3000-byte unit with limit 1150 has 2998 bytes left and gives 1147,
      // 1147 and 704.
      for (size_t off = 2; off < nal_size; off += chunk_max) {
        const size_t chunk = nal_size - off < chunk_max ? nal_size - off : chunk_max;
        const bool start = off == 2;
        const bool end = off + chunk == nal_size;
        // Keeps the forbidden bit and the top layer bit and swaps the type for 49, so 0x26 becomes
        // 0x62. The real type, here 19, moves to the third byte: 0x93 for the first fragment, 0x13
        // in between, 0x53 at the end.
        const uint8_t fu[3] = {static_cast<uint8_t>((nal[0] & 0x81) | (kFuType << 1)), nal[1],
                               static_cast<uint8_t>(start << 7 | end << 6 | type)};
        if (!BuildPacket(result, timestamp, for_sending, end && last, false, fu, sizeof(fu), nal + off, chunk)) {
          return {};
        }
      }
    } else if (!BuildPacket(result, timestamp, for_sending, last, false, nullptr, 0, nal, nal_size)) {
      return {};
    }
    if (last) return result;
    nal_begin = next->pos + next->size;
  }
}

RtpPacketizer::PacketList RtpPacketizerH265::GeneratePadding(uint32_t bytes, uint32_t timestamp, bool for_sending) {
  MutexLock lock(&mutex_);
  PacketList result;
  const uint32_t max = max_payload_size_;
  if (max == 0) return result;
  uint32_t remaining = bytes;
  while (remaining > 0) {
    const uint32_t k = remaining < max ? remaining : max;
    if (!BuildPacket(result, timestamp, for_sending, false, true, nullptr, 0, nullptr, k)) return {};
    remaining -= k;
  }
  return result;
}

}  // namespace sorvane
