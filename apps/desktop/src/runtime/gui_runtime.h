#pragma once

// The one object that owns the application's side of every remote session:
// the configuration, the server peer that hosts incoming sessions, one
// RemoteSession (with a peer of its own) per outgoing connection, the
// host-side controller tables and the queue that applies received input.
// Media-library callbacks update its state under its locks; the main thread
// picks the state up on the next tick. Slow teardown (leave, destroy) runs on
// the application task queue and is reaped by the tick.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "announcements/announcement_receiver.h"
#include "config_center/config_center.h"
#include "host/permission_runtime.h"
#include "host/session_device_runtime.h"
#include "remote_action/remote_action.h"
#include "rtc/sorvane.h"
#include "runtime/automation_requests.h"
#include "runtime/display_resolution_runtime.h"
#include "runtime/host_requests.h"
#include "runtime/idle_memory.h"
#include "runtime/local_cursor_sharing.h"
#include "runtime/microphone_services.h"
#include "runtime/password_change_state.h"
#include "runtime/peer_event_handler.h"
#include "runtime/privacy_capability_registry.h"
#include "runtime/remote_session.h"
#include "runtime/runtime_services.h"
#include "runtime/signal_upkeep.h"
#include "shell/task_queue_lock_free.h"
#include "thread_annotations/thread_annotations.h"
#include "video_frames/frame_colour.h"

namespace brennvale {

// The version and platform this build announces.
inline constexpr char kAnnouncedAppVersion[] = "1.7.9";
inline constexpr uint32_t kAnnouncedPlatform = static_cast<uint32_t>(kHostPlatform);

// It is also what the host's capture devices see of the sessions
// (SessionDeviceRuntime): the controllers, their stream requests and the
// hosting peer.
class MicrophoneRuntime;

class GuiRuntime : public SessionDeviceRuntime {
 public:
  using RemoteSession = gui_detail::RemoteSession;
  using SteadyClock = std::chrono::steady_clock;

  // Past this, the quit drain abandons the peers it still waits for.
  static constexpr std::chrono::seconds kShutdownDrainDeadline{5};
  // How often the quit drain logs what it still waits for.
  static constexpr std::chrono::seconds kShutdownWaitLogInterval{5};
  // How long the drain then spends closing, itself, the peers whose queued
  // close has not started.
  static constexpr std::chrono::seconds kAbandonedPeerCloseBudget{1};
  // How long a close waits for the acknowledgement of reliable messages
  // sent just before it (a key-up) while the peer is still connected.
  static constexpr std::chrono::milliseconds kCloseFlushBudget{500};

  explicit GuiRuntime(RuntimeServices services = {});
  ~GuiRuntime() override;
  GuiRuntime(const GuiRuntime&) = delete;
  GuiRuntime& operator=(const GuiRuntime&) = delete;

  // Asks the main loop to wind down (tray exit, SDL3's SDL_EVENT_QUIT, a signal).
  void RequestQuit() { quit_.store(true); }
  bool QuitRequested() const { return quit_.load(); }

  // Quitting is BeginShutdown once, then ShutdownDrained on every tick
  // until it returns true.
  void BeginShutdown();
  bool ShutdownDrained();

  ConfigCenter* Config() const { return config_.get(); }
  void SetConfig(std::unique_ptr<ConfigCenter> config) { config_ = std::move(config); }
  void SetLogDirectory(std::filesystem::path directory) { log_directory_ = std::move(directory); }
  void SetCacheDirectory(std::filesystem::path directory) { cache_directory_ = std::move(directory); }
  // The function that wakes the UI loop; called from any thread.
  void SetUiWake(std::function<void()> wake);
  // Where the server peer's announcement messages go; null drops them. The
  // owner clears it before the receiver goes: the call waits for one in
  // progress.
  void SetAnnouncementReceiver(AnnouncementReceiver* receiver);
  // The stream-timing callback: the presentation code reports how long a
  // presentation waited (ms). Any thread; publishing replaces the previous
  // callback, withdrawing hands it back.
  using StreamTiming = std::shared_ptr<const std::function<void(double)>>;
  void PublishStreamTiming(StreamTiming timing) { stream_timing_.store(std::move(timing)); }
  StreamTiming WithdrawStreamTiming() { return stream_timing_.exchange(nullptr); }
  void ReportStreamTiming(double ms) const {
    if (const StreamTiming timing = stream_timing_.load(); timing && *timing) (*timing)(ms);
  }

  // Start-up: the settings manager reads the credential cache and opens the
  // recent history; false when the history could not be upgraded.
  bool LoadSettings() { return settings_->Initialize(); }

  // The file-transfer seam the runtime was built with; null without one.
  runtime::FileTransferManager* FileTransfers() const { return file_transfers_.get(); }
  // The clipboard seam the runtime was built with.
  ClipboardController* Clipboard() const { return clipboard_.get(); }

  // The runtime's share of a tick, on the main thread; `windows_hidden`
  // whether none of the program's windows is on the screen.
  void TickSessions(bool windows_hidden = false);
  // What collects the UI's garbage when a finished session's memory is
  // handed back (IdleMemoryRelease); main thread.
  void SetIdleMemoryCollector(std::function<void()> collect) { collect_idle_memory_ = std::move(collect); }
  // Runs on the main thread as a connection that will show a stream window
  // begins, so the window can be made ready while the link is set up.
  void SetStreamWindowPreparation(std::function<void()> prepare) { prepare_stream_window_ = std::move(prepare); }

