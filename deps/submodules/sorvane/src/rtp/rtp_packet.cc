/*
 * Turns received bytes into header fields and positions, and keeps a copy of the bytes those
 * positions refer to. Build parses first and replaces the buffer only on success; the accessors
 * then combine payload_offset and the extension offsets with that buffer. The absolute send time
 * lives twice, in the buffer and in the parsed element, and the setter updates both.
 */
#include "rtp/rtp_packet.h"

#include "common/logger.h"

namespace sorvane {

bool RtpPacket::Build(const uint8_t* data, uint64_t size) {
  if (!Parse(data, size)) {
    SV_LOG_WARN("RtpPacket::Build: parse failed");
    return false;
  }
  // Copy before releasing the old block: `data` may point into it.
  CopyOnWriteBuffer fresh;
  fresh.AllocateBlock(size);
  fresh.SetData(data, size);
  buffer = std::move(fresh);
  return true;
}

bool RtpPacket::Parse(const uint8_t* data, uint64_t size) {
  // An object can be parsed again, so entries from an earlier packet must go before new ones are
  // appended.
  payload_offset = 0;
  csrcs.clear();
  extensions.clear();
  if (data == nullptr) size = 0;
  if (size < kRtpHeaderSize) {
    SV_LOG_WARN("RtpPacket::Parse: size is too small");
    return false;
  }
  version = data[0] >> 6;
  if (version != kRtpVersion) {
    SV_LOG_WARN("RtpPacket::Parse: version is not qual to kRtpVersion");
    return false;
  }
  has_padding = (data[0] & 0x20) != 0;
  has_extension = (data[0] & 0x10) != 0;
  csrc_count = data[0] & 0x0F;
  marker = (data[1] & 0x80) != 0;
  payload_type = data[1] & 0x7F;
  sequence_number = ReadU16(data + 2);
  timestamp = ReadU32(data + 4);
  ssrc = ReadU32(data + 8);
  payload_offset = kRtpHeaderSize;

  const uint64_t csrc_end = kRtpHeaderSize + 4ull * csrc_count;
  if (size < csrc_end) {
    SV_LOG_WARN("RtpPacket::Parse: csrc count is too large");
    return false;
  }
  for (uint64_t pos = kRtpHeaderSize; pos < csrc_end; pos += 4) csrcs.push_back(ReadU32(data + pos));
  payload_offset = csrc_end;

  if (has_extension) {
    if (payload_offset + 4 > size) {
      SV_LOG_WARN("RtpPacket::Parse: extension profile is too large");
      return false;
    }
    extension_profile = ReadU16(data + payload_offset);
    extension_length = ReadU16(data + payload_offset + 2);
    const uint64_t begin = payload_offset + 4;
    // The length counts 32-bit words after the 4-byte extension header: with begin at 16 and a
    // length of 1, end is 20.
    const uint64_t end = begin + 4ull * extension_length;
    if (end > size) {
      SV_LOG_WARN("RtpPacket::Parse: extension len is too large");
      return false;
    }
    if (extension_profile == kOneByteExtensionProfile && extension_length != 0) {
      uint64_t pos = begin;
      while (pos < end) {
        const uint8_t b = data[pos];
        if (b < 0x10) {  // padding byte between elements
          ++pos;
          continue;
        }
        // ID 15 ends the element list early; the payload still starts at end.
        if ((b >> 4) == 15) break;
        // The low four bits hold the length minus one: 0x32 is ID 3 with 3 bytes.
        const uint8_t len = static_cast<uint8_t>((b & 0x0F) + 1);
        if (pos + 1 + len > end) {
          SV_LOG_WARN("RtpPacket::Parse: extension data is too large");
          return false;
        }
        ExtensionElement e;
        e.id = b >> 4;
        e.length = len;
        // Counted from the start of the packet, so the same offset works in buffer.
        e.offset = pos + 1;
        e.data.assign(data + pos + 1, data + pos + 1 + len);
        extensions.push_back(std::move(e));
        pos += 1 + len;
      }
    }
    payload_offset = end;
  } else {
    extension_profile = 0;
    extension_length = 0;
  }

  padding_size = 0;
  if (has_padding && payload_offset < size) {
    // The last byte counts the padding, itself included. With 20 bytes and a 12-byte header, 8
    // leaves an empty payload and 9 fails the check below.
    padding_size = data[size - 1];
    if (padding_size == 0) has_padding = false;
  }
  if (payload_offset + padding_size > size) {
    SV_LOG_WARN("RtpPacket::Parse: payload size is too large");
    return false;
  }
  payload_size = size - payload_offset - padding_size;
  return true;
}

bool RtpPacket::SetAbsSendTimeExtension(uint8_t id, uint32_t value) {
  if (extension_profile != kOneByteExtensionProfile) return false;
  for (auto& e : extensions) {
    if (e.id != id || e.length != 3 || buffer.block_size() < e.offset + 3) continue;
    uint8_t* p = buffer.MutableData() + e.offset;
    p[0] = static_cast<uint8_t>(value >> 16);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value);
    e.data.assign(p, p + 3);
    return true;
  }
  return false;
}

bool RtpPacket::GetAbsSendTime(uint32_t* value) const {
  // Parse does not set abs_send_time_id, so the caller must supply it first.
  if (!abs_send_time_id || value == nullptr || extensions.empty()) return false;
  for (const auto& e : extensions) {
    if (e.id == *abs_send_time_id && e.data.size() == 3) {
      *value = static_cast<uint32_t>(e.data[0]) << 16 | static_cast<uint32_t>(e.data[1]) << 8 | e.data[2];
      return true;
    }
  }
  return false;
}

const uint8_t* RtpPacket::payload() const {
  // Parse alone leaves buffer as it was, so the offsets may describe bytes it does not hold; null
  // is returned when they reach past its end.
  if (buffer.data() == nullptr || payload_offset + payload_size > buffer.size()) return nullptr;
  return buffer.data() + payload_offset;
}

std::span<const uint8_t> RtpPacket::payload_view() const {
  const uint8_t* p = payload();
  if (p == nullptr) return {};
  return {p, static_cast<size_t>(payload_size)};
}

}  // namespace sorvane
