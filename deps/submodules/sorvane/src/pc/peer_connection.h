#pragma once

// The signalling half of the media library's per-peer object: login with
// its reconnect credential, join, leave and disconnect, the session tables,
// the dispatch of every received message, the per-connection ICE
// configuration and the connection map with its status queue. Media,
// connection classes and the function interface build on it.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <set>

#include "common/ice_server_configuration.h"
#include "common/system_clock.h"
#include "common/thread_annotations.h"
#include "pc/announcement_catalog.h"
#include "pc/connection_factory.h"
#include "pc/connection_info.h"
#include "pc/connection_interface.h"
#include "pc/ice_work_msg.h"
#include "pc/ice_worker.h"
#include "pc/peer_connection_config.h"
#include "transport/signal_sender.h"
#include "ws/signaling_client.h"
#include "ws/ws_clock.h"
#include "ws/ws_status.h"

namespace sorvane {

// The value of the application's signal-status callback.
enum class SignalStatus : int32_t {
  kConnecting = 0,
  kConnected = 1,
  kFailed = 2,
  kClosed = 3,
  kReconnecting = 4,
  kServerClosed = 5,
  kTlsCertError = 6,
  kServerRestarting = 7,
};

const char* SignalStatusName(int32_t status);
const char* ConnectionStatusName(int32_t status);
// Part of a user or transmission id before its first at sign.
std::string BareId(const std::string& id);
// Browser peers are told apart by the text "web" in their user id.
bool IsBrowserUserId(const std::string& remote_user_id);

// The application's functions, as the function interface hands them over.
// Empty ones are not called.
struct PeerConnectionCallbacks {
  std::function<void(int32_t status, const std::string& bare_user_id)> on_signal_status;
  std::function<void(const std::string& text)> on_signal_message;
  std::function<void(int32_t status, const std::string& id)> on_connection_status;
  // Login report: the user id assigned by the service, mode 2, the bare id.
  std::function<void(const std::string& user_id, int32_t mode, const std::string& bare_user_id)>
      on_login_report;
  // Signalling adapter: direction (0 outgoing login, 1 incoming), text, a
  // zeroed reply buffer and its size; returns 0, a reply length, or failure.
  std::function<int32_t(int32_t direction, const std::string& text, char* reply, size_t size)>
      on_signal_exchange;
};

struct PeerConnectionDeps {
  std::shared_ptr<ConnectionFactory> connection_factory;
  // Derives the connection status of a refused join; the service's error
  // codes are classified when empty.
  std::function<int32_t(const std::string& message)> classify_join_failure;
  std::shared_ptr<WsClock> clock;  // for the signalling client; system clock when empty
  std::function<int64_t()> unix_seconds;  // current time; system clock when empty
};

class PeerConnection {
 public:
  static constexpr size_t kAdapterBufferSize = 8192;
  static constexpr size_t kDeliveryWindow = 256;

  PeerConnection(std::string user_id, PeerConnectionCallbacks callbacks, PeerConnectionDeps deps);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Settings every later connection starts from.
  void SetConnectionTemplate(const ConnectionInfo& info);
  // Creates the signalling client bound to this peer, starts the ICE worker
  // and connects. Returns the client's Connect result.
  int StartSignaling(const std::string& url, const std::string& proxy);
  // Uses `client` (already made, e.g. a test double) for the signalling
  // server at `url` and starts the worker.
  void AttachSignalingClient(std::shared_ptr<SignalingClient> client, std::string url = "");
  int Destroy();

  // Reads the settings, makes the clock and the signalling client, connects
  // and starts the ICE worker. 0 also when already initialised; -1 for an
  // unusable signalling address or port.
  int Init(const PeerConnectionParams& params);
  bool initialised() const { return initialised_; }
  int UpdateConnectionParams(bool hardware_acceleration, uint8_t video_codec, uint8_t turn_mode,
                             std::optional<bool> realtime_rate_control);
  int AddVideoStream(const char* label);
  int AddAudioStream(const char* label, bool flag);
  int AddDataStream(const char* label, bool reliable);
  const MediaStreamIds& streams() const { return streams_; }
  int64_t GetSystemTimeMicros();
  ConnectionInfo ConnectionTemplate();

  // Direct (serverless) sessions: signalling travels through the
  // application's channel instead of the signalling service.
  int InitDirect(const PeerConnectionParams& params, const SorvaneDirectOptions& options);
  int StartDirectSession(int32_t offerer);
  int ReceiveDirectSignal(const char* text, size_t size);
  int CloseDirectSession();
  void FailDirectSession(SorvaneDirectError error);
  // Installs a new announcement catalog on `directory`, replacing the old one.
  int SetAnnouncementCacheDirectory(const std::string& directory);
  std::shared_ptr<AnnouncementCatalog> Catalog() const;

