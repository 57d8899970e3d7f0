/*
 * Runs one peer-to-peer media session, tying together an ICE agent, a controller for the media
 * streams, a demuxer for received packets and a signalling channel. InitIceTransmission builds the
 * agent and controller; descriptions and candidates then leave through the signal sender, and the
 * agent's callbacks report connection, DTLS and packets. Received bytes go through the demuxer
 * back into this object and on to the controller, while application sends go to the controller
 * once ICE is connected. Flags such as closing_ and ice_connected_ are shared between agent
 * callbacks and other callers, and two mutexes guard route data and local candidate signalling.
 */
#include "transport/ice_transport.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/direct_address.h"
#include "common/logger.h"
#include "common/remote_candidate.h"
#include "common/ssrc_allocator.h"
#include "ice/direct_link_check.h"
#include "ice/sdp_attributes.h"
#include "transport/ice_transport_route.h"
#include "transport/sdp_capability_probes.h"

namespace sorvane {
namespace {

constexpr size_t kMaxQueuedRemoteCandidates = 256;
constexpr size_t kMaxRemoteDescriptionBytes = 64 * 1024;
// These match libnice's NiceComponentState values for disconnected, ready and failed.
constexpr int32_t kStateDisconnected = 0;
constexpr int32_t kStateReady = 4;
constexpr int32_t kStateFailed = 5;
// Codes handed to the direct-session error callback: 4 when the peer's description lacks full SRTP
// protection, 5 when the handshake ended without ready keys, 6 when the local description or a
// local candidate is refused.
constexpr int32_t kDirectErrorSrtp = 4;
constexpr int32_t kDirectErrorSrtpNotReady = 5;
constexpr int32_t kDirectErrorDescription = 6;

// A rate outside the list is replaced, not rounded: 90 becomes 60, and so does 0.
int32_t ValidFrameRate(int32_t fps) {
  switch (fps) {
    case 30:
    case 60:
    case 120:
    case 144:
    case 160:
      return fps;
    default:
      return 60;
  }
}

// The candidate's address equals the direct address, port aside (IPv6 also by zone).
bool MatchesDirectAddress(const NiceCandidate& candidate, const DirectAddress& direct) {
  const NiceAddress& address = candidate.addr;
  if (direct.kind == DirectAddressKind::kIpv4) {
    if (nice_address_ip_version(&address) != 4) return false;
    return std::memcmp(&address.s.ip4.sin_addr, direct.bytes.data(), 4) == 0;
  }
  if (nice_address_ip_version(&address) != 6) return false;
  if (std::memcmp(&address.s.ip6.sin6_addr, direct.bytes.data(), 16) != 0) return false;
  // A link-local IPv6 address may exist on several interfaces at once, so equal bytes do not prove
  // the same link; the scope id has to agree as well. For other addresses the zone is ignored.
  return !direct.IsLinkLocal() || address.s.ip6.sin6_scope_id == direct.zone;
}

}  // namespace

IceTransport::IceTransport(std::shared_ptr<SystemClock> clock, bool offerer, std::string transmission_id,
                           std::string user_id, std::string remote_user_id, std::shared_ptr<SignalSender> signal_sender,
                           StateCallback state_callback, void* user_data, IceTransportEnvironment environment)
    : clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      offerer_(offerer),
      transmission_id_(std::move(transmission_id)),
      user_id_(std::move(user_id)),
      remote_user_id_(std::move(remote_user_id)),
      signal_sender_(std::move(signal_sender)),
      state_callback_(std::move(state_callback)),
      user_data_(user_data),
      environment_(std::move(environment)),
      local_ssrc_(GenerateUniqueSsrc()),
      demuxer_(clock_, this) {
  // Audio and data protection starts as false since it depends on the peer's capability, which
  // NegotiateSrtp reads from the remote description.
  demuxer_.SetSrtp(settings_.srtp_enabled != 0, false);
}

IceTransport::~IceTransport() {
  // Set first so that callbacks still arriving during teardown can return early. Statistics stop
  // before the agent because their callback sends through it, and the controller is destroyed
  // between BeginStop and Stop, the same order DestroyIceTransmission uses.
  closing_ = true;
  if (statistics_) statistics_->Stop();
  if (agent_) {
    // The agent thread calls into this object; it must be gone first.
    agent_->BeginStop();
    if (controller_) controller_->Destroy();
    agent_->Stop();
  } else if (controller_) {
    controller_->Destroy();
  }
  // Gives back the SSRC that the constructor took from GenerateUniqueSsrc.
  ReleaseSsrc(local_ssrc_);
  statistics_.reset();
  controller_.reset();
}

// Call this before InitIceTransmission, which copies settings into the agent and the controller; a
// later call changes only what is still read from settings_, such as the payload type lists. The
// frame rate is normalised here, so the controller receives a listed value.
int32_t IceTransport::SetParameters(const IceTransportSettings& settings) {
  settings_ = settings;
  settings_.frame_rate = ValidFrameRate(settings.frame_rate);
  data_payload_types_ = {kDataPayloadType};
  demuxer_.SetSrtp(settings_.srtp_enabled != 0, audio_data_srtp_.load());
  return 0;
}

int32_t IceTransport::AddLocalVideoStream(const std::string& label) {
  local_video_labels_.push_back(label);
  return 0;
}

int32_t IceTransport::AddLocalAudioStream(const std::string& label, int32_t music_mode) {
  local_audio_streams_.emplace_back(label, music_mode);
  return 0;
}

int32_t IceTransport::AddLocalDataStream(const std::string& label, bool reliable) {
  local_data_streams_[label] = reliable;
  return 0;
}

// Works once per object: agent_ stays set afterwards, even when CreateIceAgent fails, so a second
// call returns -1. The expiry checks come before anything is built, so a stale configuration
// leaves no agent behind.
int32_t IceTransport::InitIceTransmission(const IceServerConfiguration& configuration) {
  if (agent_) return -1;
  // Direct sessions skip the expiry checks. Otherwise the configuration itself has to be fresh,
  // and so does a relay server with its own expiry; an expiry of 0 on a relay leaves only the
  // configuration's to count.
  if (!direct_mode()) {
    const int64_t now = environment_.now_unix_s ? environment_.now_unix_s() : CurrentUnixSeconds();
    if (!IsFreshExpiry(configuration.expires, now)) return -1;
    for (const IceServer& server : configuration.servers) {
      if (server.relay && server.expires != 0 && !IsFreshExpiry(server.expires, now)) return -1;
    }
  }
  // The agent checks credential expiry again: on the same clock.
  auto agent_environment = environment_.agent;
  if (!agent_environment.now_unix_s) agent_environment.now_unix_s = environment_.now_unix_s;
  agent_ = std::make_shared<IceAgent>(offerer_, settings_.trickle_ice != 0, settings_.reliable_mode != 0,
                                      settings_.turn_mode, settings_.srtp_enabled != 0, configuration, traversal_,
                                      std::move(agent_environment));
  statistics_ = std::make_shared<IOStatistics>(
      [this](const IOStatistics::NetTrafficStats& traffic) { OnTrafficStats(traffic); });
  agent_->SetDirectErrorCallback(direct_error_callback_);

  // Made before the agent thread starts, so the agent callbacks only ever
  // see a controller that is in place.
  IceTransportControllerConfig config;
  config.clock = clock_;
  config.ice_agent = agent_;
  config.io_statistics = statistics_;
  config.srtp_enabled = settings_.srtp_enabled != 0;
  config.video_quality = settings_.video_quality;
  config.frame_rate = settings_.frame_rate;
  config.content_type = settings_.content_type;
  config.degradation_preference = settings_.degradation_preference;
  config.direct_start_bitrate_bps = settings_.direct_start_bitrate_bps;
  config.relay_start_bitrate_bps = settings_.relay_start_bitrate_bps;
  config.disable_receiver_padding_probing = settings_.disable_receiver_padding_probing != 0;
  config.realtime_rate_control = settings_.desktop_realtime_rate_control != 0;
  config.channel_factory = environment_.channel_factory;
  controller_ = std::make_shared<IceTransportController>(std::move(config));

  const int result = agent_->CreateIceAgent(&OnIceStateChangeStatic, &OnNewLocalCandidateStatic,
                                            &OnGatheringDoneStatic, &OnNewSelectedPairStatic,
                                            &OnReceiveBufferStatic, &OnDtlsHandshakeDoneStatic, this);
  if (result != 0) {
    SV_LOG_ERROR("ICE agent initialization failed; aborting transmission");
    return result;
  }
  return 0;
}

// Agent callbacks: move the user data into place and call the member.

void IceTransport::OnIceStateChangeStatic(NiceAgent*, guint stream_id, guint component, guint state, gpointer data) {
  if (data) static_cast<IceTransport*>(data)->OnIceStateChange(stream_id, component, state);
}

void IceTransport::OnNewLocalCandidateStatic(NiceAgent* agent, NiceCandidate* candidate, gpointer data) {
  if (data) static_cast<IceTransport*>(data)->OnNewLocalCandidate(agent, candidate);
}

void IceTransport::OnGatheringDoneStatic(NiceAgent* agent, guint stream_id, gpointer data) {
  if (data) static_cast<IceTransport*>(data)->OnGatheringDone(agent, stream_id);
}

void IceTransport::OnNewSelectedPairStatic(NiceAgent* agent, guint stream_id, guint component, const char*,
                                           const char*, gpointer data) {
  if (data) static_cast<IceTransport*>(data)->OnNewSelectedPair(agent, stream_id, component);
}

void IceTransport::OnReceiveBufferStatic(NiceAgent*, guint stream_id, guint component, guint length, gchar* bytes,
                                         const NiceAddress* from, gpointer data) {
  if (data) static_cast<IceTransport*>(data)->OnReceiveBuffer(stream_id, component, length, bytes, from);
}

void IceTransport::OnDtlsHandshakeDoneStatic(gpointer data) {
  if (data) static_cast<IceTransport*>(data)->OnDtlsHandshakeDone();
}

std::string IceTransport::StateName(int32_t state) const {
  return nice_component_state_to_string(static_cast<NiceComponentState>(state));
}

void IceTransport::ReportState(const std::string& state) {
  if (state_callback_) state_callback_(state, remote_user_id_);
}

// Turns agent states into the connected flag that gates the send methods. The exchange returns the
// old value, so the controller hears about a change and not about each repeated state. The state
// text goes to the application after the controller has been told.
void IceTransport::OnIceStateChange(guint, guint, guint state) {
  if (closing_.load()) return;
  const auto value = static_cast<int32_t>(state);
  SV_LOG_INFO("ICE state change: {}", StateName(value));
  ice_state_ = value;
  if (value == kStateDisconnected || value == kStateFailed) {
    if (ice_connected_.exchange(false) && controller_) controller_->SetIceConnected(false);
  } else if (value == kStateReady) {
    const bool was_connected = ice_connected_.exchange(true);
    if (agent_) agent_->StartDtls(offerer_);
    if (!was_connected) {
      // Statistics start once in the object's life; a lost and regained connection finds the flag
      // already set.
      if (statistics_ && !statistics_started_.exchange(true)) statistics_->Start();
      if (controller_) {
        controller_->SetIceConnected(true);
        // DTLS does not run again on a pair that returns: SRTP is ready
        // again on the verified session's keys, its streams' sessions kept.
        if (agent_ && agent_->dtls_verified() && settings_.srtp_enabled && !controller_->srtp_ready()) {
          OnDtlsHandshakeDone();
        }
      }
    }
  } else if (ice_connected_.load()) {
    // Intermediate states on a live session leave ice_connected_ true, so sends go on during a
    // recheck; disconnected or failed clears it.
    SV_LOG_INFO("ICE recheck entered [{}]; retaining established media path", StateName(value));
  }
  ReportState(StateName(value));
}

// Without a signal sender the message is dropped and 0 returned, so callers see success. The
// fragment lets the receiver tell candidates of one ICE generation from another's, the check
// AddRemoteCandidate makes on this side.
int IceTransport::SendSignal(const std::string& type, const std::string& sdp, bool with_ufrag) {
  if (!signal_sender_) return 0;
  nlohmann::json message;
  message["type"] = type;
  message["transmission_id"] = transmission_id_;
  message["user_id"] = user_id_;
  message["remote_user_id"] = remote_user_id_;
  message["sdp"] = sdp;
  if (with_ufrag) message["ufrag"] = local_ufrag_;
  return signal_sender_->Send(message.dump());
}

int32_t IceTransport::SendOffer() { return SendDescription(true); }

int32_t IceTransport::SendAnswer() { return SendDescription(false); }

// Builds the description in layers: the agent's ICE text, then the media sections with their
// SSRCs, then DTLS and SRTP lines. Building media also adds the send channels to the controller,
// so this does more than format text. An answer needs the payload types negotiated from the remote
// description, so SetRemoteSdp has to come first.
int32_t IceTransport::SendDescription(bool offer) {
  if (!agent_) return -1;
  local_description_ = agent_->GenerateLocalSdp();
  // Trickled candidates carry this fragment, so one signalled before this point goes out without
  // the fragment of this description.
  local_ufrag_ = ParseIceUfragFromSdp(local_description_);
  if (offer) {
    BuildOfferMedia();
  } else {
    BuildAnswerMedia();
  }
  if (settings_.srtp_enabled) local_description_ = agent_->AppendDtlsSdpAttributes(local_description_);
  AppendAudioDataSrtpAttribute();
  if (direct_mode()) {
    // Checked on the finished text, after the last line is appended and before anything is sent. A
    // direct session with no checker installed is refused too, with error 6.
    const bool accepted = environment_.direct_sdp_check &&
                          environment_.direct_sdp_check(local_description_, traversal_.local_direct_address);
    if (!accepted) {
      if (direct_error_callback_) direct_error_callback_(kDirectErrorDescription);
      return -1;
    }
  }
  if (signal_sender_) {
    SendSignal(offer ? "offer" : "answer", local_description_, false);
    SV_LOG_INFO(offer ? "Sending offer" : "Sending answer");
  }
  return 0;
}

// Registers the local streams with the controller, which hands out the SSRCs, and renders them as
// SDP lines. A reliable data stream with SSRC 1234 and label "chat" gives "a=ssrc:1234 name:chat"
// followed by "a=x-reliable-data:1234 1". Without a controller the blocks are empty and nothing is
// registered.
LocalSsrcBlocks IceTransport::AppendLocalSsrcLines(bool rtx) {
  LocalSsrcBlocks blocks;
  if (!controller_) return blocks;
  for (const std::string& label : local_video_labels_) {
    const uint32_t ssrc = controller_->AddVideoSendChannel(label);
    local_video_ssrcs_[label] = ssrc;
    if (rtx) {
      blocks.video += FormatVideoSsrcLines(label, ssrc, controller_->GetSendRtxSsrc(label));
    } else {
      blocks.video += "a=ssrc:" + std::to_string(ssrc) + " name:" + label + "\n";
    }
  }
  for (const auto& [label, music] : local_audio_streams_) {
    const uint32_t ssrc = controller_->AddAudioSendChannel(label, music != 0);
    local_audio_ssrcs_[label] = ssrc;
    blocks.audio += "a=ssrc:" + std::to_string(ssrc) + " name:" + label + "\n";
  }
  for (const auto& [label, reliable] : local_data_streams_) {
    const uint32_t ssrc = controller_->AddDataSendChannel(label, reliable);
    local_data_ssrcs_[label] = ssrc;
    blocks.data += "a=ssrc:" + std::to_string(ssrc) + " name:" + label + "\n";
    blocks.data += "a=x-reliable-data:" + std::to_string(ssrc) + (reliable ? " 1\n" : " 0\n");
  }
  demuxer_.SetLocalDataSsrcs(local_data_ssrcs_);
  return blocks;
}

int32_t IceTransport::BuildOfferMedia() {
  // The offer proposes one id for both directions; the answer's ids replace these in
  // GetRemoteCapabilities.
  video_ids_ = AbsSendTimeIds{kOfferedAbsSendTimeId, kOfferedAbsSendTimeId};
  audio_ids_ = AbsSendTimeIds{kOfferedAbsSendTimeId, kOfferedAbsSendTimeId};
  const LocalSsrcBlocks ssrc = AppendLocalSsrcLines(true);
  OfferMediaInput input;
  input.video_payload_types = settings_.video_payload_types;
  input.preferred_video_payload_type = settings_.preferred_video_payload_type;
  input.video_ids = *video_ids_;
  input.audio_ids = *audio_ids_;
  WriteOfferMedia(local_description_, input, ssrc);
  return 0;
}

int32_t IceTransport::BuildAnswerMedia() {
  const std::string video_section = ExtractMediaSection(remote_description_, "video");
  AnswerMediaInput input;
  input.video_payload_type = video_payload_type_;
  input.audio_payload_type = audio_payload_type_;
  input.data_payload_type = data_payload_type_;
  input.feedback = ParseRemoteVideoFeedback(video_section, video_payload_type_);
  input.offer_has_fec = SdpHasRsFec(video_section);
  input.video_ids = video_ids_;
  input.audio_ids = audio_ids_;
  const LocalSsrcBlocks ssrc = AppendLocalSsrcLines(input.feedback.rtx);
  // Streams are created after the send channels above were added. The offerer keeps the same
  // order: channels in SendOffer, streams when the answer is negotiated.
  if (controller_) CreateControllerStreams(remote_description_);
  WriteAnswerMedia(local_description_, input, ssrc);
  return 0;
}

void IceTransport::CreateControllerStreams(const std::string& remote) {
  const VideoFeedback feedback = ParseRemoteVideoFeedback(ExtractMediaSection(remote, "video"), video_payload_type_);
  auto id = [](const std::optional<AbsSendTimeIds>& ids, bool send) -> std::optional<uint8_t> {
    if (!ids) return std::nullopt;
    return send ? ids->send_id : ids->receive_id;
  };
  controller_->Create(offerer_, remote_user_id_, static_cast<rtp::PAYLOAD_TYPE>(video_payload_type_), feedback.rtx,
                      settings_.hardware_acceleration != 0, settings_.native_video_output != 0, id(video_ids_, true),
                      id(video_ids_, false), id(audio_ids_, true), id(audio_ids_, false), media_callbacks_.video_frame,
                      media_callbacks_.audio_frame, media_callbacks_.data, media_callbacks_.user_data,
                      media_callbacks_.encoded_video, media_callbacks_.first_video_frame);
}

void IceTransport::AppendAudioDataSrtpAttribute() {
  // The offerer announces the capability whenever SRTP is on; the answerer does so only after
  // NegotiateSrtp found it in the offer.
  if (settings_.srtp_enabled && (offerer_ || audio_data_srtp_.load())) {
    local_description_ += std::string(kAudioDataSrtpLine) + "\r\n";
  }
}

int32_t IceTransport::GatherCandidates() {
  if (!agent_) return -1;
  const int result = agent_->GatherCandidates();
  if (result < 0) SV_LOG_ERROR("Gather candidates failed");
  return result;
}

// Remote description.

int32_t IceTransport::SetRemoteSdp(const std::string& remote) {
  // A description of exactly 65,536 bytes still passes. An embedded NUL is refused since C string
  // handling would stop there and see a different text from the one parsed here.
  if (remote.size() > kMaxRemoteDescriptionBytes || remote.find('\0') != std::string::npos) {
    SV_LOG_ERROR("Remote SDP refused: {} bytes", remote.size());
    return -1;
  }
  const std::string ufrag = ParseIceUfragFromSdp(remote);
  if (ufrag.empty()) {
    SV_LOG_ERROR("Remote SDP has no ICE username fragment");
    return -1;
  }
  // The same fragment may come again, but a new one means an ICE restart, which this object does
  // not follow.
  if (!remote_ufrag_.empty() && remote_ufrag_ != ufrag) {
    SV_LOG_ERROR("Changed ICE credentials require a new ICE transport");
    return -1;
  }
  std::string agent_text = GetRemoteCapabilities(remote);
  if (agent_text.empty()) {
    SV_LOG_ERROR("Set remote sdp failed due to negotiation failed");
    return -1;
  }
  agent_text = CarryCapabilityLines(remote, std::move(agent_text));
  agent_text = CarryPunchCapabilities(remote, std::move(agent_text));
  if (!agent_ || agent_->SetRemoteSdp(agent_text) != 0) return -1;

  // Stored only after the agent accepted the text, so a refused first description leaves early
  // candidates queued. Both fields have to be set before the replay: a non-empty description stops
  // AddRemoteCandidate from queueing again, and the fragment lets it drop candidates from another
  // generation.
  remote_description_ = remote;
  remote_ufrag_ = ufrag;
  std::vector<std::pair<std::string, std::string>> queued;
  queued.swap(queued_candidates_);
  for (const auto& [candidate, fragment] : queued) {
    if (AddRemoteCandidate(candidate, fragment) != 0) SV_LOG_WARN("Failed to apply a queued remote ICE candidate");
  }
  return 0;
}

// Returns the text meant for the agent, or an empty string when the peer is refused. SRTP is
// settled before any stream data is stored. The first successful pass negotiates ids, payload
// types and channels; later passes check SRTP and fingerprints again, refresh the remote stream
// maps and return early.
std::string IceTransport::GetRemoteCapabilities(const std::string& remote) {
  const RemoteSdpFingerprints fingerprints = ParseDtlsFingerprintFromSdp(remote);
  if (!fingerprints.ok) return {};
  if (!NegotiateSrtp(remote, !fingerprints.dtls.empty())) return {};

  SplitDescription split = SplitRemoteDescription(remote);
  if (split.has_video) {
    remote_video_ = split.video.ssrcs;
    remote_video_rtx_ = split.video.rtx_ssrcs;
  }
  if (split.has_audio) remote_audio_ = split.audio.ssrcs;
  if (split.has_data) {
    remote_data_ = split.data.ssrcs;
    for (const auto& [label, reliable] : split.data.reliability) remote_data_reliable_[label] = reliable;
  }
  std::optional<std::string> agent_text =
      NormalizeAgentFingerprints(split.agent_text, fingerprints.dtls, fingerprints.punch);
  if (!agent_text) return {};
  if (media_negotiated_) return *agent_text;

  video_ids_ = GetRemoteAbsSendTimeIds(remote, "video");
  audio_ids_ = GetRemoteAbsSendTimeIds(remote, "audio");
  auto offered_ids_kept = [](const std::optional<AbsSendTimeIds>& ids) {
    return !ids || ((!ids->send_id || *ids->send_id == kOfferedAbsSendTimeId) &&
                    (!ids->receive_id || *ids->receive_id == kOfferedAbsSendTimeId));
  };
  // An answer may leave an offered id out but not renumber it. If either direction differs from
  // kOfferedAbsSendTimeId, both are replaced by a default-constructed pair, not just the one that
  // differs.
  if (offerer_ && !offered_ids_kept(video_ids_)) {
    SV_LOG_WARN("Answer remapped offered video Absolute Send Time id");
    video_ids_ = AbsSendTimeIds{};
  }
  if (offerer_ && !offered_ids_kept(audio_ids_)) {
    SV_LOG_WARN("Answer remapped offered audio Absolute Send Time id");
    audio_ids_ = AbsSendTimeIds{};
  }
  if (controller_) {
    for (const auto& [label, ssrc] : remote_video_) {
      auto rtx = remote_video_rtx_.find(label);
      controller_->AddVideoReceiveChannel(label, ssrc, rtx == remote_video_rtx_.end() ? 0 : rtx->second);
    }
    for (const auto& [label, ssrc] : remote_audio_) controller_->AddAudioReceiveChannel(label, ssrc);
    for (const auto& [label, ssrc] : remote_data_) {
      auto reliable = remote_data_reliable_.find(label);
      controller_->AddDataReceiveChannel(label, ssrc, reliable != remote_data_reliable_.end() && reliable->second);
    }
  }
  const std::optional<int32_t> video =
      NegotiateVideoPayloadType(remote, settings_.video_payload_types, settings_.preferred_video_payload_type);
  if (!video) return {};
  video_payload_type_ = *video;
  const std::optional<int32_t> audio = NegotiateListedPayloadType(remote, "audio", settings_.audio_payload_types);
  if (!audio) {
    SV_LOG_ERROR("Negotiate audio pt failed");
    return {};
  }
  audio_payload_type_ = *audio;
  SV_LOG_INFO("negotiated audio pt [{}]", audio_payload_type_);
  const std::optional<int32_t> data = NegotiateListedPayloadType(remote, "data", data_payload_types_);
  if (!data) {
    SV_LOG_ERROR("Negotiate data pt failed");
    return {};
  }
  data_payload_type_ = *data;
  SV_LOG_INFO("negotiated data pt [{}]", data_payload_type_);

  const std::string video_section = ExtractMediaSection(remote, "video");
  const VideoFeedback feedback = ParseRemoteVideoFeedback(video_section, video_payload_type_);
  if (controller_) {
    // FEC is turned on only when the peer's video section lists it and retransmission was
    // negotiated too; one without the other leaves it off.
    controller_->SetVideoFecEnabled(SdpHasRsFec(video_section) && feedback.rtx);
    controller_->SetAudioInbandFec(SdpHasOpusInbandFec(ExtractMediaSection(remote, "audio")));
    if (offerer_) {
      CreateControllerStreams(remote);
    }
  }
  // Set last, so a negotiation that failed partway is run in full for the next description.
  media_negotiated_ = 1;
  return *agent_text;
}

// Decides whether this peer's protection is acceptable and, on the first description, records the
// result in the controller and demuxer. False makes GetRemoteCapabilities give up before it stores
// any stream.
bool IceTransport::NegotiateSrtp(const std::string& remote, bool has_fingerprint) {
  const AudioDataSrtpCapability capability = ParseAudioDataSrtpCapability(remote);
  if (!capability.valid) {
    SV_LOG_ERROR("Invalid audio/data SRTP capability");
    return false;
  }
  const bool local = settings_.srtp_enabled != 0;
  // A direct session protects every stream; its peer learns why it was
  // refused.
  if (direct_mode() && !(local && has_fingerprint && capability.present)) {
    SV_LOG_ERROR("Direct session peer does not protect every stream with SRTP");
    if (direct_error_callback_) direct_error_callback_(kDirectErrorSrtp);
    return false;
  }
  // A peer cannot talk this side out of encryption: without its DTLS
  // fingerprint, or without protection for audio and data (which carry
  // keyboard, clipboard and files), the session is refused.
  if (local && !has_fingerprint) {
    SV_LOG_ERROR("Peer description has no DTLS fingerprint; refusing a session without SRTP");
    return false;
  }
  if (local && !capability.present) {
    SV_LOG_ERROR("Peer does not protect audio and data with SRTP; refusing to send them in clear");
    return false;
  }
  // Past the refusals above, local SRTP implies both a fingerprint and the capability, so both
  // flags here equal local. With local SRTP off they are false, and a session that is not direct
  // goes on unprotected.
  const bool srtp = local && has_fingerprint;
  const bool audio_data = srtp && capability.present;
  if (!media_negotiated_) {
    audio_data_srtp_ = audio_data;
    if (controller_) controller_->SetAudioDataSrtp(audio_data);
    demuxer_.SetSrtp(srtp, audio_data);
    return true;
  }
  // After the first negotiation the mode is fixed, since controller and demuxer were set up for
  // it; a repeated description may confirm it but not change it.
  if (srtp != local || audio_data != audio_data_srtp_.load()) {
    SV_LOG_ERROR("Changed SRTP protection mode requires a new ICE transport");
    return false;
  }
  return true;
}

// Candidates.

int32_t IceTransport::AddRemoteCandidate(const std::string& candidate, const std::string& ufrag) {
  // A return of 0 also covers candidates skipped on purpose, such as duplicates, late ones and
  // those of another ICE generation; -1 means malformed, queue full or not taken by the agent. A
  // candidate without a fragment skips the generation check.
  const CandidateCheck check = ValidateRemoteCandidate(candidate, ufrag);
  if (!check.accepted) {
    SV_LOG_WARN("Reject malformed ICE candidate signal");
    return -1;
  }
  if (!check.ufrag.empty() && !remote_ufrag_.empty() && check.ufrag != remote_ufrag_) {
    SV_LOG_WARN("Ignoring ICE candidate from another ICE generation");
    return 0;
  }
  // Early candidates wait for SetRemoteSdp to replay them in arrival order. Duplicates are looked
  // up first, so a repeat is accepted even with 256 entries queued.
  if (remote_description_.empty()) {
    const std::pair<std::string, std::string> entry{check.line, check.ufrag};
    if (std::find(queued_candidates_.begin(), queued_candidates_.end(), entry) != queued_candidates_.end()) return 0;
    if (queued_candidates_.size() < kMaxQueuedRemoteCandidates) {
      queued_candidates_.push_back(entry);
      return 0;
    }
    SV_LOG_WARN("Remote ICE candidate queue limit reached before SDP");
    return -1;
  }
  // An empty line that passes validation marks the end of candidates.
  if (check.line.empty()) return SetRemoteCandidateGatheringDone(check.ufrag);
  if (remote_end_of_candidates_) {
    SV_LOG_WARN("Ignore candidate received after end-of-candidates");
    return 0;
  }
  // The line is recorded first so a duplicate does not reach the agent, and taken out again when
  // the agent refuses it, so the peer can send it once more.
  if (!applied_remote_candidates_.insert(check.line).second) return 0;
  if (!agent_ || agent_->AddRemoteCandidate(check.line) != 0) {
    applied_remote_candidates_.erase(check.line);
    return -1;
  }
  return 0;
}

// Queued with an empty line when it arrives before the description, so the replay keeps it behind
// the candidates that came earlier. That matters because new candidates that come after the end
// are ignored.
int32_t IceTransport::SetRemoteCandidateGatheringDone(const std::string& ufrag) {
  if (!ufrag.empty() && !remote_ufrag_.empty() && ufrag != remote_ufrag_) {
    SV_LOG_WARN("Ignoring stale ICE gathering completion from another generation");
    return 0;
  }
  if (remote_description_.empty()) {
    const std::pair<std::string, std::string> entry{std::string(), ufrag};
    if (std::find(queued_candidates_.begin(), queued_candidates_.end(), entry) != queued_candidates_.end()) return 0;
    if (queued_candidates_.size() < kMaxQueuedRemoteCandidates) {
      queued_candidates_.push_back(entry);
      return 0;
    }
    SV_LOG_WARN("Remote ICE candidate queue limit reached before SDP");
    return -1;
  }
  if (remote_end_of_candidates_) return 0;
  if (!agent_) return -1;
  const int result = agent_->SetRemoteCandidateGatheringDone();
  if (result == 0) remote_end_of_candidates_ = true;
  return result;
}

void IceTransport::OnNewLocalCandidate(NiceAgent* agent, NiceCandidate* candidate) {
  if (!candidate || !settings_.trickle_ice) return;
  if (direct_mode()) {
    // A direct session signals a host UDP candidate of component 1 at the configured address and
    // nothing else. Another candidate is withheld and reported as error 6.
    const DirectAddress direct = ParseDirectAddress(traversal_.local_direct_address, false);
    if (candidate->type != NICE_CANDIDATE_TYPE_HOST || candidate->transport != NICE_CANDIDATE_TRANSPORT_UDP ||
        candidate->component_id != 1 || !direct.valid || !MatchesDirectAddress(*candidate, direct)) {
      if (direct_error_callback_) direct_error_callback_(kDirectErrorDescription);
      return;
    }
  }
  // The lock is held through SendSignal, so the end-of-candidates message from OnGatheringDone
  // cannot overtake a candidate being sent. After that message new candidates are dropped, as a
  // peer that follows the same rules would ignore them.
  MutexLock lock(&candidate_mutex_);
  if (local_end_of_candidates_) return;
  gchar* rendered = nice_agent_generate_local_candidate_sdp(agent, candidate);
  if (!rendered) {
    SV_LOG_WARN("Failed to serialize local ICE candidate");
    return;
  }
  std::string line(rendered);
  g_free(rendered);
  if (!signalled_candidates_.insert(line).second) return;
  SendSignal("new_candidate", line, true);
}

void IceTransport::OnGatheringDone(NiceAgent* agent, guint stream_id) {
  int host = 0;
  int srflx = 0;
  int relay = 0;
  GSList* candidates = agent ? nice_agent_get_local_candidates(agent, stream_id, 1) : nullptr;
  for (GSList* item = candidates; item; item = item->next) {
    const auto* candidate = static_cast<const NiceCandidate*>(item->data);
    if (candidate->type == NICE_CANDIDATE_TYPE_HOST) ++host;
    if (candidate->type == NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE) ++srflx;
    if (candidate->type == NICE_CANDIDATE_TYPE_RELAYED) ++relay;
  }
  // The returned list and its candidates belong to the caller; freeing the list alone would leak
  // the candidates. A null list is accepted, which covers a missing agent.
  g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  SV_LOG_INFO("ICE gathering done: host={} srflx={} relay={}", host, srflx, relay);
  if (settings_.trickle_ice) {
    MutexLock lock(&candidate_mutex_);
    if (local_end_of_candidates_) return;
    local_end_of_candidates_ = true;
    SendSignal("new_candidate", "a=end-of-candidates\r\n", true);
    return;
  }
  if (offerer_) {
    SendOffer();
  } else {
    SendAnswer();
  }
}

// Runs when ICE settles on a pair, including a later move from relay to a direct path. It stores
// the route, tells the application and the controller, then reports a traffic record at once.
void IceTransport::OnNewSelectedPair(NiceAgent* agent, guint stream_id, guint component) {
  NiceCandidate* local = nullptr;
  NiceCandidate* remote = nullptr;
  if (!agent || !nice_agent_get_selected_pair(agent, stream_id, component, &local, &remote) || !local || !remote) {
    SV_LOG_WARN("Selected ICE pair is not available yet");
    return;
  }
  SV_LOG_INFO("Selected ICE path: local={}/{} remote={}/{}", CandidateTypeName(local->type),
              CandidateTransportName(local->transport), CandidateTypeName(remote->type),
              CandidateTransportName(remote->transport));
  const std::string relay_transport = LocalRelayTransport(*local);
  SV_LOG_INFO("Selected local TURN transport: {}", relay_transport);
  const std::string local_endpoint = FormatCandidateEndpoint(local->addr);
  const std::string remote_endpoint = FormatCandidateEndpoint(remote->addr);
  const bool relay = local->type == NICE_CANDIDATE_TYPE_RELAYED || remote->type == NICE_CANDIDATE_TYPE_RELAYED;
  bool host_direct = false;
  if (!relay && local->type == NICE_CANDIDATE_TYPE_HOST && remote->type == NICE_CANDIDATE_TYPE_HOST &&
      local->transport == NICE_CANDIDATE_TRANSPORT_UDP && remote->transport == NICE_CANDIDATE_TRANSPORT_UDP &&
      IsPrivateAddressPair(FormatCandidateAddress(local->addr), FormatCandidateAddress(remote->addr))) {
    host_direct = IsDirectLinkPeer(local->addr, remote->addr);
  }
  SorvaneTraversalMode old_route = 2;
  {
    // Route and endpoints change together under the lock, so a reader holding it never pairs a new
    // route with old endpoints. On relay the endpoint texts are blanked. The route callback runs
    // after the lock is released because route() takes the same mutex.
    MutexLock lock(&route_mutex_);
    old_route = route_;
    route_ = relay ? 1 : 0;
    local_endpoint_ = relay ? std::string() : local_endpoint;
    remote_endpoint_ = relay ? std::string() : remote_endpoint;
    relay_transport_ = relay_transport;
  }
  if (route_change_callback_ && old_route != (relay ? 1 : 0)) route_change_callback_(relay);
  if (relay) {
    SV_LOG_INFO("Traversal using relay server");
    // Logged on entering relay, not on moves between relayed pairs. The property is looked up
    // first because a libnice without it would make g_object_get emit a warning.
    if (old_route != 1 && g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "relay-upgrade-timeout")) {
      guint timeout_ms = 0;
      g_object_get(G_OBJECT(agent), "relay-upgrade-timeout", &timeout_ms, nullptr);
      if (timeout_ms != 0) SV_LOG_INFO("Keep relay active while checking direct paths for up to {} ms", timeout_ms);
    }
  } else {
    if (old_route == 1) SV_LOG_INFO("ICE relay upgraded to P2P without restarting media");
    SV_LOG_INFO("Traversal using p2p");
  }
  if (controller_) {
    // Round trips and clock offsets were measured over the previous pair, so they are dropped
    // before the controller learns the new path.
    rrtr_history_.Clear();
    controller_->ResetRemoteClockOffsets();
    controller_->SetRelayPath(relay, host_direct);
  }
  SorvaneNetTrafficStats record = MakeTrafficRecord(IOStatistics::NetTrafficStats{}, false, std::nullopt);
  if (controller_) record.srtp_ready = controller_->srtp_ready() ? 1 : 0;
  ReportNetTrafficStats(record);
}

