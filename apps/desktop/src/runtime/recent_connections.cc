// The recent-connection list and the incoming history: library threads only
// queue the records of controllers that connected; the tick writes them,
// saves the outgoing sessions marked for it and reloads the list, at most
// once per 50 ms.

#include <stdexcept>

#include "lan/endpoints.h"
#include "lan/session_manager.h"
#include "logging/app_logger.h"
#include "runtime/gui_runtime.h"

namespace brennvale {

std::string PeerEventHandler::HistoryKey(const std::string& user_id) const {
  if (!is_lan) return history_store_ ? history_store_->PeerHistoryKey(user_id) : std::string();
  // A LAN peer is remembered by the address its connection comes from; the
  // user ID is the manager's random peer ID and names nobody.
  const std::shared_ptr<lan::Session> session = lan_session.lock();
  if (!session || !session->channel) return {};
  const std::string& address = session->channel->remote_address;
  if (!lan::IsValidAddress(address)) return {};
  try {
    return lan::NormalizeEndpoint(address);
  } catch (const std::runtime_error&) {
    return {};
  }
}

void PeerEventHandler::RecordIncomingController(const std::string& key, int64_t connect_time)
    NO_THREAD_SAFETY_ANALYSIS {
  if (!history_store_) return;
  GuiRuntime::IncomingHistoryUpdate& entry = runtime_->controller_history_records_[key];
  if (entry.store) return;  // already recorded for this connection
  // A key that cannot be derived leaves the controller unremembered, never
  // unadmitted.
  try {
    entry.record.controller_id = HistoryKey(key);
    entry.record.is_lan = is_lan;
    entry.record.remote_id = history_store_->ControllerHistoryKey(entry.record.controller_id, is_lan);
  } catch (const std::exception& e) {
    BV_LOG_ERROR("Incoming connection not remembered: {}", e.what());
    entry.record.remote_id.clear();
  }
  if (entry.record.remote_id.empty()) return;
  entry.record.connected_at = connect_time;
  entry.store = history_store_;
  entry.generation = history_store_->NextHistoryGeneration(entry.record.remote_id);
  runtime_->RecordIncomingConnection(entry);
}

void GuiRuntime::RecordIncomingConnection(const IncomingHistoryUpdate& update) {
  const IncomingHistoryKey key{reinterpret_cast<uintptr_t>(update.store.get()), update.record.remote_id};
  IncomingHistoryEntry& entry = incoming_history_[key];
  // An older update never replaces a newer one.
  if (update.generation < entry.generation) return;
  entry.store = update.store;
  entry.record = update.record;
  entry.generation = update.generation;
}

void GuiRuntime::UpdateIncomingHostInfo(const std::string& peer_key, const std::string& host_name, int32_t platform) {
  // Controllers, by the server peer or by a hosted LAN session, are
  // remembered in the recent store.
  if (!recent_store_) return;
  IncomingHistoryUpdate& entry = controller_history_records_[peer_key];
  if (entry.record.host_name == host_name && entry.record.platform == platform) return;
  entry.record.host_name = host_name;
  entry.record.platform = platform;
  // Not yet recorded for a connection: the connect records it with these.
  if (entry.store) RecordIncomingConnection(entry);
}

void GuiRuntime::FlushIncomingHistory() {
  std::map<IncomingHistoryKey, IncomingHistoryEntry> pending;
  {
    std::unique_lock lock(controllers_mutex_);
    pending.swap(incoming_history_);
  }
  for (const auto& [key, entry] : pending) {
    if (!entry.store) continue;
    if (entry.store->WriteIncomingRecord(entry.record, entry.generation) != 0) {
      BV_LOG_ERROR("Failed to save incoming connection");
      continue;
    }
    if (entry.store == recent_store_) recent_reload_needed_ = true;
  }
}

void GuiRuntime::HandleRecentConnections() {
  FlushIncomingHistory();
  // While a clean-up runs nothing is saved or reloaded; the marks stay set.
  if (!recent_store_ || !cleanup_futures_.empty()) return;
  std::vector<std::shared_ptr<RemoteSession>> marked;
  {
    std::shared_lock lock(sessions_mutex_);
    for (const auto& [id, session] : sessions_) {
      if (session->closing.load() || !session->ever_connected.load()) continue;
      if (session->recent_save_pending.exchange(false)) marked.push_back(session);
    }
  }
  for (const std::shared_ptr<RemoteSession>& session : marked) {
    std::string host_name;
    int32_t platform = 0;
    {
      std::lock_guard lock(session->host_info_lock);
      host_name = session->host_name;
      platform = session->platform;
    }
    if (!session->recent_store) continue;
    if (session->SaveRecentRecord(*session->recent_store, nullptr, 0, 0, host_name, platform) != 0) {
      BV_LOG_ERROR("Failed to save recent connection");
    } else {
      recent_reload_needed_ = true;
    }
  }
  const uint32_t now = RecentClockMs();
  if (recent_reload_needed_ && now - last_recent_reload_ms_ >= 50) {
    last_recent_reload_ms_ = now;
    ReloadRecentConnections();
  }
}

void GuiRuntime::ReloadRecentConnections() {
  if (!recent_store_) {
    recent_records_.clear();
  } else if (!recent_store_->LoadRecords(recent_records_)) {
    BV_LOG_INFO("Load recent connection thumbnails");
  }
  recent_reload_needed_ = false;
  ++recent_records_revision_;
  presence_ids_.clear();
  for (const runtime::RecentRecord& record : recent_records_) {
    // Only outgoing ID connections have a presence to subscribe to.
    if (record.address.empty() && record.controller_id.empty()) presence_ids_.push_back(record.remote_id);
  }
  presence_dirty_.store(true, std::memory_order_release);
}

uint32_t GuiRuntime::RecentClockMs() const {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock_().time_since_epoch()).count());
}

}  // namespace brennvale
