/*
 * Adapts the session class IceTransport to the IceTransportInterface that connections use. The
 * factory keeps one agent environment and builds each transport, with its own session, from it.
 * Most calls go straight to the session and return its result; SetParameters and SetCallbacks do
 * the real translation. Media comes back the other way: the session calls MediaRecord's static
 * functions with a pointer to the record, and these call the application's functions with the
 * application's own pointer.
 */
#include "api/native_ice_transport.h"

#include "common/direct_address.h"
#include "pc/direct_signal.h"
#include "transport/ice_transport.h"

namespace sorvane {
namespace {

// The application's media functions as the session calls them back; the
// decoded picture record, with its times, goes to the application as it is.
struct MediaRecord {
  // Holds the application's functions together with its user_data, which differs from the
  // user_data the session passes: that one points at this record.
  sorvane::MediaCallbacks app;

  // The pointer must be the record that SetCallbacks registered; it is used without a null check.
  static MediaRecord& Of(void* user_data) { return *static_cast<MediaRecord*>(user_data); }

  static void Video(const SorvaneDecodedVideoFrame* frame, const char* id, size_t id_size, const char* label,
                    size_t label_size, void* user_data) {
    const MediaRecord& record = Of(user_data);
    if (!record.app.on_receive_video_frame || !frame) return;
    record.app.on_receive_video_frame(frame, id, id_size, label, label_size, record.app.user_data);
  }
  static int Bitstream(const uint8_t* data, size_t size, int64_t timestamp_us, const char* id, size_t id_size,
                       const char* label, size_t label_size, void* user_data) {
    const MediaRecord& record = Of(user_data);
    // Returns 0 when the application has no bitstream function; otherwise the application's own
    // result goes back to the session.
    if (!record.app.on_receive_video_bitstream) return 0;
    return record.app.on_receive_video_bitstream(reinterpret_cast<const char*>(data), size, timestamp_us, id, id_size,
                                                 label, label_size, record.app.user_data);
  }
  static void Audio(const char* data, size_t size, const char* id, size_t id_size, const char* label,
                    size_t label_size, void* user_data) {
    const MediaRecord& record = Of(user_data);
    if (record.app.on_receive_audio_buffer) {
      record.app.on_receive_audio_buffer(data, size, id, id_size, label, label_size, record.app.user_data);
    }
  }
  static void Data(const char* data, size_t size, const char* id, size_t id_size, const char* label,
                   size_t label_size, void* user_data) {
    const MediaRecord& record = Of(user_data);
    if (record.app.on_receive_data_buffer) {
      record.app.on_receive_data_buffer(data, size, id, id_size, label, label_size, record.app.user_data);
    }
  }
};

// A local description a direct peer will take: well formed, keyed for
// DTLS, and offering host candidates on this side's direct address only.
bool IsUsableDirectSdp(const std::string& sdp, const std::string& local_direct_address) {
  std::set<std::string> candidates;
  if (!SanitizeDirectSdp(sdp, local_direct_address, candidates)) return false;
  if (sdp.find("a=fingerprint:") == std::string::npos) return false;
  // Both sides of the comparison below go through the same parse and format, so addresses are
  // compared in their formatted form and not as raw text.
  const std::string local = FormatDirectAddress(ParseDirectAddress(local_direct_address, false));
  size_t start = 0;
  // Each candidate line has to match, so a single one with another address rejects the whole
  // description. A description without candidate lines passes this loop.
  while ((start = sdp.find("a=candidate:", start)) != std::string::npos) {
    // A line may end in CR, LF or the end of the text. In the last case the search gives npos and
    // the rest of the text is the line.
    const size_t end = sdp.find_first_of("\r\n", start);
    const std::string line = sdp.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Moves past the 12 characters of "a=candidate:", so the next search finds the following line
    // and not this one again.
    start += 12;
    // foundation component transport priority address port ...
    size_t field = 0;
    size_t position = 0;
    std::string address;
    // Splits at single spaces, counting from 0. In "a=candidate:1 1 udp 99 ADDR 5000 typ host"
    // field 0 is "a=candidate:1", field 3 is 99 and field 4 is ADDR; the loop ends after that one.
    // With fewer fields address stays empty.
    while (position < line.size() && field <= 4) {
      const size_t next = line.find(' ', position);
      if (field == 4) address = line.substr(position, next == std::string::npos ? std::string::npos : next - position);
      if (next == std::string::npos) break;
      position = next + 1;
      ++field;
    }
    if (FormatDirectAddress(ParseDirectAddress(address, false)) != local) return false;
  }
  return true;
}

// The check is installed for each session, direct or not, because the constructor runs before
// SetCallbacks brings the mode.
IceTransportEnvironment DirectEnvironment(const IceAgentEnvironment& agent) {
  IceTransportEnvironment environment;
  environment.agent = agent;
  environment.direct_sdp_check = IsUsableDirectSdp;
  return environment;
}

class NativeIceTransport final : public IceTransportInterface {
 public:
  NativeIceTransport(IceTransportArgs args, const IceAgentEnvironment& agent)
      : session_(std::make_shared<IceTransport>(args.clock, args.offerer, args.transmission_id, args.local_user_id,
                                                args.remote_user_id, args.sender,
                                                IceTransport::StateCallback(args.on_ice_state), args.user_data,
                                                DirectEnvironment(agent))) {}
  // Ends the session explicitly instead of relying on the last reference: session_ is a
  // shared_ptr, so another holder could keep the object alive past this point. After an earlier
  // DestroyIceTransmission call the session gets a second one here.
  ~NativeIceTransport() override { session_->DestroyIceTransmission(); }