SorvaneTraversalMode IceTransport::route() const {
  MutexLock lock(&route_mutex_);
  return route_;
}

// Receive path.

void IceTransport::OnReceiveBuffer(guint, guint, guint length, gchar* bytes, const NiceAddress* from) {
  if (!bytes || closing_.load()) return;
  auto* data = reinterpret_cast<uint8_t*>(bytes);
  // RTCP is not SRTP-protected, so only its source vouches for it: anything
  // but the selected pair's remote address (another of the peer's checked
  // candidates, or a forger using one) could steer rates and key frames.
  if (LooksLikeRtcp(data, length) && agent_ && !agent_->FromSelectedRemote(from)) {
    foreign_rtcp_dropped_.fetch_add(1);
    uint64_t suppressed = 0;
    if (foreign_rtcp_log_.Allow(clock_->CurrentTimeMs(), &suppressed)) {
      gchar text[NICE_ADDRESS_STRING_LEN] = {};
      nice_address_to_string(from, text);
      SV_LOG_WARN("Dropped RTCP from {}:{}, not the selected pair ({} similar suppressed)", text,
                  nice_address_get_port(from), suppressed);
    }
    return;
  }
  // The packet handlers below use controller_ unchecked, so the demuxer is given this object as
  // their receiver only when a controller exists.
  demuxer_.OnReceiveBuffer(data, length, controller_ ? this : nullptr);
}

