#pragma once

// A layer between a DTLS transport and a pipe end that stops passing sends
// down on request: a connected session can then be timed without the pipe.

#include <atomic>

#include "datachannel/transport.h"

namespace rtc::impl::testing {

class DiscardTransport : public Transport {
 public:
  explicit DiscardTransport(Transport* inner) : inner_(inner) {
    inner_->OnReceive([this](std::span<const uint8_t> datagram) { DeliverUp(datagram); });
  }
  ~DiscardTransport() override { inner_->OnReceive({}); }
  bool Send(std::span<const uint8_t> datagram) override { return discard_ || inner_->Send(datagram); }
  void Discard() { discard_ = true; }

 private:
  Transport* const inner_;
  std::atomic<bool> discard_{false};
};

}  // namespace rtc::impl::testing
