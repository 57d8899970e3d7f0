/*
 * Drives one peer connection over a replaceable ICE transport. Signalling messages enter through
 * ProcessIceWorkMsg, which filters them by transmission and user, builds a transport for a join or
 * an offer, and feeds answers and candidates to the current one. Candidates that arrive before a
 * transport exists wait in a queue that is flushed once one has been started. The transport
 * reports back through OnIceStateChange, which turns its state strings into status callbacks and
 * sets the flag that gates audio and data sending. The factory at the end hands its clock, streams
 * and codec queries to each new connection.
 */
#include "pc/sorvane_connection.h"

#include "common/direct_address.h"
#include "common/logger.h"
#include "pc/connection_status.h"
#include "common/remote_candidate.h"
#include "media/video/decode/video_decoder_factory.h"
#include "media/video/encode/video_encoder_factory.h"

namespace sorvane {

namespace {

// Constructing a std::string from a null pointer is undefined, so a null label becomes the empty
// one.
std::string LabelOrEmpty(const char* label) { return label ? std::string(label) : std::string(); }

}  // namespace

CodecSupport DefaultCodecSupport() {
  // What the platform's hardware codecs offer, asked when a connection is made.
  return CodecSupport{[](int codec) { return HasHardwareVideoEncoder(static_cast<VideoCodecType>(codec)); },
                      [](int codec) { return HasHardwareVideoDecoder(static_cast<VideoCodecType>(codec)); }};
}

SorvaneConnection::SorvaneConnection(std::shared_ptr<SystemClock> clock,
                                     std::shared_ptr<SignalSender> sender, ConnectionInfo info,
                                     MediaStreamIds streams, ConnectionCallbacks callbacks,
                                     std::shared_ptr<IceTransportFactory> transport_factory,
                                     const CodecSupport& codecs)
    : clock_(std::move(clock)),
      sender_(std::move(sender)),
      info_(std::move(info)),
      streams_(std::move(streams)),
      callbacks_(std::move(callbacks)),
      transport_factory_(std::move(transport_factory)) {
  // Codec 3 replaces the payload type list with 96 alone and skips the H.265 decision, so no
  // hardware query is made.
  if (info_.video_codec == 3) {
    video_payload_types_ = {96};
    return;
  }
  const auto& media = callbacks_.media;
  const bool has_labels = !streams_.video_labels.empty();
  const bool has_video_callback = media.on_receive_video_frame != nullptr;
  // H.265 needs hardware acceleration, no bitstream callback, and at least one direction of video
  // in use. The checks that follow ask about the directions in use: labels without a frame
  // callback query the encoder alone, while both together need decoder and encoder. An empty query
  // function counts as no support.
  bool h265 = info_.hardware_acceleration && media.on_receive_video_bitstream == nullptr &&
              (has_labels || has_video_callback);
  if (h265 && has_video_callback) {
    h265 = codecs.has_hardware_decoder && codecs.has_hardware_decoder(2);
  }
  if (h265 && has_labels) h265 = codecs.has_hardware_encoder && codecs.has_hardware_encoder(2);
  if (h265) {
    video_payload_types_.push_back(101);
    // Asking for codec 2 without hardware support leaves the preferred type at its default, as 101
    // was not added to the list.
    if (info_.video_codec == 2) preferred_video_payload_type_ = 101;
  }
  if (info_.video_codec == 1) preferred_video_payload_type_ = 99;
}

int32_t SorvaneConnection::Init() {
  // CreateIceTransport passes this handler to the transport, so Init has to run before the first
  // join or offer is processed. It captures a bare this, so the connection must outlive any call
  // to it.
  ice_state_ = [this](const std::string& state, const std::string& user_id) {
    OnIceStateChange(state, user_id);
  };
  return 0;
}

// Returns a copy taken under the lock. The caller's copy keeps the transport alive if transport_
// is replaced meanwhile, and the calls made on it run without the mutex held.
std::shared_ptr<IceTransportInterface> SorvaneConnection::Transport() const {
  std::lock_guard lock(transport_mutex_);
  return transport_;
}

int32_t SorvaneConnection::Destroy() {
  candidate_queue_.clear();
  if (auto transport = Transport()) transport->DestroyIceTransmission();
  connected_.store(false, std::memory_order_release);
  return 0;
}

// Needs a transport but not a connected one, unlike the audio and data senders. A return of 0
// means the frame was handed over, not that it was delivered.
int32_t SorvaneConnection::SendVideoFrame(const SorvaneVideoFrame& frame, const char* label) {
  auto transport = Transport();
  if (!transport) return -1;
  transport->SendVideoFrame(frame, LabelOrEmpty(label));
  return 0;
}

int32_t SorvaneConnection::RequestKeyFrame(const char* label) {
  auto transport = Transport();
  return transport ? transport->RequestKeyFrame(LabelOrEmpty(label)) : -1;
}

int32_t SorvaneConnection::RequestKeyFrames() {
  auto transport = Transport();
  return transport ? transport->RequestKeyFrames() : -1;
}

int32_t SorvaneConnection::UpdateVideoBitrateLimit(int32_t limit_bps) {
  auto transport = Transport();
  return transport ? transport->UpdateVideoBitrateLimit(limit_bps) : -1;
}

int32_t SorvaneConnection::SetVideoSendPaused(bool paused) {
  auto transport = Transport();
  return transport ? transport->SetVideoSendPaused(paused) : -1;
}

int32_t SorvaneConnection::SetAudioSendPaused(bool paused) {
  auto transport = Transport();
  return transport ? transport->SetAudioSendPaused(paused) : -1;
}

int32_t SorvaneConnection::UpdateVideoResolution(int32_t width, int32_t height) {
  auto transport = Transport();
  return transport ? transport->UpdateVideoResolution(width, height) : -1;
}

int32_t SorvaneConnection::UpdateVideoSettings(SorvaneVideoQuality quality, int32_t frame_rate,
                                               SorvaneVideoDegradationPreference preference) {
  auto transport = Transport();
  return transport ? transport->UpdateVideoSettings(quality, frame_rate, preference) : -1;
}

int32_t SorvaneConnection::SendAudioFrame(const SorvaneAudioFrame& frame, const char* label) {
  auto transport = Transport();
  if (!transport || !connected()) return -1;
  transport->SendAudioFrame(frame, LabelOrEmpty(label));
  return 0;
}

int32_t SorvaneConnection::SendDataFrame(const uint8_t* data, size_t size, const char* label) {
  auto transport = Transport();
  if (!transport || !connected()) return -1;
  transport->SendDataFrame(data, size, LabelOrEmpty(label));
  return 0;
}

int32_t SorvaneConnection::SendReliableDataFrame(const uint8_t* data, size_t size,
                                                 const char* label) {
  auto transport = Transport();
  if (!transport || !connected()) return -1;
  // The transport's own result goes back to the caller here, whereas SendDataFrame returns 0 after
  // any hand-over.
  return transport->SendReliableDataFrame(data, size, LabelOrEmpty(label));
}

int32_t SorvaneConnection::FlushReliableData(std::chrono::steady_clock::time_point deadline) {
  auto transport = Transport();
  if (!transport || !connected()) return SORVANE_FLUSH_NOT_CONNECTED;
  return transport->FlushReliableData(deadline);
}

// Keeps three flags: secure_ records a verified handshake, connected_ opens the audio and data
// senders, and connected_reported_ limits the connected status to one report per connected period.
// With SRTP on, "ready" returns early, "secure_ready" reports connected, and a following "ready"
// passes the key check but is not reported again.
void SorvaneConnection::OnIceStateChange(const std::string& state, const std::string& user_id) {
  const bool direct = info_.direct_mode == 1;
  int32_t status = -1;
  if (state == "connecting" || state == "gathering") {
    // After "connected" these come from a re-check; media keeps its path.
    if (connected_reported_.load(std::memory_order_acquire)) return;
    status = state == "connecting" ? kStatusConnecting : kStatusGathering;
  } else if (state == "connected") {
    SV_LOG_INFO("Ice connected");
  } else if (state == "ready" || state == "secure_ready") {
    // "connected" never stands for a path without keys: with SRTP on (and in
    // every direct session) a plain "ready" waits for the verified handshake.
    if (state == "secure_ready") secure_.store(true, std::memory_order_release);
    if (state == "ready" && (direct || info_.enable_srtp) && !secure_.load(std::memory_order_acquire)) return;
    connected_.store(true, std::memory_order_release);
    if (connected_reported_.exchange(true, std::memory_order_acq_rel)) return;
    SV_LOG_INFO("Ice ready");
    status = kStatusConnected;
  } else if (state == "disconnected") {
    // connected_ stays true here, so audio and data are still handed to the transport. The report
    // flag is cleared below, which lets a later "ready" announce the connection again.
    status = kStatusDisconnected;
  } else if (state == "closed") {
    connected_.store(false, std::memory_order_release);
    SV_LOG_INFO("Ice closed");
    status = kStatusClosed;
  } else if (state == "failed") {
    connected_.store(false, std::memory_order_release);
    SV_LOG_INFO("Ice failed");
    status = kStatusFailed;
  } else {
    connected_.store(false, std::memory_order_release);
    SV_LOG_INFO("Unknown ice state [{}]", state);
  }
  // Disconnected, closed, failed or unknown: the connected period is over.
  if (status == kStatusDisconnected || status == kStatusClosed || status == kStatusFailed ||
      !connected_.load(std::memory_order_acquire)) {
    connected_reported_.store(false, std::memory_order_release);
  }
  (void)user_id;  // the peer connection knows which user this connection serves
  // Status is still -1 for "connected" and for unknown states, so neither reaches the callback.
  if (status >= 0 && callbacks_.on_status) callbacks_.on_status(status);
}

// Direct sessions are judged by their address pair and need no ICE configuration. Otherwise the
// configuration and each relay server must outlast the margin; an expiry exactly kExpiryMarginS
// seconds away already counts as expired, and one stale relay refuses the whole set.
bool SorvaneConnection::CredentialsUsable() const {
  if (info_.direct_mode == 1) {
    const auto& a = info_.local_direct_address;
    const auto& b = info_.remote_direct_address;
    return IsDirectAddressPair(a.data(), a.size(), b.data(), b.size());
  }
  if (!info_.ice_configuration) return false;
  // Microseconds are cut to whole seconds: 1800000000500000 gives 1800000000. Without a clock the
  // time is 0, so any expiry beyond the margin passes.
  const int64_t now_s =
      clock_ ? clock_->ConvertNtpTimeToUnixUs(clock_->CurrentNtpTime()) / 1000000 : 0;
  if (info_.ice_configuration->expires <= now_s + kExpiryMarginS) return false;
  for (const auto& server : info_.ice_configuration->servers) {
    if (server.relay && server.expires <= now_s + kExpiryMarginS) return false;
  }
  return true;
}

void SorvaneConnection::CreateIceTransport(bool offerer, const std::string& transmission_id,
                                           const std::string& local_user_id,
                                           const std::string& remote_user_id) {
  IceTransportArgs args{clock_,   offerer,    transmission_id,
                        local_user_id, remote_user_id, sender_,
                        ice_state_, callbacks_.media.user_data};
  // A missing factory gives a null transport, which CreateAndStartTransport handles as a failed
  // start.
  auto transport = transport_factory_ ? transport_factory_->Create(std::move(args)) : nullptr;
  // A new transport has neither keys nor a connection of its own yet.
  secure_.store(false, std::memory_order_release);
  connected_reported_.store(false, std::memory_order_release);
  std::lock_guard lock(transport_mutex_);
  transport_ = std::move(transport);
}

// Must run before InitIceTransmission, so that the transport starts with its parameters and
// callbacks in place.
void SorvaneConnection::PrepareTransport(IceTransportInterface& transport) {
  IceTransportParameters p;
  p.hardware_acceleration = info_.hardware_acceleration;
  p.native_video_output = info_.native_video_output;
  p.trickle_ice = info_.trickle_ice;
  p.reliable_ice_mode = info_.reliable_ice_mode;
  p.turn_mode = info_.turn_mode;
  p.enable_srtp = info_.enable_srtp;
  p.content_type = info_.video_content_type;
  p.quality = info_.video_quality;
  p.frame_rate = info_.video_frame_rate;
  p.degradation_preference = info_.degradation_preference;
  p.preferred_video_payload_type = preferred_video_payload_type_;
  p.video_payload_types = video_payload_types_;
  p.audio_payload_types = audio_payload_types_;
  p.direct_start_bitrate_bps = info_.direct_start_bitrate_bps;
  p.relay_start_bitrate_bps = info_.relay_start_bitrate_bps;
  p.disable_receiver_padding_probing = info_.disable_receiver_padding_probing;
  p.desktop_realtime_rate_control = info_.desktop_realtime_rate_control;
  transport.SetParameters(p);

  IceTransportCallbacks c;
  c.media = callbacks_.media;
  c.on_first_frame = callbacks_.on_first_frame;
  c.on_route = callbacks_.on_route;
  if (callbacks_.media.on_net_status_report) {
    // The lambda holds its own copy of the media callbacks, so it does not depend on this object's
    // lifetime. It adds user_data as the last argument.
    c.on_traffic_stats = [media = callbacks_.media](const char* id, size_t id_size,
                                                    SorvaneTraversalMode mode,
                                                    const SorvaneNetTrafficStats* stats,
                                                    const char* user_id, size_t user_id_size) {
      media.on_net_status_report(id, id_size, mode, stats, user_id, user_id_size,
                                 media.user_data);
    };
  }
  c.direct_mode = info_.direct_mode;
  c.local_direct_address = info_.local_direct_address;
  c.remote_direct_address = info_.remote_direct_address;
  c.on_direct_error = info_.on_direct_error;
  transport.SetCallbacks(std::move(c));
}

// The stopped transport stays in transport_ until the next one replaces it. No status is reported
// for this stop.
void SorvaneConnection::StopTransport() {
  if (auto transport = Transport()) {
    transport->DestroyIceTransmission();
    connected_.store(false, std::memory_order_release);
  }
}

// Stops the old transport before creating its successor, then prepares and initialises the new
// one, and adds the streams once initialisation returns 0. On failure it has already dropped the
// transport and queued candidates and reported "failed", so callers just return.
bool SorvaneConnection::CreateAndStartTransport(bool offerer, const IceWorkMsg& msg) {
  StopTransport();
  CreateIceTransport(offerer, msg.transmission_id, info_.local_user_id, msg.remote_user_id);
  auto transport = Transport();
  if (transport) {
    PrepareTransport(*transport);
    // A direct session can get here without an ICE configuration, and then an empty one is used.
    if (transport->InitIceTransmission(info_.ice_configuration.value_or(
            IceServerConfiguration{})) == 0) {
      for (const auto& label : streams_.video_labels) transport->AddVideoStream(label);
      for (const auto& audio : streams_.audio_streams) {
        transport->AddAudioStream(audio.label, audio.flag);
      }
      for (const auto& [label, reliable] : streams_.data_streams) {
        transport->AddDataStream(label, reliable);
      }
      return true;
    }
  }
  connected_.store(false, std::memory_order_release);
  {
    // The lock ends with this block, before the failure is reported, so a status callback that
    // calls back into the connection does not find the mutex held.
    std::lock_guard lock(transport_mutex_);
    transport_.reset();
  }
  candidate_queue_.clear();
  OnIceStateChange("failed", msg.remote_user_id);
  return false;
}

// Outside direct mode a rejected SDP is only logged: no status changes and the transport stays in
// place.
void SorvaneConnection::FailSdp(const std::string& remote_user_id) {
  SV_LOG_ERROR("Set remote sdp failed");
  if (info_.direct_mode == 1) OnIceStateChange("failed", remote_user_id);
}

void SorvaneConnection::ProcessIceWorkMsg(const IceWorkMsg& msg) {
  // An empty transmission id on either side matches anything. The user check is stricter: once
  // info_ names a remote user, a message with an empty user id is dropped.
  const bool same_transmission = info_.transmission_id.empty() || msg.transmission_id.empty() ||
                                 info_.transmission_id == msg.transmission_id;
  const bool same_user = info_.remote_user_id.empty() ||
                         msg.remote_user_id == info_.remote_user_id;
  if (!same_transmission || !same_user) {
    SV_LOG_WARN("Ignoring ICE message for another connection");
    return;
  }
  // Only messages that build a transport need fresh credentials. Answers and candidates for a
  // running one are still handled after expiry.
  const bool creates = msg.kind == IceWorkMsg::kRemoteJoined || msg.kind == IceWorkMsg::kRemoteOffer;
  if (creates && !CredentialsUsable()) {
    SV_LOG_WARN(
        "ICE credentials expired before connection creation; reconnect to obtain new credentials");
    OnIceStateChange("failed", info_.remote_user_id);
    return;
  }
  switch (msg.kind) {
    case IceWorkMsg::kRemoteJoined: {
      SV_LOG_INFO("Remote user joined transmission");
      if (msg.remote_user_id == info_.local_user_id) return;
      if (!CreateAndStartTransport(true, msg)) return;
      auto transport = Transport();
      // With trickle the offer goes out at once, and this class asks for gathering when the answer
      // has been applied. Without it, gathering is started here instead.
      if (info_.trickle_ice) {
        transport->SendOffer();
      } else {
        transport->GatherCandidates();
      }
      FlushQueuedCandidates();
      return;
    }
    case IceWorkMsg::kRemoteOffer: {
      if (!CreateAndStartTransport(false, msg)) return;
      auto transport = Transport();
      // The remote description goes in before the queued candidates and before the answer is sent.
      // If it is refused, none of those steps run.
      if (transport->SetRemoteSdp(msg.sdp) != 0) {
        FailSdp(msg.remote_user_id);
        return;
      }
      FlushQueuedCandidates();
      if (info_.trickle_ice) transport->SendAnswer();
      transport->GatherCandidates();
      return;
    }
    case IceWorkMsg::kRemoteAnswer: {
      auto transport = Transport();
      if (!transport) return;
      if (transport->SetRemoteSdp(msg.sdp) != 0) {
        FailSdp(msg.remote_user_id);
        return;
      }
      if (info_.trickle_ice) transport->GatherCandidates();
      return;
    }
    case IceWorkMsg::kRemoteCandidate:
      ApplyRemoteIceCandidate(msg);
      return;
    default:
      return;
  }
}

// Works on the checked line and ufrag, not the raw text. The same candidate sent with and without
// "a=" therefore gives the same line, and the duplicate test catches it while queuing.
void SorvaneConnection::ApplyRemoteIceCandidate(const IceWorkMsg& msg) {
  const CandidateCheck check = ValidateRemoteCandidate(msg.candidate, msg.ufrag);
  if (!check.accepted) {
    SV_LOG_WARN("Reject malformed ICE candidate");
    return;
  }
  if (auto transport = Transport()) {
    transport->AddRemoteCandidate(check.line, check.ufrag);
    return;
  }
  for (const auto& queued : candidate_queue_) {
    if (queued.candidate == check.line && queued.ufrag == check.ufrag) return;
  }
  // At the limit the new candidate is dropped and the older ones are kept. Duplicates have already
  // returned, so they do not trigger this warning.
  if (candidate_queue_.size() >= kMaxQueuedCandidates) {
    SV_LOG_WARN("ICE candidate queue limit reached before transport creation");
    return;
  }
  IceWorkMsg copy = msg;
  // The flush sends the stored message through validation again, which accepts a line that already
  // has its "a=" prefix.
  copy.candidate = check.line;
  copy.ufrag = check.ufrag;
  candidate_queue_.push_back(std::move(copy));
}

// Swapping first empties the member queue. A message processed here may be queued again if no
// transport is set, and appending to the deque being looped over would invalidate its iterators.
void SorvaneConnection::FlushQueuedCandidates() {
  std::deque<IceWorkMsg> taken;
  taken.swap(candidate_queue_);
  for (const auto& msg : taken) ProcessIceWorkMsg(msg);
}

NativeConnectionFactory::NativeConnectionFactory(
    std::shared_ptr<IceTransportFactory> transport_factory, CodecSupport codecs)
    : transport_factory_(std::move(transport_factory)), codecs_(std::move(codecs)) {}

void NativeConnectionFactory::SetClock(std::shared_ptr<SystemClock> clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

// Connections copy the streams when created, so a change here affects later ones and leaves
// existing ones alone.
void NativeConnectionFactory::SetMediaStreams(const MediaStreamIds& streams) {
  std::lock_guard lock(mutex_);
  streams_ = streams;
}

std::shared_ptr<ConnectionInterface> NativeConnectionFactory::Create(
    const ConnectionInfo& info, ConnectionCallbacks callbacks,
    std::shared_ptr<SignalSender> sender) {
  // The lock is held while the constructor runs its codec queries, so those functions must not
  // call back into this factory.
  std::lock_guard lock(mutex_);
  return std::make_shared<SorvaneConnection>(clock_, std::move(sender), info, streams_,
                                             std::move(callbacks), transport_factory_, codecs_);
}

}  // namespace sorvane