int IceTransport::UnprotectRtpPacket(uint8_t* data, int32_t* length, uint32_t* ssrc) {
  size_t size = static_cast<size_t>(*length);
  const int status = controller_->UnprotectRtpPacket(data, &size, ssrc);
  if (status == 0) *length = static_cast<int32_t>(size);
  return status;
}

void IceTransport::OnReceiveVideoRtpPacket(const uint8_t* data, size_t length, uint32_t ssrc) {
  controller_->OnReceiveVideoRtpPacket(data, length, ssrc);
}

void IceTransport::OnReceiveAudioRtpPacket(const uint8_t* data, size_t length, uint32_t ssrc) {
  controller_->OnReceiveAudioRtpPacket(data, length, ssrc);
}

void IceTransport::OnReceiveSendStreamRtpPacket(const uint8_t* data, size_t length, const std::string& label) {
  controller_->OnReceiveSendStreamRtpPacket(data, length, label);
}

void IceTransport::OnReceiveDataRtpPacket(const uint8_t* data, size_t length, uint32_t ssrc) {
  controller_->OnReceiveDataRtpPacket(data, length, ssrc);
}

void IceTransport::OnSenderReport(const SenderReport& report) { controller_->OnSenderReport(report); }

void IceTransport::OnReceiveNack(uint32_t media_ssrc, const std::vector<uint16_t>& sequence_numbers) {
  controller_->OnReceiveNack(media_ssrc, sequence_numbers);
}