  // The LAN direct-connection service, on the main thread: started at
  // start-up and after changed connection settings while IP direct is on,
  // ticked by the main loop, drained by the quit.
  void InitializeLan();
  void ReconcileLanService();
  void TickLan();
  bool IsLanReady() const;
  // A LAN session manager exists, ready or still starting or stopping.
  bool HasLanService() const { return lan_manager_ != nullptr; }
  // The remote ID of the first session not closing whose LAN session has
  // that peer on its other end; empty when none.
  std::string FindLanPeerSession(const std::string& peer_id) const;
  // The devices LAN discovery hears on this network; none while the service is not ready.
  std::vector<lan::DiscoveredDevice> LanDiscoveredDevices() const;
  const std::string& LanStatusText() const { return lan_status_text_; }
  // A failure of the page's own that the LAN error texts name ("Cannot copy text").
  void SetLanStatusText(std::string text) { lan_status_text_ = std::move(text); }
  // The access password LAN controllers give this host (empty until the
  // service made or read one), and a change of it in progress.
  const std::string& LanPassword() const { return lan_password_; }
  bool LanPasswordUpdating() const { return lan_password_updating_; }
  // Hands a new access password to the running service; false when it is
  // not ready (nothing changes) or refuses (the reason in LanStatusText).
  bool SetLanPassword(const std::string& password);
  // Derives the current access password's verifier again after a failed
  // derivation; nothing while the service is not ready.
  void RetryLanPassword();
  // The LAN listener's "listen on all interfaces": the identity's setting,
  // true when none is stored; throws a standard exception when the
  // identity cannot be read.
  bool LanListenAll() const;
  // Applies it to the running service, or stores it in the identity.
  void ApplyLanListenAll(bool listen_all, bool ip_direct_on);
  // The address and port the LAN listener is reached at, for the page.
  std::pair<std::string, uint32_t> LanListenEndpoint() const;
  // That endpoint as a controller on the network dials it ("host:port",
  // an IPv6 host in brackets): a wildcard listener under the machine's
  // first LAN address. Empty while nothing listens.
  std::string LanReachableEndpoint() const;
  // Why the LAN listener does not listen where it should ("LanPortInUse"
  // and the like); empty while it listens, or while the service is not up.
  std::string LanListenStatus() const;
  // A listener failure the user has not been shown yet, once.
  std::optional<lan::SessionManager::ListenerNotice> TakeLanListenerNotice();
  // The addresses the listener may be put on, in the machine's order.
  std::vector<std::string> LanInterfaceAddresses() const;
  // Chooses the listener's address, and with a port moves its listener
  // there; the port it then has, or the reason it was refused ("Busy"
  // while the service is not up).
  struct LanListenChange {
    std::string error;
    uint32_t port = 0;
  };
  LanListenChange ChooseLanListenAddress(const std::string& address, std::optional<uint32_t> port);
  // Forgets the listener's last error and opens it again.
  void RestartLanListener();
  std::filesystem::path LanDirectory() const;
  void SetConfigDirectory(std::filesystem::path directory) { config_directory_ = std::move(directory); }
  runtime::LanService* LanServiceForTest() const { return lan_manager_.get(); }
  // The outgoing LAN dial; one at a time. The fingerprint the user accepted
  // for the host is used by the next dial, and pinned once that dial is
  // answered; without one the dial sends no password and ends with
  // "HostKeyChanged" and the presented fingerprint (lan_dial_).
  void ConnectLan(const std::string& endpoint, int64_t port, const std::string& password, bool keep_password,
                  bool larvion_mode);
  void AcceptLanHostKey(std::string fingerprint);
  // The user gave up the outgoing dial: its session is closed (the manager
  // ends it) and the next ConnectLan may dial at once.
  void CancelLanDial();
  const std::shared_ptr<lan::Session>& LanDial() const { return lan_dial_; }
  // Whole seconds until the endpoint may be asked for its password again.
  uint32_t LanRetryAfter(const std::string& host, int32_t port) const;
  // The password kept for the first recent LAN connection to host and port,
  // with the host identity it may be given to; nullopt when none is kept.
  std::optional<runtime::RememberedLanPassword> RememberedLanPassword(const std::string& host, int32_t port) const;
  std::shared_ptr<PeerEventHandler> LanHandlerForTest(const std::shared_ptr<lan::Session>& session) const {
    return LanHandler(session);
  }

  // Signalling upkeep: the offline rule on every tick, and the reconnect
  // with a new identity the main window offers after a refused one.
  void TickSignalReconnect() { TickSignalReconnectAt(SteadyClock::now()); }
  void TickSignalReconnectAt(SteadyClock::time_point now);
  int ForceSignalReconnect(bool user_request);
  bool CanForceSignalReconnect() const;
  bool SignalRetryCounting() const { return signal_retry_.Counting(); }

  // Server peer and its parameter template.
  int CreateConnectionPeer();
  bool IsIdConnectionAllowed() const;
  int32_t SignalStatus() const { return signal_status_.load(); }
  bool SignalLoggedIn() const { return signal_logged_in_.load(); }
  std::string LocalDeviceId() const;
  static void AddSessionStreams(SorvanePeer* peer, size_t display_count);

