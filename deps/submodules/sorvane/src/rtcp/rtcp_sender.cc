/*
 * Gathers packets into one buffer and passes full or final buffers to the send callback.
 * AppendPacket lets the packet write itself and flush through Send when space runs out, and
 * SendPending sends the rest. Failures collect in success_, which SendPending returns and then
 * resets for the next cycle.
 */
#include "rtcp/rtcp_sender.h"

#include "common/logger.h"

namespace sorvane {

RtcpSender::RtcpSender(SendCallback send, size_t max_packet_size)
    : send_(std::move(send)), max_packet_size_(max_packet_size) {
  if (max_packet_size_ >= kIpPacketSize) {
    SV_LOG_ERROR("max_packet_size must be less than IP_PACKET_SIZE");
    // Never write past the inline buffer.
    max_packet_size_ = kIpPacketSize;
  }
}

RtcpSender::~RtcpSender() {
  if (index_ > 0) SV_LOG_ERROR("Unsent rtcp packet");
}

void RtcpSender::Send(const uint8_t* data, size_t length) {
  if (!send_) {
    success_ = false;
    return;
  }
  // An exception escaping here would pass through FlushBuffer before it resets the index.
  try {
    if (send_(data, length) < 0) success_ = false;
  } catch (const std::exception& e) {
    SV_LOG_ERROR("RTCP send callback threw: {}", e.what());
    success_ = false;
  } catch (...) {
    SV_LOG_ERROR("RTCP send callback threw");
    success_ = false;
  }
}

void RtcpSender::AppendPacket(const RtcpPacket& packet) {
  const RtcpPacket::PacketReadyCallback ready = [this](const uint8_t* data, size_t length) { Send(data, length); };
  if (!packet.WriteTo(buffer_, &index_, max_packet_size_, ready)) success_ = false;
}

bool RtcpSender::SendPending() {
  if (index_ > 0) {
    Send(buffer_, index_);
    // Cleared even after a failed send, so the datagram is not retried.
    index_ = 0;
  }
  const bool result = success_;
  success_ = true;
  return result;
}

}  // namespace sorvane