void IceTransport::OnCongestionControlFeedback(const webrtc::rtcp::CongestionControlFeedback& feedback) {
  controller_->OnCongestionControlFeedback(feedback);
}

void IceTransport::FullIntraRequest(uint32_t ssrc) { controller_->FullIntraRequest(ssrc); }

void IceTransport::OnReceiverReportBlocks(const std::vector<ReportBlock>& blocks) {
  controller_->OnReceiverReportBlocks(blocks);
}

// Round trips and statistics.

std::array<uint8_t, kRrtrPacketSize> IceTransport::RecordRrtr(uint32_t ssrc, uint64_t ntp, int64_t now_us) {
  rrtr_history_.Record(ntp, now_us);
  return BuildRrtrPacket(ssrc, ntp);
}

std::optional<int64_t> IceTransport::ComputeDlrrRoundTrip(const DlrrSubBlock& block, uint32_t ssrc,
                                                          int64_t receipt_us) {
  return rrtr_history_.ComputeRoundTrip(block, ssrc, receipt_us);
}

bool IceTransport::HandleExtendedReport(const CommonHeader& header) {
  // Taken before parsing, so processing time here does not count into the round trip; it also
  // starts the delay reported to the peer below.
  const int64_t receipt = clock_->CurrentTimeUs();
  const std::optional<ExtendedReport> report = ParseExtendedReport(header.payload, header.payload_size);
  if (!report) return false;
  const bool has_rrtr = report->rrtr_ntp && *report->rrtr_ntp != 0;
  // A report that already carries a DLRR block is treated as an answer; answering it as well could
  // set the two sides replying to each other without end.
  if (has_rrtr && report->dlrr.empty() && agent_) {
    const int64_t t = clock_->CurrentTimeUs();
    // The delay is the time spent here between receipt and reply, which the peer subtracts from
    // its round trip; the clamp covers a clock that steps back.
    const std::vector<uint8_t> reply = BuildDlrrReport(local_ssrc_, report->sender_ssrc, *report->rrtr_ntp,
                                                       std::max<int64_t>(0, t - receipt),
                                                       clock_->ConvertTimestampToNtpTime(t));
    agent_->Send(reply.data(), reply.size());
  }
  for (const DlrrSubBlock& block : report->dlrr) {
    const std::optional<int64_t> rtt = ComputeDlrrRoundTrip(block, local_ssrc_, receipt);
    if (!rtt) continue;
    if (!controller_) continue;
    controller_->OnRttUpdate(static_cast<double>(*rtt) / 1000.0);
    if (has_rrtr) {
      // The remote stamp was taken about half a round trip before receipt. With receipt at
      // 10,000,000 us, a round trip of 40,000 and a remote stamp of 9,970,000, the offset is
      // 10,000: the local clock is 10 ms ahead.
      controller_->OnRemoteClockOffset(receipt - *rtt / 2 - clock_->ConvertNtpTimeToUnixUs(*report->rrtr_ntp), *rtt);
    }
  }
  return true;
}