  // Outgoing sessions.
  int ConnectTo(const std::string& remote_id, const char* password, bool keep_password, bool skip_probe,
                bool larvion_mode);
  void RetryPendingJoins();
  void ForgetPendingConnect(const std::string& remote_id);
  // What was learnt about the devices of one server's history: presence
  // reports, the presence probe and the last device connected to.
  void ForgetHistoryState();
  // IP direct only began: the connects waiting by ID (their options and the
  // presence probe), this device's password change and the last device
  // connected to, unless a LAN one, are forgotten.
  void ForgetIdConnectState();
  // The hosting peer was reset: a connect queued behind a clean-up is not
  // made afterwards through the new peer.
  void ForgetQueuedConnects();
  // The devices a connect waits for: queued behind a peer still being torn
  // down, or behind a presence probe.
  std::vector<std::string> PendingConnectDevices() const;
  // Drops the session from the map while the map still holds this very one.
  void RemoveRemoteSession(const std::shared_ptr<RemoteSession>& session);
  // The flag ConnectTo sets once it joined.
  void ClearJoinedConnection() { connect_pending_ = false; }
  // The device a connect from the main window targeted last, when it is `key`.
  void ForgetLastConnectedDevice(const std::string& key) {
    if (focused_remote_id_ == key) focused_remote_id_.clear();
  }
  bool ReleaseRemotePressedKeys(const std::string& device_id, const std::string& reason) {
    return keyboard_->ReleaseRemotePressedKeys(device_id, reason);
  }
  // Which sessions play their sound (SessionPlaysAudio); a session whose
  // playing changes is marked for its state to go to the host again.
  void SyncSessionAudio(bool gallery_visible);
  int RequestPresenceProbe(const std::string& remote_id, const char* password, bool keep_password);
  void HandlePresenceProbeResult();
  void HandlePresenceProbeTimeout();
  void UpdatePresence(const std::string& device_id, bool online, SteadyClock::time_point now);
  static nlohmann::json BuildPresenceMessage(const std::string& local_id, const std::vector<std::string>& first,
                                             bool subscribe, const std::string& extra,
                                             const std::vector<std::string>& second);
  std::shared_ptr<RemoteSession> FindRemoteSession(const std::string& remote_id) const;
  std::vector<std::shared_ptr<RemoteSession>> RemoteSessions() const;
  // A reliable frame to the host of an outgoing session; 0 when handed over.
  int SendSessionData(const std::string& remote_id, const char* data, size_t size, const char* label);
  bool HasActiveSessions() const;
  void MuteRemoteSession(const std::shared_ptr<RemoteSession>& session);
  void UnmuteRemoteSession(const std::shared_ptr<RemoteSession>& session);
  void ResetSessionStatistics(const std::shared_ptr<RemoteSession>& session);
  // The clipboard switch of a device: the flag of each of its sessions,
  // then the clipboard controller.
  void SetDeviceClipboard(const std::string& device_key, bool enabled);
  // Drops the clipboard files a peer offered and the transfer of them.
  void DropPeerClipboardFiles(const std::string& peer_id);
  // Remembers a host display size chosen for a device; false when not stored.
  bool SaveRemoteDisplaySize(const std::string& device_key, const RemoteDisplayResolution& entry) {
    return display_sizes_->Save(device_key, entry);
  }
  // The unlock exchange of a session; see runtime::ControllerTrust.
  void SubmitUnlock(const std::string& remote_id, std::shared_ptr<std::string>& password, bool keep) {
    trust_->SubmitUnlock(remote_id, password, keep);
  }
  void CancelUnlock(const std::string& remote_id) { trust_->CancelUnlock(remote_id); }
  std::shared_ptr<ControllerSession> UnlockSession(const std::string& remote_id) {
    return trust_->UnlockSession(remote_id);
  }
  // Local input for the focused session (or every session under group control).
  void SendRemoteInput(RemoteAction& action, bool precise_scroll, float wheel_delta);
  void SetInputTarget(const std::string& remote_id, bool focus);
  // The focused stream window's host (every host under group control) takes
  // typed text as text; main thread.
  bool FocusedSessionAcceptsText();
  // While it equals the input target, local input goes to every connected session.
  void SetGroupControlTarget(const std::string& remote_id) { group_control_id_ = remote_id; }
  // The gallery device under group control, empty while none is; main thread.
  const std::string& GroupControlTarget() const { return group_control_id_; }
  // The session whose window holds the keyboard, empty for none; main thread.
  std::string KeyboardTarget() const { return input_focus_ ? input_target_id_ : std::string(); }
  // The session whose window took the keyboard last, focused or not; main thread.
  const std::string& LastKeyboardTarget() const { return input_target_id_; }

  // Teardown.
  void CloseRemoteSession(const std::shared_ptr<RemoteSession>& session);
  void CloseServerPeer() override;
  void CloseAllSessions();
  void CloseServerController(const std::string& controller_id);
  void PollIdPeerCloses();
  void RetryIdPeerCloses();
  bool HasUnpostedIdPeerCloses() const;
  bool IsIdTeardownDrained() const;
  void HandleSessionCleanup();
  void WaitForSessionCleanup();
  void HandleServerControllerDisconnected(const std::string& controller_id, const char* reason);
  // Locks the host's session once the last controller that counted for
  // "lock on disconnect" has left; on the tick and during shutdown.
  void HandleScreenLock();
  std::shared_future<void> QueueIdPeerClose(SorvanePeer* peer, std::shared_ptr<PeerEventHandler> handler,
                                            std::string connection_id);
  // The application's shutdown steps after the quit drain, one call each
  // (the device steps go through devices()). Each may run again: the
  // destructor repeats the ones it needs.
  void CloseVirtualMicrophone();
  void StopRemoteInput() { input_queue_->Stop(); }
  void RestorePrivacy() { privacy_->Restore(); }
  void ShutdownClipboard() { clipboard_->Shutdown(); }
  void ReleaseAllRemotePressedKeys(const std::string& reason) { keyboard_->ReleaseAllRemotePressedKeys(reason); }
  void ShutdownPrivacy() { privacy_->Shutdown(); }

  // Controllers of this host.
  std::shared_ptr<PeerEventHandler> FindPeerHandler(const std::string& peer_id) const;
  int WithControllerPeer(const std::string& peer_id,
                         const std::function<int(SorvanePeer* peer, const std::string& remote_user_id)>& action,
                         bool check_trust) override;
  int SendControllerData(const std::string& peer_id, const char* data, size_t size, const char* label);
  std::vector<std::string> ActiveControllers() const;
  std::vector<std::string> ActiveControllers() override;
  // The active controllers with the device names they reported (empty
  // when none), and whether the table changed since the last take.
  std::vector<std::pair<std::string, std::string>> ActiveControllerNames() const;
  // The device name a controller reported, whatever its state; empty when none.
  std::string ControllerName(const std::string& peer_id) const;
  bool TakeControllersChanged() { return controllers_changed_.exchange(false); }
  bool IsActiveController(const std::string& peer_id) override;
  bool HostingActive() const { return hosting_active_.load(); }

  // The privacy screen of this host: controllers' capabilities, their
  // commands and the status they are sent. HandlePrivacy runs on every tick.
  void SetControllerPrivacySupport(const std::string& controller_id, bool supported);
  void HandlePrivacy();
  // Hands the cover its texts in the UI language and the privacy settings.
  void UpdatePrivacyScreenText();

  // What the controller trust gate uses of the runtime.
  void InitializeTrustedDevices(const std::filesystem::path& folder);
  bool TrustedDevicesOnly() const { return config_ && config_->IsTrustedDevicesOnly(); }
  const std::string& HostName() const { return host_name_; }
  // The connection-status dispatch with status 1 again, for a controller the
  // gate held and now admits; called inside the handler's gate.
  void RedispatchControllerConnected(const std::string& key, PeerEventHandler* handler);
  // A "control_data" frame the gate held back, dispatched as if it had just arrived.
  void RedispatchControlData(const std::string& key, PeerEventHandler* handler, const char* data, size_t size);
  // A reliable frame to a controller without the trusted-devices check.
  int SendUncheckedControllerData(const std::string& peer_id, const char* data, size_t size, const char* label);
  void CancelControllerFileTransfers(const std::string& key, const PeerEventHandler* handler);
  void DropQueuedInput(const std::string& key);
  bool SelfHostedServer() const { return SelfHosted(); }
  std::string SignalHost() const { return ConfiguredSignalHost(); }
  int32_t SignalPort() const { return ConfiguredSignalPort(); }

