// Closing sessions and peers without blocking the main thread: leave and
// destroy run on the application task queue, the tick reaps their futures.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "audio/microphone_runtime.h"
#include "logging/app_logger.h"
#include "runtime/gui_runtime.h"
#include "video_frames/video_renderer.h"

namespace brennvale {

// Shared by every copy of one close task, so a retry after a failed run, or
// the drain closing it at its deadline, skips the steps that already
// happened and never touches a freed peer.
struct GuiRuntime::PeerCloseState {
  std::timed_mutex lock;
  SorvanePeer* peer GUARDED_BY(lock) = nullptr;
  bool left GUARDED_BY(lock) = false;
};

namespace {

bool Ready(const std::shared_future<void>& future) {
  return future.valid() && future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

bool Ready(const std::future<void>& future) {
  return future.valid() && future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

template <typename Future>
std::exception_ptr Result(Future& future) {
  try {
    future.get();
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace

std::shared_future<void> GuiRuntime::QueueIdPeerClose(SorvanePeer* peer, std::shared_ptr<PeerEventHandler> handler,
                                                      std::string connection_id) {
  auto state = std::make_shared<PeerCloseState>();
  {
    std::lock_guard lock(state->lock);
    state->peer = peer;
  }
  return QueuePeerClose(std::move(state), std::move(handler), std::move(connection_id));
}

std::shared_future<void> GuiRuntime::QueuePeerClose(std::shared_ptr<PeerCloseState> state,
                                                    std::shared_ptr<PeerEventHandler> handler,
                                                    std::string connection_id) {
  // The caller holds the state's lock. Leaving drops reliable messages not
  // yet acknowledged (a key-up sent just before the close), so a connected
  // peer first gets until `flush_until` for them.
  auto finish = [state, connection_id = std::move(connection_id)](SteadyClock::time_point flush_until)
                    NO_THREAD_SAFETY_ANALYSIS {
    if (!state->peer) return;
    if (!state->left) {
      const auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(flush_until - SteadyClock::now());
      if (budget.count() > 0) {
        const int32_t flushed = SorvaneFlushReliableData(state->peer, static_cast<int32_t>(budget.count()));
        if (flushed == SORVANE_FLUSH_TIMED_OUT) BV_LOG_WARN("Reliable messages unacknowledged at the close");
      }
      SorvaneLeaveConnection(state->peer, connection_id.c_str());
      state->left = true;
    }
    SorvaneDestroyPeer(&state->peer);
    state->peer = nullptr;
  };
  // Shorter than the drain's budget for a close it abandons, so a flush in
  // progress never holds the drain past its deadline by more than before.
  static_assert(kCloseFlushBudget < kAbandonedPeerCloseBudget);
  std::function<void()> task = [state, handler, finish] {
    if (handler) handler->gate.CloseAndWait();
    std::lock_guard lock(state->lock);
    finish(SteadyClock::now() + kCloseFlushBudget);
  };
  // A callback still inside, or the task itself still closing, keeps the
  // peer: destroying it then would pull it from under them. What is left
  // of the budget bounds the flush too.
  auto close_by = [state, handler, finish](SteadyClock::time_point until) {
    if (handler && !handler->gate.CloseAndWaitUntil(until)) return;
    std::unique_lock lock(state->lock, std::defer_lock);
    if (!lock.try_lock_until(until)) return;
    finish(std::min(until, SteadyClock::now() + kCloseFlushBudget));
  };
  std::shared_future<void> done = task_queue_->Post(task).share();
  pending_id_peer_closes_.push_back({std::move(task), done, std::move(close_by)});
  return done;
}

void GuiRuntime::PollIdPeerCloses() {
  for (auto it = pending_id_peer_closes_.begin(); it != pending_id_peer_closes_.end();) {
    if (!Ready(it->done)) {
      ++it;
      continue;
    }
    if (std::exception_ptr error = Result(it->done)) {
      BV_LOG_ERROR("ID peer teardown failed: {}", ExceptionText(error));
      it->done = {};
      ++it;
      continue;
    }
    it = pending_id_peer_closes_.erase(it);
  }
}

void GuiRuntime::RetryIdPeerCloses() {
  PollIdPeerCloses();
  for (PendingIdPeerClose& entry : pending_id_peer_closes_) {
    if (!entry.done.valid()) entry.done = task_queue_->Post(entry.task).share();
  }
}

bool GuiRuntime::HasUnpostedIdPeerCloses() const {
  for (const PendingIdPeerClose& entry : pending_id_peer_closes_) {
    if (!entry.done.valid()) return true;
  }
  return false;
}

bool GuiRuntime::IsIdTeardownDrained() const {
  std::shared_lock lock(sessions_mutex_);
  return IpDirectOnly() && !server_peer_ && pending_id_peer_closes_.empty();
}

void GuiRuntime::CloseRemoteSession(const std::shared_ptr<RemoteSession>& session) {
  if (!session) return;
  // Before `closing`: the host still hears that the microphone stops.
  StopMicrophoneOf(*session, 0);
  if (session->lan_session && !session->lan_session->closed.load() && !session->closing.load()) {
    // The manager tells the host "bye"; the session's close report brings
    // it back here for the rest.
    // One it no longer holds is failed, and closed here now.
    if (lan_manager_) lan_manager_->SendBye(session->lan_session, "");
    if (session->closing.load()) return;
  }
  if (session->closing.exchange(true)) return;
  {
    std::lock_guard lock(audio_mutex_);
    session->audio_wanted = false;
    session->audio_playing = false;
    devices_->RemoveAudioStream(session->remote_id);
    session->audio_ui_dirty = true;
  }
  if (session->handler) {
    session->handler->gate.Close();
    file_transfers_->CancelPeer(session->handler.get(), "");
  }
  session->connected = false;
  session->status = 5;
  std::shared_ptr<std::vector<uint8_t>> picture;
  int32_t picture_width = 0;
  int32_t picture_height = 0;
  if (config_ && config_->IsSaveRemotePreviews()) {
    std::lock_guard lock(session->video_mutex);
    if (session->cpu_frame && !session->cpu_frame->empty()) {
      picture = session->cpu_frame;
      picture_width = static_cast<int32_t>(session->frame_width);
      picture_height = static_cast<int32_t>(session->frame_height);
    } else if (session->latest_frame && !session->latest_frame->empty()) {
      picture = session->latest_frame;
      picture_width = static_cast<int32_t>(session->latest_frame_size[0]);
      picture_height = static_cast<int32_t>(session->latest_frame_size[1]);
    }
  }
  if (config_ && config_->IsSaveRemotePreviews() && !picture) {
    uint32_t width = 0, height = 0;
    if ((picture = session->CopyRendererFrame(&width, &height))) {
      picture_width = static_cast<int32_t>(width);
      picture_height = static_cast<int32_t>(height);
    }
  }
  if (const std::shared_ptr<VideoRenderer> renderer = session->CurrentRenderer()) {
    // A window left open must not keep presenting the ended session's last frame.
    renderer->ForgetStream(session->ShownStreamLabel());
    session->view_refresh = true;
  }
  WakeUi();
  SorvanePeer* peer = nullptr;
  {
    std::unique_lock lock(sessions_mutex_);
    peer = session->peer.exchange(nullptr);
  }
  int32_t remote_platform = 0;
  {
    std::lock_guard lock(session->host_info_lock);
    remote_platform = session->platform;
  }
  // The LAN manager disposes of a LAN session's peer when it ends the session.
  if (session->lan_session) peer = nullptr;
  const auto started = SteadyClock::now();
  std::shared_future<void> peer_close_done;
  if (peer) peer_close_done = QueueIdPeerClose(peer, session->handler, session->remote_id);
  std::shared_ptr<runtime::Thumbnail> store = session->recent_store;
  cleanup_futures_[session->remote_id] = task_queue_->Post([session, peer_close_done, picture, picture_width,
                                                            picture_height, remote_platform, store, started] {
    if (peer_close_done.valid()) {
      peer_close_done.get();  // a failed peer close fails the clean-up too
    } else if (session->handler) {
      session->handler->gate.CloseAndWait();
    }
    if (store && session->ever_connected.load()) {
      std::string host_name;
      {
        std::lock_guard lock(session->host_info_lock);
        host_name = session->host_name;
      }
      if (session->SaveRecentRecord(*store, picture.get(), picture ? picture_width : 0,
                                    picture ? picture_height : 0, host_name, remote_platform) != 0) {
        BV_LOG_ERROR("Failed to save recent connection");
      }
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started);
    BV_LOG_INFO("Session cleanup completed in {} ms", elapsed.count());
  });
}

void GuiRuntime::CloseServerPeer() {
  // What the announcements showed came through this peer's signalling.
  const auto reset_announcements = [this] {
    std::lock_guard lock(announcement_receiver_lock_);
    if (announcement_receiver_) announcement_receiver_->Reset();
  };
  SorvanePeer* peer = nullptr;
  std::shared_ptr<PeerEventHandler> handler;
  {
    std::shared_lock lock(sessions_mutex_);
    peer = server_peer_;
    handler = server_handler_;
  }
  if (!peer) return reset_announcements();
  if (handler) {
    trust_->ForgetHandler(handler.get());
    handler->gate.Close();
    file_transfers_->CancelPeer(handler.get(), "");
  }
  reset_announcements();
  std::vector<std::string> cloud_controllers;
  {
    std::shared_lock lock(controllers_mutex_);
    for (const auto& [key, state] : controllers_) {
      if (key.rfind("lan/", 0) != 0) cloud_controllers.push_back(key);
    }
  }
  for (const std::string& id : cloud_controllers) HandleServerControllerDisconnected(id, "peer_closed");
  signal_logged_in_.store(false, std::memory_order_release);
  {
    std::lock_guard lock(presence_lock_);
    presence_valid_ = false;
    presence_.clear();
  }
  signal_status_.store(3, std::memory_order_release);
  signal_retry_.Reset();
  {
    std::unique_lock lock(sessions_mutex_);
    peer = server_peer_;
    server_peer_ = nullptr;
  }
  std::shared_ptr<PeerCloseState> state = std::exchange(server_peer_state_, nullptr);
  if (!peer) return;
  if (!state) {
    state = std::make_shared<PeerCloseState>();
    std::lock_guard lock(state->lock);
    state->peer = peer;
  }
  server_close_future_ = QueuePeerClose(std::move(state), handler, LocalDeviceId());
}

void GuiRuntime::ForgetQueuedConnects() { queued_connects_.clear(); }

void GuiRuntime::CloseAllSessions() {
  CloseServerPeer();
  queued_connects_.clear();
  std::vector<std::shared_ptr<RemoteSession>> all;
  {
    std::shared_lock lock(sessions_mutex_);
    for (const auto& [key, session] : sessions_) all.push_back(session);
  }
  for (const auto& session : all) CloseRemoteSession(session);
  std::unique_lock lock(sessions_mutex_);
  sessions_.clear();
}

void GuiRuntime::CloseServerController(const std::string& controller_id) {
  if (controller_id.rfind("lan/", 0) == 0) {
    // The LAN manager tells the controller "bye"; the session's close report
    // ends the controller here.
    std::shared_ptr<PeerEventHandler> handler;
    {
      std::lock_guard lock(lan_handlers_lock_);
      if (auto it = lan_handlers_.find(controller_id); it != lan_handlers_.end()) handler = it->second;
    }
    const std::shared_ptr<lan::Session> session = handler ? handler->lan_session.lock() : nullptr;
    if (session && session->is_host && lan_manager_) lan_manager_->SendBye(session, "");
    return;
  }
  SorvanePeer* peer = nullptr;
  {
    std::shared_lock lock(sessions_mutex_);
    peer = server_peer_;
  }
  if (!peer || controller_id.empty() || controller_disconnect_futures_.count(controller_id)) return;
  const std::string local_id = LocalDeviceId();
  std::shared_ptr<PeerEventHandler> handler = FindPeerHandler(controller_id);
  if (!server_peer_state_) {
    server_peer_state_ = std::make_shared<PeerCloseState>();
    std::lock_guard lock(server_peer_state_->lock);
    server_peer_state_->peer = peer;
  }
  controller_disconnect_futures_[controller_id] = task_queue_->Post([state = server_peer_state_, handler, local_id,
                                                                     controller_id] {
    // The server peer's close runs on this same queue after us, unless the
    // quit drain closed it at its deadline: then the peer is gone.
    std::lock_guard lock(state->lock);
    if (!state->peer) return;
    if (SorvaneDisconnectPeerConnection(state->peer, local_id.c_str(), controller_id.c_str()) != 0) {
      BV_LOG_WARN("Could not queue controller disconnect notification");
    }
  });
}

void GuiRuntime::HandleSessionCleanup() {
  file_transfers_->Tick();
  PollIdPeerCloses();
  if (Ready(server_close_future_)) {
    if (std::exception_ptr error = Result(server_close_future_)) {
      BV_LOG_ERROR("Connection cleanup failed: {}", ExceptionText(error));
    }
    server_close_future_ = {};
  }
  for (auto it = controller_disconnect_futures_.begin(); it != controller_disconnect_futures_.end();) {
    if (!Ready(it->second)) {
      ++it;
      continue;
    }
    if (std::exception_ptr error = Result(it->second)) BV_LOG_ERROR("Connection cleanup failed: {}", ExceptionText(error));
    it = controller_disconnect_futures_.erase(it);
  }
  std::vector<std::pair<std::string, QueuedConnect>> replay;
  for (auto it = cleanup_futures_.begin(); it != cleanup_futures_.end();) {
    if (!Ready(it->second)) {
      ++it;
      continue;
    }
    if (Result(it->second)) BV_LOG_ERROR("Session cleanup failed");
    if (auto queued = queued_connects_.find(it->first); queued != queued_connects_.end()) {
      replay.emplace_back(queued->first, std::move(queued->second));
      queued_connects_.erase(queued);
    }
    it = cleanup_futures_.erase(it);
    // The clean-up saved the session's record: the next tick reloads the list.
    recent_reload_needed_ = true;
    last_recent_reload_ms_ = 0;
  }
  for (auto& [id, connect] : replay) {
    ConnectTo(id, connect.password.c_str(), connect.keep_password, false, connect.larvion_mode);
  }
}

void GuiRuntime::WaitForSessionCleanup() {
  queued_connects_.clear();
  if (shutdown_abandoned_) return;
  // Never past the drain deadline of our own: what is still running then is
  // abandoned rather than waited for.
  const auto deadline = SteadyClock::now() + kShutdownDrainDeadline;
  auto wait = [&](auto& future) {
    return future.valid() && future.wait_until(deadline) == std::future_status::ready;
  };
  if (server_close_future_.valid()) {
    if (!wait(server_close_future_)) return AbandonRemainingPeers();
    if (std::exception_ptr error = Result(server_close_future_)) {
      BV_LOG_ERROR("Connection cleanup failed: {}", ExceptionText(error));
    }
    server_close_future_ = {};
  }
  for (PendingIdPeerClose& entry : pending_id_peer_closes_) {
    if (entry.done.valid() && !wait(entry.done)) return AbandonRemainingPeers();
  }
  PollIdPeerCloses();
  for (auto& [id, future] : controller_disconnect_futures_) {
    if (!future.valid()) continue;
    if (!wait(future)) return AbandonRemainingPeers();
    if (std::exception_ptr error = Result(future)) BV_LOG_ERROR("Connection cleanup failed: {}", ExceptionText(error));
  }
  controller_disconnect_futures_.clear();
  for (auto& [id, future] : cleanup_futures_) {
    if (!wait(future)) return AbandonRemainingPeers();
    if (Result(future)) BV_LOG_ERROR("Session cleanup failed");
  }
  cleanup_futures_.clear();
}

void GuiRuntime::HandleServerControllerDisconnected(const std::string& controller_id, const char* reason) {
  if (std::shared_ptr<PeerEventHandler> handler = FindPeerHandler(controller_id)) {
    {
      std::lock_guard lock(handler->clipboard_lock);
      handler->clipboard_assemblies.erase(controller_id);
    }
    file_transfers_->CancelPeer(handler.get(), controller_id);
  }
  std::string remaining;
  bool known = false;
  {
    std::unique_lock lock(controllers_mutex_);
    known = controllers_.erase(controller_id) > 0;
    privacy_registry_.Remove(controller_id);
    controller_serials_.erase(controller_id);
    controller_display_windows_.erase(controller_id);
    cursor_image_controllers_.erase(controller_id);
    controllers_changed_ = true;
    ForgetStreamRequests(controller_id);
    const bool counts = config_ && config_->IsLockOnDisconnect();
    if (lock_on_disconnect_controllers_.erase(controller_id) && counts && lock_on_disconnect_controllers_.empty()) {
      lock_screen_requested_ = true;
    }
    input_queue_->DropPeer(controller_id);
    devices_->RequestInteractionUpdate();
    controller_names_.erase(controller_id);
    controller_history_records_.erase(controller_id);
    codec_status_controllers_.erase(controller_id);
    for (const auto& [key, state] : controllers_) {
      if (state.status == 1) {
        remaining = key;
        break;
      }
    }
    if (remaining.empty()) privacy_->RestoreOnDisconnect();
    remaining_controller_id_ = remaining;
  }
  if (known) BV_LOG_INFO("Remote controller left, reason={}", reason ? reason : "unknown");
  clipboard_->ForgetPeer(controller_id);
  display_resolutions_->ForgetController(controller_id);
  microphone_->ReleaseMicrophoneOf(controller_id);
  if (remaining.empty()) {
    // Requests queued before the last controller left are never applied.
    display_resolutions_->AdvanceControllerEpoch();
    BV_LOG_INFO("Last remote controller disconnected; recovering privacy, reason={}", reason ? reason : "unknown");
    hosting_active_ = false;
    devices_->StopSpeakerCapture();
  }
}

void GuiRuntime::HandleScreenLock() {
  std::unique_lock lock(controllers_mutex_);
  if (!std::exchange(lock_screen_requested_, false)) return;
  // A controller that counts may have connected since the request.
  if (!config_ || !config_->IsLockOnDisconnect() || !lock_on_disconnect_controllers_.empty()) return;
  RestoreHostDisplayResolutions(true);
  if (screen_lock_->LockScreen()) BV_LOG_INFO("Requested screen lock after last controller disconnected");
}

}  // namespace brennvale
