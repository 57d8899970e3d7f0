#pragma once

// Base of the serializable RTCP feedback packets. A packet writes itself into
// a caller-owned bounded buffer; when the next piece does not fit, the pending
// bytes are handed to the packet-ready callback and the buffer starts empty.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace sorvane {

inline constexpr uint8_t kRtcpVersion = 2;
inline constexpr size_t kRtcpHeaderSize = 4;
inline constexpr uint8_t kRtcpSenderReport = 200;
inline constexpr uint8_t kRtcpReceiverReport = 201;
inline constexpr uint8_t kRtcpTransportFeedback = 205;
inline constexpr uint8_t kRtcpPayloadFeedback = 206;

class RtcpPacket {
 public:
  using PacketReadyCallback = std::function<void(const uint8_t* data, size_t length)>;

  virtual ~RtcpPacket() = default;

  virtual size_t EncodedSize() const = 0;
  virtual bool WriteTo(uint8_t* buffer, size_t* index, size_t max_length, const PacketReadyCallback& callback) const = 0;

  static void CreateHeader(size_t count_or_format, uint8_t packet_type, size_t length, bool padding,
                           uint8_t* buffer, size_t* index);
  static void CreateHeader(size_t count_or_format, uint8_t packet_type, size_t length, uint8_t* buffer,
                           size_t* index);
  static bool FlushBuffer(uint8_t* buffer, size_t* index, const PacketReadyCallback& callback);

  // Length field value for this packet: (EncodedSize - 4) / 4.
  size_t HeaderLength() const;
};

// Writes the 4-byte SR/RR header; returns the bytes written (0 for a null output).
size_t WriteRtcpReportHeader(uint8_t version, bool padding, uint8_t count, uint8_t packet_type, uint16_t length,
                             uint8_t* out);

}  // namespace sorvane