  // Peer messaging.
  std::string BuildHostInformation(bool as_controller, const std::vector<RemoteDisplayResolution>& preferred);
  void AnnounceHostCapabilities(const std::string& peer_key) override;
  static void SendClientInfo(SorvanePeer* peer);
  InputOutcome ApplyRemoteInput(const std::string& peer_key, const RemoteAction& action);
  InputOutcome ApplyRemoteMouse(SessionDeviceManager& devices, const std::string& peer_key, uint32_t flag,
                                const RemoteAction& action, int32_t display);

  // The host-side stream request tables.
  struct PreviewRequest {
    uint32_t request_id = 0;
    int32_t fps = 0;
    int32_t quality = 0;
    int32_t frame_rate = 0;
    int32_t preference = 0;
    bool audio = false;
    int32_t width = 0;
    int32_t height = 0;
    int32_t version = 1;
    int32_t max_bitrate_bps = 0;
    bool has_max_bitrate = false;
  };
  static std::optional<PreviewRequest> ParsePreviewRequest(const nlohmann::json& object);
  bool RecordPreviewRequest(const std::string& peer, const PreviewRequest& request);
  std::optional<PreviewRequest> FindPreviewRequest(const std::string& peer) const;
  void SetRequestedFrameRate(const std::string& peer, int32_t frame_rate);
  void SetAudioRequested(const std::string& peer, bool wanted);
  bool AnyControllerWantsAudio(const std::vector<std::string>& peers) const;
  void ForgetStreamRequests(const std::string& peer);

  // What the host's capture devices read (SessionDeviceRuntime).
  bool IsVideoAllowed(const std::string& peer_id) override;
  bool PacePreviewFrame(const std::string& peer_id, int64_t now_ns, const std::string& stream_id) override;
  std::optional<int> HubPreviewFps(const std::string& peer_id) override;
  std::optional<int> RequestedFrameRate(const std::string& peer_id) override;
  std::shared_lock<std::shared_mutex> LockControllersShared() override;
  std::map<std::string, int> ControllersLocked() override;
  std::map<std::string, DisplayWindowRequest> DisplayWindowRequestsLocked() override;
  bool CheckScreenRecordingPermission() override { return permissions_.CheckScreenRecordingPermission(); }
  bool CheckAccessibilityPermission() override { return permissions_.CheckAccessibilityPermission(); }
  bool AccessibilityGranted() override { return permissions_.accessibility_granted; }
  // While the privacy screen holds this machine's own input, its keyboard
  // reaches no remote either.
  bool LocalInputBlocked() override { return privacy_ && privacy_->GetStatus().input_blocked; }
  // Screen recording and input injection as this platform grants them; main thread.
  PermissionRuntime& permissions() { return permissions_; }
  ::brennvale::PrivacyController* privacy_controller() override { return privacy_->capture(); }
  void HandleDisplayResolutionChanges() override;
  bool HasHostingPeer() override;
  // The idle display refresh: the hosting peer's gate closes only between
  // callbacks, and the refresh then closes the peer for the tick to make it
  // anew with a stream per display.
  bool CloseHostingGateIfIdle() override {
    std::shared_lock lock(sessions_mutex_);
    return server_peer_ && server_handler_ && server_handler_->gate.TryCloseIfIdle();
  }
  bool HasPendingControllerTrust() override { return trust_->HasPendingRecords(); }
  bool LanSessionActive() override { return lan_manager_ && lan_manager_->HasHostSessions(); }
  bool AutoVirtualDisplay() override { return config_ && config_->IsAutoVirtualDisplay(); }
  bool RemoteControlActive() override { return hosting_active_.load(); }
  bool MuteLocalAudio() override { return config_ && config_->IsMuteLocalAudio(); }
  bool WantsSystemAudio(const std::vector<std::string>& controllers) override {
    return AnyControllerWantsAudio(controllers);
  }

  // Controllers changing this host's display resolutions.
  std::vector<DisplayResolutionEntry> ListDisplayResolutions();
  void QueueDisplayResolutionRequest(const std::string& peer, PeerEventHandler* handler,
                                     const DisplayResolutionChange& change);
  void AwaitControllerDisplayResolutions(const std::string& peer, PeerEventHandler* handler);
  void StoreRememberedDisplayResolutions(const std::string& peer, PeerEventHandler* handler,
                                         std::vector<RemoteDisplayResolution> remembered);
  bool ApplyDisplayResolutionChange(const DisplayResolutionChange& change,
                                    const std::optional<DisplaySize>& required_pixel);
  void RestoreHostDisplayResolutions(bool force);
  DisplayResolutionRuntime& display_resolutions() { return *display_resolutions_; }
  // Automation requests of controllers: HandleAutomation on the library
  // thread that delivers the request, one desktop or system job per tick.
  void HandleAutomation(const std::string& peer_id, const nlohmann::json& request);
  void RunNextAutomationJob();
  size_t QueuedAutomationJobs() const;
  // Sees every "automation_result" the host of a session sends; any thread.
  void SetAutomationResultSink(std::function<void(const std::string& remote_id, const std::string& text)> sink);