  static constexpr size_t kMaxDirectMessageBytes = 262144;
  static constexpr uint64_t kMaxDirectMessages = 256;
  static constexpr uint64_t kMaxDirectTotalBytes = 1048576;

  // Forwarders of the function interface.
  int RequestKeyFrame(const char* label);
  int SendDataFrame(const uint8_t* data, size_t size, const char* label);
  int SendReliableDataFrame(const uint8_t* data, size_t size, const char* label);
  // Waits on every connection in turn, outside the map lock: drained when
  // each connected one drained, timed out when one did, not connected when
  // none is.
  int FlushReliableData(std::chrono::milliseconds timeout);
  int SendVideoFrameToPeer(const SorvaneVideoFrame& frame, const char* label,
                           const std::string& remote_user_id);
  int SendAudioFrameToPeer(const SorvaneAudioFrame& frame, const char* label,
                           const std::string& remote_user_id);
  int SendReliableDataFrameToPeer(const uint8_t* data, size_t size, const char* label,
                                  const std::string& remote_user_id);
  int UpdateVideoSettings(const std::string& remote_user_id, SorvaneVideoQuality quality,
                          int32_t frame_rate, SorvaneVideoDegradationPreference preference);
  int UpdateVideoBitrateLimit(const std::string& remote_user_id, int32_t limit_bps);
  int SetVideoSendPaused(const std::string& remote_user_id, bool paused);
  int SetAudioSendPaused(const std::string& remote_user_id, bool paused);
  int UpdateVideoResolution(const std::string& remote_user_id, int32_t width, int32_t height);

  // Handlers installed on the signalling client.
  void OnSignalingStatus(WsStatus status);
  void OnSignalingMessage(const std::string& text);

  int Login();
  int Join(const std::string& transmission_id);
  int Leave(const std::string& transmission_id);
  int DisconnectPeer(const std::string& transmission_id, const std::string& remote_user_id);
  int SendSignalMessage(const char* data, size_t size);
  int ExchangeSignal(int32_t direction, const std::string& text);
  void ProcessSignal(const std::string& text);
  int ForceSignalReconnect();

  bool BuildConnectionInfo(const nlohmann::json& message, const std::string& transmission_id,
                           const std::string& remote_user_id, ConnectionInfo& info);
  bool ApplyTurnCredentials(const nlohmann::json& message);

  void SendSessionReports(bool with_routes);
  void RetirePeerConnection(const std::string& remote_user_id,
                            const std::shared_ptr<ConnectionInterface>& connection, int32_t status);
  void EnqueueIceWork(IceWorkMsg msg);
  std::shared_ptr<ConnectionInterface> ReplaceOrCreatePeerConnection(
      const std::string& remote_user_id, bool replace_quietly, const ConnectionInfo& info);
  void ClearPeerConnections(const std::string& reason);

  // Observers, for the function interface and tests.
  SignalStatus GetSignalStatus();
  std::string BareUserId();
  std::string FullUserId();
  std::optional<std::string> QueuedJoin();
  size_t PendingJoinCount();
  bool HasReconnectToken();
  size_t ConnectionCount();
  std::shared_ptr<ConnectionInterface> FindConnection(const std::string& remote_user_id);

 private:
  struct PendingJoin {
    std::string request_id;
    std::chrono::steady_clock::time_point sent;
  };
  struct ReconnectCredential {
    std::string user_id;
    std::string token;
    int64_t expires = 0;
    bool offered = false;
  };
  struct StatusEntry {
    int32_t status;
    std::string remote_user_id;
  };
  using MapLock = std::unique_lock<std::shared_mutex>;

  int SendJoinRequestLocked(const std::string& transmission_id) REQUIRES(signal_mutex_);
  void HandleLoginResponse(const nlohmann::json& response);
  void UpdateReconnectCredential(const nlohmann::json& response);
  void ReportSignalFailure();
  void SetSignalStatusAndReport(SignalStatus status, const char* clear_reason);
  void HandleSessionTicket(const nlohmann::json& message);
  void HandleOffer(const nlohmann::json& message);
  void HandleAnswer(const nlohmann::json& message);
  void HandleUserJoin(const nlohmann::json& message, const std::string& text);
  void HandleUserLeave(const nlohmann::json& message);
  void HandleCandidate(const nlohmann::json& message, bool with_mid);
  void ProcessIceWorkMsg(const IceWorkMsg& msg);
  std::shared_ptr<ConnectionInterface> CreateManagedPeerConnection(const std::string& remote_user_id,
                                                                    const ConnectionInfo& info);
  void OnConnectionStatus(const std::string& remote_user_id,
                          const std::weak_ptr<ConnectionInterface>& self, int32_t status);
  void OnConnectionRoute(const std::string& remote_user_id,
                         const std::weak_ptr<ConnectionInterface>& self,
                         const std::string& transmission_id, const std::string& route_generation,
                         bool relay);
  void QueueStatusLocked(int32_t status, const std::string& remote_user_id) REQUIRES(map_mutex_);
  void DrainConnectionStatuses(MapLock& lock) REQUIRES(map_mutex_);
  bool ClientOpen() const;
  void SendToClient(const std::string& text);
  std::shared_ptr<SignalingClient> Client() const;
  std::string SignalUrl() const;
  int64_t NowUnixSeconds() const;
  void ClearReconnectCredential();

