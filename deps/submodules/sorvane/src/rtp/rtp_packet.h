#pragma once

// A parsed RTP packet (RFC 3550 header, CSRCs, RFC 8285 one-byte header
// extensions, padding) that owns a private copy of its wire bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rtp/copy_on_write_buffer.h"

namespace sorvane {

inline constexpr uint8_t kRtpVersion = 2;
inline constexpr size_t kRtpHeaderSize = 12;
inline constexpr uint16_t kOneByteExtensionProfile = 0xBEDE;

class RtpPacket {
 public:
  struct ExtensionElement {
    uint8_t id = 0;
    uint8_t length = 0;
    uint64_t offset = 0;
    std::vector<uint8_t> data;
  };

  RtpPacket() = default;
  RtpPacket(const RtpPacket&) = default;
  RtpPacket& operator=(const RtpPacket&) = default;
  virtual ~RtpPacket() = default;

  // Parses the bytes and keeps a copy of them as `buffer`.
  bool Build(const uint8_t* data, uint64_t size);
  bool Build(std::span<const uint8_t> bytes) { return Build(bytes.data(), bytes.size()); }
  // Fills the header fields only; `buffer` is left alone.
  bool Parse(const uint8_t* data, uint64_t size);

  bool SetAbsSendTimeExtension(uint8_t id, uint32_t value);
  bool GetAbsSendTime(uint32_t* value) const;

  const uint8_t* payload() const;
  std::span<const uint8_t> payload_view() const;
  uint64_t size() const { return buffer.size(); }
  std::span<const uint8_t> bytes() const { return buffer.view(); }

  uint8_t version = 0;
  bool has_padding = false;
  bool has_extension = false;
  uint8_t csrc_count = 0;
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrcs;
  uint16_t extension_profile = 0;
  uint16_t extension_length = 0;
  std::vector<ExtensionElement> extensions;
  std::optional<uint8_t> abs_send_time_id;
  uint64_t payload_offset = 0;
  uint64_t payload_size = 0;
  uint64_t padding_size = 0;
  CopyOnWriteBuffer buffer;
};

// Big-endian field helpers shared by the packet writers.
inline void AppendU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline void AppendU32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace sorvane