  // Recent connections and the incoming history. The caller of
  // RecordIncomingConnection holds controllers_mutex_ exclusively.
  struct IncomingHistoryUpdate {
    std::shared_ptr<runtime::Thumbnail> store;
    runtime::RecentRecord record;  // remote_id: the controller key
    int64_t generation = 0;
  };
  void RecordIncomingConnection(const IncomingHistoryUpdate& update) REQUIRES(controllers_mutex_);
  void FlushIncomingHistory();
  void HandleRecentConnections();
  void ReloadRecentConnections();
  // The list as last loaded and the outgoing ID connections in it; main thread.
  const std::vector<runtime::RecentRecord>& RecentRecords() const { return recent_records_; }
  // The recent-connection store of the current history; null without one.
  runtime::Thumbnail* RecentStore() const { return recent_store_.get(); }
  // The same store for work that outlives this call (background jobs).
  std::shared_ptr<runtime::Thumbnail> SharedRecentStore() const { return recent_store_; }
  // The list is read again at the next tick (after a removal or an alias).
  void MarkRecentConnectionsChanged() { recent_reload_needed_ = true; }
  // Each reload of the list counts one up; main thread.
  uint64_t RecentRecordsRevision() const { return recent_records_revision_; }
  const std::vector<std::string>& PresenceIds() const { return presence_ids_; }
  bool RecentReloadNeeded() const { return recent_reload_needed_; }
  // The presence subscription of the recent connections and the gallery,
  // sent when due; main thread.
  void TickRecentPresence();
  void SetGalleryPresenceIds(std::vector<std::string> ids);
  // The last presence the service reported for a device; none without one.
  std::optional<bool> PresenceOnline(const std::string& device_id) const;
  // Online by a report received less than `max_age` ago; false otherwise.
  bool PresenceOnlineWithin(const std::string& device_id, SteadyClock::duration max_age) const;
  // The online flag of a report received less than `max_age` ago; none
  // without such a report.
  std::optional<bool> PresenceWithin(const std::string& device_id, SteadyClock::duration max_age) const;
  // The presence subscription goes out at the next tick.
  void RequestPresenceRefresh() { presence_dirty_.store(true, std::memory_order_release); }
  // Whether a refresh was asked for since the last call; the next one
  // answers false.
  bool TakePresenceRefreshForTesting() { return presence_dirty_.exchange(false, std::memory_order_acq_rel); }

  // Cursor sharing: this host's cursor to its controllers, once per tick.
  void ShareLocalCursorState();

  // What the microphone runtime uses of this runtime.
  MicrophoneRuntimeServices& microphone_services() { return microphone_services_; }

  // Microphone sharing. Controller side on the main thread (a session close
  // may also come from a LAN thread): ToggleMicrophone starts lending the
  // local microphone to a session's host, or stops when it already has it;
  // TickMicrophone, on every tick, follows the host's answer and sends the
  // recorded frames. Host side: the request, the frames and a controller's
  // leaving arrive on library threads.
  void ToggleMicrophone(const std::shared_ptr<RemoteSession>& session);
  // The stream window's microphone button.
  void ToggleSessionMicrophone(const std::shared_ptr<RemoteSession>& session) { ToggleMicrophone(session); }
  void StopMicrophone(int32_t final_state);
  // Stops only when `session` is the one the microphone is lent to.
  void StopMicrophoneOf(const RemoteSession& session, int32_t final_state);
  bool SharesMicrophoneWith(const RemoteSession& session) const;
  void TickMicrophone();
  // SDL reported the audio device `device_id` removed; main thread.
  void HandleMicrophoneDeviceRemoved(uint32_t device_id);
  // The controller whose microphone plays into the virtual microphone.
  std::string VirtualMicrophoneHolder() const;

  // Seen by tests and the shell.
  SessionDeviceManager& devices() { return *devices_; }
  runtime::ControllerTrust& trust() { return *trust_; }
  // Stands in for the library's media controls; before any request arrives.
  void SetHostMediaControlsForTest(std::unique_ptr<HostMediaControls> controls) {
    media_controls_ = std::move(controls);
  }
  std::string ErrorText() const;
  // The message for the main window set since the last call, once.
  std::optional<std::string> TakeError();
  bool ProbeActive() const;
  size_t PendingPeerCloseCount() const { return pending_id_peer_closes_.size(); }
  // A peer close or a session clean-up the tick has not reaped yet; main thread.
  bool SessionCleanupPending() const {
    return !pending_id_peer_closes_.empty() || !cleanup_futures_.empty() || !controller_disconnect_futures_.empty() ||
           server_close_future_.valid();
  }
  // A message for the main window waits to be taken (TakeError).
  bool ErrorPending() const;
  // A controller changed the privacy settings since the last take; the
  // windows' settings pages show them again.
  bool TakePrivacySettingsChanged() { return privacy_settings_changed_.exchange(false); }
  bool CleanupPending(const std::string& remote_id) const { return cleanup_futures_.count(remote_id) != 0; }
  // The server peer's signalling send (main thread); not 0 without a server peer.
  int SendServerSignalMessage(const std::string& message) const {
    return server_peer_ ? SorvaneSendSignalMessage(server_peer_, message.data(), message.size()) : -1;
  }
  // ip_direct_only is in effect: the server peer is gone and no ID-peer close is still queued.
  bool IsIpOnlyApplied() const { return IpDirectOnly() && !server_peer_ && pending_id_peer_closes_.empty(); }
  // This device's password change (password_change_state.h): the reply
  // handler fills it on a library thread, the main loop reads and ends it;
  // every access holds the lock, which is never held across a call out.
  std::mutex& password_change_lock() const { return password_change_lock_; }
  PasswordChangeState& password_change() REQUIRES(password_change_lock_) { return password_change_; }
  // The credential cache's identity and staged-change steps.
  runtime::SettingsManager& settings() { return *settings_; }
  bool HasServerPeer() const;
  // The password this device logs in with; after a change the server
  // confirmed, the new one at once.
  std::string DevicePassword() const;
  void SetConfirmedDevicePassword(const std::string& password);
  // Text on this desktop's clipboard (see runtime::ClipboardController).
  bool SetLocalClipboardText(const std::string& text, bool share, bool secret) {
    return clipboard_->SetLocalText(text, share, secret);
  }
  void OfferLocalClipboard() { clipboard_->OfferLocalClipboard(); }
  // SorvaneUpdateConnectionParams on the server peer; -1 without one.
  int UpdateServerConnectionParams(uint8_t codec, uint8_t turn_mode, bool realtime_rate_control_off);
  const std::filesystem::path& CacheDirectory() const { return cache_directory_; }
  // The notice line of the main window: posted from any thread, shown once.
  void PostNotice(std::string text);
  std::optional<std::string> TakeNotice();
  // Asks the main window for the keyboard focus at the next device-list
  // pass; from any thread, taken once.
  void RequestMainWindowFocus() { focus_request_.store(true); }
  bool TakeFocusRequest() { return focus_request_.exchange(false); }
  // The password the recent-connection store keeps for a device ID.
  std::string RememberedPassword(const std::string& remote_id) const {
    return recent_store_ ? recent_store_->RememberedPassword(remote_id) : std::string();
  }

