// Direct sessions of sorvane::PeerConnection: one native connection to the
// other side, signalling through the application's own channel.

#include <nlohmann/json.hpp>

#include "common/direct_address.h"
#include "common/logger.h"
#include "pc/connection_status.h"
#include "pc/direct_signal.h"
#include "pc/peer_connection.h"

namespace sorvane {

namespace {

constexpr int32_t kDirectOptionsMinSize = 80;

}  // namespace

PeerConnection::DirectSessionLock::DirectSessionLock(PeerConnection& peer)
    : peer_(peer), lock_(peer.direct_mutex_) {
  peer_.direct_lock_owner_.store(std::this_thread::get_id());
}

PeerConnection::DirectSessionLock::~DirectSessionLock() { Release(); }

void PeerConnection::DirectSessionLock::Release() {
  if (!lock_.owns_lock()) return;
  peer_.direct_lock_owner_.store(std::thread::id());
  lock_.unlock();
  peer_.DeliverQueuedStatuses();
}

bool PeerConnection::TakeTerminalStatus() {
  if (!direct_mode_.load()) return true;
  return !direct_terminal_reported_.exchange(true);
}

int PeerConnection::InitDirect(const PeerConnectionParams& params,
                               const SorvaneDirectOptions& options) {
  DirectSessionLock lock(*this);
  // One direct session per peer: a closed one is not set up again.
  if (initialised_ || direct_mode_.load() || options.struct_size < kDirectOptionsMinSize || options.version != 1 ||
      !options.send_signal || !options.on_error || !params.on_connection_status ||
      !callbacks_.on_connection_status) {
    return -1;
  }
  if (!IsValidDirectId(options.local_user_id) || !IsValidDirectId(options.remote_user_id) ||
      !IsValidDirectId(options.session_id) ||
      std::string(options.local_user_id) == options.remote_user_id ||
      !options.local_address || !options.remote_address) {
    return -1;
  }
  const std::string local_address = options.local_address;
  const std::string remote_address = options.remote_address;
  if (!IsDirectAddressPair(local_address.data(), local_address.size(), remote_address.data(),
                           remote_address.size())) {
    return -1;
  }
  direct_options_ = options;
  direct_.offerer = options.offerer == 1;
  direct_.local_user_id = options.local_user_id;
  direct_.remote_user_id = options.remote_user_id;
  direct_.session_id = options.session_id;
  direct_.remote_address = remote_address;
  direct_remote_user_id_ = options.remote_user_id;
  {
    std::lock_guard signal_lock(signal_mutex_);
    full_user_id_ = direct_.local_user_id;
    bare_user_id_ = direct_.local_user_id;
  }
  media_callbacks_ = params.media;

  ConnectionInfo info;
  info.direct_start_bitrate_bps =
      StartBitrateOr(params.direct_start_bitrate_bps, kDefaultDirectStartBitrateBps);
  info.relay_start_bitrate_bps =
      StartBitrateOr(params.relay_start_bitrate_bps, kDefaultRelayStartBitrateBps);
  info.disable_receiver_padding_probing = params.disable_receiver_padding_probing;
  info.desktop_realtime_rate_control = !params.disable_desktop_realtime_rate_control;
  info.direct_mode = 1;
  info.local_direct_address = local_address;
  info.remote_direct_address = remote_address;
  info.on_direct_error = [this](SorvaneDirectError error) { FailDirectSession(error); };
  info.transmission_id = direct_.session_id;
  info.local_user_id = direct_.local_user_id;
  info.remote_user_id = direct_.remote_user_id;
  info.hardware_acceleration = params.hardware_acceleration;
  info.native_video_output = params.native_video_output;
  info.trickle_ice = true;
  info.reliable_ice_mode = false;
  info.turn_mode = 0;
  info.enable_srtp = true;
  info.video_content_type = params.video_content_type;
  info.video_codec = params.video_codec;
  info.video_quality = params.video_quality;
  info.video_frame_rate = NormalizeFrameRate(params.video_frame_rate);
  info.degradation_preference = params.degradation_preference;
  {
    std::lock_guard settings_lock(settings_mutex_);
    template_ = info;
  }
  auto clock = std::make_shared<SystemClock>();
  {
    std::lock_guard client_lock(client_mutex_);
    clock_ = clock;
  }
  if (deps_.connection_factory) {
    deps_.connection_factory->SetClock(clock);
    deps_.connection_factory->SetMediaStreams(streams_);
  }
  direct_mode_.store(true);
  worker_->Start();
  initialised_ = true;
  return 0;
}

int PeerConnection::StartDirectSession(int32_t offerer) {
  DirectSessionLock lock(*this);
  if (!direct_mode_.load() || !initialised_ || direct_.started || direct_stopped_.load() ||
      offerer != direct_options_.offerer) {
    return -1;
  }
  const ConnectionInfo info = ConnectionTemplate();
  if (!ReplaceOrCreatePeerConnection(direct_.remote_user_id, true, info)) return -1;
  direct_.started = true;
  if (direct_.offerer) {
    IceWorkMsg work;
    work.kind = IceWorkMsg::kRemoteJoined;
    work.transmission_id = direct_.session_id;
    work.remote_user_id = direct_.remote_user_id;
    EnqueueIceWork(std::move(work));
  }
  return 0;
}

bool PeerConnection::AcceptDirectSignalLocked(const char* text, size_t size) {
  if (text == nullptr || size == 0 || size > kMaxDirectMessageBytes) return false;
  if (direct_.messages_received + 1 > kMaxDirectMessages) return false;
  if (direct_.bytes_received + size > kMaxDirectTotalBytes) return false;
  direct_.messages_received += 1;
  direct_.bytes_received += size;
  const auto message = nlohmann::json::parse(text, text + size, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return false;
  const auto type_it = message.find("type");
  const auto session_it = message.find("session_id");
  if (type_it == message.end() || !type_it->is_string() || session_it == message.end() ||
      !session_it->is_string() || session_it->get<std::string>() != direct_.session_id) {
    return false;
  }
  if (message.contains("user_id") || message.contains("remote_user_id")) return false;
  const std::string type = type_it->get<std::string>();
  IceWorkMsg work;
  work.transmission_id = direct_.session_id;
  work.remote_user_id = direct_.remote_user_id;

  if (type == "offer" || type == "answer") {
    if (direct_.sdp_received) return false;
    if (direct_.offerer != (type == "answer")) return false;
    const auto sdp_it = message.find("sdp");
    if (sdp_it == message.end() || !sdp_it->is_string()) return false;
    auto sanitized =
        SanitizeDirectSdp(sdp_it->get<std::string>(), direct_.remote_address,
                          direct_.remote_candidates);
    if (!sanitized) return false;
    if (!direct_.remote_ufrag.empty() && direct_.remote_ufrag != sanitized->ufrag) return false;
    direct_.remote_ufrag = sanitized->ufrag;
    direct_.sdp_received = true;
    work.kind = type == "offer" ? IceWorkMsg::kRemoteOffer : IceWorkMsg::kRemoteAnswer;
    work.sdp = std::move(sanitized->sdp);
    EnqueueIceWork(std::move(work));
    return true;
  }
  if (type != "candidate") return false;
  if (direct_.end_of_candidates || (!direct_.offerer && !direct_.sdp_received)) return false;
  const auto ufrag_it = message.find("ufrag");
  if (ufrag_it == message.end() || !ufrag_it->is_string()) return false;
  const std::string ufrag = ufrag_it->get<std::string>();
  if (ufrag.empty() || ufrag.size() > 256) return false;
  if (!direct_.remote_ufrag.empty() && direct_.remote_ufrag != ufrag) return false;
  direct_.remote_ufrag = ufrag;
  work.kind = IceWorkMsg::kRemoteCandidate;
  work.ufrag = ufrag;
  const auto end_it = message.find("end_of_candidates");
  if (end_it != message.end()) {
    if (!end_it->is_boolean() || !end_it->get<bool>() || message.contains("candidate")) {
      return false;
    }
    direct_.end_of_candidates = true;
    work.candidate = "a=end-of-candidates\r\n";
    EnqueueIceWork(std::move(work));
    return true;
  }
  const auto candidate_it = message.find("candidate");
  if (candidate_it == message.end() || !candidate_it->is_string()) return false;
  auto line = BuildHostCandidateLine(candidate_it->get<std::string>(), direct_.remote_address);
  if (!line) return false;
  if (direct_.remote_candidates.count(*line) != 0) return true;
  direct_.remote_candidates.insert(*line);
  if (direct_.remote_candidates.size() > kMaxDirectCandidates) return false;
  work.candidate = *line;
  EnqueueIceWork(std::move(work));
  return true;
}

int PeerConnection::ReceiveDirectSignal(const char* text, size_t size) {
  {
    DirectSessionLock lock(*this);
    if (!direct_mode_.load() || !direct_.started || direct_stopped_.load()) return -1;
    if (AcceptDirectSignalLocked(text, size)) return 0;
  }
  FailDirectSession(1);
  return -1;
}

void PeerConnection::FailDirectSession(SorvaneDirectError error) {
  if (!direct_mode_.load() || direct_failure_reported_.exchange(true)) return;
  direct_stopped_.store(true);
  direct_options_.on_error(error, direct_options_.user_data);
  if (!direct_terminal_reported_.exchange(true) && callbacks_.on_connection_status) {
    try {
      callbacks_.on_connection_status(kStatusFailed, direct_remote_user_id_);
    } catch (...) {
      SV_LOG_ERROR("Connection status callback failed");
    }
  }
}

int PeerConnection::DirectSend(const std::string& text) {
  if (direct_stopped_.load()) return -1;
  const int32_t result =
      direct_options_.send_signal(text.data(), text.size(), direct_options_.user_data);
  if (result != 0) FailDirectSession(2);
  return result;
}

int PeerConnection::CloseDirectSession() {
  {
    DirectSessionLock lock(*this);
    if (!direct_mode_.load()) return -1;
    if (!initialised_) return 0;
    direct_stopped_.store(true);
    initialised_ = false;
  }
  Destroy();
  return 0;
}

}  // namespace sorvane