void IceTransport::OnTrafficStats(const IOStatistics::NetTrafficStats& traffic) {
  const std::optional<double> rtt = statistics_ ? statistics_->TakeAverageRtt() : std::nullopt;
  // The statistics tick also drives round-trip probing. The RRTR goes out whether or not a traffic
  // callback is set; the peer's DLRR answer then arrives in HandleExtendedReport.
  if (!closing_.load() && agent_) {
    const int64_t now = clock_->CurrentTimeUs();
    const auto packet = RecordRrtr(local_ssrc_, clock_->ConvertTimestampToNtpTime(now), now);
    agent_->Send(packet.data(), packet.size());
  }
  if (!traffic_callback_) return;
  SorvaneNetTrafficStats record = MakeTrafficRecord(traffic, controller_ && controller_->srtp_ready(), rtt);
  ReportNetTrafficStats(record);
}

void IceTransport::ReportNetTrafficStats(SorvaneNetTrafficStats& record) {
  if (!traffic_callback_) return;
  if (controller_) controller_->FillCodecNames(record);
  SorvaneTraversalMode route = 2;
  {
    MutexLock lock(&route_mutex_);
    WriteRecordText(record.relay_transport, sizeof(record.relay_transport), relay_transport_);
    WriteRecordText(record.local_endpoint, sizeof(record.local_endpoint), local_endpoint_);
    WriteRecordText(record.remote_endpoint, sizeof(record.remote_endpoint), remote_endpoint_);
    route = route_;
  }
  // Both callers keep the record on their stack, so the pointer is valid only until the callback
  // returns. The lock is already released, so the callback may call route().
  traffic_callback_(user_id_.data(), user_id_.size(), route, &record, remote_user_id_.data(), remote_user_id_.size(),
                    user_data_);
}

