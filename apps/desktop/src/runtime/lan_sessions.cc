// The runtime's side of each LAN session: the outgoing dial, the peer and
// handler made for a session the manager authenticated, and the reports
// when it connects and closes. The manager owns the peer; the runtime never
// destroys it.

#include <cstdio>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lan/endpoints.h"
#include "lan/password.h"
#include "logging/app_logger.h"
#include "runtime/gui_runtime.h"

namespace brennvale {

namespace {

// What a LAN peer's creation record points into, kept for the peer's life.
struct LanPeerRequest {
  std::shared_ptr<PeerEventHandler> handler;
  std::string user_id;
  SorvaneParams params{};
  uint32_t video_codec = 2;
  size_t display_count = 0;
  bool controlling = false;
  std::string log_directory;
};

lan::SessionManager::Prepared CreateLanPeer(const std::shared_ptr<LanPeerRequest>& request) {
  lan::SessionManager::Prepared prepared;
  prepared.owner = request;
  std::weak_ptr<PeerEventHandler> handler = request->handler;
  prepared.clean_up = [handler] {
    if (auto held = handler.lock()) held->gate.CloseAndWait();
  };
  request->params.user_id = request->user_id.c_str();
  SorvanePeer* peer = SorvaneCreatePeerWithVideoCodec(
      &request->params, request->log_directory.empty() ? nullptr : request->log_directory.c_str(),
      request->video_codec);
  prepared.peer = peer;
  request->handler->peer = peer;
  if (peer != nullptr) {
    GuiRuntime::AddSessionStreams(peer, request->display_count);
    if (request->controlling) SorvaneAddAudioStream(peer, "microphone");
  }
  return prepared;
}

}  // namespace

std::shared_ptr<PeerEventHandler> GuiRuntime::LanHandler(const std::shared_ptr<lan::Session>& session) const {
  std::lock_guard lock(lan_handlers_lock_);
  auto it = lan_handlers_.find(session->key);
  return it == lan_handlers_.end() ? nullptr : it->second;
}

int GuiRuntime::WithLanControllerPeer(
    const std::string& peer_id, const std::function<int(SorvanePeer* peer, const std::string& remote_user_id)>& action) {
  std::shared_ptr<PeerEventHandler> handler;
  {
    std::lock_guard lock(lan_handlers_lock_);
    if (auto it = lan_handlers_.find(peer_id); it != lan_handlers_.end()) handler = it->second;
  }
  if (!handler || !handler->peer || !handler->IsDataAllowed()) return -1;
  const std::shared_ptr<lan::Session> session = handler->lan_session.lock();
  if (!session || !session->is_host) return -1;
  CallbackGate::Guard guard = handler->gate.Enter();
  if (!guard) return -1;
  return action(handler->peer, session->remote_peer_id);
}

std::string GuiRuntime::FindLanPeerSession(const std::string& peer_id) const {
  std::shared_lock lock(sessions_mutex_);
  for (const auto& [key, session] : sessions_) {
    if (!session->closing.load() && session->lan_session && session->lan_session->remote_peer_id == peer_id) {
      return session->remote_id;
    }
  }
  return {};
}

std::vector<lan::DiscoveredDevice> GuiRuntime::LanDiscoveredDevices() const {
  // A stopping manager still hears announcements, but nothing may be dialled through it.
  if (!IsLanReady()) return {};
  return lan_manager_->DiscoveredDevices();
}

void GuiRuntime::AcceptLanHostKey(std::string fingerprint) { lan_dial_fingerprint_ = std::move(fingerprint); }

uint32_t GuiRuntime::LanRetryAfter(const std::string& host, int32_t port) const {
  if (!lan_manager_ || port < 1 || port > 65535) return 0;
  return lan_manager_->DialRetryAfter(lan::FormatEndpoint(host, static_cast<uint32_t>(port)), port);
}

std::optional<runtime::RememberedLanPassword> GuiRuntime::RememberedLanPassword(const std::string& host,
                                                                                int32_t port) const {
  if (!recent_store_) return std::nullopt;
  std::vector<runtime::RecentRecord> records;
  recent_store_->LoadRecords(records);
  for (const runtime::RecentRecord& record : records) {
    if (record.address != host || record.port != port) continue;
    if (record.remote_id.rfind("lan-", 0) != 0) return std::nullopt;  // not a LAN connection's record
    runtime::RememberedLanPassword kept{recent_store_->RememberedLanPassword(record.remote_id, record.spki_sha256),
                                        record.spki_sha256};
    if (kept.password.empty()) return std::nullopt;
    return kept;
  }
  return std::nullopt;
}

void GuiRuntime::CancelLanDial() {
  const std::shared_ptr<lan::Session> dial = std::exchange(lan_dial_, nullptr);
  lan_status_text_.clear();
  if (!dial) return;
  // A clean end, with a bye: no error reaches the status text.
  if (std::shared_ptr<RemoteSession> remote = FindRemoteSession(dial->key)) return CloseRemoteSession(remote);
  if (lan_manager_) lan_manager_->SendBye(dial, "");
}

void GuiRuntime::ConnectLan(const std::string& endpoint, int64_t port, const std::string& password,
                            bool keep_password, bool larvion_mode) {
  if (!IsLanReady() || (lan_dial_ && !lan_dial_->closed.load())) return;
  auto remote = std::make_shared<RemoteSession>();
  remote->larvion_mode = larvion_mode;
  remote->window_wanted = !larvion_mode;
  remote->window_shown = !larvion_mode;
  remote->video_wanted = !larvion_mode;
  remote->audio_wanted = !larvion_mode;
  remote->keep_password = keep_password;
  if (keep_password && IsValidAccessPassword(password)) remote->password = password;
  try {
    // A host seen for the first time is dialled without the password: its
    // fingerprint comes back for the user to accept.
    std::string fingerprint = lan_dial_fingerprint_;
    if (fingerprint.empty()) fingerprint = lan_host_keys_->Find(endpoint, port);
    std::shared_ptr<lan::Session> session =
        fingerprint.empty() ? lan_manager_->Dial(endpoint, port, password, "", false)
                            : lan_manager_->DialWithAcceptedHostKey(endpoint, port, password, fingerprint);
    lan_dial_ = session;
    lan_dial_endpoint_ = {endpoint, port};
    remote->recent_store = recent_store_;
    // Remembered by its endpoint, with the host key it connects under: that
    // record is what knows the host after a restart.
    if (recent_store_ && port >= 1 && port <= 65535) {
      const std::string key = recent_store_->LanRecordKey(endpoint, static_cast<int32_t>(port));
      if (!key.empty()) {
        remote->history_key = key;
        remote->history_generation = recent_store_->HistoryGeneration(key);
        remote->second_history_generation = recent_store_->SecondHistoryGeneration(key);
        remote->lan_endpoint = runtime::RecentLanEndpoint{endpoint, static_cast<int32_t>(port), fingerprint};
      }
    }
    remote->lan_session = session;
    remote->remote_id = session->key;
    remote->status = 0;
    {
      std::lock_guard lock(remote->credential.lock);
      remote->credential.password_present = false;
    }
    {
      std::unique_lock lock(sessions_mutex_);
      sessions_[session->key] = remote;
    }
    if (!larvion_mode) {
      focused_remote_id_ = session->key;
      connect_pending_ = false;
    }
    lan_status_text_.clear();
  } catch (const std::exception& e) {
    lan_status_text_ = e.what();
  }
}

std::function<lan::SessionManager::Prepared()> GuiRuntime::PrepareLanSession(
    const std::shared_ptr<lan::Session>& session) {
  if (shutdown_begun_.load() || lan_stopping_) throw std::runtime_error("LAN session cancelled");
  const bool hosting = session->is_host;
  auto handler = std::make_shared<PeerEventHandler>(this, hosting ? recent_store_ : nullptr);
  handler->lan_session = session;
  handler->is_lan = true;

  auto request = std::make_shared<LanPeerRequest>();
  request->handler = handler;
  request->user_id = session->local_peer_id;
  request->controlling = !hosting;
  request->log_directory = log_directory_.string();
  SorvaneParams& params = request->params;
  params.hardware_acceleration = true;
  params.native_video_output = true;
  params.turn_mode = 0;
  params.enable_srtp = true;
  params.video_content_type = 1;
  params.video_quality = 2;
  params.video_frame_rate = 60;
  params.video_degradation_preference = 1;
  params.on_receive_audio_buffer = OnReceiveAudioFrame;
  params.on_receive_data_buffer = OnReceiveDataBuffer;
  params.on_receive_video_frame = hosting ? nullptr : OnReceiveVideoFrame;
  params.on_connection_status = OnConnectionStatus;
  params.on_net_status_report = OnNetStatusReport;
  params.user_data = handler.get();
  if (config_) {
    params.direct_start_bitrate_bps = config_->GetDirectStartBitrate();
    params.relay_start_bitrate_bps = config_->GetRelayStartBitrate();
    params.disable_receiver_padding_probing = config_->IsReceiverPaddingProbingDisabled();
    params.disable_desktop_realtime_rate_control = config_->IsDesktopRealtimeRateControl() ? 0 : 1;
    request->video_codec = static_cast<uint32_t>(config_->GetVideoEncodeFormat());
  }

  if (hosting) {
    if (devices_->EnsureScreenCapturer() != 0) throw std::runtime_error("Capture initialization failed");
    request->display_count = devices_->GetDisplays().size();
  } else {
    std::shared_ptr<RemoteSession> remote = FindRemoteSession(session->key);
    if (!remote) throw std::runtime_error("LAN session cancelled");
    remote->device_key = nlohmann::json::array({"lan", session->remote_peer_id}).dump();
    remote->clipboard_allowed = !config_ || config_->IsClipboardEnabledForDevice(remote->device_key);
    remote->handler = handler;
    remote->user_id = session->local_peer_id;
  }
  {
    std::lock_guard lock(lan_handlers_lock_);
    lan_handlers_[session->key] = handler;
  }
  return [request] { return CreateLanPeer(request); };
}

void GuiRuntime::OnLanPeerPrepared(const std::shared_ptr<lan::Session>& session) {
  if (session->is_host) {
    std::lock_guard lock(lan_handlers_lock_);
    lan_prepared_hosts_.insert(session->key);
    return;
  }
  std::unique_lock lock(sessions_mutex_);
  if (auto it = sessions_.find(session->key); it != sessions_.end()) it->second->peer = session->peer;
}

void GuiRuntime::OnLanSessionConnected(const std::shared_ptr<lan::Session>& session) {
  // A host known by its name may answer from another address than the last
  // time: a save still pending from an earlier connection must not land.
  if (!session->is_host && lan::IsValidHostName(session->dial_host)) {
    if (std::shared_ptr<RemoteSession> remote = FindRemoteSession(session->key); remote && remote->recent_store) {
      remote->history_generation =
          remote->recent_store->AdvanceHistoryGenerationIfCurrent(remote->history_key, remote->history_generation);
    }
  }
  const std::shared_ptr<PeerEventHandler> handler = LanHandler(session);
  if (!session->is_host && session == lan_dial_) {
    // The host answered with the accepted key and took the password: pin it.
    if (!session->pinned_fingerprint.empty()) {
      lan_host_keys_->Pin(lan_dial_endpoint_.first, lan_dial_endpoint_.second, session->pinned_fingerprint);
      // The record keeps the key the host proved it holds.
      if (std::shared_ptr<RemoteSession> remote = FindRemoteSession(session->key); remote && remote->lan_endpoint) {
        remote->lan_endpoint->spki_sha256 = session->pinned_fingerprint;
      }
    }
    lan_dial_fingerprint_.clear();
  }
  if (!handler) return;
  DispatchConnectionStatus(1, session->remote_peer_id, handler.get(), 0);
  handler->ReplayEarlyLanData();
}

void GuiRuntime::OnLanSessionClosed(const std::shared_ptr<lan::Session>& session) {
  std::shared_ptr<PeerEventHandler> handler;
  bool prepared = !session->is_host;
  {
    std::lock_guard lock(lan_handlers_lock_);
    if (auto it = lan_handlers_.find(session->key); it != lan_handlers_.end()) {
      handler = it->second;
      lan_handlers_.erase(it);
    }
    if (session->is_host) prepared = lan_prepared_hosts_.erase(session->key) > 0;
  }
  if (handler) {
    // A controller whose peer was never made never connected: nothing ends.
    if (prepared) DispatchConnectionStatus(5, session->remote_peer_id, handler.get(), 0);
    handler->gate.Close();
    file_transfers_->CancelPeer(handler.get(), "");
  }
  if (session->is_host) return;
  std::shared_ptr<RemoteSession> remote = FindRemoteSession(session->key);
  if (!remote) return;
  {
    // The manager disposes of the peer.
    std::unique_lock lock(sessions_mutex_);
    remote->peer = nullptr;
  }
  CloseRemoteSession(remote);
}

}  // namespace brennvale
