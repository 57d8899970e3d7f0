/*
 * Runs one WebRTC peer connection to a browser user, from ICE server selection through offer and
 * answer to sending media and data. Signalling work enters at ProcessIceWorkMsg, which tears down
 * the previous session, builds a new peer and transport, and feeds in answers and candidates. Init
 * must succeed first, because it prepares the configuration that each session copies and extends
 * with relays. Library callbacks share SharedState with the owner and act only while their
 * transport is the current one. The send methods pass frames on once both the peer and its
 * "data-stream" channel are up, and return -1 before that.
 */
#include "pc/data_channel_connection.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "common/remote_candidate.h"
#include "datachannel/rtc_log.h"
#include "ice/ice_server_resolver.h"
#include "media/video/encode/video_encoder_factory.h"
#include "pc/browser_data_channels.h"
#include "pc/connection_status.h"

namespace sorvane {
namespace {

// Caps the relay entries handed to one peer, counted after host names are expanded to addresses.
constexpr size_t kMaxRelayServers = 8;
// At most this many addresses are taken from each selected server, one per round.
constexpr size_t kRelayRounds = 4;
// Work handled like a join; no producer posts it today.
constexpr int32_t kRemoteRejoined = 7;

void ForwardLibraryLog(rtc::LogLevel level, std::string message) {
  switch (level) {
    case rtc::LogLevel::Fatal:
      SV_LOG_CRITICAL("{}", message);
      break;
    case rtc::LogLevel::Error:
      SV_LOG_ERROR("{}", message);
      break;
    case rtc::LogLevel::Warning:
      SV_LOG_WARN("{}", message);
      break;
    case rtc::LogLevel::Info:
      SV_LOG_INFO("{}", message);
      break;
    default:
      break;
  }
}

// Modes 1 and 4 take relays over either transport, 2 takes only UDP and 3 only TCP; any other
// value selects none. Modes 1 and 4 differ in ForcesRelay: 1 still allows direct paths, while 4
// does not.
bool SelectedByTurnMode(const IceServer& server, uint8_t turn_mode) {
  if (!server.relay) return false;
  switch (turn_mode) {
    case 1:
    case 4:
      return true;
    case 2:
      return !server.tcp;
    case 3:
      return server.tcp;
    default:
      return false;
  }
}

bool ForcesRelay(uint8_t turn_mode) { return turn_mode >= 2 && turn_mode <= 4; }

// An empty id on either side acts as a wildcard: "t1" matches "" and "t1" but not "t2".
bool SameTransmission(const std::string& a, const std::string& b) { return a.empty() || b.empty() || a == b; }

std::string Sdp(const rtc::Description& description) { return description.generateSdp("\r\n"); }

}  // namespace

// One stale relay makes the whole configuration stale, even a relay the TURN mode would not
// select. The expiry of non-relay servers is ignored, so a configuration with no relays depends on
// its own expiry alone.
bool BrowserIceCredentialsFresh(const ConnectionInfo& info, int64_t now_s) {
  if (!info.ice_configuration || !IsFreshExpiry(info.ice_configuration->expires, now_s)) return false;
  return std::all_of(info.ice_configuration->servers.begin(), info.ice_configuration->servers.end(),
                     [now_s](const IceServer& server) { return !server.relay || IsFreshExpiry(server.expires, now_s); });
}

// Expands the selected relays into one entry per address, interleaved so that each server gets a
// first address before any gets a second. With A resolving to a1, a2, a3 and B to b1, the list is
// a1, b1, a2, a3. Returns an empty list for stale credentials, for a mode that selects nothing, or
// when no name resolves.
std::vector<IceServer> BuildBrowserRelayList(
    const ConnectionInfo& info, int64_t now_s,
    const std::function<std::vector<std::string>(const std::string&)>& resolve) {
  std::vector<IceServer> list;
  if (!BrowserIceCredentialsFresh(info, now_s)) return list;
  std::vector<const IceServer*> selected;
  std::map<std::string, std::vector<std::string>> addresses;
  for (const IceServer& server : info.ice_configuration->servers) {
    if (!SelectedByTurnMode(server, info.turn_mode)) continue;
    selected.push_back(&server);
    // Servers that share a host, such as its UDP and TCP entries, reuse one lookup.
    if (!addresses.count(server.host)) addresses[server.host] = resolve(server.host);
  }
  for (size_t round = 0; round < kRelayRounds && list.size() < kMaxRelayServers; ++round) {
    for (const IceServer* server : selected) {
      const auto& resolved = addresses[server->host];
      // A host with fewer addresses, or none, sits out the remaining rounds without ending them
      // for the others.
      if (resolved.size() <= round) continue;
      IceServer entry = *server;
      entry.host = resolved[round];
      list.push_back(std::move(entry));
      // This leaves only the inner loop; the size test in the outer loop then ends the rounds.
      // Three servers with four addresses each give 3, 3 and then 2 entries.
      if (list.size() == kMaxRelayServers) break;
    }
  }
  return list;
}

std::shared_ptr<DataChannelTransport> DataChannelConnection::SharedState::Current() const {
  std::lock_guard lock(mutex);
  return transport;
}

// The weak pointer is locked before the mutex is taken, so if this turns out to be the last
// reference, the transport is destroyed after the mutex is released. An expired candidate is never
// current, even when no transport is set.
bool DataChannelConnection::SharedState::IsCurrent(const std::weak_ptr<DataChannelTransport>& candidate) const {
  auto held = candidate.lock();
  std::lock_guard lock(mutex);
  return held && held == transport;
}

// Runs the application's callback on the calling thread. Callers do not hold the mutex here, so a
// callback that leads back into Current() does not deadlock.
void DataChannelConnection::SharedState::Report(int32_t status) const {
  if (callbacks.on_status) callbacks.on_status(status);
}

void DataChannelConnection::SharedState::MarkConnected() {
  // The peer connecting and the data stream opening can both arrive here, possibly from different
  // threads. The exchange lets only the first one report; the flag must be cleared again before
  // another Connected can be reported.
  if (connected.exchange(true, std::memory_order_acq_rel)) return;
  SV_LOG_INFO("PeerConnection state: Connected");
  Report(kStatusConnected);
}

// Called when the data stream may have opened. The peer state handler makes the matching check
// when the peer connects, so the later of the two events completes the connection, whichever order
// they come in.
void DataChannelConnection::SharedState::CheckConnected(const std::weak_ptr<rtc::PeerConnection>& peer,
                                                        const std::weak_ptr<DataChannelTransport>& candidate) {
  auto owner = peer.lock();
  auto held = candidate.lock();
  if (!owner || !held || !IsCurrent(held)) return;
  if (owner->state() == rtc::PeerConnection::State::Connected && held->IsDataStreamOpen()) MarkConnected();
}

DataChannelConnection::DataChannelConnection(std::shared_ptr<SystemClock> clock,
                                             std::shared_ptr<SignalSender> sender,
                                             ConnectionInfo info, MediaStreamIds streams,
                                             ConnectionCallbacks callbacks, rtc::Configuration base)
    : clock_(std::move(clock)),
      sender_(std::move(sender)),
      info_(std::move(info)),
      streams_(std::move(streams)),
      callbacks_(std::move(callbacks)),
      base_(std::move(base)),
      configuration_(base_) {
  // Peer handlers reach the application through this copy, so they never need to capture the
  // connection object itself.
  state_->callbacks = callbacks_;
  rtc::InitLogger(rtc::LogLevel::Info, ForwardLibraryLog);
}

DataChannelConnection::~DataChannelConnection() { Destroy(); }

bool DataChannelConnection::CredentialsFresh() const {
  return BrowserIceCredentialsFresh(info_, CurrentUnixSeconds());
}

// Rebuilds the configuration from base_ each time, so a repeated call does not pile up servers.
// Only non-relay servers go in here; relays are resolved and added for each session, when their
// credentials are checked again. On failure the configuration is left as it was.
int32_t DataChannelConnection::Init() {
  if (!CredentialsFresh()) {
    SV_LOG_WARN("Browser connection refused: ICE configuration missing or expiring");
    return -1;
  }
  configuration_ = base_;
  configuration_.iceServers.clear();
  for (const IceServer& server : info_.ice_configuration->servers) {
    if (!server.relay) configuration_.iceServers.emplace_back(server.host, server.port);
  }
  if (ForcesRelay(info_.turn_mode)) configuration_.iceTransportPolicy = rtc::TransportPolicy::Relay;
  configuration_.enableIceTcp = true;
  // This connection makes its descriptions and starts gathering itself.
  configuration_.disableAutoNegotiation = true;
  configuration_.disableAutoGathering = true;
  return 0;
}

// Ends the current session but leaves the object reusable, since info_, streams_ and
// configuration_ stay. With nothing running it only clears state, so repeated calls do no harm.
int32_t DataChannelConnection::Destroy() {
  pending_.clear();
  transmission_id_.clear();
  std::shared_ptr<DataChannelTransport> transport;
  {
    std::lock_guard lock(state_->mutex);
    // Taking the transport out of the state first makes IsCurrent fail for the old peer's
    // handlers. The close below therefore does not report Closed to the application, and a
    // replaced session cannot disturb the status of the next one.
    transport.swap(state_->transport);
    state_->connected.store(false, std::memory_order_release);
  }
  auto peer = std::move(peer_);
  // Stop runs outside the mutex, so callbacks that need the state can still finish meanwhile.
  if (transport) transport->Stop();
  // Once close returns, no callback of the old peer runs any more.
  if (peer) peer->close();
  // Its SSRCs go back to the shared set with the sections that held them.
  offer_media_.reset();
  return 0;
}

// Gate shared by the send methods: null while not connected, which they turn into -1. The returned
// pointer keeps the transport alive for the whole call even if Destroy runs in parallel.
std::shared_ptr<DataChannelTransport> DataChannelConnection::Sending() const {
  if (!connected()) return nullptr;
  return state_->Current();
}

int32_t DataChannelConnection::SendVideoFrame(const SorvaneVideoFrame& frame, const char* label) {
  auto transport = Sending();
  if (!transport) return -1;
  // The return value says only that a transport took the frame, not that it was encoded or sent. A
  // null label is passed on as an empty one.
  transport->SendVideoFrame(&frame, label ? label : "");
  return 0;
}

int32_t DataChannelConnection::RequestKeyFrame(const char* label) {
  auto transport = Sending();
  if (!transport) return -1;
  transport->RequestKeyFrame(label ? label : "");
  return 0;
}

int32_t DataChannelConnection::RequestKeyFrames() {
  auto transport = Sending();
  if (!transport) return -1;
  transport->RequestKeyFrames();
  return 0;
}

// Browsers get no bitrate, pause or resolution control.
int32_t DataChannelConnection::UpdateVideoBitrateLimit(int32_t) { return -1; }
int32_t DataChannelConnection::SetVideoSendPaused(bool) { return -1; }
int32_t DataChannelConnection::SetAudioSendPaused(bool) { return -1; }
int32_t DataChannelConnection::UpdateVideoResolution(int32_t, int32_t) { return -1; }

int32_t DataChannelConnection::UpdateVideoSettings(SorvaneVideoQuality quality, int32_t frame_rate,
                                                   SorvaneVideoDegradationPreference preference) {
  auto transport = Sending();
  if (!transport) return -1;
  return transport->UpdateVideoSettings(quality, frame_rate, preference);
}

int32_t DataChannelConnection::SendAudioFrame(const SorvaneAudioFrame& frame, const char* label) {
  auto transport = Sending();
  if (!transport) return -1;
  return transport->SendAudioFrame(&frame, label ? label : "");
}

int32_t DataChannelConnection::SendDataFrame(const uint8_t* data, size_t size, const char* label) {
  auto transport = Sending();
  if (!transport) return -1;
  return transport->SendDataFrame(data, size, label ? label : "");
}

// Reliability belongs to the channel that carries the label.
int32_t DataChannelConnection::SendReliableDataFrame(const uint8_t* data, size_t size, const char* label) {
  return SendDataFrame(data, size, label);
}

int32_t DataChannelConnection::FlushReliableData(std::chrono::steady_clock::time_point) {
  // Browser channels give no delivery confirmation to wait for, so a flush
  // passes browser users by like connections that are not up.
  return SORVANE_FLUSH_NOT_CONNECTED;
}

void DataChannelConnection::SendSignal(const std::string& type, const std::string& transmission_id,
                                       const std::string& remote_user_id, const rtc::Description& description) {
  const nlohmann::json message = {{"type", type},
                                  {"transmission_id", transmission_id},
                                  {"user_id", info_.local_user_id},
                                  {"remote_user_id", remote_user_id},
                                  {"sdp", Sdp(description)}};
  // Without a sender the message is dropped silently.
  if (sender_) sender_->Send(message.dump());
}

void DataChannelConnection::InstallCallbacks(const std::shared_ptr<rtc::PeerConnection>& peer,
                                             const std::shared_ptr<DataChannelTransport>& transport) {
  // The peer owns these handlers; they hold it, the sender and the state weakly.
  std::weak_ptr<rtc::PeerConnection> weak_peer = peer;
  std::weak_ptr<DataChannelTransport> weak_transport = transport;
  std::weak_ptr<SharedState> weak_state = state_;
  std::weak_ptr<SignalSender> weak_sender = sender_;
  peer->onIceStateChange([weak_state, weak_transport](rtc::PeerConnection::IceState ice) {
    // Connected and Completed both mean a candidate pair works, so the route is reported for each
    // of them.
    if (ice != rtc::PeerConnection::IceState::Connected && ice != rtc::PeerConnection::IceState::Completed) return;
    auto state = weak_state.lock();
    if (!state || !state->IsCurrent(weak_transport)) return;
    if (auto owner = weak_transport.lock()) owner->ReportRoute();
  });
  // Deliberately empty: descriptions go out through SendSignal, at a point the negotiation code
  // chooses.
  peer->onLocalDescription([](rtc::Description) {});
  // The ids are copied into the handler, so candidates carry the session they were gathered for
  // even after Destroy has cleared transmission_id_.
  peer->onLocalCandidate([weak_peer, weak_sender, transmission_id = transmission_id_,
                          local = info_.local_user_id, remote = transport->remote_user_id()](rtc::Candidate candidate) {
    nlohmann::json message = {{"type", "new_candidate_mid"},   {"transmission_id", transmission_id},
                              {"user_id", local},             {"remote_user_id", remote},
                              {"candidate", candidate.candidate()}, {"mid", candidate.mid()}};
    if (auto owner = weak_peer.lock()) {
      if (auto local_description = owner->localDescription()) {
        // The ufrag ties the candidate to one ICE session, so the receiver can discard it after a
        // change. The key is left out while there is no local description, and is empty when the
        // description has no ufrag.
        message["ufrag"] = local_description->iceUfrag().value_or("");
      }
    }
    if (auto sender = weak_sender.lock()) sender->Send(message.dump());
  });
  peer->onStateChange([weak_state, weak_transport](rtc::PeerConnection::State pc_state) {
    auto state = weak_state.lock();
    if (!state || !state->IsCurrent(weak_transport)) return;
    using State = rtc::PeerConnection::State;
    switch (pc_state) {
      case State::New:
        SV_LOG_INFO("PeerConnection state: New");
        state->Report(kStatusConnecting);
        return;
      case State::Connecting:
        // Clearing the flag stops sending during a reconnect and lets MarkConnected report again
        // once the link is back.
        state->connected.store(false, std::memory_order_release);
        SV_LOG_INFO("PeerConnection state: Checking");
        state->Report(kStatusConnecting);
        return;
      case State::Connected:
        // A connected peer alone is not reported. If the data stream is still closed, the
        // channel's own callback calls CheckConnected later.
        if (auto owner = weak_transport.lock(); owner && owner->IsDataStreamOpen()) state->MarkConnected();
        return;
      case State::Disconnected:
        state->connected.store(false, std::memory_order_release);
        SV_LOG_INFO("PeerConnection state: Disconnected");
        state->Report(kStatusDisconnected);
        return;
      case State::Failed:
        state->connected.store(false, std::memory_order_release);
        SV_LOG_ERROR("PeerConnection state: Failed");
        state->Report(kStatusFailed);
        return;
      case State::Closed:
        state->connected.store(false, std::memory_order_release);
        SV_LOG_INFO("PeerConnection state: Closed");
        state->Report(kStatusClosed);
        return;
    }
    SV_LOG_CRITICAL("PeerConnection state: Unknown");
    state->Report(kStatusFailed);
  });
  peer->onGatheringStateChange([](rtc::PeerConnection::GatheringState gathering) {
    switch (gathering) {
      case rtc::PeerConnection::GatheringState::New:
        SV_LOG_INFO("Gathering state: New");
        break;
      case rtc::PeerConnection::GatheringState::InProgress:
        SV_LOG_INFO("Gathering state: InProgress");
        break;
      case rtc::PeerConnection::GatheringState::Complete:
        SV_LOG_INFO("Gathering state: Complete");
        break;
    }
  });
}

// Adds one track per media section and registers it with the transport under the same label. The
// SSRC in the description and in the Stream must be the same one, as that is how the browser
// matches packets to the section. This has to run before the offer is made, or the sections would
// be missing from it.
void DataChannelConnection::AddOfferMedia(const std::shared_ptr<rtc::PeerConnection>& peer,
                                          const std::shared_ptr<DataChannelTransport>& transport,
                                          BrowserOfferMedia& media) {
  for (const auto& section : media.video()) {
    auto track = peer->addTrack(MakeBrowserVideoSection(section.label, section.ssrc, media.format()));
    track->onOpen([label = section.label] { SV_LOG_INFO("Video stream {} opened", label); });
    transport->AddVideoStream(section.label, std::make_shared<Stream>(track, section.ssrc));
  }
  if (const auto& section = media.audio()) {
    auto track = peer->addTrack(MakeBrowserAudioSection(section->label, section->ssrc));
    track->setMediaHandler(MakeBrowserAudioChain(section->ssrc));
    track->onOpen([label = section->label] { SV_LOG_INFO("Audio stream {} opened", label); });
    const auto& audio = streams_.audio_streams.front();
    transport->AddAudioStream(section->label, std::make_shared<Stream>(track, section->ssrc), audio.flag ? 1 : 0);
  }
}

// Builds a session and makes it current. An offerer gets tracks, data channels and a sent offer;
// an answerer gets only the peer and transport, and the caller finishes the negotiation. Returns
// null after reporting Failed when no usable ICE servers exist; later errors are thrown after
// cleanup.
std::shared_ptr<DataChannelTransport> DataChannelConnection::CreateDataChannelConnection(
    bool offerer, const std::string& transmission_id, const std::string& remote_user_id) {
  offerer_ = offerer;
  transmission_id_ = transmission_id;
  rtc::Configuration configuration = configuration_;
  // One timestamp serves both the relay list and the check after it, so the two cannot disagree at
  // the moment of expiry.
  const int64_t now_s = CurrentUnixSeconds();
  const auto relays = BuildBrowserRelayList(info_, now_s, ResolveTurnServerAddresses);
  // An empty relay list is fatal only when the mode forces relaying. Mode 3 with only UDP relays
  // fails here, while mode 1 goes on with direct paths.
  if (!BrowserIceCredentialsFresh(info_, now_s) || (ForcesRelay(info_.turn_mode) && relays.empty())) {
    SV_LOG_WARN("Browser connection has no usable ICE servers for TURN mode {}", TurnModeName(info_.turn_mode));
    state_->Report(kStatusFailed);
    return nullptr;
  }
  for (const IceServer& relay : relays) {
    configuration.iceServers.emplace_back(relay.host, relay.port, relay.username, relay.credential,
                                          relay.tcp ? rtc::IceServer::RelayType::TurnTcp
                                                    : rtc::IceServer::RelayType::TurnUdp);
  }
  auto peer = std::make_shared<rtc::PeerConnection>(configuration);
  auto transport = DataChannelTransport::Create(clock_, peer, info_.local_user_id, remote_user_id, offerer,
                                                callbacks_.on_route);
  {
    std::lock_guard lock(state_->mutex);
    // The transport must be current before the handlers are installed, because they ignore events
    // from a transport that is not.
    state_->transport = transport;
  }
  peer_ = peer;
  try {
    InstallCallbacks(peer, transport);
    transport->InitVideoSettings(info_.video_quality, info_.video_frame_rate, info_.video_content_type,
                                 info_.degradation_preference, info_.desktop_realtime_rate_control);
    if (!offerer) return transport;
    auto format = static_cast<BrowserVideoFormat>(info_.video_codec);
    // H265 is kept only with hardware acceleration on, at least one video label and a hardware
    // encoder present; if any of these is missing, the offer uses H264.
    if (format == BrowserVideoFormat::kH265 &&
        !(info_.hardware_acceleration && !streams_.video_labels.empty() && HasHardwareVideoEncoder(kVideoCodecH265))) {
      format = BrowserVideoFormat::kH264;
    }
    std::vector<std::string> audio_labels;
    for (const auto& audio : streams_.audio_streams) audio_labels.push_back(audio.label);
    offer_media_ = std::make_unique<BrowserOfferMedia>(streams_.video_labels, audio_labels, format);
    AddOfferMedia(peer, transport, *offer_media_);
    std::weak_ptr<SharedState> weak_state = state_;
    std::weak_ptr<DataChannelTransport> weak_transport = transport;
    std::weak_ptr<rtc::PeerConnection> weak_peer = peer;
    // The control channel must exist before the local description is made, so that the offer has a
    // data section. Its callback covers the case where the peer connects before the channel opens.
    auto control = AddData(peer, remote_user_id, callbacks_, transport, [weak_state, weak_transport, weak_peer] {
      if (auto state = weak_state.lock()) state->CheckConnected(weak_peer, weak_transport);
    });
    transport->AddDataChannel(DataChannelTransport::kDataStreamLabel, control);
    AddBrowserDataLabels(peer, control, streams_.data_streams, remote_user_id, callbacks_, transport);
    peer->setLocalDescription();
    const auto local = peer->localDescription();
    if (!local) throw std::runtime_error("No local description after making the offer");
    if (sender_) {
      // The offer goes out before gathering starts, so no candidate is sent ahead of the
      // description it belongs to.
      SendSignal("offer", transmission_id, remote_user_id, *local);
      peer->gatherLocalCandidates();
    }
    return transport;
  } catch (...) {
    // A transport still under construction does not stay.
    {
      std::lock_guard lock(state_->mutex);
      // Only this attempt's transport is cleared, and before Stop and close, so the failed peer's
      // last events are not reported.
      if (state_->transport == transport) state_->transport.reset();
    }
    transport->Stop();
    peer->close();
    peer_.reset();
    offer_media_.reset();
    throw;
  }
}

void DataChannelConnection::ProcessIceWorkMsg(const IceWorkMsg& msg) {
  // A message may leave out the transmission id, but when info_ names a remote user, the message
  // must name the same one.
  if (!SameTransmission(info_.transmission_id, msg.transmission_id) ||
      (!info_.remote_user_id.empty() && info_.remote_user_id != msg.remote_user_id)) {
    SV_LOG_WARN("Ignoring DataChannel ICE message for another connection");
    return;
  }
  const bool creates = msg.kind == IceWorkMsg::kRemoteJoined || msg.kind == IceWorkMsg::kRemoteOffer ||
                       msg.kind == kRemoteRejoined;
  // Only messages that start a session need fresh credentials. Answers and candidates for a
  // running session still pass after expiry.
  if (creates && !CredentialsFresh()) {
    SV_LOG_WARN("ICE credentials expired before data connection creation");
    state_->Report(kStatusFailed);
    return;
  }
  // A new session replaces the old one; candidates already here survive it.
  auto replace = [this] {
    // Destroy empties pending_, so the queue is moved out and put back around it.
    auto pending = std::move(pending_);
    Destroy();
    pending_ = std::move(pending);
  };
  switch (msg.kind) {
    case IceWorkMsg::kRemoteJoined:
    case kRemoteRejoined:
      SV_LOG_INFO("Remote user joined transmission");
      SV_LOG_INFO("Create remote transmission");
      replace();
      CreateDataChannelConnection(true, msg.transmission_id, msg.remote_user_id);
      return;
    case IceWorkMsg::kRemoteOffer: {
      SV_LOG_INFO("Received remote offer");
      replace();
      auto transport = CreateDataChannelConnection(false, msg.transmission_id, msg.remote_user_id);
      // The failure has already been reported by the time null comes back.
      if (!transport) return;
      auto peer = peer_;
      rtc::Description offer(msg.sdp, rtc::Description::Type::Offer, rtc::Description::Role::ActPass);
      std::weak_ptr<DataChannelTransport> weak = transport;
      std::weak_ptr<SharedState> weak_state = state_;
      std::weak_ptr<rtc::PeerConnection> weak_peer = peer;
      // Installed before the remote description is applied, so that no channel the browser opens
      // is missed.
      peer->onDataChannel([weak, weak_state, weak_peer](std::shared_ptr<rtc::DataChannel> channel) {
        if (!channel) return;
        const bool data_stream = channel->label() == DataChannelTransport::kDataStreamLabel;
        OnBrowserDataChannel(std::move(channel), weak);
        // The browser's channels open once the peer is connected, so its
        // "data-stream" completes the connection rather than waiting before it.
        if (auto state = weak_state.lock(); state && data_stream) state->CheckConnected(weak_peer, weak);
      });
      peer->setRemoteDescription(offer);
      // This must follow setRemoteDescription: without a remote description, the candidates would
      // just be queued again.
      ApplyPendingCandidates();
      peer->setLocalDescription();
      const auto local = peer->localDescription();
      if (!local) throw std::runtime_error("No local description after making the answer");
      SendSignal("answer", msg.transmission_id, msg.remote_user_id, *local);
      peer->gatherLocalCandidates();
      return;
    }
    case IceWorkMsg::kRemoteAnswer: {
      auto transport = state_->Current();
      if (!transport || !peer_) return;
      // The earlier check compares with info_, whose id may be empty; this one compares with the
      // id of the session actually running.
      if (!msg.transmission_id.empty() && msg.transmission_id != transmission_id_) return;
      const rtc::Description answer(msg.sdp, rtc::Description::Type::Answer);
      // Drops a repeated or late answer: once the first is applied, the peer has left
      // HaveLocalOffer, and applying another would be an error.
      if (peer_->signalingState() != rtc::PeerConnection::SignalingState::HaveLocalOffer) return;
      transport->ConfigureVideoFromAnswer(answer, info_.hardware_acceleration);
      peer_->setRemoteDescription(answer);
      ApplyPendingCandidates();
      // Gathering normally began with the offer; this starts it if it has not.
      if (peer_->gatheringState() == rtc::PeerConnection::GatheringState::New) peer_->gatherLocalCandidates();
      return;
    }
    case IceWorkMsg::kRemoteCandidate:
    case IceWorkMsg::kRemoteCandidateWithMid:
      ApplyRemoteIceCandidate(msg);
      return;
    default:
      return;
  }
}

void DataChannelConnection::ApplyPendingCandidates() {
  // The queue is emptied before the loop, because ApplyRemoteIceCandidate may append to pending_
  // while the entries are being walked.
  auto pending = std::move(pending_);
  pending_.clear();
  for (const auto& msg : pending) ApplyRemoteIceCandidate(msg);
}

// Adds the candidate at once if the peer has a remote description, otherwise queues it. Candidates
// can arrive before the offer or answer they belong to. Queued ones pass through here again later,
// so the checks are repeated against the session that then exists.
void DataChannelConnection::ApplyRemoteIceCandidate(const IceWorkMsg& msg) {
  const bool with_mid = msg.kind == IceWorkMsg::kRemoteCandidateWithMid;
  const CandidateCheck check = ValidateRemoteCandidate(with_mid ? msg.mid_candidate : msg.candidate, msg.ufrag);
  if (!check.accepted) {
    SV_LOG_WARN("Reject malformed DataChannel ICE candidate");
    return;
  }
  if (check.line.empty()) return;
  // A candidate queued for "t1" is dropped here once the session is "t2". Before any session
  // exists transmission_id_ is empty, and the candidate is kept.
  if (!transmission_id_.empty() && !msg.transmission_id.empty() && transmission_id_ != msg.transmission_id) return;
  const std::string mid = with_mid ? msg.mid : std::string();
  const auto remote = peer_ && state_->Current() ? peer_->remoteDescription() : std::nullopt;
  if (remote) {
    // A different ufrag means the candidate belongs to another ICE session. One without a ufrag is
    // let through, as there is nothing to compare.
    if (!check.ufrag.empty() && remote->iceUfrag() != check.ufrag) return;
    try {
      peer_->addRemoteCandidate(rtc::Candidate(check.line, mid));
    } catch (const std::exception& error) {
      // A candidate the library rejects is logged and skipped, so the rest of the queue is still
      // applied.
      SV_LOG_WARN("Could not add DataChannel ICE candidate: {}", error.what());
    }
    return;
  }
  // Entries are stored with the checked line, ufrag and mid, so comparing against those same
  // values finds duplicates even if the raw text differed. The same line under another mid or
  // transmission counts as a new entry.
  const bool queued = std::any_of(pending_.begin(), pending_.end(), [&](const IceWorkMsg& entry) {
    const auto& entry_text = entry.kind == IceWorkMsg::kRemoteCandidateWithMid ? entry.mid_candidate : entry.candidate;
    return entry_text == check.line && entry.ufrag == check.ufrag && entry.mid == mid &&
           entry.transmission_id == msg.transmission_id;
  });
  if (queued) return;
  // When the queue is full the new candidate is dropped and the earlier ones stay.
  if (pending_.size() >= kMaxPendingBrowserCandidates) {
    SV_LOG_WARN("DataChannel ICE candidate queue limit reached");
    return;
  }
  IceWorkMsg entry = msg;
  (with_mid ? entry.mid_candidate : entry.candidate) = check.line;
  entry.ufrag = check.ufrag;
  entry.mid = mid;
  // A waiting entry keeps no link to the connection the message came with.
  entry.connection.reset();
  pending_.push_back(std::move(entry));
}

}  // namespace sorvane