// DTLS and teardown.

void IceTransport::OnDtlsHandshakeDone() {
  // Reached from the agent's handshake callback and again from OnIceStateChange when a verified
  // session regains its connection. Success is judged by srtp_ready(), not by the returned code.
  if (!settings_.srtp_enabled) return;
  SV_LOG_INFO("DTLS handshake done");
  if (!controller_) return;
  const int result = controller_->OnDtlsHandshakeDone();
  // Direct sessions hear the reason: the controller's own code when it is not 0, else 5, followed
  // by a "failed" state. Other sessions just stay without "secure_ready".
  if (!controller_->srtp_ready()) {
    if (direct_mode()) {
      if (direct_error_callback_) direct_error_callback_(result != 0 ? result : kDirectErrorSrtpNotReady);
      ReportState("failed");
    }
    return;
  }
  // Reported once SRTP is ready, in every kind of session, so "connected"
  // never stands for a path without keys.
  if (!secure_ready_reported_.exchange(true)) ReportState("secure_ready");
}

int32_t IceTransport::DestroyIceTransmission() {
  SV_LOG_INFO("Destroy ICE transmission");
  // Second and later calls return 0 without another "closed". The flag is up before the teardown,
  // so late state changes and packets are ignored while agent and controller stop.
  if (closing_.exchange(true)) return 0;
  ReportState("closed");
  if (statistics_) statistics_->Stop();
  if (agent_) agent_->BeginStop();
  if (controller_) controller_->Destroy();
  if (agent_) agent_->Stop();
  return 0;
}

