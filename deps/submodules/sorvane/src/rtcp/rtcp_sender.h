#pragma once

// Collects RTCP packets into one bounded datagram buffer and hands every
// full or finished buffer to the send callback. Not thread-safe: the owner
// serialises each append/send cycle under its own lock.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "rtcp/rtcp_packet.h"

namespace sorvane {

class RtcpSender {
 public:
  static constexpr size_t kIpPacketSize = 1500;
  // Negative result: the datagram was not sent.
  using SendCallback = std::function<int(const uint8_t* data, size_t length)>;

  RtcpSender(SendCallback send, size_t max_packet_size);
  ~RtcpSender();
  RtcpSender(const RtcpSender&) = delete;
  RtcpSender& operator=(const RtcpSender&) = delete;

  void AppendPacket(const RtcpPacket& packet);
  // Sends what is pending; true when nothing in this cycle failed.
  bool SendPending();

  size_t pending_bytes() const { return index_; }

 private:
  void Send(const uint8_t* data, size_t length);

  SendCallback send_;
  size_t max_packet_size_;
  size_t index_ = 0;
  bool success_ = true;
  uint8_t buffer_[kIpPacketSize];
};

}  // namespace sorvane