 private:
  friend void OnReceiveDataBuffer(const char*, size_t, const char*, size_t, const char*, size_t, void*);
  friend void OnReceiveAudioFrame(const char*, size_t, const char*, size_t, const char*, size_t, void*);
  friend void OnReceiveVideoFrame(const SorvaneDecodedVideoFrame*, const char*, size_t, const char*, size_t, void*);
  friend void OnConnectionStatus(SorvaneConnectionStatus, const char*, size_t, void*);
  friend void OnSignalStatus(int32_t, const char*, size_t, void*);
  friend void OnSignalMessage(const char*, size_t, void*);
  friend int32_t OnSignalExchange(int32_t, const char*, size_t, char*, size_t, void*);
  friend void OnNetStatusReport(const char*, size_t, SorvaneTraversalMode, const SorvaneNetTrafficStats*, const char*,
                                size_t, void*);
  friend class PeerEventHandler;
  friend struct RecentConnectionsTestAccess;

  struct ControllerState {
    int32_t status = 0;
  };
  struct DisplayWindowsRequest {
    std::vector<int32_t> displays;
    bool separate_cursor = false;
  };
  struct PreviewState {
    PreviewRequest request;
    std::unordered_map<std::string, SteadyClock::time_point> frame_schedule;
    PreviewPacing pacing;  // the capture side's pacing of this request
  };
  struct QueuedConnect {
    std::string password;
    bool keep_password = false;
    bool larvion_mode = false;
  };
  struct PendingIdPeerClose {
    std::function<void()> task;
    std::shared_future<void> done;
    // The same close run at once, by `until` at the latest; it does nothing
    // when the task already did it or is doing it.
    std::function<void(SteadyClock::time_point until)> close_by;
  };
  // One peer that queued work may still use; whoever destroys it clears it.
  struct PeerCloseState;

  // Dispatch, called inside the handler's gate.
  void DispatchConnectionStatus(int32_t status, const std::string& user_id, PeerEventHandler* handler,
                                int64_t connect_time);
  void DispatchDataFrame(PeerEventHandler* handler, const char* data, size_t size, const std::string& user_id,
                         const std::string& label);
  void DispatchRemoteAction(PeerEventHandler* handler, RemoteAction& action, const std::string& peer_key,
                            const std::string& label, const std::shared_ptr<RemoteSession>& session,
                            const std::string& reply_to, SorvanePeer* send_peer);
  void HandleSignalStatus(PeerEventHandler* handler, int32_t status, const std::string& user_id);
  void HandleSignalMessage(const std::string& text);
  void HandlePasswordChangeReply(const nlohmann::json& message);
  void HandleNetStatusReport(PeerEventHandler* handler, const std::string& first_id, SorvaneTraversalMode mode,
                             const SorvaneNetTrafficStats* stats, const std::string& second_id);
  // capture_ns: the host's capture time on the steady clock, 0 when unknown.
  void HandleReceivedVideoFrame(PeerEventHandler* handler, const SorvaneVideoFrame& frame, FrameColour colour,
                                int64_t capture_ns, const std::string& user_id, const std::string& label);
  void HandleReceivedAudioFrame(PeerEventHandler* handler, const char* data, size_t size, const std::string& user_id,
                                const std::string& label);
  void HandleMicrophoneRequest(const std::string& peer_key, PeerEventHandler* handler, const MicrophonePayload& request);
  void OnMicrophoneAudio(const std::string& peer_key, PeerEventHandler* handler, const char* data, size_t size);
  std::shared_ptr<MicrophoneSession> SharedMicrophoneSession(const RemoteSession& session) const REQUIRES(mic_mutex_);
  void ApplyJoinFailure(RemoteSession& session, const nlohmann::json& message);

  // Host-side requests.
  void HandleVideoSettingsRequest(const RemoteAction& action, const std::string& peer_key, const std::string& label,
                                  const std::string& reply_to, SorvanePeer* send_peer);
  void HandlePreviewRequest(const nlohmann::json& object, const std::string& peer_key, const std::string& reply_to,
                            SorvanePeer* send_peer);
  void HandleAudioCapture(const RemoteAction& action, const std::string& peer_key, const std::string& reply_to,
                          SorvanePeer* send_peer);
  void HandleDisplayWindows(RemoteAction& action, const std::string& peer_key);
  // Runs `apply` with `send_peer` on the task queue, after the controller's earlier requests; dropped when the
  // peer or the controller's connection ended meanwhile.
  void QueueHostRequest(const std::string& peer_key, SorvanePeer* send_peer,
                        std::function<void(SorvanePeer* peer)> apply);
  void RegisterControllerHostInfo(RemoteAction& action, const std::string& peer_key, const std::string& label);
  void QueuePrivacyCommand(const std::string& peer_key, const PrivacyCommandPayload& command);
  void ApplyConnectionPrivacy(bool enable) REQUIRES(controllers_mutex_);

  void ResetEndedSession(RemoteSession& session, PeerEventHandler* handler, const std::string& key, int32_t status);
  InputOutcome ResetPeerInput(const std::string& peer);
  void MakeAutomationRequests(RuntimeServices& services);
  void ReportAutomationResult(const std::string& remote_id, const std::string& text);
  // A controller's name and platform for its incoming history record.
  void UpdateIncomingHostInfo(const std::string& peer_key, const std::string& host_name, int32_t platform)
      REQUIRES(controllers_mutex_);
  uint32_t RecentClockMs() const;
  void AbandonRemainingPeers();
  std::shared_future<void> QueuePeerClose(std::shared_ptr<PeerCloseState> state,
                                          std::shared_ptr<PeerEventHandler> handler, std::string connection_id);

  bool IpDirectOnly() const { return config_ && config_->IsIpDirectOnly(); }

