#include "runtime/signal_upkeep.h"

#include <atomic>
#include <mutex>

#include "logging/app_logger.h"
#include "rtc/sorvane.h"
#include "runtime/gui_runtime.h"
#include "runtime/peer_event_handler.h"

namespace brennvale {

bool SignalRetryTimer::Tick(Clock::time_point now, bool has_peer, bool ip_direct_only, int32_t status,
                            int32_t login_mode) {
  // Connected, retried by the library, refused by certificate, told to wait,
  // or waiting for the user: nothing is forced.
  if (!has_peer || ip_direct_only || status == 1 || status == 4 || status == 6 || status == 7 || login_mode == 1) {
    Reset();
    return false;
  }
  if (!Counting()) {
    deadline_ = now + kOfflineLimit;
    return false;
  }
  if (now < deadline_) return false;
  Reset();
  return true;
}

bool PresenceSchedule::Due(Clock::time_point now, std::atomic<bool>& dirty) {
  if (now - sent_ <= kMinGap) return false;
  if (!dirty.exchange(false, std::memory_order_acq_rel) && now < due_) return false;
  sent_ = now;
  return true;
}

void PresenceSchedule::Sent(Clock::time_point now, bool ok, std::atomic<bool>& dirty) {
  if (ok) {
    due_ = now + kRepeat;
  } else {
    dirty.store(true, std::memory_order_release);
  }
}

void GuiRuntime::TickSignalReconnectAt(SteadyClock::time_point now) {
  SorvanePeer* peer = nullptr;
  std::shared_ptr<PeerEventHandler> handler;
  {
    std::shared_lock lock(sessions_mutex_);
    peer = server_peer_;
    handler = server_handler_;
  }
  const int32_t mode = handler ? handler->login.mode.load() : 0;
  if (signal_retry_.Tick(now, peer != nullptr, IpDirectOnly(), signal_status_.load(), mode)) {
    BV_LOG_INFO("Signaling still offline after two minutes; retrying connection");
    ForceSignalReconnect(false);
  }
}

bool GuiRuntime::UserReconnectAllowed(SorvanePeer* peer, const PeerEventHandler* handler) const {
  if (IpDirectOnly() || signal_logged_in_.load() || !peer || !SelfHosted()) return false;
  {
    // A new identity now would lose a password change or its recovery.
    std::lock_guard lock(password_change_lock_);
    if (password_change_.in_flight || password_change_.credential_recovery) return false;
  }
  return handler && handler->login.mode.load() == 1;
}

bool GuiRuntime::CanForceSignalReconnect() const {
  std::shared_lock lock(sessions_mutex_);
  return UserReconnectAllowed(server_peer_, server_handler_.get());
}

int GuiRuntime::ForceSignalReconnect(bool user_request) {
  if (IpDirectOnly()) return -1;
  SorvanePeer* peer = nullptr;
  std::shared_ptr<PeerEventHandler> handler;
  {
    std::shared_lock lock(sessions_mutex_);
    peer = server_peer_;
    handler = server_handler_;
  }
  if (!peer) {
    BV_LOG_WARN("Signal reconnect requested with no connection peer");
    return -1;
  }
  if (user_request) {
    // A new identity is asked for only while no session would lose its peer.
    if (!UserReconnectAllowed(peer, handler.get()) || HasActiveSessions()) return -1;
    int32_t refused = 1;
    if (!handler->login.mode.compare_exchange_strong(refused, 2)) return -1;
  }
  signal_retry_.Reset();
  const int result = SorvaneReconnectSignal(peer);
  if (user_request && result != 0) {
    int32_t asked = 2;
    handler->login.mode.compare_exchange_strong(asked, 1);
  }
  return result;
}

}  // namespace brennvale
