// The early data queue of LAN session handlers: control frames that the
// media library delivers before the session manager has marked the session
// connected wait here, within fixed limits, and are replayed in arrival
// order once it has.

#include <string_view>
#include <utility>

#include "lan/session_manager.h"
#include "runtime/peer_event_handler.h"

namespace brennvale {

namespace {

constexpr std::string_view kControlLabel = "control_data";

}  // namespace

bool PeerEventHandler::QueueEarlyLanData(const char* data, uint64_t size, const char* label, size_t label_size) {
  if (!is_lan) return false;
  const std::shared_ptr<lan::Session> session = lan_session.lock();
  if (!session || session->closed.load(std::memory_order_acquire)) return true;
  std::lock_guard lock(early_data_mutex);
  if (session->active.load(std::memory_order_acquire)) return false;
  if (label == nullptr || std::string_view(label, label_size) != kControlLabel) return true;
  if (size > kMaxEarlyLanBufferBytes || early_data.size() >= kMaxEarlyLanBuffers ||
      early_data_bytes + size > kMaxEarlyLanBytes) {
    // The manager ends a session that floods the gap.
    session->failed.store(true, std::memory_order_release);
    return true;
  }
  early_data_bytes += size;
  early_data.emplace_back(data, static_cast<size_t>(size));
  return true;
}

void PeerEventHandler::ReplayEarlyLanData() {
  std::vector<std::string> taken;
  {
    std::lock_guard lock(early_data_mutex);
    taken.swap(early_data);
    early_data_bytes = 0;
  }
  const std::shared_ptr<lan::Session> session = lan_session.lock();
  if (!session || !session->active.load(std::memory_order_acquire) ||
      session->closed.load(std::memory_order_acquire)) {
    return;
  }
  const std::string sender = session->remote_peer_id;
  for (const std::string& buffer : taken) {
    OnReceiveDataBuffer(buffer.data(), buffer.size(), sender.data(), sender.size(), kControlLabel.data(),
                        kControlLabel.size(), this);
  }
}

bool PeerEventHandler::LanSessionLive() const {
  const std::shared_ptr<lan::Session> session = lan_session.lock();
  return session && session->active.load(std::memory_order_acquire) && !session->closed.load(std::memory_order_acquire);
}

std::string PeerEventHandler::LanPeerId() const {
  const std::shared_ptr<lan::Session> session = lan_session.lock();
  return session ? session->key : std::string();
}

std::string PeerEventHandler::LanChannelBinding() const {
  const std::shared_ptr<lan::Session> session = lan_session.lock();
  return session && session->channel ? session->channel->binding : std::string();
}

std::string PeerEventHandler::RemoteUserId(const std::string& peer_id) const {
  // The LAN manager's peer knows the other side by its LAN peer ID.
  if (is_lan) {
    if (const std::shared_ptr<lan::Session> session = lan_session.lock()) return session->remote_peer_id;
  }
  return peer_id;
}

}  // namespace brennvale