  // The LAN service (lan_service.cc) and its sessions (lan_sessions.cc).
  lan::SessionManager::Callbacks LanCallbacks();
  void OnLanStatus(const std::string& text);
  void OnLanDial(const std::string& text);
  void StopLanService();
  bool LanDrained() const;
  std::function<lan::SessionManager::Prepared()> PrepareLanSession(const std::shared_ptr<lan::Session>& session);
  void OnLanPeerPrepared(const std::shared_ptr<lan::Session>& session);
  void OnLanSessionConnected(const std::shared_ptr<lan::Session>& session);
  void OnLanSessionClosed(const std::shared_ptr<lan::Session>& session);
  std::shared_ptr<PeerEventHandler> LanHandler(const std::shared_ptr<lan::Session>& session) const;
  int WithLanControllerPeer(const std::string& peer_id,
                            const std::function<int(SorvanePeer* peer, const std::string& remote_user_id)>& action);
  bool SelfHosted() const;
  std::string ConfiguredSignalHost() const;
  int32_t ConfiguredSignalPort() const;

  std::atomic<bool> quit_{false};
  std::atomic<bool> shutdown_begun_{false};

  runtime::LanServiceFactory lan_factory_;
  std::filesystem::path config_directory_;
  std::unique_ptr<runtime::LanService> lan_manager_;
  std::filesystem::path lan_manager_directory_;
  std::string lan_status_text_;
  std::string lan_password_;
  bool lan_password_updating_ = false;
  bool lan_stopping_ = false;
  std::shared_ptr<lan::Session> lan_dial_;
  std::pair<std::string, int64_t> lan_dial_endpoint_;
  std::string lan_dial_fingerprint_;
  std::unique_ptr<runtime::LanHostKeyStore> lan_host_keys_;
  // The handlers of the LAN sessions the manager prepared, by session key.
  mutable std::mutex lan_handlers_lock_;
  std::unordered_map<std::string, std::shared_ptr<PeerEventHandler>> lan_handlers_ GUARDED_BY(lan_handlers_lock_);
  // Hosted LAN sessions whose peer was made: only their close is reported.
  std::unordered_set<std::string> lan_prepared_hosts_ GUARDED_BY(lan_handlers_lock_);
  SteadyClock::time_point shutdown_deadline_{};
  // When the drain next says what it still waits for.
  SteadyClock::time_point shutdown_log_deadline_{};
  bool shutdown_abandoned_ = false;

  // Main-thread input routing.
  bool input_focus_ = false;
  std::string input_target_id_;
  std::string group_control_id_;
  std::string focused_remote_id_;
  bool connect_pending_ = false;
  bool rejoin_pending_ = false;
  SteadyClock::time_point last_rejoin_ = SteadyClock::now();
  mutable std::mutex error_lock_;
  std::string error_text_ GUARDED_BY(error_lock_);
  bool error_pending_ GUARDED_BY(error_lock_) = false;
  uint64_t mouse_seq_ = 0;

  mutable std::mutex stream_requests_lock_;
  std::unordered_set<std::string> audio_requests_ GUARDED_BY(stream_requests_lock_);
  std::unordered_map<std::string, PreviewState> preview_requests_ GUARDED_BY(stream_requests_lock_);
  std::unordered_map<std::string, int32_t> frame_rate_requests_ GUARDED_BY(stream_requests_lock_);
  std::unique_ptr<HostMediaControls> media_controls_ = std::make_unique<HostMediaControls>();
  std::mutex audio_mutex_;

 protected:
  // Read by the application shell.
  std::string application_name_;
  std::filesystem::path log_directory_;
  std::filesystem::path cache_directory_;
  std::unique_ptr<ConfigCenter> config_;
  std::string signal_host_;  // the settings page's text, at most 255 characters
  std::string signal_port_;  // decimal, empty when unset

 private:
  struct PresenceEntry {
    bool online = false;
    SteadyClock::time_point seen{};
  };
  mutable std::mutex presence_lock_;
  bool presence_valid_ GUARDED_BY(presence_lock_) = false;
  std::unordered_map<std::string, PresenceEntry> presence_ GUARDED_BY(presence_lock_);

  struct Probe {
    bool active = false;
    bool answered = false;
    bool online = false;
    SteadyClock::time_point started{};
    std::string id;
    std::string password;
    bool keep_password = false;
  };
  mutable std::mutex probe_mutex_;
  Probe probe_ GUARDED_BY(probe_mutex_);
  void SetError(std::string text);
  // The language of the user's texts, resolved as the windows resolve it.
  int32_t Language() const;

  mutable std::mutex password_change_lock_;
  PasswordChangeState password_change_ GUARDED_BY(password_change_lock_);
  std::mutex announcement_receiver_lock_;
  AnnouncementReceiver* announcement_receiver_ GUARDED_BY(announcement_receiver_lock_) = nullptr;
  // The server peer's login ID carried a password (main thread writes it
  // before the peer starts; the status callback reads it).
  std::atomic<bool> login_carried_password_{false};
  mutable std::mutex notice_lock_;
  std::optional<std::string> notice_ GUARDED_BY(notice_lock_);
  std::atomic<bool> focus_request_{false};

  std::atomic<int32_t> signal_status_{3};
  SignalRetryTimer signal_retry_;  // main thread
  IdleMemoryRelease idle_memory_;  // main thread
  std::function<void()> collect_idle_memory_;  // main thread
  std::function<void()> prepare_stream_window_;  // main thread
  bool SessionsPresent() const;
  bool UserReconnectAllowed(SorvanePeer* peer, const PeerEventHandler* handler) const;
  std::atomic<bool> signal_logged_in_{false};
  SorvanePeer* server_peer_ = nullptr;  // guarded by sessions_mutex_ for other threads

  // The template every peer is created from, and the identity buffers it points into.
  SorvaneParams params_template_{};
  uint32_t video_codec_ = 2;
  mutable std::mutex identity_lock_;  // written on a library thread, read on the main thread
  std::string local_device_id_ GUARDED_BY(identity_lock_);
  std::string device_password_ GUARDED_BY(identity_lock_);
  std::string cloud_credential_ GUARDED_BY(identity_lock_);
  std::string self_hosted_credential_ GUARDED_BY(identity_lock_);
  std::string self_hosted_login_;
  char login_user_id_[17] = {};
  std::string normalized_proxy_;

  // Sessions block.
  std::unordered_map<std::string, std::shared_ptr<RemoteSession>> sessions_;  // GUARDED_BY(sessions_mutex_)
  mutable std::shared_mutex sessions_mutex_;
  std::unique_ptr<TaskQueueLockFree> task_queue_;
  std::unordered_map<std::string, std::future<void>> cleanup_futures_;
  std::shared_future<void> server_close_future_;
  std::unordered_map<std::string, std::future<void>> controller_disconnect_futures_;
  std::unordered_map<std::string, QueuedConnect> queued_connects_;
  std::vector<PendingIdPeerClose> pending_id_peer_closes_;
  // The server peer as the controller disconnects queued for it see it.
  std::shared_ptr<PeerCloseState> server_peer_state_;