// Application threads.

int32_t IceTransport::SendNotConnected() {
  // Callers can tell -2, not connected, from the -1 the send methods return when there is no
  // controller. An application that keeps sending every frame would flood the log, so the message
  // is rate-limited.
  uint64_t suppressed = 0;
  if (not_connected_log_.Allow(clock_->CurrentTimeMs(), &suppressed)) {
    if (suppressed > 0) SV_LOG_INFO("{} similar sends while ICE was not connected suppressed", suppressed);
    SV_LOG_ERROR("Ice is not connected, state = [{}]", StateName(ice_state_.load()));
  }
  return -2;
}

int32_t IceTransport::SendVideoFrame(const SorvaneVideoFrame& frame, const std::string& label) {
  if (!ice_connected_.load()) return SendNotConnected();
  return controller_ ? controller_->SendVideo(&frame, label) : -1;
}

int32_t IceTransport::SendAudioFrame(const SorvaneAudioFrame& frame, const std::string& label) {
  if (!ice_connected_.load()) return SendNotConnected();
  return controller_ ? controller_->SendAudio(&frame, label) : -1;
}

int32_t IceTransport::SendDataFrame(const uint8_t* data, size_t length, const std::string& label) {
  if (!ice_connected_.load()) return SendNotConnected();
  return controller_ ? controller_->SendData(data, length, label) : -1;
}

