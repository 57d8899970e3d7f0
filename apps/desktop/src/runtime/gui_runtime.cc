/*
 * Ties together the sessions opened to remote devices, the server peer through which controllers
 * reach this side, and the services for input, devices, clipboard, files and trust. TickSessions
 * drives the periodic work. ConnectTo may first ask the signalling server whether the target is
 * online; UpdatePresence records the answer and a later tick calls ConnectTo again. Sessions,
 * controllers, presence, the probe, errors and credentials have separate mutexes, usually released
 * before calling on. Quitting runs BeginShutdown, then ShutdownDrained until it returns true, then
 * the destructor.
 */
#include "runtime/gui_runtime.h"

#include <cstring>
#include <utility>

#include "logging/app_logger.h"
#include "audio/microphone_runtime.h"
#include "i18n/translation.h"
#include "platform/linux/automation/system_info.h"
#include "runtime/connect_error_texts.h"

namespace brennvale {
namespace {

using json = nlohmann::json;

// Services not given to the runtime: they refuse or report nothing.
class InertInputQueue : public RemoteInputQueue {
 public:
  using RemoteInputQueue::Enqueue;
  int Enqueue(const std::string&, const RemoteAction&) override { return 2; }
  void ActivatePeer(const std::string&) override {}
  void DropPeer(const std::string&) override {}
  void Stop() override {}
};

// Stands in when no trust store is given. With trusted-devices-only switched on it refuses
// everybody, since nobody can be known; with it off everybody passes. The pointer refers to the
// runtime that owns this object.
class InertTrust : public runtime::ControllerTrust {
 public:
  explicit InertTrust(const GuiRuntime* runtime) : runtime_(runtime) {}
  bool BeginControllerTrust(const std::string&, const PeerEventHandler*) override { return !TrustedOnly(); }
  void ForgetControllerTrust(const std::string&, const PeerEventHandler*) override {}
  void ForgetHandler(const PeerEventHandler*) override {}
  // Without a trust store nobody is a trusted device.
  bool PassesTrustedDevicesOnly(const std::string&) override { return !TrustedOnly(); }
  bool HandleTrustMessage(const std::string&, const PeerEventHandler*, const char*, size_t) override { return false; }

