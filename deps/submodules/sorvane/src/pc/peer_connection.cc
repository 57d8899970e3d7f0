/*
 * Keeps one signalling session and a map of connections keyed by remote user id. Received text
 * passes OnSignalingMessage and ProcessSignal to a handler, which may build a connection and then
 * queues work; the worker hands that work back to ProcessIceWorkMsg. map_mutex_ covers the
 * connections, session tables and status queue, signal_mutex_ the login state, ids and joins.
 * Smaller mutexes cover the client, settings and credential. Connection statuses are queued under
 * the map lock and delivered with it released, so application callbacks can call back in.
 */
#include "pc/peer_connection.h"
#include "pc/connection_status.h"

#include <algorithm>
#include <cstring>

#include "common/join_failure.h"
#include "common/logger.h"
#include "common/remote_candidate.h"
#include "ice/dtls_identity.h"
#include "pc/data_channel_connection.h"
#include "pc/json_members.h"
#include "ws/ws_client.h"

namespace sorvane {

namespace {

using nlohmann::json;

constexpr int32_t kLoginTraversalMode = 2;

// Type selection of received protocol messages: hash = hash * 131 + byte.
constexpr uint64_t TypeHash(std::string_view type) {
  // The function is constexpr so its results can be case labels in ProcessSignal; two types with
  // equal hashes would then fail to compile. For example "ab" gives 97 * 131 + 98 = 12805, and
  // long names wrap modulo 2^64.
  uint64_t hash = 0;
  for (char c : type) hash = hash * 131 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
  return hash;
}

// Types in this set go to ProcessSignal and are not passed to the application. A new protocol type
// needs an entry here as well as a case in that switch, or it goes to on_signal_message instead.
bool IsProtocolType(const std::string& type) {
  static const std::unordered_set<std::string> kTypes = {
      "session_ticket", "session_resumed", "login", "transmission_id",
      "user_join_transmission", "user_leave_transmission", "offer", "answer",
      "new_candidate", "new_candidate_mid", "turn_credentials"};
  return kTypes.count(type) > 0;
}

// Reads a member that must be a string; a missing or other member raises,
// which the signalling client's callback runner logs.
std::string Text(const json& message, const char* name) {
  // A missing member raises out_of_range and a non-string raises type_error. Both derive from
  // json::exception, which OnSignalingMessage catches in order to drop the message.
  return message.at(name).get<std::string>();
}

// Exactly 64 lower-case hexadecimal digits; upper-case letters and the empty string are refused.
bool IsValidReconnectToken(const std::string& token) {
  return token.size() == 64 && std::all_of(token.begin(), token.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// An empty id passes. NUL needs its own search because the literal of the second search ends at
// its terminator.
bool IsValidMediaId(const std::string& mid) {
  return mid.size() <= 256 && mid.find('\0') == std::string::npos &&
         mid.find_first_of(" \t\r\n") == std::string::npos;
}

}  // namespace

// The position in the table is the numeric status, so the order must follow the enum: 4 gives
// "reconnecting". Values outside 0 to 7 give "unknown".
const char* SignalStatusName(int32_t status) {
  static const char* const kNames[] = {"connecting",   "connected",     "failed",
                                       "closed",       "reconnecting",  "server_closed",
                                       "tls_cert_error", "server_restarting"};
  return status >= 0 && status <= 7 ? kNames[status] : "unknown";
}

// Indexed in the same way with nine entries: 3 gives "disconnected" and 9 gives "unknown".
const char* ConnectionStatusName(int32_t status) {
  static const char* const kNames[] = {"connecting", "connected", "gathering",
                                       "disconnected", "failed", "closed",
                                       "incorrect_password", "no_such_transmission_id",
                                       "remote_unavailable"};
  return status >= 0 && status <= 8 ? kNames[status] : "unknown";
}

// "123@abc" gives "123". Without an '@' find returns npos, and substr then keeps the whole id.
std::string BareId(const std::string& id) { return id.substr(0, id.find('@')); }

// Decides in CreateManagedPeerConnection whether a user gets a DataChannelConnection. The match is
// case-sensitive and may be anywhere in the id.
bool IsBrowserUserId(const std::string& remote_user_id) {
  return remote_user_id.find("web") != std::string::npos;
}

PeerConnection::PeerConnection(std::string user_id, PeerConnectionCallbacks callbacks,
                               PeerConnectionDeps deps)
    : callbacks_(std::move(callbacks)), deps_(std::move(deps)) {
  full_user_id_ = user_id;
  bare_user_id_ = BareId(user_id);
  // The worker exists from here on but has no thread until AttachSignalingClient starts it. The
  // lambda uses this object, so Destroy stops the worker before the members go away.
  worker_ = std::make_shared<IceWorker>([this](const IceWorkMsg& msg) { ProcessIceWorkMsg(msg); });
  signal_sender_ = std::make_shared<CallbackSignalSender>([this](const std::string& text) {
    // The mode is read at every send, so connections keep one sender whether their text goes to
    // the direct session or to the server.
    if (direct_mode_.load()) return DirectSend(text);
    auto client = Client();
    // Unless the socket is open the text is not handed to the client, and the caller learns this
    // from -1.
    if (!client || client->GetStatus() != WsStatus::kOpen) return -1;
    client->Send(text);
    return 0;
  });
}

PeerConnection::~PeerConnection() { Destroy(); }

void PeerConnection::SetConnectionTemplate(const ConnectionInfo& info) {
  std::lock_guard lock(settings_mutex_);
  // Connections that exist keep their settings; BuildConnectionInfo copies the template for those
  // made later.
  template_ = info;
}

int PeerConnection::StartSignaling(const std::string& url, const std::string& proxy) {
  auto client = WsClient::Create([this](const std::string& text) { OnSignalingMessage(text); },
                                 [this](WsStatus status) { OnSignalingStatus(status); }, proxy,
                                 deps_.clock);
  // The client is stored before Connect, because a status callback can start Login at once and
  // Login finds the client through Client().
  AttachSignalingClient(client, url);
  return client->Connect(url);
}

void PeerConnection::AttachSignalingClient(std::shared_ptr<SignalingClient> client,
                                           std::string url) {
  {
    std::lock_guard lock(client_mutex_);
    client_ = std::move(client);
    signal_url_ = std::move(url);
  }
  // Start does nothing when the thread already runs, so attaching another client is harmless to
  // the worker.
  worker_->Start();
}

int PeerConnection::Destroy() {
  // The exchange lets one caller through, so an explicit Destroy followed by the destructor tears
  // down once; the later call returns 0.
  if (destroyed_.exchange(true)) return 0;
  {
    std::lock_guard lock(signal_mutex_);
    queued_join_.reset();
  }
  {
    std::unique_lock lock(map_mutex_);
    // Set under the map lock so that a connection still being built on another thread is refused
    // by ReplaceOrCreatePeerConnection instead of entering a map that has already been cleared.
    closing_ = true;
  }
  // This must come before Stop: it hands the connections to the worker, and Stop destroys those
  // the thread did not get to.
  ClearPeerConnections("destroy peer connection");
  worker_->Stop();
  std::shared_ptr<SignalingClient> client;
  {
    std::lock_guard lock(client_mutex_);
    // The pointer is copied so that Shutdown runs without client_mutex_, which callbacks need
    // whenever they call Client().
    client = client_;
  }
  if (client) {
    SV_LOG_INFO("Close websocket");
    client->Shutdown();
  }
  return 0;
}

int PeerConnection::Init(const PeerConnectionParams& params) {
  // A repeated Init reports success and ignores the new parameters.
  if (initialised_) {
    SV_LOG_INFO("Peer already inited");
    return 0;
  }
  {
    std::lock_guard lock(signal_mutex_);
    // The ids are set before signalling starts, since Login reads them as soon as the socket
    // opens.
    full_user_id_ = params.user_id;
    bare_user_id_ = BareId(params.user_id);
  }
  // A token obtained for an earlier identity must not be offered for this one.
  ClearReconnectCredential();
  auto resolved = ResolvePeerConfig(params);
  // Nothing has been started yet, and initialised_ is still false, so Init can be called again
  // with other parameters.
  if (!resolved) return -1;
  session_turn_.reset();
  ice_config_required_ = false;
  {
    std::lock_guard lock(settings_mutex_);
    template_ = resolved->connection_template;
  }
  media_callbacks_ = params.media;
  auto clock = std::make_shared<SystemClock>();
  {
    std::lock_guard lock(client_mutex_);
    clock_ = clock;
  }
  if (deps_.connection_factory) {
    // The factory gets the clock and the streams added so far before signalling starts, because an
    // early offer may ask it for a connection straight away.
    deps_.connection_factory->SetClock(clock);
    deps_.connection_factory->SetMediaStreams(streams_);
  }
  StartSignaling(resolved->url, params.signaling_proxy);
  // The first connection's certificate is made while nobody waits for it,
  // once the program has settled after its start.
  PrepareDtlsIdentity(kDtlsCertificateValidityDays, std::chrono::seconds(30));
  SV_LOG_INFO("Peer initialization finished");
  initialised_ = true;
  return 0;
}

int PeerConnection::UpdateConnectionParams(bool hardware_acceleration, uint8_t video_codec,
                                           uint8_t turn_mode,
                                           std::optional<bool> realtime_rate_control) {
  // Checked before anything is written, so a refused call leaves the whole template unchanged.
  // Codecs 0 to 3 and TURN modes 0 to 4 are accepted.
  if (video_codec > 3 || turn_mode > 4) return -1;
  std::lock_guard lock(settings_mutex_);
  template_.hardware_acceleration = hardware_acceleration;
  template_.video_codec = video_codec;
  template_.turn_mode = turn_mode;
  // An absent value keeps the rate control setting that the template already has.
  if (realtime_rate_control) template_.desktop_realtime_rate_control = *realtime_rate_control;
  return 0;
}

ConnectionInfo PeerConnection::ConnectionTemplate() {
  std::lock_guard lock(settings_mutex_);
  return template_;
}

int PeerConnection::AddVideoStream(const char* label) {
  // A null label becomes the empty string, as a std::string must not be built from a null pointer.
  streams_.video_labels.emplace_back(label ? label : "");
  return 0;
}

int PeerConnection::AddAudioStream(const char* label, bool flag) {
  streams_.audio_streams.push_back({label ? label : "", flag});
  return 0;
}

int PeerConnection::AddDataStream(const char* label, bool reliable) {
  streams_.data_streams.emplace(label ? label : "", reliable);
  return 0;
}

int64_t PeerConnection::GetSystemTimeMicros() {
  std::lock_guard lock(client_mutex_);
  // Returns 0 until Init has created the clock.
  return clock_ ? clock_->CurrentTimeUs() : 0;
}

// Runs op on the connection of one user and returns its result, or -1 when the user is unknown.
// The shared map lock is held throughout, which keeps the connection in the map, so op must not
// call anything that takes this lock exclusively, such as RetirePeerConnection.
template <typename Op>
int PeerConnection::ForwardToPeer(const std::string& remote_user_id, Op&& op) {
  std::shared_lock lock(map_mutex_);
  auto it = connections_.find(remote_user_id);
  if (it == connections_.end()) return -1;
  return op(*it->second);
}

int PeerConnection::RequestKeyFrame(const char* label) {
  std::shared_lock lock(map_mutex_);
  // One acceptance is enough for 0: results of -1 and 0 from two connections give 0, while an
  // empty map leaves -1.
  int result = -1;
  for (auto& [user, connection] : connections_) {
    if (connection->RequestKeyFrame(label) == 0) result = 0;
  }
  return result;
}

// Sends to every connection report -1 when none took the data, rather
// than success for data that was dropped.
int PeerConnection::SendDataFrame(const uint8_t* data, size_t size, const char* label) {
  std::shared_lock lock(map_mutex_);
  int result = -1;
  for (auto& [user, connection] : connections_) {
    if (connection->SendDataFrame(data, size, label) == 0) result = 0;
  }
  return result;
}

int PeerConnection::SendReliableDataFrame(const uint8_t* data, size_t size, const char* label) {
  std::shared_lock lock(map_mutex_);
  int result = -1;
  for (auto& [user, connection] : connections_) {
    // The loop does not stop at the first acceptance, so 0 means that at least one connection took
    // the data, not that all did.
    if (connection->SendReliableDataFrame(data, size, label) == 0) result = 0;
  }
  return result;
}

int PeerConnection::FlushReliableData(std::chrono::milliseconds timeout) {
  // One deadline is shared by all connections. With a timeout of 500 ms and three connections the
  // wait is bounded by 500 ms in total rather than 1500 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::shared_ptr<ConnectionInterface>> connections;
  {
    std::shared_lock lock(map_mutex_);
    // The pointers are copied because a flush can block. Holding the map lock meanwhile would hold
    // up every replacement and retirement; the copies keep the connections alive instead.
    for (const auto& [user, connection] : connections_) connections.push_back(connection);
  }
  int result = SORVANE_FLUSH_NOT_CONNECTED;
  for (const auto& connection : connections) {
    const int flushed = connection->FlushReliableData(deadline);
    // A single timeout decides the result, since some data is then known to be undelivered; the
    // remaining connections are not asked.
    if (flushed == SORVANE_FLUSH_TIMED_OUT) return flushed;
    // Drained outranks not connected, so one idle peer does not hide that another was flushed.
    // With no connections the initial value is returned.
    if (flushed == SORVANE_FLUSH_DRAINED) result = flushed;
  }
  return result;
}

int PeerConnection::SendVideoFrameToPeer(const SorvaneVideoFrame& frame, const char* label,
                                         const std::string& remote_user_id) {
  const int result = ForwardToPeer(remote_user_id, [&](ConnectionInterface& c) {
    c.SendVideoFrame(frame, label);
    // The lambda returns 0 whatever the connection did with the frame, so a nonzero result, and
    // thus the warning, means that the peer was not found.
    return 0;
  });
  if (result != 0) SV_LOG_WARN("SendVideoFrame failed, remote peer not found");
  return result;
}

int PeerConnection::SendAudioFrameToPeer(const SorvaneAudioFrame& frame, const char* label,
                                         const std::string& remote_user_id) {
  const int result = ForwardToPeer(remote_user_id, [&](ConnectionInterface& c) {
    c.SendAudioFrame(frame, label);
    return 0;
  });
  if (result != 0) SV_LOG_WARN("SendAudioFrame failed, remote peer not found");
  return result;
}

int PeerConnection::SendReliableDataFrameToPeer(const uint8_t* data, size_t size,
                                                const char* label,
                                                const std::string& remote_user_id) {
  // Here the connection's own result is returned, and it may be -1 as well; the flag tells a
  // refused send from an unknown peer, so the warning stays accurate.
  bool found = false;
  const int result = ForwardToPeer(remote_user_id, [&](ConnectionInterface& c) {
    found = true;
    return c.SendReliableDataFrame(data, size, label);
  });
  if (!found) SV_LOG_WARN("SendReliableDataFrame failed, remote peer not found");
  return result;
}

int PeerConnection::UpdateVideoSettings(const std::string& remote_user_id,
                                        SorvaneVideoQuality quality, int32_t frame_rate,
                                        SorvaneVideoDegradationPreference preference) {
  return ForwardToPeer(remote_user_id, [&](ConnectionInterface& c) {
    return c.UpdateVideoSettings(quality, frame_rate, preference);
  });
}

int PeerConnection::UpdateVideoBitrateLimit(const std::string& remote_user_id,
                                            int32_t limit_bps) {
  return ForwardToPeer(remote_user_id,
                       [&](ConnectionInterface& c) { return c.UpdateVideoBitrateLimit(limit_bps); });
}

int PeerConnection::SetVideoSendPaused(const std::string& remote_user_id, bool paused) {
  return ForwardToPeer(remote_user_id,
                       [&](ConnectionInterface& c) { return c.SetVideoSendPaused(paused); });
}

int PeerConnection::SetAudioSendPaused(const std::string& remote_user_id, bool paused) {
  return ForwardToPeer(remote_user_id,
                       [&](ConnectionInterface& c) { return c.SetAudioSendPaused(paused); });
}

int PeerConnection::UpdateVideoResolution(const std::string& remote_user_id, int32_t width,
                                          int32_t height) {
  return ForwardToPeer(remote_user_id, [&](ConnectionInterface& c) {
    return c.UpdateVideoResolution(width, height);
  });
}

std::shared_ptr<SignalingClient> PeerConnection::Client() const {
  // The returned copy keeps the client alive after the lock is gone. Callers may already hold
  // signal_mutex_ or map_mutex_, so client_mutex_ is the inner lock and neither of those may be
  // taken while holding it.
  std::lock_guard lock(client_mutex_);
  return client_;
}

std::string PeerConnection::SignalUrl() const {
  std::lock_guard lock(client_mutex_);
  return signal_url_;
}

std::shared_ptr<AnnouncementCatalog> PeerConnection::Catalog() const {
  std::lock_guard lock(client_mutex_);
  return catalog_;
}

int PeerConnection::SetAnnouncementCacheDirectory(const std::string& directory) {
  // The catalog is built before the lock is taken, and a caller that still holds the earlier one
  // can finish with it.
  auto catalog = std::make_shared<AnnouncementCatalog>(directory);
  std::lock_guard lock(client_mutex_);
  catalog_ = std::move(catalog);
  return 0;
}

bool PeerConnection::ClientOpen() const {
  auto client = Client();
  return client && client->GetStatus() == WsStatus::kOpen;
}

void PeerConnection::SendToClient(const std::string& text) {
  // Without a client the text is dropped silently; callers that must know check ClientOpen()
  // first.
  if (auto client = Client()) client->Send(text);
}

int64_t PeerConnection::NowUnixSeconds() const {
  // An injected time source takes precedence, which lets expiry rules be exercised with chosen
  // times.
  return deps_.unix_seconds ? deps_.unix_seconds() : CurrentUnixSeconds();
}

void PeerConnection::ClearReconnectCredential() {
  std::lock_guard lock(credential_mutex_);
  // Token, owner, expiry and offered flag are replaced together, so no part of an old credential
  // can be combined with a new one.
  credential_ = ReconnectCredential{};
}

// ---------------------------------------------------------------------------
// Status handler

void PeerConnection::SetSignalStatusAndReport(SignalStatus status, const char* clear_reason) {
  std::string bare;
  {
    // The new status is stored before connections are cleared and before the report, so a callback
    // that asks for the status sees the new one. The lock ends here because that callback may call
    // Join, which takes it again.
    std::lock_guard lock(signal_mutex_);
    signal_status_ = status;
    bare = bare_user_id_;
  }
  // A null reason keeps the peer connections, as a lost signalling socket alone need not end media
  // that flows between the peers.
  if (clear_reason != nullptr) ClearPeerConnections(clear_reason);
  if (callbacks_.on_signal_status) callbacks_.on_signal_status(static_cast<int32_t>(status), bare);
}

void PeerConnection::OnSignalingStatus(WsStatus status) {
  // kConnectIssued reports an action rather than a socket state, so it must not overwrite the
  // stored state that Login and SendSignalMessage check.
  if (status != WsStatus::kConnectIssued) ws_status_ = status;
  switch (status) {
    case WsStatus::kConnecting:
      SetSignalStatusAndReport(SignalStatus::kConnecting, nullptr);
      break;
    case WsStatus::kOpen:
      SV_LOG_INFO("Login to signal server");
      // An open socket is not yet a signalling session: signal_status_ becomes kConnected in
      // HandleLoginResponse, and until then Join keeps queueing.
      Login();
      break;
    case WsStatus::kConnectIssued:
      break;
    case WsStatus::kFailed:
      // Failure states pass a reason, which drops the peer connections; connecting, reconnecting
      // and restarting pass null and keep them.
      SetSignalStatusAndReport(SignalStatus::kFailed, "signal failed");
      break;
    case WsStatus::kClosed:
      SetSignalStatusAndReport(SignalStatus::kClosed, "signal closed");
      break;
    case WsStatus::kReconnecting:
      SetSignalStatusAndReport(SignalStatus::kReconnecting, nullptr);
      break;
    case WsStatus::kServerClosed:
      SetSignalStatusAndReport(SignalStatus::kServerClosed, "signal server closed");
      break;
    case WsStatus::kCertificateError:
      SetSignalStatusAndReport(SignalStatus::kTlsCertError, "signal TLS certificate error");
      break;
    case WsStatus::kServerRestarting:
      SetSignalStatusAndReport(SignalStatus::kServerRestarting, nullptr);
      break;
  }
}

// ---------------------------------------------------------------------------
// Login

int PeerConnection::Login() {
  if (ws_status_.load() != WsStatus::kOpen) {
    SV_LOG_ERROR("Websocket not opened");
    return -1;
  }
  const int64_t now_s = NowUnixSeconds();
  const std::string full = FullUserId();
  json login;
  // With a protocol adapter installed the login carries no reconnect credential, and the responses
  // are not used to store one either.
  if (callbacks_.on_signal_exchange) {
    login = {{"type", "login"}, {"user_id", full}};
  } else {
    std::lock_guard lock(credential_mutex_);
    // A credential for another id or one at its expiry is discarded: with expires 1000 it is still
    // offered at 999 but not at 1000.
    if (full != credential_.user_id || now_s >= credential_.expires) credential_ = ReconnectCredential{};
    // Remembered until the response comes, because a refusal of an offered token leads to a second
    // login, while a refusal without one is final.
    credential_.offered = !credential_.token.empty();
    login = {{"type", "login"}, {"user_id", full}, {"reconnect_version", 1}};
    if (credential_.offered) {
      // With a token only the part before '@' is sent; the rest of the id stays out of the
      // message.
      login["user_id"] = BareId(full);
      login["reconnect_token"] = credential_.token;
    }
  }
  if (auto catalog = Catalog()) catalog->AddLoginFields(login, SignalUrl(), BareUserId());
  login["join_delivery_version"] = 1;
  login["heartbeat_version"] = 1;
  login["heartbeat_profile"] = "desktop";
  login["session_resume_version"] = 1;
  login["ice_config_version"] = 1;
  // TURN credentials and the negotiated ICE setting belong to the previous login, so both start
  // afresh and are set again from the response.
  session_turn_.reset();
  ice_config_required_ = false;

  const std::string text = login.dump();
  const int adapted = ExchangeSignal(0, text);
  // 1 means the adapter already sent its own login, so sending ours too would log in twice; after
  // -1 the failure has already been reported.
  if (adapted == 1) return 0;
  if (adapted == -1) return -1;
  SendToClient(text);
  SV_LOG_INFO("Sending login request to signal server");
  return 0;
}

void PeerConnection::UpdateReconnectCredential(const json& response) {
  const int64_t now_s = NowUnixSeconds();
  const std::string full = FullUserId();
  std::lock_guard lock(credential_mutex_);
  const bool offered = credential_.offered;
  // The flag is consumed here, so one login response can confirm the offered token once.
  credential_.offered = false;
  int64_t expires = 0;
  // Without the agreed version or with an expiry that is missing, not an integer or already past,
  // nothing is worth keeping. With now at 1000, an expiry of 1000 is refused.
  if (!IntegerMemberEquals(response, "reconnect_version", 1) ||
      !IntegerMember(response, "reconnect_expires_at", expires) || expires <= now_s) {
    credential_ = ReconnectCredential{};
    return;
  }
  const std::string token = OptionalString(response, "reconnect_token");
  // A newly issued token replaces the old one and is bound to the current full id, which Login
  // compares before offering it.
  if (IsValidReconnectToken(token)) {
    credential_ = ReconnectCredential{full, token, expires, false};
    return;
  }
  auto reconnected = response.find("reconnected");
  // No new token came, so the stored one stays valid only if it was offered for this same id and
  // the server confirmed the reconnection with a boolean true.
  if (offered && full == credential_.user_id && reconnected != response.end() &&
      reconnected->is_boolean() && reconnected->get<bool>()) {
    // The expiry can shrink but not grow: 1000 stored and 1500 received keep 1000, while 800
    // received gives 800.
    credential_.expires = std::min(credential_.expires, expires);
    return;
  }
  credential_ = ReconnectCredential{};
}

void PeerConnection::ReportSignalFailure() {
  std::string bare;
  {
    std::lock_guard lock(signal_mutex_);
    signal_status_ = SignalStatus::kFailed;
    // After a failed login no later step would send the queued join, so it must not survive into
    // another session.
    queued_join_.reset();
    bare = bare_user_id_;
  }
  if (callbacks_.on_signal_status) {
    callbacks_.on_signal_status(static_cast<int32_t>(SignalStatus::kFailed), bare);
  }
}

void PeerConnection::HandleLoginResponse(const json& response) {
  const std::string status = OptionalString(response, "status");
  if (status == "success") {
    // Remembered delivery ids apply to the previous login and would only risk hiding a delivery of
    // the new one.
    delivery_window_.clear();
    int64_t heartbeat = 0;
    if (IntegerMember(response, "heartbeat_seconds", heartbeat)) {
      if (auto client = Client()) client->SetServerHeartbeat(static_cast<int32_t>(heartbeat));
    }
    // Must precede ApplyTurnCredentials, which ignores session-wide credentials once
    // per-connection ICE configuration has been negotiated.
    ice_config_required_ = IntegerMemberEquals(response, "ice_config_version", 1);
    ApplyTurnCredentials(response);
    const std::string user_id = Text(response, "user_id");
    std::string bare;
    {
      std::lock_guard lock(signal_mutex_);
      // A returned id with an '@' replaces both forms. A bare one changes only the bare id, so the
      // full id remains available for the next login.
      if (!user_id.empty() && user_id.find('@') != std::string::npos) {
        bare_user_id_ = BareId(user_id);
        full_user_id_ = user_id;
      } else {
        bare_user_id_ = user_id;
      }
      bare = bare_user_id_;
    }
    if (auto catalog = Catalog()) catalog->ReadLoginResponse(response, SignalUrl(), bare);
    // Runs after the ids were updated, so that a new token is stored under the full id the next
    // Login will compare with.
    if (!callbacks_.on_signal_exchange) UpdateReconnectCredential(response);
    if (callbacks_.on_login_report) callbacks_.on_login_report(user_id, kLoginTraversalMode, bare);
    SV_LOG_INFO("Login successful");
    {
      std::lock_guard lock(signal_mutex_);
      // Requests of the old session will get no answer here, so their ids are forgotten before a
      // queued join creates a new entry.
      pending_joins_.clear();
      // Set before the queued join goes out, because SendJoinRequestLocked uses it to decide
      // whether to add a request id.
      join_delivery_ = IntegerMemberEquals(response, "join_delivery_version", 1);
      // Status change and sending of the queued join share one lock, so a concurrent Join either
      // is queued in time to be sent here or sees kConnected and sends itself.
      signal_status_ = SignalStatus::kConnected;
      if (queued_join_) {
        const std::string join = *queued_join_;
        // Emptied before the send, not after it: if the socket has dropped meanwhile,
        // SendJoinRequestLocked queues the join again, and a later reset would lose it.
        queued_join_.reset();
        SendJoinRequestLocked(join);
      }
    }
    if (callbacks_.on_signal_status) {
      callbacks_.on_signal_status(static_cast<int32_t>(SignalStatus::kConnected), bare);
    }
    // Tells the server again about sessions that stayed connected through the signalling
    // interruption, this time with their routes.
    SendSessionReports(true);
    return;
  }
  if (status != "fail") return;
  const std::string code = OptionalString(response, "error_code");
  // These codes mean try later rather than wrong credentials, so the token is kept, no failure is
  // reported and the client is just given a delay.
  if (code == "CREDENTIAL_SERVICE_BUSY" || code == "CREDENTIAL_RATE_LIMITED" ||
      code == "AUTHENTICATION_THROTTLED") {
    if (auto client = Client()) {
      int64_t retry_after = 1;
      if (!IntegerMember(response, "retry_after", retry_after)) retry_after = 1;
      // Clamped before the narrowing cast, as a huge value would otherwise wrap: 4294967296 would
      // become 0 instead of the largest 32-bit value.
      client->SetRetryAfter(static_cast<int32_t>(std::clamp<int64_t>(retry_after, INT32_MIN, INT32_MAX)));
    }
    return;
  }
  if (!callbacks_.on_signal_exchange) {
    bool offered;
    {
      std::lock_guard lock(credential_mutex_);
      // Read before the wipe on the next line, which is also what bounds the retry: the second
      // Login has no token to offer, so a second refusal falls through to ReportSignalFailure.
      offered = credential_.offered;
      credential_ = ReconnectCredential{};
    }
    if (offered) {
      SV_LOG_INFO("Reconnect credential rejected; retrying password login");
      Login();
      return;
    }
  }
  SV_LOG_WARN("Login failed");
  ReportSignalFailure();
}

// ---------------------------------------------------------------------------
// Join, leave, disconnect, application messages

int PeerConnection::Join(const std::string& transmission_id) {
  // The lock spans the status check and the send, so the state cannot change between them. A
  // result of 0 means queued or sent, not joined.
  std::lock_guard lock(signal_mutex_);
  switch (signal_status_) {
    case SignalStatus::kConnecting:
    case SignalStatus::kReconnecting:
    case SignalStatus::kServerRestarting:
      // There is one slot, so a later join replaces an earlier one that is still waiting.
      queued_join_ = transmission_id;
      SV_LOG_INFO("Queue join transmission until signal login completes");
      return 0;
    case SignalStatus::kConnected:
      return SendJoinRequestLocked(transmission_id);
    default:
      SV_LOG_ERROR("Signal server not connected, status = [{}]",
                   SignalStatusName(static_cast<int32_t>(signal_status_)));
      return -1;
  }
}

int PeerConnection::SendJoinRequestLocked(const std::string& transmission_id) {
  // The caller holds signal_mutex_, which covers the queue slot, the pending joins, the counter
  // and the id used below.
  auto client = Client();
  if (!client) {
    // Nothing could carry the request; report it instead of a silent loss.
    SV_LOG_ERROR("Signal server not connected, status = [{}]",
                 SignalStatusName(static_cast<int32_t>(signal_status_)));
    return -1;
  }
  if (client->GetStatus() != WsStatus::kOpen) {
    // The connection dropped under a logged-in peer: the next login sends it.
    queued_join_ = transmission_id;
    SV_LOG_INFO("Queue join transmission until signal login completes");
    return 0;
  }
  json message = {{"type", "join_transmission"},
                  {"user_id", bare_user_id_},
                  {"transmission_id", transmission_id}};
  if (join_delivery_) {
    const std::string request_id = std::to_string(++request_counter_);
    // Keyed by the bare id, with the latest request winning: after requests 1 and 2 for the same
    // transmission, an answer to 1 no longer matches and OnSignalingMessage drops it. The time is
    // the start point for the first-frame report.
    pending_joins_[BareId(transmission_id)] = PendingJoin{request_id, std::chrono::steady_clock::now()};
    message["request_id"] = request_id;
  }
  client->Send(message.dump());
  if (join_delivery_) client->RequestProbe();
  SV_LOG_INFO("Sending join transmission request");
  return 0;
}

int PeerConnection::Leave(const std::string& transmission_id) {
  bool applied = false;
  SignalStatus status;
  {
    std::lock_guard lock(signal_mutex_);
    // Forgetting the request makes a join answer that is still on its way fail the id check, so it
    // cannot create a connection after the leave.
    pending_joins_.erase(BareId(transmission_id));
    status = signal_status_;
    if (queued_join_) {
      SV_LOG_INFO("Cancel queued join transmission");
      // A queued join was never sent, so the server needs no notice.
      queued_join_.reset();
      applied = true;
    } else if (signal_status_ == SignalStatus::kConnected) {
      json message = {{"type", "user_leave_transmission"},
                      {"user_id", bare_user_id_},
                      {"transmission_id", transmission_id}};
      if (auto client = Client()) {
        client->Send(message.dump());
        SV_LOG_INFO("Leave transmission notification queued");
      }
      applied = true;
    }
  }
  if (applied) {
    // Called after signal_mutex_ is released, because it delivers closed statuses to the
    // application, whose callback may call Join or Leave.
    ClearPeerConnections("leave transmission");
    return 0;
  }
  // Reached with no queued join and no login, so there was nothing to cancel and no one to notify.
  if (status == SignalStatus::kConnecting || status == SignalStatus::kReconnecting ||
      status == SignalStatus::kServerRestarting) {
    SV_LOG_WARN("Signal not ready for leave yet, status=[{}]",
                SignalStatusName(static_cast<int32_t>(status)));
    return -1;
  }
  const int32_t value = static_cast<int32_t>(status);
  SV_LOG_ERROR("Signal not connected, status=[{}]",
               value >= 2 && value <= 6 ? SignalStatusName(value) : "unknown");
  return -1;
}

int PeerConnection::DisconnectPeer(const std::string& transmission_id,
                                   const std::string& remote_user_id) {
  const std::string bare = BareUserId();
  // Both ids are required, and a peer cannot disconnect itself.
  if (transmission_id.empty() || remote_user_id.empty() || remote_user_id == bare) return -1;
  int result = -1;
  std::shared_ptr<ConnectionInterface> connection;
  {
    std::shared_lock lock(map_mutex_);
    auto it = connections_.find(remote_user_id);
    if (it != connections_.end()) {
      connection = it->second;
      if (ClientOpen()) {
        SendToClient(json{{"type", "disconnect_peer"},
                          {"user_id", bare},
                          {"transmission_id", transmission_id},
                          {"remote_user_id", remote_user_id}}
                         .dump());
        // The result tells whether the notice was handed to the client. With the socket down it
        // stays -1, although the connection is still retired below.
        result = 0;
      }
    }
  }
  // Done after the shared lock ends, since retiring needs the same mutex exclusively. If the
  // connection was replaced in between, the pointer comparison there leaves the new one alone.
  if (connection) RetirePeerConnection(remote_user_id, connection, kStatusClosed);
  return result;
}

int PeerConnection::SendSignalMessage(const char* data, size_t size) {
  if (data == nullptr || size == 0) {
    SV_LOG_ERROR("Invalid signal message");
    return -1;
  }
  auto client = Client();
  if (!client || ws_status_.load() != WsStatus::kOpen) {
    SV_LOG_ERROR("Websocket not opened");
    return -1;
  }
  auto catalog = Catalog();
  // Messages above the buffer size bypass the catalog and go out unchanged.
  if (catalog && size <= kAdapterBufferSize) {
    // With exceptions off, invalid JSON gives a discarded value instead of raising, so the catalog
    // has to cope with it.
    const json message = json::parse(data, data + size, nullptr, false);
    std::optional<json> to_service;
    std::optional<json> reply;
    const bool handled = catalog->HandleOutgoingMessage(message, to_service, reply);
    // The catalog can send a message of its own, answer the application locally, or do both; the
    // original text goes out only when it does not claim to have handled it.
    if (to_service) client->Send(to_service->dump());
    if (reply && callbacks_.on_signal_message) callbacks_.on_signal_message(reply->dump());
    if (handled) return 0;
  }
  client->Send(std::string(data, size));
  return 0;
}

int PeerConnection::ExchangeSignal(int32_t direction, const std::string& text) {
  // Returns 0 when the caller should go on with the text itself, 1 when the adapter's reply was
  // sent in its place, and -1 after a failure. Direction 0 is the outgoing login and 1 a received
  // message.
  if (!callbacks_.on_signal_exchange) return 0;
  try {
    char reply[kAdapterBufferSize];
    std::memset(reply, 0, sizeof(reply));
    const int32_t result = callbacks_.on_signal_exchange(direction, text, reply, sizeof(reply));
    if (result == 0) return 0;
    // A positive result is the length of the reply, so a value above the buffer size cannot be
    // valid and is treated as a failure.
    if (result >= 1 && static_cast<size_t>(result) <= kAdapterBufferSize) {
      const json parsed = json::parse(reply, reply + result, nullptr, false);
      // The reply must be a JSON object with a string type before it may go to the server.
      if (parsed.is_object() && IsStringMember(parsed, "type") &&
          SendSignalMessage(reply, static_cast<size_t>(result)) == 0) {
        return 1;
      }
    }
  } catch (const std::exception&) {
    SV_LOG_ERROR("Signaling protocol adapter failed");
  } catch (...) {
    SV_LOG_ERROR("Signaling protocol adapter failed");
  }
  // Negative or oversized results, malformed replies, failed sends and exceptions all end here, so
  // a broken adapter stops the login visibly instead of leaving it half done.
  ClearReconnectCredential();
  ReportSignalFailure();
  return -1;
}

int PeerConnection::ForceSignalReconnect() {
  auto client = Client();
  if (!client) {
    SV_LOG_ERROR("Websocket transport is unavailable");
    return -1;
  }
  // A session that seems connected is only probed, which spares a working socket; any other state
  // asks for a new connection.
  if (GetSignalStatus() == SignalStatus::kConnected) {
    client->RequestProbe();
  } else {
    client->ForceReconnect();
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Inbound dispatch

void PeerConnection::OnSignalingMessage(const std::string& text) {
  // Nonzero means the adapter answered the message or failed on it; either way it goes no further.
  if (ExchangeSignal(1, text) != 0) return;
  const json message = json::parse(text, nullptr, false);
  if (message.is_object() && IsStringMember(message, "type")) {
    const std::string type = message["type"].get<std::string>();
    // The stored token is dropped when the change succeeded for this very user; a notice about
    // another user leaves it. The message itself still goes on to the application.
    if (type == "change_password" || type == "revoke_reconnect_credential") {
      if (OptionalString(message, "status") == "success" &&
          IsStringMember(message, "user_id") && message["user_id"].get<std::string>() == BareUserId()) {
        ClearReconnectCredential();
      }
    }
    if (type == "announcement_body" || type == "announcement_catalog") {
      if (auto catalog = Catalog()) {
        std::optional<json> reply;
        // Announcement messages that the catalog accepts end here; others fall through to the
        // application.
        if (catalog->HandleIncomingMessage(message, reply)) {
          if (reply && callbacks_.on_signal_message) callbacks_.on_signal_message(reply->dump());
          return;
        }
      }
    }
    if ((type == "join_delivery" || type == "user_join_transmission") && message.contains("request_id")) {
      std::lock_guard lock(signal_mutex_);
      auto it = pending_joins_.find(OptionalString(message, "transmission_id"));
      const auto& request_id = message["request_id"];
      // An answer must carry the id of the join still pending. Answers to a join that was repeated
      // or left fail this test, as does an id that is not a string.
      if (it == pending_joins_.end() || !request_id.is_string() ||
          request_id.get<std::string>() != it->second.request_id) {
        return;
      }
      // join_delivery is only an intermediate notice, so the entry stays for the answer that
      // follows and for the first-frame timing in CreateManagedPeerConnection.
      if (type == "user_join_transmission") pending_joins_.erase(it);
    }
    if (IsProtocolType(type)) {
      // A member of the wrong type must not reach the signalling client's
      // runner: it would reconnect, and any remote peer could trigger that.
      try {
        ProcessSignal(text);
      } catch (const json::exception& e) {
        SV_LOG_WARN("Dropping malformed signalling message: type={} error={}", type, e.what());
      }
      return;
    }
  }
  // Text that is not a typed JSON object, and types outside the protocol set, are left to the
  // application.
  if (callbacks_.on_signal_message) callbacks_.on_signal_message(text);
}

void PeerConnection::ProcessSignal(const std::string& text) {
  const json message = json::parse(text);
  const std::string type = Text(message, "type");
  switch (TypeHash(type)) {
    case TypeHash("login"):
      HandleLoginResponse(message);
      break;
    case TypeHash("offer"):
      HandleOffer(message);
      break;
    case TypeHash("answer"):
      HandleAnswer(message);
      break;
    case TypeHash("user_join_transmission"):
      HandleUserJoin(message, text);
      break;
    case TypeHash("user_leave_transmission"):
      HandleUserLeave(message);
      break;
    case TypeHash("transmission_id"): {
      const std::string status = Text(message, "status");
      if (status == "success") {
        const std::string id = Text(message, "transmission_id");
        std::lock_guard lock(signal_mutex_);
        // Only the bare id changes, so the full id used for the next login keeps its value.
        bare_user_id_ = id;
        SV_LOG_INFO("Create transmission successful");
      } else if (status == "fail") {
        SV_LOG_WARN("Create transmission failed");
      }
      break;
    }
    case TypeHash("turn_credentials"): {
      // An absent or non-string status counts as a failure here instead of raising as in the other
      // cases.
      const std::string status = IsStringMember(message, "status") ? Text(message, "status") : "fail";
      if (status == "success") {
        ApplyTurnCredentials(message);
      } else {
        SV_LOG_WARN("Failed to refresh dynamic TURN credentials");
      }
      break;
    }
    case TypeHash("new_candidate"):
      HandleCandidate(message, false);
      break;
    case TypeHash("new_candidate_mid"):
      HandleCandidate(message, true);
      break;
    case TypeHash("session_ticket"):
      HandleSessionTicket(message);
      break;
    // Accepted as a protocol type so that it does not reach the application, but it needs no
    // action.
    case TypeHash("session_resumed"):
    default:
      break;
  }
}

void PeerConnection::HandleOffer(const json& message) {
  const std::string transmission_id = Text(message, "transmission_id");
  const std::string remote = Text(message, "remote_user_id");
  if (!message.contains("sdp")) {
    SV_LOG_ERROR("Invalid offer msg");
    return;
  }
  const std::string sdp = Text(message, "sdp");
  SV_LOG_INFO("Received remote offer");
  if (remote.empty()) {
    SV_LOG_ERROR("Invalid offer msg without remote user id");
    return;
  }
  ConnectionInfo info;
  // Without a usable ICE configuration no connection is made, so the failure has to be reported
  // here rather than by a connection.
  if (!BuildConnectionInfo(message, transmission_id, remote, info)) {
    if (callbacks_.on_connection_status) callbacks_.on_connection_status(kStatusFailed, remote);
    return;
  }
  // Replacing quietly means the application sees no closed status for the old connection: the new
  // offer continues with the same user.
  if (!ReplaceOrCreatePeerConnection(remote, true, info)) return;
  IceWorkMsg work;
  work.kind = IceWorkMsg::kRemoteOffer;
  work.transmission_id = transmission_id;
  work.remote_user_id = remote;
  work.sdp = sdp;
  // Queued after the map holds the new connection, because EnqueueIceWork drops work for users
  // that are not in it.
  EnqueueIceWork(std::move(work));
}

void PeerConnection::HandleAnswer(const json& message) {
  const std::string transmission_id = Text(message, "transmission_id");
  const std::string remote = Text(message, "remote_user_id");
  if (!message.contains("sdp")) {
    SV_LOG_ERROR("Invalid answer msg");
    return;
  }
  IceWorkMsg work;
  work.kind = IceWorkMsg::kRemoteAnswer;
  work.transmission_id = transmission_id;
  work.remote_user_id = remote;
  work.sdp = Text(message, "sdp");
  SV_LOG_INFO("Received remote answer");
  // An answer creates no connection; if the offer's connection is gone, EnqueueIceWork discards
  // it.
  EnqueueIceWork(std::move(work));
}

void PeerConnection::HandleUserJoin(const json& message, const std::string& text) {
  const std::string transmission_id = Text(message, "transmission_id");
  const std::string status = Text(message, "status");
  if (status == "failed") {
    // The refusal is mapped to a connection status and reported under the transmission id, as no
    // remote user is known yet. The raw text goes to the application too.
    const int32_t refused = deps_.classify_join_failure ? deps_.classify_join_failure(text)
                                                        : ParseJoinFailure(text).status;
    SV_LOG_ERROR("Join transmission failed: status={}", ConnectionStatusName(refused));
    if (callbacks_.on_signal_message) callbacks_.on_signal_message(text);
    if (callbacks_.on_connection_status) callbacks_.on_connection_status(refused, transmission_id);
    return;
  }
  const std::string joining = Text(message, "user_id");
  if (joining.empty()) {
    SV_LOG_ERROR("Invalid remote user join transmission msg without user id");
    return;
  }
  // The server's notice of our own join needs no connection.
  if (joining == BareUserId()) return;
  if (IsStringMember(message, "delivery_id") && Client()) {
    const std::string delivery_id = message["delivery_id"].get<std::string>();
    // The receipt goes out before the duplicate check: if an earlier receipt was lost and the
    // server delivers again, it is acknowledged again without replacing the working connection.
    SendToClient(json{{"type", "join_receipt"},
                      {"delivery_id", delivery_id},
                      {"transmission_id", transmission_id},
                      {"user_id", joining}}
                     .dump());
    if (std::find(delivery_window_.begin(), delivery_window_.end(), delivery_id) !=
        delivery_window_.end()) {
      return;
    }
    delivery_window_.push_back(delivery_id);
    // Drops the oldest id, so the memory stays bounded and a repeat is recognised within the last
    // kDeliveryWindow deliveries.
    if (delivery_window_.size() > kDeliveryWindow) delivery_window_.pop_front();
  }
  ConnectionInfo info;
  if (!BuildConnectionInfo(message, transmission_id, joining, info)) {
    if (callbacks_.on_connection_status) callbacks_.on_connection_status(kStatusFailed, joining);
    return;
  }
  // Unlike for an offer, the old connection's closed status is reported, since a fresh join starts
  // a new session with that user.
  if (!ReplaceOrCreatePeerConnection(joining, false, info)) return;
  IceWorkMsg work;
  work.kind = IceWorkMsg::kRemoteJoined;
  work.transmission_id = transmission_id;
  work.remote_user_id = joining;
  EnqueueIceWork(std::move(work));
}

void PeerConnection::HandleUserLeave(const json& message) {
  const std::string user = Text(message, "user_id");
  std::shared_ptr<ConnectionInterface> connection;
  {
    std::unique_lock lock(map_mutex_);
    session_tickets_.erase(user);
    auto it = connections_.find(user);
    if (it != connections_.end()) connection = it->second;
  }
  // Retiring takes the map lock itself, so it has to wait until the block above has released it.
  if (connection) RetirePeerConnection(user, connection, kStatusClosed);
}

void PeerConnection::HandleCandidate(const json& message, bool with_mid) {
  // The two message forms name the candidate line differently: "candidate" with a media id, "sdp"
  // without.
  const char* line_member = with_mid ? "candidate" : "sdp";
  if (!IsStringMember(message, "transmission_id") || !IsStringMember(message, "remote_user_id") ||
      !IsStringMember(message, line_member) || (with_mid && !IsStringMember(message, "mid"))) {
    SV_LOG_WARN("Reject candidate with missing or invalid required fields");
    return;
  }
  // The fragment is optional, but a value of another type is an error and must not be read as
  // absent.
  if (message.contains("ufrag") && !message["ufrag"].is_string()) {
    SV_LOG_WARN("Reject candidate with invalid ICE username fragment");
    return;
  }
  const CandidateCheck check =
      ValidateRemoteCandidate(message[line_member].get<std::string>(), OptionalString(message, "ufrag"));
  const std::string mid = with_mid ? message["mid"].get<std::string>() : std::string();
  // Checked before queueing so that malformed input from a remote peer does not occupy the worker.
  // From here on the validated line and fragment are used, not the received text.
  if (!check.accepted || (with_mid && !IsValidMediaId(mid))) {
    SV_LOG_WARN("Reject malformed ICE candidate before queueing");
    return;
  }
  IceWorkMsg work;
  work.kind = with_mid ? IceWorkMsg::kRemoteCandidateWithMid : IceWorkMsg::kRemoteCandidate;
  work.transmission_id = message["transmission_id"].get<std::string>();
  work.remote_user_id = message["remote_user_id"].get<std::string>();
  work.ufrag = check.ufrag;
  if (with_mid) {
    work.mid_candidate = check.line;
    work.mid = mid;
  } else {
    work.candidate = check.line;
  }
  EnqueueIceWork(std::move(work));
}

void PeerConnection::HandleSessionTicket(const json& message) {
  for (const char* name : {"transmission_id", "host_id", "guest_id", "token"}) {
    if (!IsStringMember(message, name)) return;
  }
  // A ticket with a token of any other length is ignored without a notice.
  if (message["token"].get<std::string>().size() != 64) return;
  const std::string bare = BareUserId();
  std::string remote;
  // Our id must be one of the two named; the other one becomes the key. With host "7", guest "9"
  // and our own id "9", the ticket is stored under "7".
  if (bare == message["host_id"].get<std::string>()) {
    remote = message["guest_id"].get<std::string>();
  } else if (bare == message["guest_id"].get<std::string>()) {
    remote = message["host_id"].get<std::string>();
  } else {
    return;
  }
  std::unique_lock lock(map_mutex_);
  // A later ticket overwrites an earlier one. It takes effect when ReplaceOrCreatePeerConnection
  // next builds a connection for this user, so it has to arrive before the offer or join.
  session_tickets_[remote] = message;
}

// ---------------------------------------------------------------------------
// ICE configuration

bool PeerConnection::BuildConnectionInfo(const json& message, const std::string& transmission_id,
                                         const std::string& remote_user_id, ConnectionInfo& info) {
  {
    // Copied under the lock, so the connection gets one consistent set of settings even while
    // UpdateConnectionParams runs.
    std::lock_guard lock(settings_mutex_);
    info = template_;
  }
  info.transmission_id = transmission_id;
  const std::string route_generation = OptionalString(message, "route_generation");
  // A value of another length is ignored; if the template has none either,
  // CreateManagedPeerConnection sets up no route reporting.
  if (route_generation.size() == 32) info.route_generation = route_generation;
  info.local_user_id = BareUserId();
  info.remote_user_id = remote_user_id;

  const int64_t now_s = NowUnixSeconds();
  IceServerConfiguration config;
  // Sources are tried in a fixed order. The message's own "ice" wins, and it must parse; if the
  // login negotiated that form, its absence is an error. Otherwise the message's "turn" is used,
  // or failing that the session's credentials.
  if (message.contains("ice")) {
    if (!ParseIceConfiguration(message["ice"], config, now_s)) {
      SV_LOG_WARN("Reject invalid or expired per-connection ICE configuration");
      return false;
    }
  } else if (ice_config_required_) {
    SV_LOG_WARN("Signaling server omitted negotiated per-connection ICE configuration");
    return false;
  } else if (!message.contains("turn")) {
    // The session's credentials are reused only while fresh as a whole: one relay entry near its
    // end spoils the set, whereas entries that are not relays are not tested for expiry.
    const bool fresh =
        session_turn_ && IsFreshExpiry(session_turn_->expires, now_s) &&
        std::all_of(session_turn_->servers.begin(), session_turn_->servers.end(),
                    [&](const IceServer& s) { return !s.relay || IsFreshExpiry(s.expires, now_s); });
    if (!fresh) {
      SV_LOG_WARN("No fresh ICE configuration was supplied by signaling");
      return false;
    }
    // Copied, not moved, because later connections may need the same credentials.
    config = *session_turn_;
  } else if (!ParseLegacyTurnCredentials(message, config, now_s)) {
    SV_LOG_WARN("Reject invalid or expired connection TURN credentials");
    return false;
  }

  auto has_relay = [&](auto pred) {
    return std::any_of(config.servers.begin(), config.servers.end(),
                       [&](const IceServer& s) { return s.relay && pred(s); });
  };
  bool relay_ok = true;
  // Modes that force a relay need a matching server: 2 a relay without TCP, 3 one with TCP, 4
  // either kind. Mode 3 with only UDP relays is refused here, before a connection is made that
  // could find no route. Modes 0 and 1 demand nothing.
  switch (info.turn_mode) {
    case 2:
      relay_ok = has_relay([](const IceServer& s) { return !s.tcp; });
      break;
    case 3:
      relay_ok = has_relay([](const IceServer& s) { return s.tcp; });
      break;
    case 4:
      relay_ok = has_relay([](const IceServer&) { return true; });
      break;
    default:
      break;
  }
  if (!relay_ok) {
    SV_LOG_WARN("Per-connection ICE configuration has no relay matching forced TURN mode");
    return false;
  }
  SV_LOG_INFO("Using per-connection ICE configuration, endpoints [{}], expires [{}]",
              config.servers.size(), config.expires);
  info.ice_configuration = std::move(config);
  return true;
}

bool PeerConnection::ApplyTurnCredentials(const json& message) {
  // Once per-connection configuration is negotiated, session-wide credentials would only be a
  // stale second source.
  if (ice_config_required_) return false;
  IceServerConfiguration config;
  // Invalid credentials leave the previous ones in place.
  if (!ParseLegacyTurnCredentials(message, config, NowUnixSeconds())) return false;
  SV_LOG_INFO("Received legacy TURN credentials, expires at [{}]", config.expires);
  session_turn_ = std::move(config);
  return true;
}

// ---------------------------------------------------------------------------
// Connection map and session tables

std::shared_ptr<ConnectionInterface> PeerConnection::CreateManagedPeerConnection(
    const std::string& remote_user_id, const ConnectionInfo& info) {
  // The callbacks must identify a connection that does not exist yet, so they share this cell,
  // which is filled after creation. It holds a weak pointer, as a strong one would make the
  // connection own itself through its callbacks.
  auto self_cell = std::make_shared<std::weak_ptr<ConnectionInterface>>();
  ConnectionCallbacks callbacks;
  {
    std::lock_guard lock(signal_mutex_);
    auto it = pending_joins_.find(remote_user_id);
    // The first frame is timed only for the host we asked to join, whose user id equals the
    // transmission id.
    if (it != pending_joins_.end() && remote_user_id == info.transmission_id) {
      std::weak_ptr<SignalingClient> weak_client = Client();
      const std::string transmission_id = info.transmission_id;
      const std::string request_id = it->second.request_id;
      const auto sent = it->second.sent;
      // Captures copies and a weak client rather than this object, so a late frame after a client
      // change or teardown simply sends nothing.
      callbacks.on_first_frame = [weak_client, transmission_id, request_id, sent] {
        auto client = weak_client.lock();
        if (!client || client->GetStatus() != WsStatus::kOpen) return;
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - sent);
        client->Send(json{{"type", "join_first_frame"},
                          {"transmission_id", transmission_id},
                          {"request_id", request_id},
                          {"elapsed_ms", elapsed.count()}}
                         .dump());
      };
    }
  }
  if (!info.route_generation.empty()) {
    // The generation is captured by value, so reports name the route generation this connection
    // was built with, even after a replacement.
    callbacks.on_route = [this, remote_user_id, self_cell, transmission_id = info.transmission_id,
                          generation = info.route_generation](bool relay) {
      OnConnectionRoute(remote_user_id, *self_cell, transmission_id, generation, relay);
    };
  }
  callbacks.media = media_callbacks_;
  callbacks.on_status = [this, remote_user_id, self_cell](int32_t status) {
    OnConnectionStatus(remote_user_id, *self_cell, status);
  };
  std::shared_ptr<ConnectionInterface> connection;
  // Browser users get the data channel implementation without the factory; a direct session uses
  // the factory whatever the id looks like.
  if (IsBrowserUserId(remote_user_id) && !direct_mode_.load()) {
    std::shared_ptr<SystemClock> clock;
    {
      std::lock_guard lock(client_mutex_);
      clock = clock_;
    }
    connection = std::make_shared<DataChannelConnection>(std::move(clock), signal_sender_, info,
                                                         streams_, std::move(callbacks));
  } else if (deps_.connection_factory) {
    connection = deps_.connection_factory->Create(info, std::move(callbacks), signal_sender_);
  }
  *self_cell = connection;
  // Null for a native user when no factory was supplied; callers treat that as no connection.
  return connection;
}

void PeerConnection::OnConnectionStatus(const std::string& remote_user_id,
                                        const std::weak_ptr<ConnectionInterface>& self,
                                        int32_t status) {
  auto connection = self.lock();
  // Also true until the cell is filled, so statuses raised during construction are ignored.
  if (!connection) return;
  // Ending states go through RetirePeerConnection, which removes the connection and queues the
  // status in one step.
  if (status == kStatusDisconnected || status == kStatusFailed || status == kStatusClosed) {
    RetirePeerConnection(remote_user_id, connection, status);
    return;
  }
  {
    MapLock lock(map_mutex_);
    auto it = connections_.find(remote_user_id);
    // A status from a connection that has since been replaced must not be shown as the state of
    // its successor.
    if (it == connections_.end() || it->second != connection) return;
    if (direct_mode_.load() && direct_stopped_.load()) return;
    // SendSessionReports reports only users in this set, so it has to be filled before the call
    // below.
    if (status == kStatusConnected) connected_users_.insert(remote_user_id);
    QueueStatusLocked(status, remote_user_id);
    // This releases the lock while callbacks run, so the iterator must not be used afterwards.
    DrainConnectionStatuses(lock);
  }
  // Sent after the lock is released, because SendSessionReports takes the same mutex.
  if (status == kStatusConnected) SendSessionReports(false);
}

void PeerConnection::OnConnectionRoute(const std::string& remote_user_id,
                                       const std::weak_ptr<ConnectionInterface>& self,
                                       const std::string& transmission_id,
                                       const std::string& route_generation, bool relay) {
  auto connection = self.lock();
  MapLock lock(map_mutex_);
  auto it = connections_.find(remote_user_id);
  if (!connection || it == connections_.end() || it->second != connection) return;
  const std::string route = relay ? "relay" : "direct";
  auto stored = session_routes_.find(remote_user_id);
  // A repeated report of the same route is not sent again; a change from "direct" to "relay" is.
  if (stored != session_routes_.end() && stored->second.value("route", "") == route) return;
  json message = {{"type", "session_route"},
                  {"transmission_id", transmission_id},
                  {"remote_user_id", remote_user_id},
                  {"route_generation", route_generation},
                  {"route", route}};
  // Stored besides being sent, so that SendSessionReports can repeat it after the next login if
  // the socket is down now.
  session_routes_[remote_user_id] = message;
  signal_sender_->Send(message.dump());
}

std::shared_ptr<ConnectionInterface> PeerConnection::ReplaceOrCreatePeerConnection(
    const std::string& remote_user_id, bool replace_quietly, const ConnectionInfo& info) {
  auto connection = CreateManagedPeerConnection(remote_user_id, info);
  if (!connection) return nullptr;
  // Runs before the map lock is taken, since Init may raise callbacks that need it. Those statuses
  // find no map entry and are dropped, so the result is examined after the insertion.
  const int32_t init = connection->Init();
  {
    MapLock lock(map_mutex_);
    // Destroy may have cleared the map while Init ran; an entry added now would miss that
    // clearing.
    if (closing_) return nullptr;
    auto it = connections_.find(remote_user_id);
    if (it != connections_.end()) {
      // The old connection is destroyed on the worker, which keeps its teardown off this thread
      // and out of the map lock.
      worker_->ScheduleDestroy(it->second);
      if (!replace_quietly) QueueStatusLocked(kStatusClosed, remote_user_id);
      SV_LOG_WARN("Replacing existing peer connection");
    }
    // The connected mark and route describe the old connection, and the new one has to earn its
    // own.
    connected_users_.erase(remote_user_id);
    session_routes_.erase(remote_user_id);
    auto ticket = session_tickets_.find(remote_user_id);
    if (ticket != session_tickets_.end()) {
      // A waiting ticket becomes the base of this connection's session reports and is used up.
      // Without one, a quiet replacement keeps the old base, while a fresh join clears it.
      session_report_bases_[remote_user_id] = std::move(ticket->second);
      session_tickets_.erase(ticket);
    } else if (!replace_quietly) {
      session_report_bases_.erase(remote_user_id);
    }
    connections_[remote_user_id] = connection;
    DrainConnectionStatuses(lock);
  }
  if (init != 0) {
    // Retiring after the insertion lets the usual path remove the connection, schedule its
    // destruction and report the failure.
    RetirePeerConnection(remote_user_id, connection, kStatusFailed);
    return nullptr;
  }
  return connection;
}

void PeerConnection::ClearPeerConnections(const std::string& reason) {
  MapLock lock(map_mutex_);
  if (!connections_.empty()) {
    SV_LOG_INFO("Clear [{}] peer connection(s), reason=[{}]", connections_.size(), reason);
  }
  for (auto& [user, connection] : connections_) {
    // The worker takes a reference, so clearing the map below does not destroy a connection under
    // the lock.
    worker_->ScheduleDestroy(connection);
    if (TakeTerminalStatus()) QueueStatusLocked(kStatusClosed, user);
  }
  connections_.clear();
  connected_users_.clear();
  session_report_bases_.clear();
  session_tickets_.clear();
  session_routes_.clear();
  // The tables are already empty when the callbacks run, so an application that reacts to a closed
  // status finds no trace of the old connections.
  DrainConnectionStatuses(lock);
}

void PeerConnection::RetirePeerConnection(const std::string& remote_user_id,
                                          const std::shared_ptr<ConnectionInterface>& connection,
                                          int32_t status) {
  MapLock lock(map_mutex_);
  auto it = connections_.find(remote_user_id);
  // Comparing the pointer makes a second retirement harmless and protects a replacement from a
  // late status of its predecessor.
  if (it == connections_.end() || it->second != connection) return;
  // The call may come from one of the connection's own callbacks, so it is handed to the worker
  // instead of being destroyed here.
  worker_->ScheduleDestroy(connection);
  connections_.erase(it);
  connected_users_.erase(remote_user_id);
  session_routes_.erase(remote_user_id);
  auto base = session_report_bases_.find(remote_user_id);
  if (base != session_report_bases_.end()) {
    // The final report needs an open socket. The base is erased either way, so a later login does
    // not announce the ended session as alive.
    if (ClientOpen()) {
      json report = base->second;
      report["type"] = "session_report";
      report["alive"] = false;
      SendToClient(report.dump());
    }
    session_report_bases_.erase(base);
  }
  SV_LOG_INFO("Retire peer connection after status [{}]", ConnectionStatusName(status));
  // Failed and closed pass through TakeTerminalStatus; disconnected is queued without asking it.
  const bool terminal = status == kStatusFailed || status == kStatusClosed;
  if (!terminal || TakeTerminalStatus()) QueueStatusLocked(status, remote_user_id);
  DrainConnectionStatuses(lock);
}

void PeerConnection::SendSessionReports(bool with_routes) {
  std::shared_lock lock(map_mutex_);
  if (!ClientOpen()) return;
  for (const auto& [user, base] : session_report_bases_) {
    // A session that has a ticket but has not connected yet is not reported as alive.
    if (connected_users_.count(user) == 0) continue;
    json report = base;
    report["type"] = "session_report";
    report["alive"] = true;
    if (with_routes) {
      auto route = session_routes_.find(user);
      if (route != session_routes_.end()) {
        report["route"] = route->second.value("route", "");
        report["route_generation"] = route->second.value("route_generation", "");
      }
    }
    SendToClient(report.dump());
  }
  if (!with_routes) return;
  for (const auto& [user, route] : session_routes_) {
    // Users with a base had their route included in the report above; this covers the others, so a
    // route is not sent twice.
    if (session_report_bases_.count(user) == 0) SendToClient(route.dump());
  }
}

void PeerConnection::EnqueueIceWork(IceWorkMsg msg) {
  MapLock lock(map_mutex_);
  auto it = connections_.find(msg.remote_user_id);
  if (it == connections_.end()) return;
  // Binds the work to the connection present now, by a weak pointer. If it is replaced before the
  // worker gets there, the work is not applied to the new one.
  msg.connection = it->second;
  // Kind and user are copied first, as the message is moved into the queue below.
  const int32_t kind = msg.kind;
  const std::string remote = msg.remote_user_id;
  worker_->Push(std::move(msg));
  if (direct_mode_.load()) return;
  if (kind == IceWorkMsg::kRemoteOffer || kind == IceWorkMsg::kRemoteAnswer) {
    // An offer or answer shows that negotiation is under way. Candidates arrive in numbers and
    // report nothing.
    QueueStatusLocked(kStatusConnecting, remote);
    DrainConnectionStatuses(lock);
  }
}

void PeerConnection::ProcessIceWorkMsg(const IceWorkMsg& msg) {
  auto connection = msg.connection.lock();
  if (!connection) return;
  {
    // Held only for the lookup: the work itself may report a status, which needs this lock
    // exclusively.
    std::shared_lock lock(map_mutex_);
    auto it = connections_.find(msg.remote_user_id);
    if (it == connections_.end() || it->second != connection) return;
  }
  // Handling failures here costs just this connection, which is retired as failed. Left to the
  // worker's own handler they would merely be logged, and the application would keep waiting.
  try {
    connection->ProcessIceWorkMsg(msg);
  } catch (const std::exception&) {
    SV_LOG_ERROR("ICE connection task failed");
    RetirePeerConnection(msg.remote_user_id, connection, kStatusFailed);
  } catch (...) {
    SV_LOG_ERROR("ICE connection task failed with an unknown exception");
    RetirePeerConnection(msg.remote_user_id, connection, kStatusFailed);
  }
}

void PeerConnection::QueueStatusLocked(int32_t status, const std::string& remote_user_id) {
  // The caller holds map_mutex_ exclusively and later drains the queue; until then nothing is
  // delivered.
  status_queue_.push_back(StatusEntry{status, remote_user_id});
}

void PeerConnection::DeliverQueuedStatuses() {
  // Delivers what DrainConnectionStatuses left in the queue when it returned early for the owner
  // of the direct-session mutex.
  MapLock lock(map_mutex_);
  DrainConnectionStatuses(lock);
}

void PeerConnection::DrainConnectionStatuses(MapLock& lock) {
  // Under the direct-session mutex the statuses wait for its release.
  if (draining_ || direct_lock_owner_.load() == std::this_thread::get_id()) return;
  // Lets one thread deliver at a time. Others, or a callback that calls back in, just append and
  // return; the running loop picks their entries up, which keeps the order.
  draining_ = true;
  while (!status_queue_.empty()) {
    // Taken out before unlocking, because the queue can change as soon as the lock is released.
    StatusEntry entry = std::move(status_queue_.front());
    status_queue_.pop_front();
    lock.unlock();
    if (callbacks_.on_connection_status) {
      try {
        callbacks_.on_connection_status(entry.status, entry.remote_user_id);
      } catch (...) {
        // Swallowed so the loop goes on; an escaping exception would leave draining_ set, and no
        // later status would be delivered.
        SV_LOG_ERROR("Connection status callback failed");
      }
    }
    // Locked again before the queue is tested, and the caller gets its lock back in the held
    // state.
    lock.lock();
  }
  draining_ = false;
}

// ---------------------------------------------------------------------------
// Observers

SignalStatus PeerConnection::GetSignalStatus() {
  std::lock_guard lock(signal_mutex_);
  return signal_status_;
}

std::string PeerConnection::BareUserId() {
  std::lock_guard lock(signal_mutex_);
  return bare_user_id_;
}

std::string PeerConnection::FullUserId() {
  std::lock_guard lock(signal_mutex_);
  return full_user_id_;
}

std::optional<std::string> PeerConnection::QueuedJoin() {
  std::lock_guard lock(signal_mutex_);
  return queued_join_;
}

size_t PeerConnection::PendingJoinCount() {
  std::lock_guard lock(signal_mutex_);
  return pending_joins_.size();
}

bool PeerConnection::HasReconnectToken() {
  std::lock_guard lock(credential_mutex_);
  return !credential_.token.empty();
}

size_t PeerConnection::ConnectionCount() {
  std::shared_lock lock(map_mutex_);
  return connections_.size();
}

std::shared_ptr<ConnectionInterface> PeerConnection::FindConnection(const std::string& remote_user_id) {
  std::shared_lock lock(map_mutex_);
  auto it = connections_.find(remote_user_id);
  // The returned pointer keeps the connection alive, but it may be retired as soon as the lock
  // ends; an unknown user gives null.
  return it == connections_.end() ? nullptr : it->second;
}

}  // namespace sorvane
