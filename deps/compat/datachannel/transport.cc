/*
 * Passes received datagrams to a replaceable callback and sorts datagrams by their first byte.
 */
#include "datachannel/transport.h"

#include <utility>

namespace rtc::impl {

void Transport::OnReceive(ReceiveCallback callback) {
  std::lock_guard lock(receive_mutex_);
  receive_ = std::move(callback);
}

void Transport::DeliverUp(std::span<const uint8_t> datagram) {
  // Deliveries share the lock while OnReceive takes it alone, so replacing the callback waits for
  // running ones to return.
  std::shared_lock lock(receive_mutex_);
  if (receive_) receive_(datagram);
}

DatagramKind ClassifyDatagram(std::span<const uint8_t> datagram) {
  if (datagram.empty()) return DatagramKind::Unknown;
  const uint8_t first = datagram[0];
  if (first <= 3) return DatagramKind::Stun;
  if (first >= 16 && first <= 19) return DatagramKind::Zrtp;
  // A first byte of 22 gives Dtls; 80 lies in no range and gives Unknown.
  if (first >= 20 && first <= 63) return DatagramKind::Dtls;
  if (first >= 64 && first <= 79) return DatagramKind::TurnChannel;
  if (first >= 128 && first <= 191) return DatagramKind::RtpOrRtcp;
  return DatagramKind::Unknown;
}

}  // namespace rtc::impl
