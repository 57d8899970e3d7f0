// The presence subscription: the signalling service is told which devices
// the recent connections and the gallery list, at once after a login or a
// list change, again every 30 s, and a second after a failed send.

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "rtc/sorvane.h"
#include "runtime/gui_runtime.h"

namespace brennvale {

void GuiRuntime::SetGalleryPresenceIds(std::vector<std::string> ids) {
  if (ids == gallery_presence_ids_) return;
  gallery_presence_ids_ = std::move(ids);
  presence_dirty_.store(true, std::memory_order_release);
}

std::optional<bool> GuiRuntime::PresenceOnline(const std::string& device_id) const {
  std::lock_guard lock(presence_lock_);
  const auto it = presence_.find(device_id);
  if (!presence_valid_ || it == presence_.end()) return std::nullopt;
  return it->second.online;
}

bool GuiRuntime::PresenceOnlineWithin(const std::string& device_id, SteadyClock::duration max_age) const {
  return PresenceWithin(device_id, max_age).value_or(false);
}

std::optional<bool> GuiRuntime::PresenceWithin(const std::string& device_id, SteadyClock::duration max_age) const {
  const SteadyClock::time_point now = steady_clock_();
  std::lock_guard lock(presence_lock_);
  const auto it = presence_.find(device_id);
  if (!presence_valid_ || it == presence_.end() || now - it->second.seen >= max_age) return std::nullopt;
  return it->second.online;
}

void GuiRuntime::TickRecentPresence() {
  if (IpDirectOnly() || !signal_logged_in_.load(std::memory_order_acquire)) return;
  SorvanePeer* peer = nullptr;
  {
    std::shared_lock lock(sessions_mutex_);
    peer = server_peer_;
  }
  if (!peer) return;
  const SteadyClock::time_point now = steady_clock_();
  if (!presence_schedule_.Due(now, presence_dirty_)) return;
  const std::string text = BuildPresenceMessage(LocalDeviceId(), presence_ids_, true, {}, gallery_presence_ids_).dump();
  presence_schedule_.Sent(now, SorvaneSendSignalMessage(peer, text.data(), text.size()) == 0, presence_dirty_);
}

}  // namespace brennvale