  mutable std::shared_mutex controllers_mutex_;
  std::unordered_map<std::string, ControllerState> controllers_ GUARDED_BY(controllers_mutex_);
  std::unordered_map<std::string, uint64_t> controller_serials_ GUARDED_BY(controllers_mutex_);
  uint64_t controller_serial_counter_ GUARDED_BY(controllers_mutex_) = 0;
  std::map<std::string, DisplayWindowsRequest> controller_display_windows_ GUARDED_BY(controllers_mutex_);
  std::set<std::string> cursor_image_controllers_ GUARDED_BY(controllers_mutex_);
  std::set<std::string> codec_status_controllers_ GUARDED_BY(controllers_mutex_);
  std::set<std::string> lock_on_disconnect_controllers_ GUARDED_BY(controllers_mutex_);
  bool lock_screen_requested_ GUARDED_BY(controllers_mutex_) = false;
  std::unordered_map<std::string, std::string> controller_names_ GUARDED_BY(controllers_mutex_);
  std::string remaining_controller_id_ GUARDED_BY(controllers_mutex_);
  std::atomic<bool> hosting_active_{false};
  PermissionRuntime permissions_{X11PermissionProbes(nullptr)};
  std::atomic<bool> controllers_changed_{false};

  std::mutex remote_pointer_lock_;
  std::unordered_map<std::string, int64_t> remote_pointer_activity_ GUARDED_BY(remote_pointer_lock_);

  std::mutex privacy_commands_mutex_;
  std::vector<std::pair<std::string, PrivacyCommandPayload>> privacy_commands_ GUARDED_BY(privacy_commands_mutex_);
  PrivacyCapabilityRegistry privacy_registry_ GUARDED_BY(controllers_mutex_);
  // Main thread: what status went out last, and when (0: send now).
  uint32_t privacy_status_sent_revision_ = 0;
  int64_t privacy_status_sent_at_ms_ = 0;
  std::atomic<bool> privacy_settings_changed_{false};

  std::string host_name_;

  // Owned components, in construction order.
  std::unique_ptr<runtime::PrivacyController> privacy_;
  // The language, mode and local-unlock choice the cover's texts were last
  // made for.
  using PrivacyTextKey = std::tuple<int32_t, int32_t, bool>;
  std::optional<PrivacyTextKey> privacy_text_key_;
  std::unique_ptr<ClipboardController> clipboard_;
  std::unique_ptr<SessionDeviceManager> devices_;
  std::unique_ptr<runtime::FileTransferManager> file_transfers_;
  std::unique_ptr<runtime::SettingsManager> settings_;
  std::unique_ptr<RemoteDisplaySizeStore> display_sizes_;
  std::unique_ptr<runtime::ControllerTrust> trust_;
  std::shared_ptr<runtime::Thumbnail> recent_store_;
  std::unique_ptr<KeyboardController> keyboard_;
  std::unique_ptr<RemoteInputQueue> input_queue_;
  std::shared_ptr<PeerEventHandler> server_handler_;  // GUARDED_BY(sessions_mutex_)
  mutable std::mutex ui_wake_lock_;
  std::shared_ptr<std::function<void()>> ui_wake_ GUARDED_BY(ui_wake_lock_);
  std::atomic<StreamTiming> stream_timing_;
  RuntimeMicrophoneServices microphone_services_{*this};
  // Serialises the controller side: the tick and the stream window on the
  // main thread, a session close from wherever it is made.
  mutable std::mutex mic_mutex_;
  std::unique_ptr<MicrophoneRuntime> microphone_;
  class ResolutionHost;
  void StartDisplayResolutions(std::unique_ptr<runtime::DisplayModeSystem> system);
  std::unique_ptr<runtime::DisplayModeSystem> display_mode_system_;
  std::unique_ptr<runtime::DisplayResolutionHost> resolution_host_;
  std::unique_ptr<DisplayResolutionRuntime> display_resolutions_;

  // Automation requests.
  std::function<SteadyClock::time_point()> steady_clock_;
  std::unique_ptr<runtime::DesktopAutomationHandler> desktop_automation_;
  std::unique_ptr<runtime::ScreenLock> screen_lock_;
  std::unique_ptr<gui_detail::AutomationRequests> automation_;
  mutable std::mutex automation_sink_lock_;
  std::function<void(const std::string&, const std::string&)> automation_sink_ GUARDED_BY(automation_sink_lock_);

  // Recent connections. The incoming history is ordered by store, then key.
  struct IncomingHistoryEntry {
    std::shared_ptr<runtime::Thumbnail> store;
    runtime::RecentRecord record;
    int64_t generation = 0;
  };
  using IncomingHistoryKey = std::pair<uintptr_t, std::string>;
  std::map<IncomingHistoryKey, IncomingHistoryEntry> incoming_history_ GUARDED_BY(controllers_mutex_);
  std::unordered_map<std::string, IncomingHistoryUpdate> controller_history_records_ GUARDED_BY(controllers_mutex_);
  std::vector<runtime::RecentRecord> recent_records_;
  std::vector<std::string> presence_ids_;
  bool recent_reload_needed_ = true;
  uint64_t recent_records_revision_ = 0;
  uint32_t last_recent_reload_ms_ = 0;
  // The presence subscription must go out at the next opportunity.
  std::atomic<bool> presence_dirty_{true};
  std::vector<std::string> gallery_presence_ids_;  // main thread
  PresenceSchedule presence_schedule_;  // main thread

  std::unique_ptr<runtime::LocalCursorSource> local_cursor_;
  LocalCursorSharing cursor_sharing_;  // main thread

 public:
  void WakeUi();
  // Mouse-wheel scaling and modifier swapping of input sending.
  static int32_t ScaleWheelDelta(gui_detail::WheelScaleState& state, bool vertical, int32_t sensitivity, int64_t now_ns,
                                 bool precise, float delta);
  static bool SwapControlCommand(gui_detail::KeySwapState& state, RemoteAction& action, bool swap);
};

}  // namespace brennvale