  // Holds direct_mutex_; statuses queued meanwhile reach the application
  // only after it is released, so a callback may call back into the
  // direct-session functions.
  class DirectSessionLock {
   public:
    explicit DirectSessionLock(PeerConnection& peer);
    ~DirectSessionLock();
    void Release();

   private:
    PeerConnection& peer_;
    std::unique_lock<std::mutex> lock_;
  };
  void DeliverQueuedStatuses();

  struct DirectState {
    bool offerer = false;
    bool started = false;
    bool sdp_received = false;
    bool end_of_candidates = false;
    uint64_t bytes_received = 0;
    uint64_t messages_received = 0;
    std::string remote_ufrag;
    std::set<std::string> remote_candidates;
    std::string local_user_id;
    std::string remote_user_id;
    std::string session_id;
    std::string remote_address;
  };
  int DirectSend(const std::string& text);
  // Returns false when the message is refused.
  bool AcceptDirectSignalLocked(const char* text, size_t size) REQUIRES(direct_mutex_);
  bool TakeTerminalStatus();

  template <typename Op>
  int ForwardToPeer(const std::string& remote_user_id, Op&& op);

  const PeerConnectionCallbacks callbacks_;
  bool initialised_ = false;
  std::atomic<bool> direct_mode_{false};
  std::mutex direct_mutex_;
  std::atomic<std::thread::id> direct_lock_owner_{};
  DirectState direct_ GUARDED_BY(direct_mutex_);
  // Set once by InitDirect, read without the mutex afterwards.
  SorvaneDirectOptions direct_options_{};
  std::string direct_remote_user_id_;
  std::atomic<bool> direct_stopped_{false};
  std::atomic<bool> direct_failure_reported_{false};
  std::atomic<bool> direct_terminal_reported_{false};
  MediaStreamIds streams_;
  MediaCallbacks media_callbacks_;
  std::shared_ptr<SystemClock> clock_ GUARDED_BY(client_mutex_);
  PeerConnectionDeps deps_;
  std::shared_ptr<IceWorker> worker_;

  mutable std::mutex client_mutex_;
  std::shared_ptr<SignalingClient> client_ GUARDED_BY(client_mutex_);
  std::string signal_url_ GUARDED_BY(client_mutex_);
  std::shared_ptr<AnnouncementCatalog> catalog_ GUARDED_BY(client_mutex_);
  std::shared_ptr<SignalSender> signal_sender_;
  std::atomic<WsStatus> ws_status_{WsStatus::kClosed};

  std::mutex settings_mutex_;
  ConnectionInfo template_ GUARDED_BY(settings_mutex_);

  // Login state: touched on the signalling callback thread only.
  std::optional<IceServerConfiguration> session_turn_;
  bool ice_config_required_ = false;
  ReconnectCredential credential_;
  std::mutex credential_mutex_;  // the credential is also cleared from Login's callers
  std::deque<std::string> delivery_window_;

  std::mutex signal_mutex_;
  SignalStatus signal_status_ GUARDED_BY(signal_mutex_) = SignalStatus::kClosed;
  std::optional<std::string> queued_join_ GUARDED_BY(signal_mutex_);
  bool join_delivery_ GUARDED_BY(signal_mutex_) = false;
  uint64_t request_counter_ GUARDED_BY(signal_mutex_) = 0;
  std::map<std::string, PendingJoin> pending_joins_ GUARDED_BY(signal_mutex_);
  std::string full_user_id_ GUARDED_BY(signal_mutex_);
  std::string bare_user_id_ GUARDED_BY(signal_mutex_);

  std::shared_mutex map_mutex_;
  std::unordered_map<std::string, std::shared_ptr<ConnectionInterface>> connections_
      GUARDED_BY(map_mutex_);
  std::deque<StatusEntry> status_queue_ GUARDED_BY(map_mutex_);
  bool draining_ GUARDED_BY(map_mutex_) = false;
  bool closing_ GUARDED_BY(map_mutex_) = false;
  // Destroy runs once: the handle's release and the destructor both ask for it.
  std::atomic<bool> destroyed_{false};
  std::unordered_map<std::string, nlohmann::json> session_tickets_ GUARDED_BY(map_mutex_);
  std::unordered_map<std::string, nlohmann::json> session_report_bases_ GUARDED_BY(map_mutex_);
  std::unordered_set<std::string> connected_users_ GUARDED_BY(map_mutex_);
  std::unordered_map<std::string, nlohmann::json> session_routes_ GUARDED_BY(map_mutex_);
};

}  // namespace sorvane
