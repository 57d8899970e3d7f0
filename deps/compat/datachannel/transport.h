#pragma once

// The layers beneath a peer connection: each one sends datagrams down to the
// layer below and hands what it receives up to the one above.

#include <cstdint>
#include <exception>
#include <functional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "datachannel/rtc_log.h"
#include "thread_annotations/thread_annotations.h"

namespace rtc::impl {

using TransportLogLevel = rtc::LogLevel;
// The transports' lines go to the layer's log hook (rtc::InitLogger).
inline void TransportLog(TransportLogLevel level, std::string_view text) { Log(level, text); }

// Calls code we do not own so that an exception from it is logged and
// never unwinds through a library thread.
template <typename Callback, typename... Args>
void GuardedCall(const char* what, const Callback& callback, Args&&... args) {
  if (!callback) return;
  try {
    callback(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    TransportLog(TransportLogLevel::Error, std::string(what) + " callback threw: " + e.what());
  } catch (...) {
    TransportLog(TransportLogLevel::Error, std::string(what) + " callback threw");
  }
}

class Transport {
 public:
  using ReceiveCallback = std::function<void(std::span<const uint8_t>)>;

  virtual ~Transport() = default;
  // False when the datagram could not be handed on.
  virtual bool Send(std::span<const uint8_t> datagram) = 0;
  // The layer above. Replacing it waits for a delivery in progress, so a
  // layer that clears it before it goes away is never called afterwards.
  void OnReceive(ReceiveCallback callback) EXCLUDES(receive_mutex_);

 protected:
  void DeliverUp(std::span<const uint8_t> datagram) EXCLUDES(receive_mutex_);

 private:
  std::shared_mutex receive_mutex_;
  ReceiveCallback receive_ GUARDED_BY(receive_mutex_);
};

// What the first byte of a datagram on a shared 5-tuple says it carries
// (RFC 7983).
enum class DatagramKind { Stun, Zrtp, Dtls, TurnChannel, RtpOrRtcp, Unknown };
DatagramKind ClassifyDatagram(std::span<const uint8_t> datagram);

}  // namespace rtc::impl