 private:
  // Read from the configuration on each call, so a changed setting counts at once. No
  // configuration means the restriction is off.
  bool TrustedOnly() const { return runtime_->Config() && runtime_->Config()->IsTrustedDevicesOnly(); }
  const GuiRuntime* runtime_;
};

// T is itself the do-nothing implementation, so it must be default constructible. The members
// filled this way are never null after construction and are used without checks.
template <typename T>
std::unique_ptr<T> OrInert(std::unique_ptr<T> given) {
  return given ? std::move(given) : std::make_unique<T>();
}

// Copies at most capacity - 1 bytes and always terminates the text: with a capacity of 4, "abcdef"
// becomes "abc". The capacity must be at least 1, as 0 would wrap around in the subtraction.
void CopyBounded(char* out, size_t capacity, const std::string& text) {
  const size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

// Failed leaves the switch and shares the last return with any value outside the enumeration, so
// the function always yields a text.
const char* runtime::InputOutcomeText(InputOutcome outcome) {
  switch (outcome) {
    case InputOutcome::Applied:
      return "applied";
    case InputOutcome::Ignored:
      return "ignored";
    case InputOutcome::Failed:
      break;
  }
  return "failed";
}

// Bits 0 to 2 of the mask stand for the entries of button_holders: mask 5 looks at buttons 0 and
// 2. A button held by another peer is left alone, so one controller's release cannot undo
// another's press.
bool SessionDeviceManager::ReleaseMouseButtons(const std::string& peer, uint32_t mask) {
  if (peer.empty()) return true;
  std::lock_guard lock(input_lock);
  for (int button = 0; button < 3; ++button) {
    if ((mask & (1u << button)) && button_holders[button] == peer) button_holders[button].clear();
  }
  return true;
}

GuiRuntime::GuiRuntime(RuntimeServices services)
    : task_queue_(std::make_unique<TaskQueueLockFree>()),
      host_name_(services.host_name.empty() ? GetHostName() : services.host_name),
      privacy_(OrInert(std::move(services.privacy))),
      clipboard_(OrInert(std::move(services.clipboard))),
      devices_(OrInert(std::move(services.devices))),
      file_transfers_(OrInert(std::move(services.file_transfers))),
      settings_(OrInert(std::move(services.settings))),
      display_sizes_(OrInert(std::move(services.display_sizes))),
      trust_(services.trust ? std::move(services.trust) : std::make_unique<InertTrust>(this)),
      recent_store_(std::move(services.recent_store)),
      keyboard_(OrInert(std::move(services.keyboard))) {
  // Each callback captures only the runtime; the queue's worker calls them.
  RemoteInputCallbacks callbacks;
  callbacks.apply = [this](const std::string& peer, const RemoteAction& action) {
    return ApplyRemoteInput(peer, action);
  };
  callbacks.reset = [this](const std::string& peer) { return ResetPeerInput(peer); };
  callbacks.result = [](const std::string&, int64_t queue_ms, int64_t execution_ms, InputOutcome outcome) {
    BV_LOG_WARN("Remote input result: queue_ms={} execution_ms={} result={}", queue_ms, execution_ms,
                InputOutcomeText(outcome));
  };
  callbacks.idle = [this] {
    const InputOutcome outcome = devices_->ResetToInitialDisplay();
    // The index follows only a reset that was applied; an ignored or failed one leaves it as it
    // was.
    if (outcome == InputOutcome::Applied) current_display_index = 0;
    return outcome;
  };
  callbacks.release_buttons = [this](const std::string& peer, uint32_t mask) {
    return devices_->ReleaseMouseButtons(peer, mask) ? InputOutcome::Applied : InputOutcome::Failed;
  };
  // What this side's native keyboard capture sends goes where the stream
  // window's own keys go (main thread).
  devices_->SetLocalKeySink([this](RemoteAction& action) { SendRemoteInput(action, false, 0); });
  if (services.input_queue) input_queue_ = services.input_queue(std::move(callbacks));
  // Covers both a missing factory and one that returns null, so input_queue_ can be used without a
  // check from here on.
  if (!input_queue_) input_queue_ = std::make_unique<InertInputQueue>();
  microphone_ = MakeRuntimeMicrophone(microphone_services_, services.microphone_recorder,
                                      services.virtual_microphone);
  // Capture threads ask the video gate as soon as the devices are attached.
  StartDisplayResolutions(std::move(services.display_modes));
  MakeAutomationRequests(services);
  local_cursor_ = std::move(services.local_cursor);
  // Attaching comes after the input queue, the microphone, the display resolutions and the
  // automation requests exist, because an attached service may call back into the runtime straight
  // away.
  trust_->Attach(*this);
  devices_->Attach(*this);
  clipboard_->Attach(*this);
  file_transfers_->Attach(*this);
  lan_factory_ = std::move(services.lan_service);
  lan_host_keys_ = services.lan_host_keys ? std::move(services.lan_host_keys)
                                          : std::make_unique<runtime::RecordLanHostKeyStore>(recent_store_);
}

GuiRuntime::~GuiRuntime() {
  StopMicrophone(0);
  // LAN sessions call back into everything below.
  StopLanService();
  // Requests still waiting get no answer.
  automation_->Close();
  input_queue_->Stop();
  // Capture threads call back into the runtime: they end first.
  devices_->SetLocalKeySink(nullptr);
  devices_->Detach();
  clipboard_->Shutdown();
  file_transfers_->Shutdown();
  // A runtime destroyed without the quit drain still closes its peers
  // rather than leak them.
  bool open = false;
  {
    std::shared_lock lock(sessions_mutex_);
    open = server_peer_ != nullptr || !sessions_.empty();
  }
  // After an abandoned drain the remaining closes have already been given up, so they are not
  // started again here.
  if (open && !shutdown_abandoned_) CloseAllSessions();
  WaitForSessionCleanup();
  RestoreHostDisplayResolutions(true);
  {
    std::lock_guard lock(ui_wake_lock_);
    // A WakeUi running at the same time has either copied the callback already, and still calls
    // it, or finds none.
    ui_wake_.reset();
  }
  {
    std::unique_lock lock(sessions_mutex_);
    server_handler_.reset();
  }
  if (shutdown_abandoned_) {
    // A peer close that outlived the drain deadline keeps its worker; the
    // process ends without joining it rather than hang.
    static auto* abandoned = new std::vector<std::unique_ptr<TaskQueueLockFree>>;
    static std::mutex abandoned_lock;
    std::lock_guard lock(abandoned_lock);
    // The vector is allocated with new and never deleted, so no destructor of the queue runs at
    // process exit and nothing waits for its worker.
    abandoned->push_back(std::move(task_queue_));
  } else {
    task_queue_->Stop();
  }
}

// Held through a shared pointer so WakeUi can take a share and call it unlocked. An empty function
// removes the callback.
void GuiRuntime::SetUiWake(std::function<void()> wake) {
  std::lock_guard lock(ui_wake_lock_);
  ui_wake_ = wake ? std::make_shared<std::function<void()>>(std::move(wake)) : nullptr;
}

void GuiRuntime::SetAnnouncementReceiver(AnnouncementReceiver* receiver) {
  std::lock_guard lock(announcement_receiver_lock_);
  announcement_receiver_ = receiver;
}

// The callback runs after the lock is released, so it may itself call SetUiWake, and the local
// share keeps it alive if it is replaced meanwhile. For the same reason an old callback can still
// be running on another thread just after SetUiWake returns.
void GuiRuntime::WakeUi() {
  std::shared_ptr<std::function<void()>> wake;
  {
    std::lock_guard lock(ui_wake_lock_);
    wake = ui_wake_;
  }
  if (wake && *wake) (*wake)();
}

std::string GuiRuntime::ErrorText() const {
  std::lock_guard lock(error_lock_);
  return error_text_;
}

bool GuiRuntime::ErrorPending() const {
  std::lock_guard lock(error_lock_);
  return error_pending_;
}

// Hands out each pending error once: the exchange clears the flag, while the text stays readable
// through ErrorText. If two errors are set before a call, the later one is returned and the first
// is lost.
std::optional<std::string> GuiRuntime::TakeError() {
  std::lock_guard lock(error_lock_);
  if (!std::exchange(error_pending_, false)) return std::nullopt;
  return error_text_;
}

std::string GuiRuntime::LocalDeviceId() const {
  std::lock_guard lock(identity_lock_);
  return local_device_id_;
}

std::string GuiRuntime::DevicePassword() const {
  std::lock_guard lock(identity_lock_);
  return device_password_;
}

// Keeps six characters, the same length CreateConnectionPeer takes from a stored credential:
// "abcdefgh" is kept as "abcdef".
void GuiRuntime::SetConfirmedDevicePassword(const std::string& password) {
  std::lock_guard lock(identity_lock_);
  device_password_ = password.substr(0, 6);
}

// The shared lock is held across the library call, so the server peer cannot be replaced under the
// exclusive lock while its parameters are being changed. Returns -1 without a server peer.
int GuiRuntime::UpdateServerConnectionParams(uint8_t codec, uint8_t turn_mode, bool realtime_rate_control_off) {
  std::shared_lock lock(sessions_mutex_);
  if (!server_peer_) return -1;
  SorvaneConnectionParams params{};
  params.video_codec = codec;
  params.hardware_acceleration = 1;
  params.turn_mode = turn_mode;
  params.disable_desktop_realtime_rate_control = realtime_rate_control_off ? 1 : 0;
  return SorvaneUpdateConnectionParams(server_peer_, &params);
}

bool GuiRuntime::HasServerPeer() const {
  std::shared_lock lock(sessions_mutex_);
  return server_peer_ != nullptr;
}

void GuiRuntime::PostNotice(std::string text) {
  std::lock_guard lock(notice_lock_);
  notice_ = std::move(text);
}

std::optional<std::string> GuiRuntime::TakeNotice() {
  std::lock_guard lock(notice_lock_);
  // Leaves the slot empty, so a notice is shown once. A second PostNotice before this call
  // replaces the first.
  return std::exchange(notice_, std::nullopt);
}

bool GuiRuntime::SelfHosted() const { return config_ && config_->IsSelfHostedEnabled(); }

std::string GuiRuntime::ConfiguredSignalHost() const {
  if (!config_) return {};
  return SelfHosted() ? config_->GetSignalServerHost() : config_->GetDefaultSignalServerHost();
}

int32_t GuiRuntime::ConfiguredSignalPort() const {
  // Without a configuration the host is empty but the port still has its default.
  if (!config_) return ConfigCenter::kDefaultSignalServerPort;
  return SelfHosted() ? config_->GetSignalServerPort() : config_->GetDefaultSignalServerPort();
}

bool GuiRuntime::IsIdConnectionAllowed() const { return !IpDirectOnly(); }

// One step of the periodic work. Clean-up goes on during a shutdown, since closing peers still
// have to be collected, while the services are ticked only before it. The flag is read again
// between groups of steps, so a shutdown that begins during a tick stops the later groups.
void GuiRuntime::TickSessions(bool windows_hidden) {
  if (!shutdown_begun_.load()) {
    trust_->Tick();
    TickMicrophone();
  }
  HandleSessionCleanup();
  ReleaseIdleMemory(idle_memory_.Due(SessionsPresent(), SteadyClock::now(), windows_hidden), collect_idle_memory_);
  HandleScreenLock();
  TickSignalReconnect();
  if (!shutdown_begun_.load() && IsIdConnectionAllowed()) {
    bool missing = false;
    {
      std::shared_lock lock(sessions_mutex_);
      missing = server_peer_ == nullptr;
    }
    // Called with the lock released, because CreateConnectionPeer takes the same mutex exclusively
    // and would deadlock. While no server peer exists this is tried on every tick.
    if (missing) CreateConnectionPeer();
  }
  // At most one round of joins per second. RetryPendingJoins clears the flag, and a join that
  // fails again sets it for the next round.
  if (rejoin_pending_ && SteadyClock::now() - last_rejoin_ >= std::chrono::seconds(1)) {
    last_rejoin_ = SteadyClock::now();
    RetryPendingJoins();
  }
  // The result goes before the timeout, so an answer that is already recorded is acted on even
  // when the time limit has passed.
  HandlePresenceProbeResult();
  HandlePresenceProbeTimeout();
  HandleRecentConnections();
  TickRecentPresence();
  if (!shutdown_begun_.load()) RunNextAutomationJob();
  if (!shutdown_begun_.load()) {
    devices_->SetKeyboardTextInput(FocusedSessionAcceptsText());
    devices_->UpdateInteractions();
    clipboard_->Tick();
    HandlePrivacy();
    ShareLocalCursorState();
  }
}

// Peers that are still closing count as present. A listed session stops counting when it was
// connected once, is no longer, and has status 3, 4 or 5; one with status 3 that never connected
// still counts.
bool GuiRuntime::SessionsPresent() const {
  if (!cleanup_futures_.empty() || !controller_disconnect_futures_.empty() || !pending_id_peer_closes_.empty()) {
    return true;
  }
  {
    // A session the host ended stays listed, with nothing of its media left.
    std::shared_lock lock(sessions_mutex_);
    for (const auto& [key, session] : sessions_) {
      const int32_t status = session->status.load();
      const bool ended = session->ever_connected.load() && !session->connected.load() &&
                         (status == 3 || status == 4 || status == 5);
      if (!ended) return true;
    }
  }
  // Outside the block above, so the sessions and controllers mutexes are not held together.
  return !ActiveControllers().empty();
}

// ---------------------------------------------------------------- server peer

void GuiRuntime::AddSessionStreams(SorvanePeer* peer, size_t display_count) {
  // Numbering starts at 1, as in DisplayWindowFrameSet::Label: two displays give Display1 and
  // Display2.
  for (size_t i = 1; i <= display_count; ++i) SorvaneAddVideoStream(peer, ("Display" + std::to_string(i)).c_str());
  SorvaneAddAudioStream(peer, "audio");
  SorvaneAddDataStream(peer, "data", 0);
  for (const char* label : {"mouse", "cursor_image", "keyboard", "control_data", "file", "file_feedback", "clipboard",
                            "clipboard_files"}) {
    SorvaneAddDataStream(peer, label, 1);
  }
}

// Chooses the login, fills params_template_, creates the server peer, adds its streams and then
// initialises it. Returns 0 without a new peer when ID connections are off, there is no
// configuration or the previous peer is still closing; -1 means an invalid proxy or a failed
// creation. ConnectTo copies the template into each new session, which is why it insists on a
// server peer first.
int GuiRuntime::CreateConnectionPeer() {
  if (!IsIdConnectionAllowed() || !config_) return 0;
  if (!config_->IsSignalingProxyValid()) {
    signal_status_.store(2, std::memory_order_release);
    return -1;
  }
  if (server_close_future_.valid()) return 0;
  {
    std::unique_lock lock(sessions_mutex_);
    // Each server peer gets a new handler. Its raw address becomes the user data of the callbacks
    // below, so the handler has to live as long as the peer can call.
    server_handler_ = std::make_shared<PeerEventHandler>(this, recent_store_);
  }
  params_template_.use_config_file = 0;
  const bool self_hosted = SelfHosted();
  const std::string host = ConfiguredSignalHost();
  const int32_t port = ConfiguredSignalPort();
  std::string login;
  {
    std::lock_guard lock(identity_lock_);
    // Splits "id@password": "123456789@abcdef" gives the id 123456789 and the password abcdef.
    // Without an '@' the first nine characters are the id and the password is empty. Nine, the
    // separator and six make up the sixteen characters kept of a credential.
    auto split = [&](const std::string& credential) {
      const size_t at = credential.find('@');
      local_device_id_ = credential.substr(0, std::min<size_t>(at, 9));
      device_password_ = at == std::string::npos ? std::string() : credential.substr(at + 1, 6);
    };
    if (self_hosted) {
      const std::optional<std::string> identity = settings_->LoadSelfHostedIdentity();
      if (!identity) {
        BV_LOG_INFO("secure_cache_v2.enc not found, will use empty id to get new id from server");
        self_hosted_credential_.clear();
        local_device_id_.clear();
        device_password_.clear();
      } else {
        self_hosted_credential_ = identity->substr(0, 16);
        split(self_hosted_credential_);
      }
      // A stored but empty identity is treated like a missing one: the login is empty and the
      // server assigns an id.
      if (identity && !self_hosted_credential_.empty()) {
        self_hosted_login_ = self_hosted_credential_;
      } else {
        self_hosted_login_.clear();
        BV_LOG_INFO("Using empty id for self-hosted server, server will assign new id");
      }
      login = self_hosted_login_;
    } else {
      cloud_credential_ = settings_->CloudCredential().substr(0, 16);
      split(cloud_credential_);
      login = cloud_credential_;
    }
  }
  // An unresolved change on this server: the first login after it tries
  // the new password, so the service's answer tells whether it was made.
  std::string staged = settings_->PendingPasswordChange(self_hosted, host, port);
  bool recovering = false;
  {
    std::lock_guard lock(password_change_lock_);
    PasswordChangeState& change = password_change_;
    if (!staged.empty()) {
      // The flags are set on the first pass alone. If the login with the staged password has been
      // switched off since, a later peer created during the same recovery keeps to the old login.
      if (!change.credential_recovery) {
        change.credential_recovery = true;
        change.login_with_pending_credential = true;
        recovering = true;
      }
      if (change.login_with_pending_credential) login = staged;
    } else {
      change.credential_recovery = false;
      change.login_with_pending_credential = false;
      change.recovery_step = CredentialRecoveryStep::kNone;
    }
  }
  PasswordChangeState::Wipe(staged);
  if (recovering) BV_LOG_INFO("Recovering an interrupted password change");
  login_carried_password_.store(login.find('@') != std::string::npos);
  // params_template_ keeps a pointer to this member buffer, so the text must outlive the function.
  // The buffer is cleared in full first because CopyBounded writes no further than its terminator
  // and would leave the tail of a longer login behind.
  std::memset(login_user_id_, 0, sizeof login_user_id_);
  CopyBounded(login_user_id_, sizeof login_user_id_, login);
  params_template_.user_id = login_user_id_;

  signal_host_ = config_->GetSignalServerHost().substr(0, 255);
  const int32_t configured_port = config_->GetSignalServerPort();
  // A port below 1 is stored as an empty text rather than "0".
  signal_port_ = configured_port >= 1 ? std::to_string(configured_port).substr(0, 5) : std::string();

  CopyBounded(params_template_.signal_server_host, sizeof params_template_.signal_server_host, host);
  params_template_.signal_server_port = port;
  params_template_.log_path[0] = '\0';
  params_template_.hardware_acceleration = true;
  params_template_.native_video_output = true;
  params_template_.turn_mode = static_cast<uint8_t>(config_->GetTurnMode());
  params_template_.enable_srtp = config_->IsSrtpEnabled();
  params_template_.video_content_type = 1;
  params_template_.video_quality = SORVANE_VIDEO_QUALITY_HIGH;
  params_template_.video_frame_rate = 60;
  params_template_.video_degradation_preference = SORVANE_DEGRADATION_MAINTAIN_RESOLUTION;
  params_template_.reserved_callback = nullptr;
  params_template_.on_receive_audio_buffer = OnReceiveAudioFrame;
  params_template_.on_receive_data_buffer = OnReceiveDataBuffer;
  // The server peer gets no handler for video frames; ConnectTo sets one in the copy it makes for
  // a session.
  params_template_.on_receive_video_frame = nullptr;
  params_template_.on_signal_status = OnSignalStatus;
  params_template_.on_signal_message = OnSignalMessage;
  params_template_.on_connection_status = OnConnectionStatus;
  params_template_.on_net_status_report = OnNetStatusReport;
  params_template_.on_signal_exchange = OnSignalExchange;
  params_template_.on_receive_video_bitstream = nullptr;
  params_template_.direct_start_bitrate_bps = config_->GetDirectStartBitrate();
  params_template_.relay_start_bitrate_bps = config_->GetRelayStartBitrate();
  params_template_.disable_receiver_padding_probing = config_->IsReceiverPaddingProbingDisabled();
  // The setting says enabled and the parameter says disabled, hence the inversion.
  params_template_.disable_desktop_realtime_rate_control = config_->IsDesktopRealtimeRateControl() ? 0 : 1;
  const int32_t format = config_->GetVideoEncodeFormat();
  // Formats 1 and 3 are passed through and any other value becomes 2, so 0 gives 2.
  video_codec_ = (format == 1 || format == 3) ? static_cast<uint32_t>(format) : 2u;
  normalized_proxy_ = config_->GetSignalingProxy();

  // The state of the previous login is reset before the new peer exists, so nothing the new peer
  // reports can be overwritten by this reset.
  signal_logged_in_.store(false, std::memory_order_release);
  {
    std::lock_guard lock(presence_lock_);
    // While this is false, UpdatePresence stores no answers in the cache.
    presence_valid_ = false;
    presence_.clear();
  }
  signal_status_.store(0, std::memory_order_release);
  presence_dirty_.store(true, std::memory_order_release);
  SorvanePeer* peer = nullptr;
  {
    std::unique_lock lock(sessions_mutex_);
    // Creation and assignment happen under the exclusive lock, so readers see either no server
    // peer or one whose handler is already in place.
    params_template_.user_data = server_handler_.get();
    const std::string log_directory = log_directory_.string();
    server_peer_ = SorvaneCreatePeerWithSignalingProxy(&params_template_, log_directory.empty() ? nullptr : log_directory.c_str(),
                                                       video_codec_, normalized_proxy_.c_str());
    peer = server_peer_;
  }
  if (!peer) {
    BV_LOG_ERROR("Create peer instance failed");
    return -1;
  }
  BV_LOG_INFO("Create peer instance successful");
  devices_->EnsureScreenCapturer();
  // At least one display stream is added even when no display is listed. The count is taken now;
  // displays found later get no stream here.
  AddSessionStreams(peer, std::max<size_t>(devices_->GetDisplays().size(), 1));
  SorvaneAddDataStream(peer, "web-clipboard", 1);
  if (!cache_directory_.empty()) {
    SorvaneSetAnnouncementCacheDirectory(peer, (cache_directory_ / "announcement_catalog").string().c_str());
  }
  const int32_t result = SorvaneInit(peer);
  if (result == 0) BV_LOG_INFO("Peer initialization finished");
  return result;
}

// ---------------------------------------------------------------- sessions

std::vector<std::shared_ptr<GuiRuntime::RemoteSession>> GuiRuntime::RemoteSessions() const {
  std::vector<std::shared_ptr<RemoteSession>> out;
  // The result is a snapshot of shared pointers: callers go through it without the lock, and a
  // session removed meanwhile stays alive until they drop it.
  std::shared_lock lock(sessions_mutex_);
  for (const auto& [key, session] : sessions_) out.push_back(session);
  return out;
}

int GuiRuntime::SendSessionData(const std::string& remote_id, const char* data, size_t size, const char* label) {
  // The peer is taken from a session only under the exclusive lock.
  std::shared_lock lock(sessions_mutex_);
  auto it = sessions_.find(remote_id);
  // An unknown session, one being closed and one without a peer all give -1; otherwise the result
  // is the library's.
  if (it == sessions_.end() || it->second->closing.load()) return -1;
  SorvanePeer* peer = it->second->peer.load();
  return peer ? SorvaneSendReliableDataFrame(peer, data, size, label) : -1;
}

// Looks for the exact key first. An id starting with "lan-" is then compared with the history
// keys, because such a session can be listed under another key. The second search skips closing
// sessions but the first does not, so callers check the closing flag themselves.
std::shared_ptr<GuiRuntime::RemoteSession> GuiRuntime::FindRemoteSession(const std::string& remote_id) const {
  if (remote_id.empty()) return nullptr;
  std::shared_lock lock(sessions_mutex_);
  if (auto it = sessions_.find(remote_id); it != sessions_.end()) return it->second;
  if (remote_id.rfind("lan-", 0) == 0) {
    for (const auto& [key, session] : sessions_) {
      if (!session->closing.load() && session->history_key == remote_id) return session;
    }
  }
  return nullptr;
}

// A session counts from its first connection until it starts closing, even if the link has dropped
// since. Controllers count with status 0 or 1, which is wider than ActiveControllers.
bool GuiRuntime::HasActiveSessions() const {
  if (lan_manager_ && lan_manager_->HasPendingWork()) return true;
  {
    std::shared_lock lock(sessions_mutex_);
    for (const auto& [key, session] : sessions_) {
      if (session->ever_connected.load() && !session->closing.load()) return true;
    }
  }
  std::shared_lock lock(controllers_mutex_);
  for (const auto& [key, state] : controllers_) {
    if (state.status == 0 || state.status == 1) return true;
  }
  return false;
}

void GuiRuntime::MuteRemoteSession(const std::shared_ptr<RemoteSession>& session) {
  if (!session) return;
  // SyncSessionAudio takes the same mutex, so it cannot run between clearing the flags and
  // removing the stream and start the sound again.
  std::lock_guard lock(audio_mutex_);
  session->audio_wanted = false;
  session->audio_playing = false;
  devices_->RemoveAudioStream(session->remote_id);
  session->audio_ui_dirty = true;
  session->preview_request_dirty = true;
}

void GuiRuntime::SetDeviceClipboard(const std::string& device_key, bool enabled) {
  // Works on a snapshot, since several sessions can share one device key. The flags of open
  // sessions change first, then the clipboard service is told.
  for (const std::shared_ptr<RemoteSession>& session : RemoteSessions()) {
    if (session->device_key == device_key) session->clipboard_allowed.store(enabled);
  }
  clipboard_->SetDeviceEnabled(device_key, enabled);
}

void GuiRuntime::DropPeerClipboardFiles(const std::string& peer_id) { clipboard_->DropPeerFiles(peer_id); }

void GuiRuntime::UnmuteRemoteSession(const std::shared_ptr<RemoteSession>& session) {
  if (!session || session->closing.load()) return;
  {
    // The received sound plays once it arrives again; nothing else starts
    // it, so without this an unmuted session stayed silent.
    std::lock_guard lock(audio_mutex_);
    session->audio_wanted = true;
    session->audio_playing = true;
  }
  session->audio_ui_dirty = true;
  session->preview_request_dirty = true;
  RemoteAction action;
  action.SetType(RemoteActionType::AudioCapture);
  action.audio_capture.capture = true;
  const std::string text = SerializeRemoteAction(action);
  // The request goes out after the audio mutex is released. A session without a peer keeps its
  // flags and sends nothing.
  if (SorvanePeer* peer = session->peer.load()) {
    SorvaneSendReliableDataFrame(peer, text.data(), text.size(), session->control_label.c_str());
  }
}

// 0 means the connect has started, is queued, is waiting for a password or was not needed because
// the session is connected. -1 does not always mean failure: when a presence probe has been sent,
// the result is -1 too, and HandlePresenceProbeResult calls again with skip_probe once the device
// answers as online.
int GuiRuntime::ConnectTo(const std::string& remote_id, const char* password, bool keep_password, bool skip_probe,
                          bool larvion_mode) {
  if (IpDirectOnly()) return -1;
  const std::string given = password ? password : "";
  // The previous peer for this id is still being destroyed. The queue holds one entry per id, so a
  // newer request replaces the password and options of an older one.
  if (cleanup_futures_.count(remote_id)) {
    queued_connects_[remote_id] = {given, keep_password, larvion_mode};
    BV_LOG_INFO("Reconnect queued until previous peer is destroyed");
    return 0;
  }
  if (!skip_probe && !larvion_mode) {
    bool online = false;
    {
      std::lock_guard lock(presence_lock_);
      auto it = presence_.find(remote_id);
      // A cached answer is good for less than 60 seconds: one seen 59 seconds ago connects
      // directly, one seen 60 seconds ago is probed again. A cached offline answer also leads to a
      // probe.
      online = presence_valid_ && it != presence_.end() && it->second.online &&
               SteadyClock::now() - it->second.seen < std::chrono::seconds(60);
    }
    if (!online) {
      const int result = RequestPresenceProbe(remote_id, password, keep_password);
      if (result != 0) {
        SetError(signal_logged_in_.load() ? LocalizeText("device_offline", Language())
                                          : runtime::NotLoggedInText(Language()));
        BV_LOG_WARN("Presence probe failed, ret={}", result);
      } else {
        BV_LOG_INFO("Presence probe requested before connect");
      }
      return -1;
    }
  }
  {
    std::shared_lock lock(sessions_mutex_);
    if (!server_peer_) return -1;
  }
  BV_LOG_INFO("Connecting to remote device");
  if (!larvion_mode) focused_remote_id_ = remote_id;
  if (!larvion_mode && prepare_stream_window_) prepare_stream_window_();

  std::shared_ptr<RemoteSession> session = FindRemoteSession(remote_id);
  bool create = !session;
  // A session left without a peer cannot be joined and is replaced. The map is checked again under
  // the exclusive lock because the earlier lookup has released its lock and another session may
  // stand under this id by now.
  if (session && !session->peer.load()) {
    std::unique_lock lock(sessions_mutex_);
    auto it = sessions_.find(remote_id);
    if (it != sessions_.end() && it->second == session) {
      sessions_.erase(it);
      BV_LOG_INFO("Recreating stale remote session before connect");
      create = true;
    }
  }
  if (!create && session) {
    const int32_t status = session->status.load();
    // A session that ended with one of these statuses is closed, and the connect is queued until
    // its peer is gone. With no password given, the one of the old session is queued so that it is
    // not lost with it.
    if (!session->closing.load() && !session->connected.load() && (status == 3 || status == 4 || status == 5)) {
      queued_connects_[remote_id] = {given.empty() ? session->password : given, keep_password, larvion_mode};
      CloseRemoteSession(session);
      BV_LOG_INFO("Reconnecting after terminal peer status {}", status);
      return 0;
    }
  }
  if (create) {
    SorvanePeer* created = nullptr;
    bool made = false;
    {
      std::unique_lock lock(sessions_mutex_);
      // Looked up again under the exclusive lock, so two callers cannot both create a session for
      // one id. The lock is kept until the peer is stored, and readers never see the half-filled
      // entry.
      if (!sessions_.count(remote_id)) {
        made = true;
        auto fresh = std::make_shared<RemoteSession>();
        sessions_[remote_id] = fresh;
        fresh->recent_store = recent_store_;
        if (recent_store_) {
          fresh->history_generation = recent_store_->HistoryGeneration(remote_id);
          fresh->second_history_generation = recent_store_->SecondHistoryGeneration(remote_id);
        }
        fresh->user_id = "C-" + LocalDeviceId();
        fresh->remote_id = remote_id;
        // The server's host and port are part of the key, so the same id on two servers is two
        // devices. Writing it as a JSON array keeps the borders between the fields clear.
        fresh->device_key = json::array({"signal", ConfiguredSignalHost(), ConfiguredSignalPort(), remote_id}).dump();
        fresh->clipboard_allowed = !config_ || config_->IsClipboardEnabledForDevice(fresh->device_key);
        fresh->larvion_mode = larvion_mode;
        fresh->window_wanted = !larvion_mode;
        fresh->window_shown = !larvion_mode;
        fresh->video_wanted = !larvion_mode;
        fresh->audio_wanted = !larvion_mode;
        // The copy still points at the server peer's login and handler; both are replaced with
        // this session's own. The session sits behind a shared pointer, so these addresses stay
        // valid while it lives.
        fresh->params = params_template_;
        fresh->params.user_id = fresh->user_id.c_str();
        fresh->params.on_receive_video_frame = OnReceiveVideoFrame;
        fresh->handler = std::make_shared<PeerEventHandler>(this, nullptr);
        fresh->params.user_data = fresh->handler.get();
        const std::string log_directory = log_directory_.string();
        // When this fails the session stays in the map with a null peer and ConnectTo returns -1.
        // The next attempt finds it, removes it as stale and creates another.
        created = SorvaneCreatePeerWithSignalingProxy(&fresh->params, log_directory.empty() ? nullptr : log_directory.c_str(),
                                                      video_codec_, normalized_proxy_.c_str());
        fresh->peer.store(created);
        fresh->status = 0;
        if (!larvion_mode) connect_pending_ = true;
        if (created) {
          SorvaneAddAudioStream(created, fresh->audio_label.c_str());
          SorvaneAddAudioStream(created, "microphone");
          SorvaneAddDataStream(created, fresh->data_label.c_str(), 0);
          for (const std::string* label : {&fresh->mouse_label, &fresh->keyboard_label, &fresh->control_label,
                                           &fresh->file_label, &fresh->file_feedback_label, &fresh->clipboard_label}) {
            // Keeps cursor_image between the mouse and keyboard streams, the place it has in
            // AddSessionStreams.
            if (label == &fresh->keyboard_label) SorvaneAddDataStream(created, "cursor_image", 1);
            SorvaneAddDataStream(created, label->c_str(), 1);
          }
          SorvaneAddDataStream(created, "clipboard_files", 1);
          fresh->status = 0;
        } else {
          BV_LOG_INFO("Create peer instance failed");
        }
      }
    }
    if (made && !created) return -1;
    if (created) {
      BV_LOG_INFO("Create peer instance successful");
      // Initialised after the exclusive lock is released, so a callback that needs the sessions
      // lock is not blocked by this thread.
      SorvaneInit(created);
      BV_LOG_INFO("Peer initialization finished");
    }
  }

  // The lock was free in between, so the session may have been removed or begun to close and is
  // looked up again.
  session = FindRemoteSession(remote_id);
  if (!session || session->closing.load()) return -1;
  if (larvion_mode) {
    session->larvion_mode = true;
    MuteRemoteSession(session);
    if (session->connected.load()) return 0;
  } else {
    session->window_wanted = true;
    if (session->connected.load()) return 0;
    connect_pending_ = true;
  }
  session->keep_password = keep_password;
  // An empty password keeps the one stored before. A new one is cut to six characters, as for the
  // device's own password.
  if (!given.empty() && given != session->password) session->password = given.substr(0, 6);
  {
    std::lock_guard lock(session->credential.lock);
    // Results of an earlier attempt are cleared so that they are not taken for results of this
    // one.
    session->credential.password_required = session->password.empty();
    session->credential.password_present = !session->password.empty();
    session->credential.join_undelivered = false;
    session->credential.join_delivered = false;
    session->credential.remote_unresponsive = false;
    session->credential.password_rejected = false;
    session->credential.failure_kind = 7;
  }
  // Without a password there is nothing to join with. The session stays, and clearing join_retry
  // keeps RetryPendingJoins from picking it up before a password is given.
  if (session->password.empty()) {
    session->join_retry = false;
    return 0;
  }
  session->status = 0;
  if (SorvanePeer* peer = session->peer.load()) {
    // The same "id@password" form as a login, such as 123456789@abcdef.
    const std::string transmission_id = remote_id + "@" + session->password;
    if (SorvaneJoinConnection(peer, transmission_id.c_str()) != 0) {
      // The join is tried again by a later tick; the call still returns 0 because the session
      // exists and the attempt goes on.
      session->join_retry = true;
      rejoin_pending_ = true;
    } else {
      session->join_retry = false;
    }
  }
  return 0;
}

void GuiRuntime::RetryPendingJoins() {
  // Cleared before the loop, since ConnectTo sets it again for each join that fails; clearing it
  // afterwards would lose those.
  rejoin_pending_ = false;
  std::vector<std::shared_ptr<RemoteSession>> retry;
  {
    std::shared_lock lock(sessions_mutex_);
    for (const auto& [key, session] : sessions_) {
      if (session->join_retry && !session->closing.load()) retry.push_back(session);
    }
  }
  // The sessions are collected first and handled unlocked, because ConnectTo may take the mutex
  // exclusively. The probe is skipped, as these attempts had already passed that stage.
  for (const auto& session : retry) {
    ConnectTo(session->remote_id, session->password.c_str(), session->keep_password.load(), true,
              session->larvion_mode.load());
  }
}

// A connect can be waiting in three places: the queue behind a closing peer, a session's join
// retry and the current probe. All three are cleared for this id, while an open session stays
// open.
void GuiRuntime::ForgetPendingConnect(const std::string& remote_id) {
  queued_connects_.erase(remote_id);
  if (auto session = FindRemoteSession(remote_id)) session->join_retry = false;
  std::lock_guard lock(probe_mutex_);
  if (probe_.id == remote_id) probe_ = Probe{};
}

void GuiRuntime::ForgetHistoryState() {
  {
    std::lock_guard lock(presence_lock_);
    presence_.clear();
    // Answers that arrive after this are not stored until the cache is marked valid again.
    presence_valid_ = false;
  }
  {
    std::lock_guard lock(probe_mutex_);
    probe_ = Probe{};
  }
  gallery_presence_ids_.clear();
  focused_remote_id_.clear();
  presence_dirty_.store(true, std::memory_order_release);
}

void GuiRuntime::ForgetIdConnectState() {
  queued_connects_.clear();
  {
    std::lock_guard lock(probe_mutex_);
    probe_ = Probe{};
  }
  {
    // The login path sets its recovery flags only when they are clear, so
    // they go too and a later login settles a staged change from the
    // start; the counter stays, keeping request ids unique in this run.
    std::lock_guard lock(password_change_lock_);
    PasswordChangeState& change = password_change_;
    change.ClearRequest();
    change.sent_at = {};
    change.credential_recovery = false;
    change.login_with_pending_credential = false;
    change.recovery_step = CredentialRecoveryStep::kNone;
  }
  // A LAN device is still reached.
  const bool lan_device = focused_remote_id_.rfind("lan-", 0) == 0 || focused_remote_id_.rfind("lan/", 0) == 0;
  if (!lan_device) focused_remote_id_.clear();
}

std::vector<std::string> GuiRuntime::PendingConnectDevices() const {
  std::vector<std::string> devices;
  // A device that is both queued and being probed appears twice.
  for (const auto& [id, connect] : queued_connects_) devices.push_back(id);
  std::lock_guard lock(probe_mutex_);
  if (!probe_.id.empty()) devices.push_back(probe_.id);
  return devices;
}

void GuiRuntime::RemoveRemoteSession(const std::shared_ptr<RemoteSession>& session) {
  if (!session) return;
  std::unique_lock lock(sessions_mutex_);
  // The pointer is compared as well as the id, so the late removal of an old session cannot take
  // out a newer one listed under the same id.
  if (auto it = sessions_.find(session->remote_id); it != sessions_.end() && it->second == session) sessions_.erase(it);
}

// Works out for each session whether its sound should play and drops the audio stream of those
// that should not. The audio mutex is taken before the sessions mutex; code that needs both has to
// keep this order or it can deadlock.
void GuiRuntime::SyncSessionAudio(bool gallery_visible) {
  std::lock_guard audio(audio_mutex_);
  std::shared_lock lock(sessions_mutex_);
  for (const auto& [key, session] : sessions_) {
    gui_detail::SessionAudioFacts facts;
    facts.closing = session->closing.load();
    facts.connected = session->status.load() == 1 && session->connected.load();
    facts.unmuted = session->audio_wanted.load();
    facts.window_wanted = session->window_wanted.load();
    facts.hub_session = session->larvion_mode.load();
    facts.gallery_visible = gallery_visible;
    const bool plays = gui_detail::SessionPlaysAudio(facts);
    // The interface is marked for an update only when the answer differs from the last one,
    // although the stream removal below is repeated on each pass.
    if (session->audio_playing.exchange(plays) != plays) session->audio_ui_dirty = true;
    if (!plays) devices_->RemoveAudioStream(session->remote_id);
  }
}

// ---------------------------------------------------------------- presence probe

json GuiRuntime::BuildPresenceMessage(const std::string& local_id, const std::vector<std::string>& first,
                                      bool subscribe, const std::string& extra,
                                      const std::vector<std::string>& second) {
  // Collects the device ids in the order first, second, extra, each once. LAN entries are left out
  // of the two lists; extra is added as it stands, without the cut or that filter.
  std::vector<std::string> devices;
  auto add = [&](const std::string& entry) {
    // An entry may carry more text after its id, starting at the first N or Y: "123456789Yname" is
    // cut to 123456789. With neither letter the whole entry is the id.
    const size_t cut = entry.find_first_of("NY");
    const std::string id = entry.substr(0, cut);
    if (id.empty() || id.rfind("lan-", 0) == 0 || id.rfind("lan/", 0) == 0) return;
    if (std::find(devices.begin(), devices.end(), id) == devices.end()) devices.push_back(id);
  };
  for (const std::string& entry : first) add(entry);
  for (const std::string& entry : second) add(entry);
  if (!extra.empty() && std::find(devices.begin(), devices.end(), extra) == devices.end()) devices.push_back(extra);
  return json{{"type", "recent_connections_presence"}, {"user_id", local_id}, {"devices", devices},
              {"subscribe", subscribe}};
}

// Starts a probe for one device and returns 0 once the question is sent. There is a single probe
// slot, so a new request replaces one still waiting.
int GuiRuntime::RequestPresenceProbe(const std::string& remote_id, const char* password, bool keep_password) {
  SorvanePeer* peer = nullptr;
  {
    std::shared_lock lock(sessions_mutex_);
    peer = server_peer_;
  }
  if (IpDirectOnly() || !signal_logged_in_.load() || !peer) return -1;
  {
    std::lock_guard lock(probe_mutex_);
    // Stored before the message goes out, because the answer can arrive on another thread and
    // would be ignored if no probe were active yet. A failed send empties the slot again.
    probe_ = Probe{true, false, false, SteadyClock::now(), remote_id, password ? password : "", keep_password};
  }
  const std::string text = BuildPresenceMessage(LocalDeviceId(), {}, false, remote_id, {}).dump();
  const int result = SorvaneSendSignalMessage(peer, text.data(), text.size());
  if (result != 0) {
    std::lock_guard lock(probe_mutex_);
    probe_ = Probe{};
  }
  return result;
}

// Records an answer for the cache and for the probe; the connect itself is left to the tick. The
// probe is served even while the cache is marked invalid, and the two locks are taken one after
// the other.
void GuiRuntime::UpdatePresence(const std::string& device_id, bool online, SteadyClock::time_point now) {
  {
    std::lock_guard lock(presence_lock_);
    if (presence_valid_) presence_[device_id] = {online, now};
  }
  std::lock_guard lock(probe_mutex_);
  if (probe_.active && probe_.id == device_id) {
    probe_.answered = true;
    probe_.online = online;
  }
}

void GuiRuntime::HandlePresenceProbeResult() {
  Probe probe;
  {
    std::lock_guard lock(probe_mutex_);
    if (!probe_.active || !probe_.answered) return;
    // Taking the probe out under the lock makes sure it is handled once, and lets the code below
    // run without the lock.
    probe = std::exchange(probe_, Probe{});
  }
  if (probe.online) {
    // With skip_probe set the connect cannot lead to another probe, which it otherwise would while
    // the cache is invalid.
    ConnectTo(probe.id, probe.password.c_str(), probe.keep_password, true, false);
    return;
  }
  BV_LOG_INFO("Presence probe: device {} is offline", probe.id);
  const std::string host = SelfHosted() ? config_->GetSignalServerHost() : std::string();
  SetError(runtime::DeviceOfflineText(Language(), SelfHosted(), host));
}

// Gives up after five seconds without an answer. A later answer finds no active probe and so
// cannot start a connect; at most it updates the cache.
void GuiRuntime::HandlePresenceProbeTimeout() {
  {
    std::lock_guard lock(probe_mutex_);
    if (!probe_.active || probe_.answered || SteadyClock::now() - probe_.started < std::chrono::seconds(5)) return;
    probe_ = Probe{};
  }
  SetError(LocalizeText("device_offline", Language()));
  BV_LOG_WARN("Presence probe timed out");
}

bool GuiRuntime::ProbeActive() const {
  std::lock_guard lock(probe_mutex_);
  return probe_.active;
}

void GuiRuntime::SetError(std::string text) {
  std::lock_guard lock(error_lock_);
  error_text_ = std::move(text);
  error_pending_ = true;
}

int32_t GuiRuntime::Language() const {
  return ResolveLanguage(config_ ? config_->GetLanguage() : kFollowSystemLanguage);
}

// ---------------------------------------------------------------- controllers

std::shared_ptr<PeerEventHandler> GuiRuntime::FindPeerHandler(const std::string& peer_id) const {
  // Any id without the "lan/" prefix gets the server handler, known or not, so a result does not
  // prove that such a peer exists. The shared pointer keeps the handler alive after the lock is
  // released.
  if (peer_id.rfind("lan/", 0) == 0) {
    // LAN peers have handlers of their own and never fall back to the server peer.
    std::lock_guard lock(lan_handlers_lock_);
    const auto it = lan_handlers_.find(peer_id);
    return it == lan_handlers_.end() ? nullptr : it->second;
  }
  std::shared_lock lock(sessions_mutex_);
  return server_handler_;
}

// Runs the action with the peer and the remote user id if the controller may be sent data. Returns
// -1 when a check fails, otherwise the action's own result. The trust test comes first and covers
// LAN peers too, which then take a path of their own.
int GuiRuntime::WithControllerPeer(const std::string& peer_id,
                                   const std::function<int(SorvanePeer*, const std::string&)>& action,
                                   bool check_trust) {
  if (check_trust && !trust_->PassesTrustedDevicesOnly(peer_id)) return -1;
  if (peer_id.rfind("lan/", 0) == 0) return WithLanControllerPeer(peer_id, action);
  std::shared_lock lock(sessions_mutex_);
  std::shared_ptr<PeerEventHandler> handler = server_handler_;
  SorvanePeer* peer = server_peer_;
  if (!handler || !peer) return -1;
  if (!handler->IsDataAllowed()) return -1;
  // The gate is entered while the sessions lock is still held, leaving no gap in which the peer
  // could be exchanged unnoticed. The guard lives until the action returns, so the action can run
  // without the lock and may take it itself.
  CallbackGate::Guard guard = handler->gate.Enter();
  if (!guard) return -1;
  const std::string remote = handler->RemoteUserId(peer_id);
  lock.unlock();
  return action(peer, remote);
}

namespace {

// The lambda captures by reference, which holds because WithControllerPeer runs it before
// returning.
int SendReliable(GuiRuntime& runtime, const std::string& peer_id, const char* data, size_t size, const char* label,
                 bool check_trust) {
  return runtime.WithControllerPeer(
      peer_id,
      [&](SorvanePeer* peer, const std::string& remote) {
        return SorvaneSendReliableDataFrameToPeer(peer, data, size, label, remote.data(), remote.size());
      },
      check_trust);
}

}  // namespace

int GuiRuntime::SendControllerData(const std::string& peer_id, const char* data, size_t size, const char* label) {
  return SendReliable(*this, peer_id, data, size, label, true);
}

// Leaves out the trusted-devices test alone; the data permission of the handler is still checked.
int GuiRuntime::SendUncheckedControllerData(const std::string& peer_id, const char* data, size_t size,
                                            const char* label) {
  return SendReliable(*this, peer_id, data, size, label, false);
}

void GuiRuntime::InitializeTrustedDevices(const std::filesystem::path& folder) {
  trust_->InitializeTrustedDevices(folder, cache_directory_);
}

void GuiRuntime::RedispatchControllerConnected(const std::string& key, PeerEventHandler* handler) {
  // The key is turned back into the remote user id, which the dispatch expects. Status 1 is the
  // value ActiveControllers counts as active.
  DispatchConnectionStatus(1, handler->RemoteUserId(key), handler, 0);
}

void GuiRuntime::RedispatchControlData(const std::string& key, PeerEventHandler* handler, const char* data,
                                       size_t size) {
  DispatchDataFrame(handler, data, size, handler->RemoteUserId(key), "control_data");
}

void GuiRuntime::CancelControllerFileTransfers(const std::string& key, const PeerEventHandler* handler) {
  file_transfers_->CancelPeer(handler, key);
}

void GuiRuntime::DropQueuedInput(const std::string& key) { input_queue_->DropPeer(key); }

std::vector<std::string> GuiRuntime::ActiveControllers() const {
  std::shared_lock lock(controllers_mutex_);
  std::vector<std::string> ids;
  ids.reserve(controllers_.size());
  for (const auto& [key, state] : controllers_) {
    if (state.status == 1) ids.push_back(key);
  }
  return ids;
}

// Without as_const this overload would call itself without end.
std::vector<std::string> GuiRuntime::ActiveControllers() { return std::as_const(*this).ActiveControllers(); }

std::vector<std::pair<std::string, std::string>> GuiRuntime::ActiveControllerNames() const {
  std::shared_lock lock(controllers_mutex_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, state] : controllers_) {
    if (state.status != 1) continue;
    const auto name = controller_names_.find(key);
    // A controller whose name is not known is still listed, with an empty name.
    out.emplace_back(key, name == controller_names_.end() ? std::string() : name->second);
  }
  return out;
}

std::string GuiRuntime::ControllerName(const std::string& peer_id) const {
  std::shared_lock lock(controllers_mutex_);
  const auto name = controller_names_.find(peer_id);
  return name == controller_names_.end() ? std::string() : name->second;
}

// Lets a caller read several controller tables as one consistent state through the Locked methods.
// While holding this lock it must not call a method that locks the same mutex, such as
// ActiveControllers, because a thread may not lock a shared mutex twice.
std::shared_lock<std::shared_mutex> GuiRuntime::LockControllersShared() {
  return std::shared_lock<std::shared_mutex>(controllers_mutex_);
}

// The caller holds the shared lock of LockControllersShared.
std::map<std::string, int> GuiRuntime::ControllersLocked() NO_THREAD_SAFETY_ANALYSIS {
  std::map<std::string, int> out;
  for (const auto& [key, state] : controllers_) out[key] = state.status;
  return out;
}

// Needs the lock of LockControllersShared as well. The result is a copy, so it can be used after
// the lock is released.
std::map<std::string, DisplayWindowRequest> GuiRuntime::DisplayWindowRequestsLocked() NO_THREAD_SAFETY_ANALYSIS {
  std::map<std::string, DisplayWindowRequest> out;
  for (const auto& [key, request] : controller_display_windows_) out[key] = {request.displays, request.separate_cursor};
  return out;
}

bool GuiRuntime::HasHostingPeer() {
  std::shared_lock lock(sessions_mutex_);
  return server_peer_ != nullptr;
}

// True when the peer passes the trust setting, may send data if it is a LAN peer, and has status
// 1. The handler lookup is finished before the controllers mutex is taken, so the two locks are
// not nested.
bool GuiRuntime::IsActiveController(const std::string& peer_id) {
  if (!trust_->PassesTrustedDevicesOnly(peer_id)) return false;
  if (peer_id.rfind("lan/", 0) == 0) {
    std::shared_ptr<PeerEventHandler> handler = FindPeerHandler(peer_id);
    if (!handler || !handler->IsDataAllowed()) return false;
  }
  std::shared_lock lock(controllers_mutex_);
  auto it = controllers_.find(peer_id);
  return it != controllers_.end() && it->second.status == 1;
}

// ---------------------------------------------------------------- quitting

void GuiRuntime::BeginShutdown() {
  // The exchange lets the first call alone do the work; a repeated call cannot push the deadline
  // back.
  if (shutdown_begun_.exchange(true)) return;
  // One clock reading for both: a drain stuck to its deadline says first what it waited for.
  const SteadyClock::time_point now = SteadyClock::now();
  shutdown_deadline_ = now + kShutdownDrainDeadline;
  shutdown_log_deadline_ = now + kShutdownWaitLogInterval;
  BV_LOG_INFO("Shutting down: draining sessions and peers");
  StopMicrophone(0);
  // Capture threads call into the runtime, so they are detached before the sessions they feed are
  // closed.
  devices_->Detach();
  if (lan_manager_) lan_manager_->BeginShutdown();
  CloseAllSessions();
  RestoreHostDisplayResolutions(true);
}

void GuiRuntime::CloseVirtualMicrophone() { microphone_->CloseVirtualMicrophone(); }

// Meant to be called repeatedly, as each call also moves the LAN and session clean-up forward.
// False before BeginShutdown and while work remains; true once all is closed or the deadline has
// passed. After an abandoned drain it returns true at once.
bool GuiRuntime::ShutdownDrained() {
  if (!shutdown_begun_.load()) return false;
  if (shutdown_abandoned_) return true;
  TickLan();
  HandleSessionCleanup();
  if (LanDrained() && pending_id_peer_closes_.empty() && cleanup_futures_.empty() && !server_close_future_.valid() &&
      controller_disconnect_futures_.empty()) {
    RestoreHostDisplayResolutions(true);
    FlushIncomingHistory();
    return true;
  }
  const SteadyClock::time_point now = SteadyClock::now();
  if (now >= shutdown_log_deadline_) {
    shutdown_log_deadline_ = now + kShutdownWaitLogInterval;
    // Every ID peer's close is a cloud peer's, the server peer's among them.
    BV_LOG_WARN("Shutdown waiting: LAN [{}], cloud peer={}, viewers={}, controllers={}",
                lan_manager_ ? lan_manager_->DescribeState() : std::string("none"),
                server_close_future_.valid() || !pending_id_peer_closes_.empty(), cleanup_futures_.size(),
                controller_disconnect_futures_.size());
  }
  // Before the deadline the caller has to ask again; at the deadline whatever is left is given up
  // below.
  if (now < shutdown_deadline_) return false;
  AbandonRemainingPeers();
  RestoreHostDisplayResolutions(true);
  // Whoever connected just before the quit is still remembered.
  FlushIncomingHistory();
  return true;
}

void GuiRuntime::AbandonRemainingPeers() {
  // A close still queued behind a stuck one runs here instead: its peer
  // (and the signalling client's threads) must not outlive the process's
  // own teardown.
  // Each first gets a try that does not wait, so a stuck one cannot spend
  // the budget of those behind it.
  const auto until = SteadyClock::now() + kAbandonedPeerCloseBudget;
  // Two rounds with fixed end times: the first allows no waiting and the second ends at one moment
  // shared by all entries. The budget is thus spent once in total, not once for each peer.
  for (const SteadyClock::time_point by : {SteadyClock::now(), until}) {
    for (const PendingIdPeerClose& entry : pending_id_peer_closes_) {
      if (entry.close_by) entry.close_by(by);
    }
  }
  BV_LOG_WARN("Shutdown drain deadline passed; abandoning {} peer close(s) and {} session clean-up(s), LAN [{}]",
              pending_id_peer_closes_.size(), cleanup_futures_.size(),
              lan_manager_ ? lan_manager_->DescribeState() : std::string("none"));
  // Read in two places: ShutdownDrained then returns true at once, and the destructor neither
  // closes sessions again nor stops the task queue, whose worker may still be stuck in a close.
  shutdown_abandoned_ = true;
  pending_id_peer_closes_.clear();
  cleanup_futures_.clear();
  controller_disconnect_futures_.clear();
  queued_connects_.clear();
  server_close_future_ = {};
}

}  // namespace brennvale