  int32_t SetParameters(const IceTransportParameters& p) override {
    IceTransportSettings s;
    s.hardware_acceleration = p.hardware_acceleration;
    s.native_video_output = p.native_video_output;
    s.trickle_ice = p.trickle_ice;
    s.reliable_mode = p.reliable_ice_mode;
    s.turn_mode = p.turn_mode;
    s.srtp_enabled = p.enable_srtp;
    s.content_type = p.content_type;
    s.video_quality = p.quality;
    s.frame_rate = p.frame_rate;
    s.degradation_preference = p.degradation_preference;
    s.preferred_video_payload_type = p.preferred_video_payload_type;
    // An empty list, or a start bitrate of zero or less, means "not set" and keeps the default of
    // IceTransportSettings. The fields copied without a condition have no such rule: a zero there
    // replaces the default.
    if (!p.video_payload_types.empty()) s.video_payload_types = p.video_payload_types;
    if (!p.audio_payload_types.empty()) s.audio_payload_types = p.audio_payload_types;
    if (p.direct_start_bitrate_bps > 0) s.direct_start_bitrate_bps = p.direct_start_bitrate_bps;
    if (p.relay_start_bitrate_bps > 0) s.relay_start_bitrate_bps = p.relay_start_bitrate_bps;
    s.disable_receiver_padding_probing = p.disable_receiver_padding_probing;
    s.desktop_realtime_rate_control = p.desktop_realtime_rate_control;
    return session_->SetParameters(s);
  }
  void SetCallbacks(IceTransportCallbacks callbacks) override {
    // The session receives only a bare pointer to this record, so media_ has to keep it alive for
    // as long as the session may call back.
    media_ = std::make_shared<MediaRecord>();
    media_->app = callbacks.media;
    IceTransport::MediaCallbacks media;
    media.video_frame = &MediaRecord::Video;
    // Unlike the other three, this function is registered only when the application has one, so
    // the session can see from the null that nobody takes the encoded stream. The others are
    // registered regardless and look for the application's function on each call.
    media.encoded_video = callbacks.media.on_receive_video_bitstream ? &MediaRecord::Bitstream : nullptr;
    media.audio_frame = &MediaRecord::Audio;
    media.data = &MediaRecord::Data;
    media.user_data = media_.get();
    media.first_video_frame = callbacks.on_first_frame;
    session_->SetMediaCallbacks(std::move(media));
    if (callbacks.on_route) session_->SetRouteChangeCallback(callbacks.on_route);
    if (callbacks.on_traffic_stats) {
      // The lambda keeps its own copy of the function, since callbacks is gone once this method
      // returns. It drops the session's trailing pointer, which the application's function does
      // not take.
      session_->SetTrafficStatsCallback(
          [traffic = callbacks.on_traffic_stats](const char* id, size_t id_size, SorvaneTraversalMode mode,
                                                 const SorvaneNetTrafficStats* stats, const char* user_id,
                                                 size_t user_id_size, void*) {
            traffic(id, id_size, mode, stats, user_id, user_id_size);
          });
    }
    // A direct session's traversal: without it the transport would wait for
    // relay credentials that a direct session never has.
    if (callbacks.direct_mode == 1) {
      session_->SetTraversal(
          TraversalRecord{kDirectTraversalMode, callbacks.local_direct_address, callbacks.remote_direct_address});
    }
    if (callbacks.on_direct_error) {
      // The session reports a plain number, which is cast without translation, so both sides must
      // use the same numbering.
      session_->SetDirectErrorCallback([error = callbacks.on_direct_error](int32_t code) {
        error(static_cast<SorvaneDirectError>(code));
      });
    }
  }
  int32_t InitIceTransmission(const IceServerConfiguration& configuration) override {
    return session_->InitIceTransmission(configuration);
  }
  int32_t AddVideoStream(const std::string& label) override { return session_->AddLocalVideoStream(label); }
  int32_t AddAudioStream(const std::string& label, bool flag) override {
    return session_->AddLocalAudioStream(label, flag ? 1 : 0);
  }
  int32_t AddDataStream(const std::string& label, bool reliable) override {
    return session_->AddLocalDataStream(label, reliable);
  }
  int32_t SendOffer() override { return session_->SendOffer(); }
  int32_t SendAnswer() override { return session_->SendAnswer(); }
  int32_t GatherCandidates() override { return session_->GatherCandidates(); }
  int32_t SetRemoteSdp(const std::string& sdp) override { return session_->SetRemoteSdp(sdp); }
  int32_t AddRemoteCandidate(const std::string& candidate, const std::string& ufrag) override {
    return session_->AddRemoteCandidate(candidate, ufrag);
  }
  int32_t DestroyIceTransmission() override { return session_->DestroyIceTransmission(); }
  int32_t SendVideoFrame(const SorvaneVideoFrame& frame, const std::string& label) override {
    return session_->SendVideoFrame(frame, label);
  }
  int32_t SendAudioFrame(const SorvaneAudioFrame& frame, const std::string& label) override {
    return session_->SendAudioFrame(frame, label);
  }
  int32_t SendDataFrame(const uint8_t* data, size_t size, const std::string& label) override {
    return session_->SendDataFrame(data, size, label);
  }
  int32_t SendReliableDataFrame(const uint8_t* data, size_t size, const std::string& label) override {
    return session_->SendReliableDataFrame(data, size, label);
  }
  // The deadline is a point on the steady clock, not a duration, so changes to the wall clock do
  // not move it.
  int32_t FlushReliableData(std::chrono::steady_clock::time_point deadline) override {
    return session_->FlushReliableData(deadline);
  }
  int32_t RequestKeyFrame(const std::string& label) override { return session_->RequestKeyFrame(label); }
  int32_t RequestKeyFrames() override { return session_->RequestKeyFrames(); }
  int32_t UpdateVideoBitrateLimit(int32_t limit_bps) override { return session_->UpdateVideoBitrateLimit(limit_bps); }
  int32_t SetVideoSendPaused(bool paused) override { return session_->SetVideoSendPaused(paused); }
  int32_t SetAudioSendPaused(bool paused) override { return session_->SetAudioSendPaused(paused); }
  int32_t UpdateVideoResolution(int32_t width, int32_t height) override {
    return session_->UpdateVideoResolution(width, height);
  }
  int32_t UpdateVideoSettings(int32_t quality, int32_t frame_rate, int32_t preference) override {
    return session_->UpdateVideoSettings(quality, frame_rate, preference);
  }

 private:
  // Declared first so it outlives the session, whose callbacks point at it.
  std::shared_ptr<MediaRecord> media_;
  std::shared_ptr<IceTransport> session_;
};

class NativeIceTransportFactory final : public IceTransportFactory {
 public:
  // The environment is const after this, and DirectEnvironment copies it for each session, so
  // transports from one factory start from the same settings and do not refer back to the factory.
  explicit NativeIceTransportFactory(IceAgentEnvironment agent) : agent_(std::move(agent)) {}
  std::shared_ptr<IceTransportInterface> Create(IceTransportArgs args) override {
    return std::make_shared<NativeIceTransport>(std::move(args), agent_);
  }

 private:
  const IceAgentEnvironment agent_;
};

}  // namespace

std::shared_ptr<IceTransportFactory> MakeNativeIceTransportFactory(IceAgentEnvironment agent) {
  return std::make_shared<NativeIceTransportFactory>(std::move(agent));
}

}  // namespace sorvane