int32_t IceTransport::SendReliableDataFrame(const uint8_t* data, size_t length, const std::string& label) {
  if (!ice_connected_.load()) return SendNotConnected();
  return controller_ ? controller_->SendReliableData(data, length, label) : -1;
}

int32_t IceTransport::FlushReliableData(std::chrono::steady_clock::time_point deadline) {
  // A closing session counts as not connected, even while ICE is still up, so the caller does not
  // start waiting on a controller that is being torn down.
  if (!ice_connected_.load() || closing_.load() || !controller_) return SORVANE_FLUSH_NOT_CONNECTED;
  switch (controller_->WaitReliableDrained(deadline)) {
    case ReliableDrain::kDrained:
      return SORVANE_FLUSH_DRAINED;
    case ReliableDrain::kTimedOut:
      return SORVANE_FLUSH_TIMED_OUT;
    case ReliableDrain::kClosed:
      break;
  }
  return SORVANE_FLUSH_NOT_CONNECTED;
}

int32_t IceTransport::UpdateVideoBitrateLimit(int32_t bitrate_bps) {
  // Negative limits become 0 first; cast directly, -1 would turn into 4294967295.
  return controller_ ? controller_->UpdateVideoBitrateLimit(static_cast<uint32_t>(std::max(bitrate_bps, 0))) : -1;
}

int32_t IceTransport::SetVideoSendPaused(bool paused) {
  return controller_ ? controller_->SetVideoSendPaused(paused) : -1;
}

int32_t IceTransport::SetAudioSendPaused(bool paused) {
  return controller_ ? controller_->SetAudioSendPaused(paused) : -1;
}

int32_t IceTransport::UpdateVideoResolution(int32_t width, int32_t height) {
  return controller_ ? controller_->UpdateVideoResolution(width, height) : -1;
}

int32_t IceTransport::UpdateVideoSettings(int32_t quality, int32_t frame_rate, int32_t preference) {
  return controller_ ? controller_->UpdateVideoSettings(quality, frame_rate, preference) : -1;
}

int32_t IceTransport::RequestKeyFrames() {
  if (!controller_) return -1;
  controller_->RequestKeyFrames();
  return 0;
}

int32_t IceTransport::RequestKeyFrame(const std::string& label) {
  if (!controller_) return -1;
  // An empty label takes the same path as RequestKeyFrames.
  if (label.empty()) {
    controller_->RequestKeyFrames();
  } else {
    controller_->RequestKeyFrame(label);
  }
  return 0;
}

}  // namespace sorvane
