/*
 * Carries one peer session's video, audio and data between the application and an ICE agent or
 * injected datagram sender. Channels are registered by label, then Create builds the task queues,
 * congestion control and pacer and initialises the channels; media flows once ICE is up and, with
 * SRTP on, sessions exist. A video frame is admitted under the send-stream lock, encoded on the
 * encode queue, packetised by its channel, then stamped, protected and sent from the pacer, with
 * results reported to the congestion queue. Received packets go through channels and decoders to
 * callbacks. Tasks hold weak references, and a per-stream generation number discards outdated
 * encodes.
 */
#include "transport/ice_transport_controller.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <tuple>
#include <utility>

#include "channels/media_channel.h"
#include "common/logger.h"
#include "fec/fec_protection_policy.h"
#include "ice/ice_agent.h"
#include "media/audio/encode/audio_decoder.h"
#include "media/audio/encode/audio_encoder.h"
#include "media/native_video_frame.h"
#include "media/video/decode/video_decoder_factory.h"
#include "media/video/encode/video_encoder_factory.h"
#include "media/video/video_resolution_policy.h"
#include "qos/clock.h"
#include "qos/congestion_control.h"
#include "qos/pacing/paced_sender.h"
#include "qos/pacing/pacer_task_queue.h"
#include "qos/relay_qos_parameters.h"
#include "qos/rtp_packet_info.h"
#include "qos/transport_feedback_adapter.h"
#include "srtp/srtp_engine.h"

namespace sorvane {
namespace {

using Packet = webrtc::RtpPacketToSend;
using PacketKind = webrtc::RtpPacketToSend::Kind;

// Both pacer limits are compared with a strict greater-than, so 79999 us of expected queue still
// passes and 80000 us is refused. OfferVideoFrame uses them to turn screen frames away, and
// OnVideoEncoded uses the same pair to decide whether a key frame may have the larger budget, so a
// change here moves both decisions.
constexpr int64_t kPacerQueueRejectUs = 79999;
constexpr int64_t kPacerWaitRejectUs = 99999;
// The longest time UpdateVideoSettings blocks its caller before it tries to withdraw the change.
// The real wait can be longer: if the task has begun applying by then, the caller stays for the
// answer.
constexpr auto kSettingsWait = std::chrono::seconds(5);
// Who settled a live-settings change first: its caller, giving up the wait,
// or its task, applying the change.
constexpr int kSettingsWaiting = 0;
constexpr int kSettingsAbandoned = 1;
constexpr int kSettingsApplying = 2;
// Smallest gap between two warnings about NACKs, and likewise about sender reports, that name an
// SSRC this session does not know. Each of the two kinds keeps its own next-log time.
constexpr int64_t kNotConnectedLogIntervalMs = 5000;
// Between the capture times of two frames handed to the encoder: 90 ticks
// of the video RTP clock, so their timestamps never meet.
constexpr int64_t kMinCaptureStepUs = 1000;

// Applied to the rate given at construction. A rate outside the list is not rounded to the nearest
// entry but becomes 60, so 50, 90, 0 and negative values all end as 60. UpdateVideoSettings does
// not come through here and takes any positive rate as it is.
int32_t NormaliseFrameRate(int32_t rate) {
  switch (rate) {
    case 30:
    case 60:
    case 120:
    case 144:
    case 160:
      return rate;
    default:
      return 60;
  }
}

// Reads bytes 8 to 11 of the RTP header in network order, so 00 00 04 D2 gives 1234. There is no
// length check; callers must have made sure of at least 12 bytes first.
uint32_t ReadSsrc(const uint8_t* packet) {
  return static_cast<uint32_t>(packet[8]) << 24 | static_cast<uint32_t>(packet[9]) << 16 |
         static_cast<uint32_t>(packet[10]) << 8 | packet[11];
}

// Rounds halves away from zero on both sides: 1499 gives 1, 1500 gives 2 and -1500 gives -2. Plain
// integer division would cut towards zero and make a delay of 999 us look like none.
int64_t RoundUsToMs(int64_t us) { return us >= 0 ? (us + 500) / 1000 : -((-us + 500) / 1000); }

// True for first transmissions and retransmissions. FEC, padding and audio packets are not in this
// group, so they are neither added to a channel's sent history nor reported to it as unsent.
bool IsVideoKind(const Packet& packet) {
  return packet.kind && (*packet.kind == PacketKind::kVideo || *packet.kind == PacketKind::kRetransmission);
}

// A raw frame needs one full-size plane plus half as much again for chroma, which is why both
// sides must be even. For 1920x1080 that is 2073600 + 1036800 = 3110400 bytes; a larger buffer is
// accepted, a shorter one is not.
bool UsableRawFrame(const SorvaneVideoFrame& frame) {
  if (frame.data == nullptr || frame.width == 0 || frame.height == 0 || frame.width % 2 || frame.height % 2) {
    return false;
  }
  const uint64_t pixels = static_cast<uint64_t>(frame.width) * frame.height;
  const uint64_t half = pixels / 2;
  // The product of two 32-bit sides fits 64 bits, but one and a half times it may not. Without
  // this test the sum below could wrap to a small number and a buffer far too short would pass.
  if (pixels > std::numeric_limits<uint64_t>::max() - half) return false;
  return frame.size >= pixels + half;
}

}  // namespace

// One complete set of sessions, published as a pointer to const and replaced as a whole by
// InitializeSrtpSessions. Packet paths take a snapshot and look up without holding srtp_lock_; the
// maps must therefore not be changed once the set is published. Entries are shared pointers, so
// two successive sets can hold the same live session.
struct IceTransportController::SrtpSessions {
  // Protecting or unprotecting a packet advances the state of its session, so each SSRC has its
  // own mutex. Packets of different SSRCs can then be processed in parallel, while two of the same
  // SSRC take turns.
  struct Entry {
    std::mutex mutex;
    SrtpEngine::SrtpSession session;
  };
  std::map<uint32_t, std::shared_ptr<Entry>> send;
  std::map<uint32_t, std::shared_ptr<Entry>> receive;
  // Local key and salt, then remote ones, as the sessions were keyed.
  std::vector<uint8_t> keys;
};

// Stores the configuration and starts no media work; the encode, decode, pacer, congestion and
// feedback queues come with Create. A missing clock or channel factory is replaced by the default
// one. webrtc_clock_ wraps clock_, and members are initialised in the order of their declaration,
// so clock_ has to stay declared before it.
IceTransportController::IceTransportController(IceTransportControllerConfig config)
    : direct_start_bitrate_bps_(config.direct_start_bitrate_bps),
      relay_start_bitrate_bps_(config.relay_start_bitrate_bps),
      disable_receiver_padding_probing_(config.disable_receiver_padding_probing),
      ice_agent_(std::move(config.ice_agent)),
      datagram_sender_(std::move(config.datagram_sender)),
      io_statistics_(std::move(config.io_statistics)),
      channel_factory_(config.channel_factory ? std::move(config.channel_factory) : DefaultStreamChannelFactory()),
      video_codec_factory_(std::move(config.video_codec_factory)),
      srtp_enabled_(config.srtp_enabled),
      video_quality_(config.video_quality),
      clock_(config.clock ? std::move(config.clock) : std::make_shared<SystemClock>()),
      webrtc_clock_(MakeWebrtcClock(clock_)),
      transport_feedback_adapter_(std::make_unique<webrtc::TransportFeedbackAdapter>()),
      data_channel_queue_("data channels") {
  // An empty set instead of a null pointer: SrtpSnapshot can be dereferenced without a test, and a
  // lookup made before the handshake simply finds no session.
  srtp_ = std::make_shared<const SrtpSessions>();
  encoder_config_.realtime_screen_tuning = config.realtime_rate_control;
  encoder_config_.frame_rate = NormaliseFrameRate(config.frame_rate);
  encoder_config_.content_type = config.content_type;
  encoder_config_.degradation_preference = config.degradation_preference;
}

// running_ goes false first, so public calls and tasks that test it turn back while the queues are
// being stopped one after another. The pointers are tested because Create may not have run. Both
// Destroy and the destructor call this, so a second pass over stopped queues has to be harmless.
void IceTransportController::StopWorkers() {
  running_.store(false);
  if (paced_sender_) paced_sender_->Shutdown();
  data_channel_queue_.Stop();
  // Delayed tasks stay queued after a stop; the pacer's hold the pacer, which
  // holds its queue, so they are dropped here to break that cycle.
  for (const auto& queue : {congestion_queue_, pacer_queue_}) {
    if (!queue) continue;
    queue->Stop();
    queue->Clear();
  }
  if (encode_queue_) encode_queue_->Stop();
  if (decode_queue_) decode_queue_->Stop();
  if (feedback_queue_) feedback_queue_->Stop();
}

// Covers a controller that is dropped without Destroy. No strong reference is left at this point,
// so a task that tries to lock its weak pointer gets nothing and returns; stopping the workers
// here ends whatever is still queued behind it.
IceTransportController::~IceTransportController() {
  StopWorkers();
  callback_user_data_ = nullptr;
  codecs_created_ = false;
  codecs_configured_ = false;
}

// Takes the lock because RunSettingsTask replaces the rate from the encode queue while holding it
// exclusively.
int32_t IceTransportController::frame_rate() const {
  std::shared_lock lock(send_streams_lock_);
  return encoder_config_.frame_rate;
}

bool IceTransportController::video_send_paused() const {
  std::shared_lock lock(send_streams_lock_);
  return video_send_paused_;
}

bool IceTransportController::HasDatagramPath() const { return datagram_sender_ || ice_agent_; }

// The injected sender has precedence over the ICE agent when both are present. The result -2 means
// that neither exists; other values are those of the path used, where 0 is success.
int IceTransportController::SendDatagram(const uint8_t* data, size_t length) {
  if (datagram_sender_) return datagram_sender_(data, length);
  if (ice_agent_) return ice_agent_->Send(data, length);
  return -2;
}

// Returns how many datagrams went out, not the index of the first failure: the injected sender is
// tried for each entry even after one fails, so results 0, -1, 0 give 2. A negative answer from
// the agent's batch call is turned into 0, which leaves -2 to mean that there is no path.
int IceTransportController::SendDatagrams(const uint8_t* const* data, const size_t* lengths, size_t count) {
  if (datagram_sender_) {
    int sent = 0;
    for (size_t i = 0; i < count; ++i) sent += datagram_sender_(data[i], lengths[i]) == 0 ? 1 : 0;
    return sent;
  }
  if (ice_agent_) return std::max(ice_agent_->SendBatch(data, lengths, count), 0);
  return -2;
}

// ---------------------------------------------------------------------------
// Creation, readiness and teardown.

void IceTransportController::Create(bool is_offerer, const std::string& remote_user_id,
                                    rtp::PAYLOAD_TYPE video_payload_type, bool video_rtx_enabled,
                                    bool hardware_acceleration, bool native_video_output,
                                    std::optional<uint8_t> video_send_ext_id,
                                    std::optional<uint8_t> video_receive_ext_id,
                                    std::optional<uint8_t> audio_send_ext_id,
                                    std::optional<uint8_t> audio_receive_ext_id,
                                    ControllerVideoCallback video_callback, SorvaneOnReceiveBuffer audio_callback,
                                    SorvaneOnReceiveBuffer data_callback, void* user_data,
                                    ControllerEncodedVideoCallback encoded_video_callback,
                                    std::function<void()> first_video_frame) {
  // Destroy leaves running_ false, so a Create that comes after it does nothing. The order below
  // matters: the queues must exist before the pacer and congestion control that post to them, the
  // pacer before the channels that send through it, and the transport state is evaluated last,
  // when there is something to tell.
  if (!running_.load()) return;
  // Stored atomically because the decode path takes the callback out with an atomic exchange.
  // Passing no function stores a null pointer, which also removes one left from earlier.
  std::atomic_store(&first_video_frame_callback_,
                    first_video_frame ? std::make_shared<std::function<void()>>(std::move(first_video_frame))
                                      : std::shared_ptr<std::function<void()>>());
  is_offerer_ = is_offerer;
  remote_user_id_ = remote_user_id;
  video_rtx_enabled_ = video_rtx_enabled;
  video_send_ext_id_ = video_send_ext_id;
  video_receive_ext_id_ = video_receive_ext_id;
  audio_send_ext_id_ = audio_send_ext_id;
  audio_receive_ext_id_ = audio_receive_ext_id;
  video_frame_callback_ = video_callback;
  audio_frame_callback_ = audio_callback;
  data_callback_ = data_callback;
  callback_user_data_ = user_data;
  encoded_video_callback_ = encoded_video_callback;
  native_video_output_ = native_video_output;

  // The total bitrate is split before the encoders see it, so encoded video and FEC together stay
  // within the total. Mode 0 protects nothing, mode 1 uses a rate of 0.25 and other modes 0.10. It
  // must come before ConfigureStreamCodecs, which reads encoder_config_ and sets codecs_created_;
  // afterwards this block is skipped.
  if (video_fec_enabled_ && !codecs_created_) {
    fec_total_bitrate_bps_ = encoder_config_.target_bitrate;
    const int mode = fec_mode_.load();
    FecProtectionSettings settings;
    settings.protection_rate = mode == 0 ? 0.0 : (mode == 1 ? 0.25 : 0.10);
    const FecProtectionSettings split = SplitFecBitrate(settings, fec_total_bitrate_bps_, 0.94, 0.0);
    encoder_config_.target_bitrate = static_cast<int32_t>(split.media_budget_bps);
    media_bitrate_bps_.store(split.media_budget_bps);
    budget_known_ = true;
  }

  // An unrecognised payload type leaves the codecs unconfigured. ConfigureStreamCodecs makes audio
  // codecs and merely records the video kind; a video encoder or decoder is opened when its first
  // frame arrives. If set-up fails, codecs_configured_ stays false.
  if (!(codecs_created_ && codecs_configured_)) {
    hardware_acceleration_ = hardware_acceleration;
    std::optional<VideoCodecType> kind;
    if (video_payload_type == rtp::H264) kind = kVideoCodecH264;
    if (video_payload_type == rtp::AV1) kind = kVideoCodecAv1;
    if (video_payload_type == rtp::H265) kind = kVideoCodecH265;
    if (kind) {
      video_codec_kind_ = *kind;
      if (ConfigureStreamCodecs(hardware_acceleration, *kind) == 0) codecs_configured_ = true;
    }
  }

  if (srtp_enabled_) SrtpEngine::Initialize();

  congestion_queue_ = std::make_shared<TaskQueue>("congest control");
  pacer_queue_ = std::make_shared<TaskQueue>("pacer");
  encode_queue_ = std::make_shared<TaskQueueLockFree>("encode");
  decode_queue_ = std::make_shared<TaskQueueLockFree>("decode");
  feedback_queue_ = std::make_shared<TaskQueueLockFree>("transport feedback adapter");
  // The default id belongs to no running thread, so nothing matches until the first task on the
  // encode queue has recorded its own thread. UpdateVideoSettings compares against it to refuse a
  // call that would wait for the very thread it runs on.
  encode_thread_.store(std::thread::id());
  encode_queue_->PostTask([this] { encode_thread_.store(std::this_thread::get_id()); });

  // The value must be exactly upstream to select the other parameter set; an unset variable or any
  // other text leaves the defaults.
  const char* relay_qos = std::getenv("SORVANE_RELAY_QOS");
  const RelayQosParameters relay_params = (relay_qos && std::string(relay_qos) == "upstream")
                                              ? RelayQosParameters::Upstream()
                                              : RelayQosParameters::Default();
  congestion_control_ = std::make_unique<CongestionControl>(direct_start_bitrate_bps_, relay_start_bitrate_bps_,
                                                            disable_receiver_padding_probing_, relay_params);
  if (max_allocated_bitrate_bps_.load() >= 1) congestion_control_->SetMaxAllocatedBitrate(max_allocated_bitrate_bps_);
  const int32_t relay_state = relay_path_state_.load();
  const int32_t host_state = host_direct_state_.load();
  // While the state is still -1 the congestion control is told nothing. A path that was determined
  // before Create is passed on here, as there was no object to receive it at that time.
  if (relay_state != -1) {
    congestion_control_->SetRelayPath(relay_state == 1, webrtc::Timestamp::Millis(webrtc_clock_->Now().ms()), false,
                                      host_state == 1);
  }

  const bool screen = encoder_config_.content_type == kContentTypeScreen;
  paced_sender_ = std::make_shared<PacedSender>(std::static_pointer_cast<void>(ice_agent_), webrtc_clock_,
                                                std::make_shared<TaskQueuePacerQueue>(pacer_queue_), screen,
                                                disable_receiver_padding_probing_);
  // A starting rate of 300 kbit/s with no padding, until other rates are set on the pacer.
  paced_sender_->SetPacingRates(webrtc::DataRate::BitsPerSec(300000), webrtc::DataRate::Zero());
  // The burst interval follows the path: 5 ms on a relay, 2 ms on a direct host path and 40 ms
  // otherwise, which includes a path not yet known. A longer interval lets the pacer send in
  // fewer, larger groups.
  paced_sender_->SetSendBurstInterval(webrtc::TimeDelta::Micros(
      relay_state == 1 ? 5000 : (relay_state == 0 && host_state == 1 ? 2000 : 40000)));
  // Screen content may spend 100 ms in the pacer queue, other content 2 s.
  paced_sender_->SetQueueTimeLimit(webrtc::TimeDelta::Micros(screen ? 100000 : 2000000));
  // Probing without media stays off until UpdateMediaTransportState finds the transport ready and
  // a video channel initialised.
  paced_sender_->SetAllowProbeWithoutMediaPacket(false);

  // The controller owns the pacer and the pacer owns these callbacks, so a strong reference in
  // them would keep both alive for good. The probe and pause callbacks only forward to the
  // congestion queue, where the congestion control is used, and lock again there, since the
  // controller may have gone between posting and running.
  std::weak_ptr<IceTransportController> weak = weak_from_this();
  paced_sender_->SetProbeAbortedCallback([weak](int32_t id, webrtc::Timestamp, const std::string&) {
    auto self = weak.lock();
    if (!self || !self->congestion_queue_) return;
    self->congestion_queue_->PostTask([weak, id] {
      auto self = weak.lock();
      if (self && self->congestion_control_) self->congestion_control_->OnProbeClusterAborted(id);
    });
  });
  paced_sender_->SetProbeCompletedCallback([weak](int32_t id, int32_t packets, webrtc::Timestamp at) {
    auto self = weak.lock();
    if (!self || !self->congestion_queue_) return;
    self->congestion_queue_->PostTask([weak, id, packets, at] {
      auto self = weak.lock();
      if (self && self->congestion_control_) self->congestion_control_->OnProbeClusterCompleted(id, packets, at);
    });
  });
  paced_sender_->SetVideoSendPausedCallback([weak](bool paused, webrtc::Timestamp) {
    auto self = weak.lock();
    if (!self || !self->congestion_queue_) return;
    self->congestion_queue_->PostTask([weak, paused] {
      auto self = weak.lock();
      if (self && self->congestion_control_) self->congestion_control_->OnVideoSendPaused(paused);
    });
  });
  paced_sender_->SetOnRtpPacketDroppedFunc([weak](const Packet& packet) {
    if (auto self = weak.lock()) self->OnPacedPacketDropped(packet);
  });
  // The lambda is mutable and keeps one scratch buffer across packets, so SRTP output space is not
  // allocated anew for each. What SendPacedPacket builds in it is valid until the next packet
  // overwrites it.
  paced_sender_->SetOnSentPacketFunc(
      [weak, scratch = std::vector<uint8_t>()](std::unique_ptr<Packet> packet,
                                               const webrtc::PacedPacketInfo& info) mutable {
        auto self = weak.lock();
        if (!self) return;
        self->SendPacedPacket(std::move(packet), info, scratch);
      });
  paced_sender_->SetOnSendRoundDoneFunc([weak] {
    if (auto self = weak.lock()) self->FlushPacedBatch();
  });
  paced_sender_->SetGeneratePaddingFunc([weak](uint32_t size, int64_t time_us) {
    auto self = weak.lock();
    if (!self) return PacedSender::PacketList();
    return self->GeneratePacerPadding(size, time_us);
  });

  {
    // OfferVideoFrame tests this pointer under the same lock. Frames offered before this point are
    // refused for want of a policy and kept as the stream's held frame.
    std::unique_lock lock(send_streams_lock_);
    resolution_policy_ = std::make_unique<VideoResolutionPolicy>(
        video_quality_, encoder_config_.frame_rate, screen, encoder_config_.degradation_preference,
        video_codec_kind_ == kVideoCodecH265);
  }
  video_payload_type_ = video_payload_type;
  InitializeChannels(video_payload_type);
  channels_initialized_ = true;
  // ICE may have connected before Create ran, when there were no queues to inform. Evaluating the
  // state again tells the pacer and congestion control what was already true.
  UpdateMediaTransportState();
}

// Gives the registered channels their extension ids, send functions and payload type, in that
// order, so that Initialize finds them in place. Send channels are tied to the pacer, receive
// channels are not. Data receivers get send functions as well, because they may have to send back
// to the peer. The shared locks suffice since the maps themselves are not changed.
void IceTransportController::InitializeChannels(rtp::PAYLOAD_TYPE video_payload_type) {
  {
    std::shared_lock lock(send_streams_lock_);
    for (auto& [label, stream] : send_streams_) {
      if (!stream || !stream->channel) continue;
      MediaChannel& channel = *stream->channel;
      switch (stream->media_type) {
        case kStreamVideo:
          channel.SetFecEnabled(video_fec_enabled_);
          channel.SetAbsSendTimeExtensionId(video_send_ext_id_);
          channel_factory_->InitializeVideoSend(channel, video_payload_type, paced_sender_, video_rtx_enabled_);
          channel.SetFecProtection(FecProtectionSettings{0, 0.0, 0, 0, 0, 150, 0, 1});
          break;
        case kStreamData:
          channel.send_func_ = CreateUnpacedSendFunction(kStreamData);
          channel.batch_send_func_ = CreateUnpacedBatchSendFunction(kStreamData);
          channel.Initialize(stream->reliable ? rtp::RELIABLE_DATA : rtp::DATA, paced_sender_);
          break;
        case kStreamAudio:
          channel.send_func_ = CreateUnpacedSendFunction(kStreamAudio);
          channel.SetAbsSendTimeExtensionId(audio_send_ext_id_);
          channel.Initialize(rtp::OPUS, paced_sender_);
          break;
      }
    }
  }
  std::shared_lock lock(receive_streams_lock_);
  for (auto& [label, stream] : receive_streams_) {
    if (!stream || !stream->channel) continue;
    MediaChannel& channel = *stream->channel;
    switch (stream->media_type) {
      case kStreamAudio:
        channel.SetAbsSendTimeExtensionId(audio_receive_ext_id_);
        channel.Initialize(rtp::OPUS);
        break;
      case kStreamData:
        channel.send_func_ = CreateUnpacedSendFunction(kStreamData);
        channel.batch_send_func_ = CreateUnpacedBatchSendFunction(kStreamData);
        channel.Initialize(stream->reliable ? rtp::RELIABLE_DATA : rtp::DATA);
        break;
      case kStreamVideo:
        channel.SetFecEnabled(video_fec_enabled_);
        channel.SetAbsSendTimeExtensionId(video_receive_ext_id_);
        channel.Initialize(video_payload_type);
        break;
    }
  }
}

// The workers stop before the streams are taken away, so no new encode or pacing work starts on a
// stream being torn down. Called from inside an audio callback, it releases the send side alone
// and leaves a flag; OnReceiveCompleteAudio releases the receive side once it has dropped its
// lock.
void IceTransportController::Destroy() {
  StopWorkers();
  // An application audio callback that ends the session runs under the
  // receive-stream lock, which this thread cannot take exclusively.
  const bool in_audio_call = InAudioCall();
  ReleaseStreams(true, !in_audio_call);
  if (in_audio_call) receive_release_pending_.store(true);
}

// The maps are swapped out under their locks and taken apart after the locks are released.
// Destroying a channel or codec may take time or wait for a thread that needs the same lock, which
// would deadlock if it were held. A repeated call finds empty maps and has nothing to do.
void IceTransportController::ReleaseStreams(bool send_streams, bool receive_streams) {
  StreamMap send;
  StreamMap receive;
  if (send_streams) {
    std::unique_lock lock(send_streams_lock_);
    send.swap(send_streams_);
    video_send_ssrcs_.clear();
    // The cached stream would otherwise outlive the map and keep supplying the pacer with padding.
    last_video_stream_.reset();
  }
  if (receive_streams) {
    std::unique_lock lock(receive_streams_lock_);
    receive.swap(receive_streams_);
    receive_ssrc_labels_.clear();
  }
  // The codecs are collected here so that they are released last, after the channels are destroyed
  // and the stream contexts dropped.
  std::vector<std::shared_ptr<MediaCodec>> codecs;
  for (StreamMap* map : {&send, &receive}) {
    for (auto& [label, stream] : *map) {
      if (!stream) continue;
      if (stream->channel) stream->channel->Destroy();
      if (stream->codec) codecs.push_back(std::move(stream->codec));
    }
  }
  send.clear();
  receive.clear();
  codecs.clear();
}

// Losing ICE also withdraws SRTP readiness, so a reconnect does not resume protected media by
// itself: OnDtlsHandshakeDone has to run again. When the keys are unchanged, that call keeps the
// existing sessions.
void IceTransportController::SetIceConnected(bool connected) {
  ice_connected_.store(connected);
  if (!connected) srtp_ready_.store(false);
  UpdateMediaTransportState();
}

// Recomputes readiness from ICE and SRTP and informs the workers. It is called for each change of
// either input and at the end of Create, so it must accept being called with nothing new; the old
// value returned by exchange tells whether this call made the transition, even when two threads
// get here together.
void IceTransportController::UpdateMediaTransportState() {
  const bool ready = ice_connected_.load() && (!srtp_enabled_ || srtp_ready_.load());
  bool was_ready = false;
  bool allow_probe = false;
  if (!ready) {
    was_ready = media_ready_.exchange(false);
  } else {
    {
      std::shared_lock lock(send_streams_lock_);
      for (auto& [label, stream] : send_streams_) {
        if (stream && stream->media_type == kStreamVideo && stream->channel && channels_initialized_) {
          allow_probe = true;
        }
      }
    }
    // Asked for before media_ready_ turns true, so that the first frame admitted afterwards
    // already carries the request. The other way round, a frame could slip through as a delta the
    // peer cannot decode.
    if (!media_ready_.load()) RequestKeyFrames();
    was_ready = media_ready_.exchange(true);
    if (!was_ready) {
      // The frames held while the transport was not ready go out now.
      std::vector<std::string> labels;
      {
        std::shared_lock lock(send_streams_lock_);
        for (auto& [label, stream] : send_streams_) {
          if (stream && stream->media_type == kStreamVideo && stream->held_frame) labels.push_back(label);
        }
      }
      for (const std::string& label : labels) PostResendCheck(label, 0);
    }
  }
  if (pacer_queue_ && paced_sender_) {
    // The task holds the pacer itself and not the controller, and sets the values on the pacer
    // queue. The pacer is started on the change from not ready to ready; a repeated ready state
    // leaves it running as it is.
    pacer_queue_->PostTask([pacer = paced_sender_, allow_probe, ready, was_ready] {
      pacer->SetAllowProbeWithoutMediaPacket(allow_probe);
      pacer->SetTransportReady(ready);
      if (ready && !was_ready) pacer->EnsureStarted();
    });
  }
  if (congestion_queue_ && congestion_control_) {
    std::weak_ptr<IceTransportController> weak = weak_from_this();
    congestion_queue_->PostTask([weak, ready, was_ready] {
      auto self = weak.lock();
      if (!self || !self->congestion_control_) return;
      // Statistics are reset and the congestion control informed when the state really changed. A
      // repeated call must not throw away the loss history of a connection that is working.
      if (ready != was_ready) {
        self->ResetLossStatistics(true);
        self->PostUpdates(self->congestion_control_->OnNetworkAvailability(
            webrtc::Timestamp::Millis(self->webrtc_clock_->Now().ms()), ready));
      }
      // The flag keeps a second ready event from starting another congestion-control cycle beside
      // the running one. It stores whether the post succeeded, so after a refused post the next
      // ready event tries again.
      if (ready && !self->congestion_process_scheduled_.load() && self->running_.load()) {
        std::weak_ptr<IceTransportController> again = weak;
        const bool posted = self->congestion_queue_->PostDelayedTask(
            [again] {
              if (auto self = again.lock()) self->ScheduleCongestionControl();
            },
            std::chrono::milliseconds(25));
        self->congestion_process_scheduled_.store(posted);
      }
    });
  }
}

bool IceTransportController::CheckStreamContext(const std::string& label, const StreamContext* context,
                                                StreamType expected) const {
  if (!context) {
    SV_LOG_ERROR("Stream context [{}] not found", label);
    return false;
  }
  if (!context->channel) {
    SV_LOG_ERROR("Stream transceiver [{}] not found", label);
    return false;
  }
  if (context->media_type != expected) {
    SV_LOG_ERROR("Stream [{}] has the wrong media type", label);
    return false;
  }
  // A missing codec is an error for audio, whose codecs are made up front. Video passes without
  // one, because CreateVideoCodec opens it on the first frame, and data has none.
  if (expected == kStreamAudio && !context->codec) {
    SV_LOG_ERROR("Stream codec [{}] not found", label);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Packet egress.

std::function<int(const uint8_t*, size_t)> IceTransportController::CreateUnpacedSendFunction(StreamType type) {
  // During teardown there is no strong reference left; the function then
  // reports the transport as gone instead of raising.
  std::weak_ptr<IceTransportController> weak = weak_from_this();
  // Results: -2 when the controller or the datagram path is gone, -1 when the packet could not be
  // prepared or the socket refused it, 0 when it was sent. The closure owns the scratch buffer, so
  // the protected copy stays valid for the duration of the send.
  return [weak, type, scratch = std::vector<uint8_t>()](const uint8_t* data, size_t length) mutable -> int {
    auto self = weak.lock();
    if (!self || !self->HasDatagramPath()) return -2;
    const uint8_t* bytes = data;
    size_t size = length;
    if (self->PrepareUnpacedPacket(&bytes, &size, scratch) < 0) return -1;
    int rc = self->SendDatagram(bytes, size);
    // Lost on the way, which audio and data already bear.
    if (rc == kSendRefused) rc = -1;
    // Counted at the size on the wire, with the SRTP tag included, and after a successful send.
    if (rc == 0 && self->io_statistics_) {
      if (type == kStreamAudio) {
        self->io_statistics_->AddAudioOutboundBytes(size);
      } else {
        self->io_statistics_->AddDataOutboundBytes(size);
      }
    }
    return rc;
  };
}

std::function<int(const uint8_t* const*, const size_t*, size_t)> IceTransportController::CreateUnpacedBatchSendFunction(
    StreamType type) {
  std::weak_ptr<IceTransportController> weak = weak_from_this();
  // Each copy keeps buffers of its own, which only grow.
  return [weak, type, arena = std::vector<uint8_t>(), ready = std::vector<const uint8_t*>(),
          ready_lengths = std::vector<size_t>()](const uint8_t* const* data, const size_t* sizes,
                                                  size_t count) mutable -> int {
    auto self = weak.lock();
    if (!self || !self->HasDatagramPath()) return -2;
    size_t capacity = 0;
    for (size_t i = 0; i < count; ++i) capacity += sizes[i] + SrtpEngine::kAuthTagBytes;
    // The arena is sized for the whole batch before the first packet is written. The ready list
    // points into it, and growing it halfway would leave those pointers dangling.
    if (arena.size() < capacity) arena.resize(capacity);
    ready.clear();
    ready_lengths.clear();
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* bytes = data[i];
      size_t size = sizes[i];
      // A packet that cannot be prepared is left out and the rest of the batch still goes.
      if (self->PrepareUnpacedPacketInto(&bytes, &size, arena.data() + used) < 0) continue;
      // The write position moves on when the packet was really written into the arena. Without
      // SRTP, and for RTCP, the pointer still refers to the caller's buffer and no room is used.
      // With a tag of T bytes, protected packets of 100 and 200 bytes are written at offsets 0 and
      // 100 + T.
      if (bytes == arena.data() + used) used += size;
      ready.push_back(bytes);
      ready_lengths.push_back(size);
    }
    if (ready.empty()) return 0;
    const int sent = self->SendDatagrams(ready.data(), ready_lengths.data(), ready.size());
    if (sent > 0 && self->io_statistics_) {
      uint64_t bytes = 0;
      for (int i = 0; i < sent; ++i) bytes += ready_lengths[static_cast<size_t>(i)];
      if (type == kStreamAudio) {
        self->io_statistics_->AddAudioOutboundBytes(bytes);
      } else {
        self->io_statistics_->AddDataOutboundBytes(bytes);
      }
    }
    return std::max(sent, 0);
  };
}

// Checks that media may flow and that the bytes look like RTP version 2, then either leaves the
// pointer on the original bytes or redirects it to the protected copy in out. The caller must
// provide room in out for the packet plus SrtpEngine::kAuthTagBytes. On failure both data and
// length keep their old values.
int IceTransportController::PrepareUnpacedPacketInto(const uint8_t** data, size_t* length, uint8_t* out) {
  if (!media_ready_.load() || !data || !*data || !length || *length < 4) return -1;
  const uint8_t* bytes = *data;
  if ((bytes[0] & 0xC0) != 0x80) return -1;
  if (!srtp_enabled_ || !audio_data_srtp_) return 0;
  // Looks at the top three bits of the second byte, which are 110 for the values 192 to 223 where
  // RTCP packet types lie. A sender report has 200 (0xC8), and 0xC8 & 0xE0 is 0xC0. An RTP packet
  // with the marker set and payload type 111 has 0xEF, which gives 0xE0 and goes on to be
  // protected.
  if ((bytes[1] & 0xE0) == 0xC0) return 0;  // RTCP travels unprotected
  size_t protected_length = 0;
  const int rc = ProtectRtpPacketInto(bytes, *length, out, &protected_length);
  if (rc < 0) {
    SV_LOG_ERROR("SRTP protect failed: {} ({})", SrtpEngine::ErrorName(-rc), -rc);
    return -1;
  }
  *data = out;
  *length = protected_length;
  return 0;
}

// Follows the same rules as PrepareUnpacedPacketInto for a single packet, but sizes the buffer
// itself. After a protected result the pointer refers to scratch and is valid until the next use
// of that vector.
int IceTransportController::PrepareUnpacedPacket(const uint8_t** data, size_t* length,
                                                 std::vector<uint8_t>& scratch) {
  if (!media_ready_.load() || !data || !*data || !length || *length < 4) return -1;
  const uint8_t* bytes = *data;
  if ((bytes[0] & 0xC0) != 0x80) return -1;
  if (!srtp_enabled_ || !audio_data_srtp_) return 0;
  if ((bytes[1] & 0xE0) == 0xC0) return 0;  // RTCP travels unprotected
  const int rc = ProtectRtpPacket(bytes, *length, scratch);
  if (rc < 0) {
    SV_LOG_ERROR("SRTP protect failed: {} ({})", SrtpEngine::ErrorName(-rc), -rc);
    return -1;
  }
  *data = scratch.data();
  *length = scratch.size();
  return 0;
}

// Grows the output by the tag, protects into it and trims it to the real size. The upper limit
// 2147483631 is 16 below the largest int32_t, the type in which the engine gets the length, so the
// length plus 16 still fits. Fewer than 12 bytes cannot hold an RTP header.
int IceTransportController::ProtectRtpPacket(const uint8_t* packet, size_t length, std::vector<uint8_t>& out) {
  if (!packet || length < 12 || length > 2147483631u) return -2;
  out.resize(length + SrtpEngine::kAuthTagBytes);
  size_t size = 0;
  const int rc = ProtectRtpPacketInto(packet, length, out.data(), &size);
  if (rc != 0) return rc;
  out.resize(size);
  return 0;
}

int IceTransportController::ProtectRtpPacketInto(const uint8_t* packet, size_t length, uint8_t* out,
                                                 size_t* out_length) {
  if (!packet || length < 12 || length > 2147483631u) return -2;
  // The code -13 covers two cases, SRTP not ready yet and no session for this SSRC. The snapshot
  // taken below keeps the sessions alive even if InitializeSrtpSessions replaces the set while
  // this packet is being worked on.
  if (!srtp_ready_.load()) return -13;
  const std::shared_ptr<const SrtpSessions> sessions = SrtpSnapshot();
  const auto it = sessions->send.find(ReadSsrc(packet));
  if (it == sessions->send.end()) return -13;
  // The engine works in place, so it gets a copy. The original must stay in the clear, as a video
  // packet goes into the channel's history and is protected afresh if it has to be sent again.
  std::memcpy(out, packet, length);
  int32_t size = static_cast<int32_t>(length);
  int32_t rc;
  {
    std::lock_guard lock(it->second->mutex);
    rc = SrtpEngine::ProtectRtp(it->second->session, out, &size);
  }
  if (rc != 0) return rc;
  *out_length = static_cast<size_t>(size);
  return 0;
}

// Works in place and shortens length on success; on failure length is unchanged. The SSRC is
// reported as soon as the header has been read, so the caller knows it even when the result is -13
// for a missing session.
int IceTransportController::UnprotectRtpPacket(uint8_t* packet, size_t* length, uint32_t* ssrc) {
  if (!packet || !length || *length < 12 || (packet[0] & 0xC0) != 0x80) return -2;
  const uint32_t packet_ssrc = ReadSsrc(packet);
  if (ssrc) *ssrc = packet_ssrc;
  if (!srtp_ready_.load()) return -13;
  const std::shared_ptr<const SrtpSessions> sessions = SrtpSnapshot();
  const auto it = sessions->receive.find(packet_ssrc);
  if (it == sessions->receive.end()) return -13;
  int32_t size = static_cast<int32_t>(std::min<size_t>(*length, 2147483647u));
  int32_t rc;
  {
    std::lock_guard lock(it->second->mutex);
    rc = SrtpEngine::UnprotectRtp(it->second->session, packet, &size);
  }
  if (rc != 0) return rc;
  *length = static_cast<size_t>(size);
  return 0;
}

// Last station of a paced packet: stamp the send time, protect, register for feedback, send,
// count, and keep it for the channel's history. paced_sent_, paced_history_ and paced_ssrcs_ are
// used here and in FlushPacedBatch without a lock, so both must run in the pacer's own sequence of
// calls.
void IceTransportController::SendPacedPacket(std::unique_ptr<Packet> packet, const webrtc::PacedPacketInfo& info,
                                             std::vector<uint8_t>& scratch) {
  // Tells the channel that a video packet or retransmission did not leave. Other kinds are dropped
  // silently, as the channel keeps no sent record of them from here.
  auto unsent = [this](std::unique_ptr<Packet> lost) {
    if (!IsVideoKind(*lost)) return;
    std::shared_lock lock(send_streams_lock_);
    const std::shared_ptr<StreamContext> stream = VideoSendStreamOfLocked(lost->ssrc);
    if (stream && stream->channel) stream->channel->OnRtpPacketSendFailed(*lost);
  };
  if (!HasDatagramPath()) return unsent(std::move(packet));
  const std::optional<uint8_t> id =
      (packet->kind && *packet->kind == PacketKind::kAudio) ? audio_send_ext_id_ : video_send_ext_id_;
  // The stamp has to go in before protection: SRTP authenticates the header too, so changing the
  // extension afterwards would make the peer reject the packet.
  if (id && !packet->SetAbsSendTimeExtension(*id, NtpToAbsSendTime(clock_->CurrentNtpTime()))) {
    SV_LOG_ERROR("Failed updating RTP Absolute Send Time extension");
    return unsent(std::move(packet));
  }
  const uint8_t* bytes = packet->bytes().data();
  size_t size = packet->size();
  if (srtp_enabled_) {
    const int rc = ProtectRtpPacket(bytes, size, scratch);
    if (rc < 0) {
      SV_LOG_ERROR("SRTP protect failed for stream [{}]: {} ({})", size >= 12 ? ReadSsrc(bytes) : 0,
                   SrtpEngine::ErrorName(-rc), -rc);
      return unsent(std::move(packet));
    }
    bytes = scratch.data();
    size = scratch.size();
  }
  // Feedback registration. The record is complete, send time included,
  // before the packet leaves: on loopback the receiver's feedback for it can
  // come back before the send returns, and a record still waiting for its
  // send time would turn that feedback away ("Received feedback before
  // packet was indicated as sent").
  const webrtc::RtpPacketSendInfo send_info = webrtc::SendInfoOf(*packet);
  const webrtc::Timestamp now = webrtc_clock_->Now();
  const bool registered = send_info.transport_sequence_number.has_value();
  webrtc::SentPacketNotice notice;
  notice.send_time_ms = now.ms();
  notice.packet_kind = 1;
  notice.packet_size_bytes = size;
  notice.included_in_allocation = true;
  if (registered) {
    notice.packet_id = *send_info.transport_sequence_number;
    notice.included_in_feedback = true;
  } else {
    SV_LOG_WARN(
        "Sent packet without transport_sequence_number (ssrc={}, rtp_seq={}), falling back to untracked allocation.",
        send_info.ssrc, send_info.rtp_sequence_number);
  }
  int64_t tracked_sequence = -1;
  std::optional<webrtc::SentPacketInfo> sent;
  {
    // One lock covers the feedback adapter and the loss tracker, so that feedback arriving on
    // another thread does not find the packet in one and not in the other.
    std::lock_guard lock(feedback_lock_);
    if (registered) {
      // The third argument is what protection added: a 1200-byte packet that leaves as 1216 bytes
      // has an overhead of 16, and without SRTP it is 0. A negative result means the adapter did
      // not take the packet, and then the loss tracker must not know it either.
      tracked_sequence = transport_feedback_adapter_->AddPacket(send_info, info, size - packet->size(), now);
      if (tracked_sequence >= 0) {
        FecPacketKind kind = FecPacketKind::kOther;
        if (packet->kind && *packet->kind == PacketKind::kVideo) kind = FecPacketKind::kVideo;
        if (packet->kind && *packet->kind == PacketKind::kRetransmission) kind = FecPacketKind::kRetransmission;
        if (packet->kind && *packet->kind == PacketKind::kFec) kind = FecPacketKind::kFec;
        loss_tracker_.AddPacket(tracked_sequence, send_info.ssrc, kind, static_cast<int64_t>(size),
                                static_cast<int64_t>(send_info.payload_size_bytes), now.ms());
        loss_tracker_.MarkSent(tracked_sequence);
      }
    }
    sent = transport_feedback_adapter_->ProcessSentPacket(notice);
  }
  const int sent_rc = SendDatagram(bytes, size);
  // Apart from a refusal by the socket, a failed send means the packet did not travel at all. Its
  // records are withdrawn from both trackers, since otherwise the missing feedback would later
  // count as network loss and pull the rate down.
  if (sent_rc < 0 && sent_rc != kSendRefused) {
    if (registered) {
      std::lock_guard lock(feedback_lock_);
      transport_feedback_adapter_->RemovePacket(send_info);
      if (tracked_sequence >= 0) loss_tracker_.Remove(tracked_sequence);
    }
    return unsent(std::move(packet));
  }
  // A datagram the socket refused goes on as one the network lost: feedback
  // reports it missing to the rate control, and the channel keeps it for
  // retransmission and FEC; only the wire counters leave it out.
  // Media, retransmissions, FEC and padding of a video stream all count as
  // its outbound traffic, at their size on the wire.
  if (io_statistics_ && sent_rc == 0) {
    if (packet->kind && *packet->kind == PacketKind::kAudio) {
      io_statistics_->AddAudioOutboundBytes(size);
    } else {
      io_statistics_->AddVideoOutboundBytes(size);
      io_statistics_->CountVideoOutboundPacket();
    }
  }
  if (sent && congestion_queue_) {
    // Collected here and posted once per send round by FlushPacedBatch, instead of one task per
    // packet on the congestion queue.
    paced_sent_.push_back({*sent, packet->kind && *packet->kind == PacketKind::kVideo});
  }
  if (!IsVideoKind(*packet)) return;
  // A stream found once in this batch is found again without the streams'
  // shared lock, whose word every other thread's lookup writes too. Streams
  // released meanwhile (no last stream) are not made the last one again.
  for (const PacedSsrc& seen : paced_ssrcs_) {
    if (seen.ssrc != packet->ssrc) continue;
    if (last_video_stream_ && seen.stream != last_video_stream_) last_video_stream_ = seen.stream;
    return paced_history_[seen.history].packets.push_back(std::move(packet));
  }
  std::shared_ptr<StreamContext> stream;
  {
    std::shared_lock lock(send_streams_lock_);
    stream = VideoSendStreamOfLocked(packet->ssrc);
  }
  if (!stream) return;
  if (stream != last_video_stream_) last_video_stream_ = stream;
  if (!stream->channel) return;
  // The media and RTX SSRCs of one stream lead to the same channel, so their packets share one
  // history entry in sending order. The cache stores an index and not a pointer, because
  // paced_history_ may move its elements when it grows.
  for (size_t i = 0; i < paced_history_.size(); ++i) {
    if (paced_history_[i].channel != stream->channel) continue;
    paced_ssrcs_.push_back({packet->ssrc, stream, i});
    return paced_history_[i].packets.push_back(std::move(packet));
  }
  paced_ssrcs_.push_back({packet->ssrc, stream, paced_history_.size()});
  paced_history_.push_back({stream->channel, {}});
  paced_history_.back().packets.reserve(64);
  paced_history_.back().packets.push_back(std::move(packet));
}

// Ends a send round: the sent notices go to the congestion queue as one task and each channel
// receives its packets in one call. Nothing may stay behind in the three lists, as the cached SSRC
// entries hold indices into paced_history_ and strong references to streams.
void IceTransportController::FlushPacedBatch() {
  if (!paced_sent_.empty() && congestion_queue_) {
    std::weak_ptr<IceTransportController> weak = weak_from_this();
    congestion_queue_->PostTask([weak, batch = std::move(paced_sent_)]() mutable {
      auto self = weak.lock();
      if (!self || !self->congestion_control_) return;
      for (const PacedSent& paced : batch) {
        const webrtc::SentPacketInfo& sent = paced.sent;
        // Packets sent over an earlier route are left out. Counting them would mix the bytes and
        // timing of the old path into the estimate for the new one.
        if (sent.route_generation != self->network_route_id_.load()) continue;
        self->congestion_control_->OnSentPacket(sent.size, sent.send_time, sent.pacing_info.probe_cluster_id,
                                                paced.video, sent.data_in_flight);
      }
      batch.clear();
      // The emptied vector is handed back through paced_spare_, so its storage circulates between
      // the two queues. The larger of the two buffers is kept, and after the first rounds little
      // or nothing has to be allocated.
      std::lock_guard lock(self->paced_spare_lock_);
      if (batch.capacity() > self->paced_spare_.capacity()) self->paced_spare_.swap(batch);
    });
    // A moved-from vector has an unspecified content; clear gives it a known state before the
    // spare is swapped in. If no spare has come back yet, room for 64 notices is reserved.
    paced_sent_.clear();
    {
      std::lock_guard lock(paced_spare_lock_);
      paced_sent_.swap(paced_spare_);
    }
    if (paced_sent_.capacity() == 0) paced_sent_.reserve(64);
  }
  // Runs without send_streams_lock_, with the channel kept alive by the pointer in the entry.
  for (PacedHistory& history : paced_history_) history.channel->OnSentRtpPackets(std::move(history.packets));
  paced_history_.clear();
  paced_ssrcs_.clear();
}

// The caller must hold send_streams_lock_, shared or exclusive. The list has an entry for the
// media SSRC and one for the RTX SSRC of a stream, so either finds it. An unknown SSRC gives null.
std::shared_ptr<IceTransportController::StreamContext> IceTransportController::VideoSendStreamOfLocked(
    uint32_t ssrc) const {
  for (const auto& [stream_ssrc, stream] : video_send_ssrcs_) {
    if (stream_ssrc == ssrc) return stream;
  }
  return nullptr;
}

// The pacer gave a packet up. One lost packet is enough to take the whole frame off the in-flight
// list, since the frame can no longer arrive complete from this sending. The stream is looked up
// by the packet's label, and the channel is told after the lock is released.
void IceTransportController::OnPacedPacketDropped(const Packet& packet) {
  std::shared_ptr<StreamContext> stream;
  {
    std::shared_lock lock(send_streams_lock_);
    const auto it = send_streams_.find(packet.label);
    if (it == send_streams_.end() || !it->second || !it->second->channel) return;
    stream = it->second;
  }
  if (packet.capture_time > 0) {
    std::lock_guard lock(stream->admission_mutex);
    stream->in_flight_frames.erase(packet.capture_time);
  }
  stream->channel->OnRtpPacketSendFailed(packet);
}

// Padding comes from the stream that sent last. Without one, the stream with the newest media time
// is chosen: times of -1, 500 and 300 pick the second. A time of -1 is raised to 0 and the search
// starts at -1, so a stream that has not sent yet can still be chosen when no other has. With no
// video channel the list is empty.
std::vector<std::unique_ptr<Packet>> IceTransportController::GeneratePacerPadding(uint32_t size_bytes,
                                                                                  int64_t time_us) {
  std::shared_ptr<MediaChannel> channel;
  {
    std::shared_lock lock(send_streams_lock_);
    const std::shared_ptr<StreamContext>& last = last_video_stream_;
    if (last && last->media_type == kStreamVideo && last->channel) {
      channel = last->channel;
    } else {
      int64_t best = -1;
      for (auto& [label, stream] : send_streams_) {
        if (!stream || stream->media_type != kStreamVideo || !stream->channel) continue;
        const int64_t media = std::max<int64_t>(stream->last_media_time_ms.load(), 0);
        if (media > best) {
          best = media;
          channel = stream->channel;
        }
      }
    }
  }
  if (!channel) return {};
  return channel->GeneratePadding(size_bytes, time_us);
}

// ---------------------------------------------------------------------------
// Stream channel registration.

namespace {
// Common part of the three send registrations, run under the exclusive lock so that two calls for
// one label cannot both create a channel. A label already in use gives back the SSRC it has, and a
// factory that returns nothing gives 0xFFFFFFFF. The configure step runs before make, so mode
// flags are set on the context by then.
template <typename Make>
uint32_t AddSendChannel(std::shared_mutex& lock_ref, std::map<std::string, std::shared_ptr<IceTransportController::StreamContext>>& map,
                        const std::string& label, StreamType type, const char* exists_text, const char* failed_text,
                        const std::function<void(IceTransportController::StreamContext&)>& configure, Make make) {
  std::unique_lock lock(lock_ref);
  auto it = map.find(label);
  if (it != map.end() && it->second) {
    const uint32_t ssrc = it->second->ssrc.value_or(0);
    SV_LOG_ERROR(fmt::runtime(exists_text), label, ssrc);
    return ssrc;
  }
  auto stream = std::make_shared<IceTransportController::StreamContext>();
  stream->label = label;
  stream->media_type = type;
  configure(*stream);
  map[label] = stream;
  stream->channel = make();
  if (!stream->channel) {
    SV_LOG_ERROR(fmt::runtime(failed_text), label);
    return 0xFFFFFFFFu;
  }
  stream->ssrc = stream->channel->GetSsrc();
  if (type == kStreamVideo) {
    // A channel without retransmission reports 0, which is kept as an empty optional so that later
    // code does not register or key an SSRC of 0.
    const uint32_t rtx = stream->channel->GetRtxSsrc();
    if (rtx != 0) stream->rtx_ssrc = rtx;
  }
  return *stream->ssrc;
}
}  // namespace

StreamChannelEnvironment IceTransportController::ChannelEnvironment() {
  return StreamChannelEnvironment{clock_, ice_agent_, io_statistics_, &data_channel_queue_};
}

uint32_t IceTransportController::AddVideoSendChannel(const std::string& label) {
  const uint32_t ssrc = AddSendChannel(
      send_streams_lock_, send_streams_, label, kStreamVideo, "Stream sender [{}] already exist with ssrc [{}]",
      "Video stream sender [{}] create failed", [](StreamContext&) {},
      [&] { return channel_factory_->MakeVideoSend(ChannelEnvironment(), label); });
  std::unique_lock lock(send_streams_lock_);
  const auto it = send_streams_.find(label);
  if (it != send_streams_.end() && it->second && it->second->channel && it->second->ssrc) {
    const std::shared_ptr<StreamContext>& stream = it->second;
    // Fills the list that the pacer path searches by SSRC. An id that is already listed is
    // skipped, so registering the same label twice adds nothing and the first owner of an SSRC
    // keeps it.
    for (const std::optional<uint32_t>& id : {stream->ssrc, stream->rtx_ssrc}) {
      if (id && !VideoSendStreamOfLocked(*id)) video_send_ssrcs_.emplace_back(*id, stream);
    }
  }
  return ssrc;
}

uint32_t IceTransportController::AddAudioSendChannel(const std::string& label, bool music) {
  return AddSendChannel(
      send_streams_lock_, send_streams_, label, kStreamAudio, "Stream sender [{}] already exists with ssrc [{}]",
      "Audio stream sender [{}] create failed", [music](StreamContext& s) { s.audio_music_mode = music; },
      [&] { return channel_factory_->MakeAudioSend(ChannelEnvironment(), label); });
}

uint32_t IceTransportController::AddDataSendChannel(const std::string& label, bool reliable) {
  return AddSendChannel(
      send_streams_lock_, send_streams_, label, kStreamData, "Stream sender [{}] already exists with ssrc [{}]",
      "Data stream sender [{}] create failed", [reliable](StreamContext& s) { s.reliable = reliable; },
      [&] { return channel_factory_->MakeDataSend(ChannelEnvironment(), label, reliable); });
}

// The caller must hold receive_streams_lock_ exclusively. Both the media and the RTX SSRC are
// mapped to the label, which is how an incoming packet of either kind finds its stream. An RTX
// SSRC of 0 or equal to the media SSRC is ignored. The context is registered without a channel;
// the caller adds that.
std::shared_ptr<IceTransportController::StreamContext> IceTransportController::RegisterReceiveStream(
    const std::string& label, StreamType type, uint32_t ssrc, uint32_t rtx_ssrc, bool reliable, bool* existed) {
  auto it = receive_streams_.find(label);
  if (it != receive_streams_.end() && it->second) {
    SV_LOG_ERROR("Stream receiver [{}] already exists with ssrc [{}]", label, ssrc);
    *existed = true;
    return it->second;
  }
  *existed = false;
  auto stream = std::make_shared<StreamContext>();
  stream->label = label;
  stream->media_type = type;
  stream->is_receiver = 1;
  stream->ssrc = ssrc;
  if (type == kStreamVideo && rtx_ssrc != 0 && rtx_ssrc != ssrc) stream->rtx_ssrc = rtx_ssrc;
  stream->reliable = reliable;
  receive_streams_[label] = stream;
  receive_ssrc_labels_[ssrc] = label;
  if (stream->rtx_ssrc) receive_ssrc_labels_[*stream->rtx_ssrc] = label;
  return stream;
}

uint32_t IceTransportController::AddVideoReceiveChannel(const std::string& label, uint32_t ssrc, uint32_t rtx_ssrc) {
  std::unique_lock lock(receive_streams_lock_);
  bool existed = false;
  auto stream = RegisterReceiveStream(label, kStreamVideo, ssrc, rtx_ssrc, false, &existed);
  if (existed || stream->channel) return ssrc;
  std::weak_ptr<IceTransportController> weak = weak_from_this();
  if (weak.expired()) return ssrc;  // tearing down: no sinks to build
  // Shared by the stream context, the frame sink and the admission check, so the count of frames
  // being decoded is the same one wherever it is read, and it outlives a stream removed in the
  // meantime.
  auto backlog = std::make_shared<DecodeBacklog>();
  stream->decode_backlog = backlog;
  VideoFrameSink sink = [weak, label, backlog](std::unique_ptr<ReceivedFrame> frame) {
    auto self = weak.lock();
    if (!self) return;
    // Stamped at hand-over, before the frame is queued; AdmitDecode measures its two-second rule
    // from here. The reservation made next travels with the frame through the queue and into the
    // decoder's callback, and ends when its last holder lets go.
    backlog->last_admit_ms.store(self->NowMs());
    auto reservation = std::make_shared<DecodeReservation>(backlog);
    self->OnReceiveCompleteFrame(std::move(frame), label, std::move(reservation));
  };
  // Asked with the backlog of this stream. Once the controller is gone the answer is no, so the
  // channel stops handing frames over.
  VideoAdmissionCheck admission = [weak, backlog](bool key_frame) {
    auto self = weak.lock();
    return self && self->AdmitDecode(*backlog, key_frame);
  };
  stream->channel = channel_factory_->MakeVideoReceive(ChannelEnvironment(), label, ssrc,
                                                       stream->rtx_ssrc.value_or(0), std::move(sink),
                                                       std::move(admission));
  return ssrc;
}

uint32_t IceTransportController::AddAudioReceiveChannel(const std::string& label, uint32_t ssrc) {
  std::unique_lock lock(receive_streams_lock_);
  bool existed = false;
  auto stream = RegisterReceiveStream(label, kStreamAudio, ssrc, 0, false, &existed);
  if (existed || stream->channel) return ssrc;
  std::weak_ptr<IceTransportController> weak = weak_from_this();
  if (weak.expired()) return ssrc;  // tearing down: no sinks to build
  AudioPacketSink sink = [weak, label](const uint8_t* data, uint64_t size, uint16_t sequence, uint32_t timestamp) {
    if (auto self = weak.lock()) self->OnReceiveCompleteAudio(data, size, label, sequence, timestamp);
  };
  stream->channel = channel_factory_->MakeAudioReceive(ChannelEnvironment(), label, ssrc, std::move(sink));
  if (!stream->channel) {
    SV_LOG_ERROR("Audio stream receiver [{}:{}] create failed", label, ssrc);
    return 0;
  }
  return ssrc;
}

uint32_t IceTransportController::AddDataReceiveChannel(const std::string& label, uint32_t ssrc, bool reliable) {
  std::unique_lock lock(receive_streams_lock_);
  bool existed = false;
  auto stream = RegisterReceiveStream(label, kStreamData, ssrc, 0, reliable, &existed);
  if (existed || stream->channel) return ssrc;
  std::weak_ptr<IceTransportController> weak = weak_from_this();
  if (weak.expired()) return ssrc;  // tearing down: no sinks to build
  // Messages go straight to the application on the thread that delivers them, with no queue in
  // between. The label is captured by value because the callback gets a pointer into it.
  DataMessageSink sink = [weak, label](const uint8_t* data, uint64_t size) {
    auto self = weak.lock();
    if (!self || !self->data_callback_) return;
    self->data_callback_(reinterpret_cast<const char*>(data), size, self->remote_user_id_.data(),
                         self->remote_user_id_.size(), label.data(), label.size(), self->callback_user_data_);
  };
  stream->channel =
      channel_factory_->MakeDataReceive(ChannelEnvironment(), label, ssrc, std::move(sink), reliable);
  if (!stream->channel) {
    SV_LOG_ERROR("Data stream receiver [{}:{}] create failed", label, ssrc);
    return 0;
  }
  return ssrc;
}

uint32_t IceTransportController::GetSendRtxSsrc(const std::string& label) const {
  std::shared_lock lock(send_streams_lock_);
  const auto it = send_streams_.find(label);
  if (it == send_streams_.end() || !it->second || it->second->media_type != kStreamVideo || !it->second->channel) {
    return 0;
  }
  return it->second->channel->GetRtxSsrc();
}

// Returns a shared pointer, so the context stays valid after the lock is released even if the
// stream is removed at once. Null means the label is unknown.
std::shared_ptr<IceTransportController::StreamContext> IceTransportController::FindSendStream(
    const std::string& label) const {
  std::shared_lock lock(send_streams_lock_);
  const auto it = send_streams_.find(label);
  return it == send_streams_.end() ? nullptr : it->second;
}

std::shared_ptr<IceTransportController::StreamContext> IceTransportController::FindReceiveStream(
    const std::string& label) const {
  std::shared_lock lock(receive_streams_lock_);
  const auto it = receive_streams_.find(label);
  return it == receive_streams_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------
// Key frames.

void IceTransportController::RequestKeyFrames() {
  std::vector<std::string> labels;
  {
    std::shared_lock lock(send_streams_lock_);
    for (auto& [label, stream] : send_streams_) {
      if (stream && stream->media_type == kStreamVideo) labels.push_back(label);
    }
  }
  // With no video stream registered yet the request is kept as a general flag. The first video
  // frame that passes admission takes it.
  if (labels.empty()) {
    keyframe_all_pending_.store(true);
    return;
  }
  {
    std::lock_guard lock(keyframe_lock_);
    keyframe_requests_.insert(labels.begin(), labels.end());
  }
  // A still source sends no next frame to carry the key frame.
  for (const std::string& label : labels) PostResendCheck(label, 0);
}

// Requests form a set, so several for one label before the next encode lead to a single key frame.
// Unlike RequestKeyFrames this does not take send_streams_lock_, which lets OnVideoEncoded call it
// while holding that lock. An empty label means whichever stream sends next.
void IceTransportController::RequestKeyFrame(const std::string& label) {
  if (label.empty()) {
    keyframe_all_pending_.store(true);
    return;
  }
  {
    std::lock_guard lock(keyframe_lock_);
    keyframe_requests_.insert(label);
  }
  PostResendCheck(label, 0);
}

// Only looks at the request. It is consumed in OfferVideoFrame after a frame has passed the
// admission gates, so a frame refused on the way leaves it standing.
bool IceTransportController::KeyFramePending(const std::string& label) const {
  if (keyframe_all_pending_.load()) return true;
  std::lock_guard lock(keyframe_lock_);
  return keyframe_requests_.count(label) != 0;
}

bool IceTransportController::EncodeIdle(const std::string& label) const {
  std::shared_lock lock(send_streams_lock_);
  const auto it = send_streams_.find(label);
  // An unknown or empty stream counts as idle, as there is no encode to wait for.
  return it == send_streams_.end() || !it->second || !it->second->encode_in_flight;
}

void IceTransportController::FullIntraRequest(uint32_t media_ssrc) {
  // A media SSRC of 0 is taken as a request to all video streams. Otherwise it must match the
  // media SSRC of a sending video stream; an RTX or unknown SSRC is counted and ignored. The
  // request is made after the lock is released.
  if (media_ssrc == 0) {
    RequestKeyFrames();
    return;
  }
  std::string found;
  {
    std::shared_lock lock(send_streams_lock_);
    for (auto& [label, stream] : send_streams_) {
      if (stream && stream->media_type == kStreamVideo && stream->ssrc == media_ssrc) {
        found = label;
        break;
      }
    }
  }
  if (found.empty()) {
    unknown_fir_count_.fetch_add(1);
    SV_LOG_WARN("Ignoring FIR for unknown media SSRC {}", media_ssrc);
    return;
  }
  RequestKeyFrame(found);
}

bool IceTransportController::IsStreamRecentlyActive(const StreamContext& stream, int64_t now_ms,
                                                    bool count_send_calls) const {
  // A stream counts as active for 100 ms after its last output, or 2500 ms for screen video, where
  // a still picture produces long gaps. With count_send_calls a stream that is being offered
  // frames but has not delivered yet counts too, so it gets its part of the bitrate from the
  // start. The caller must hold send_streams_lock_.
  int64_t window = 100;
  if (stream.media_type == kStreamVideo) {
    if (video_send_paused_) return false;
    if (encoder_config_.content_type == kContentTypeScreen) window = 2500;
  }
  const int64_t media = stream.last_media_time_ms.load();
  if (media >= 0 && now_ms - media < window) return true;
  return count_send_calls && stream.media_type == kStreamVideo && stream.last_send_call_ms &&
         now_ms - *stream.last_send_call_ms < window;
}

// ---------------------------------------------------------------------------
// Video send path.

int IceTransportController::SendVideo(const SorvaneVideoFrame* frame, const std::string& label) {
  if (!running_.load()) return -1;
  if (!frame) {
    SV_LOG_ERROR("Invalid video frame for stream [{}]", label);
    return -1;
  }
  const SorvaneNativeVideoFrame* native = ValidateNativeVideoFrame(frame->native_frame);
  // A native frame is used when its size agrees with the size stated in the outer frame. If it
  // does not, the frame can still be accepted through its memory buffer.
  const bool native_ok = native && static_cast<uint32_t>(native->width) == frame->width &&
                         static_cast<uint32_t>(native->height) == frame->height;
  if (!native_ok && !UsableRawFrame(*frame)) {
    SV_LOG_ERROR("Invalid video frame for stream [{}]", label);
    return -1;
  }
  std::unique_lock lock(send_streams_lock_);
  const auto it = send_streams_.find(label);
  if (it == send_streams_.end()) {
    if (running_.load()) SV_LOG_ERROR("Failed to find stream sender [{}]", label);
    return -1;
  }
  const std::shared_ptr<StreamContext> stream = it->second;
  if (!CheckStreamContext(label, stream.get(), kStreamVideo)) return -1;
  const int64_t now_us = NowUs();
  // Stamped before a resend of the held picture went out, yet newer than it.
  const int64_t capture_us = std::max(frame->timestamp_us != 0 ? frame->timestamp_us : now_us,
                                      stream->handed_capture_us + kMinCaptureStepUs);
  // Builds the frame when it is about to be held or encoded, not before. The capture time is
  // pushed forward when needed: if the last one handed to the encoder was 5000000 and this frame
  // is stamped 4999500, it becomes 5001000. A source that gives 0 gets the current time.
  auto take = [&] {
    RawFrame raw = native_ok ? RawFrame(native) : RawFrame(frame->data, frame->size, frame->width, frame->height);
    raw.capture_time_us = capture_us;
    return raw;
  };
  // ResendWaitUs uses this spacing to tell a slow but live source from one that has stopped.
  // Resetting the attempts gives the new picture a full set of tries.
  if (stream->last_offer_us != 0) stream->offer_spacing_us = now_us - stream->last_offer_us;
  stream->last_offer_us = now_us;
  stream->resend_attempts = 0;
  // Kept while paused too: the picture shown on resume is the latest.
  if (video_send_paused_) {
    stream->held_frame.emplace(take());
    return 0;
  }
  stream->last_send_call_ms = now_us / 1000;
  // A stream that was allocated nothing encodes nothing, but the latest picture is kept so that it
  // can go out once bitrate returns.
  if (stream->allocated_bitrate_bps && *stream->allocated_bitrate_bps < 1) {
    stream->held_frame.emplace(take());
    return 0;
  }
  // The hand-off keeps a share of the frame it encodes; a refused frame is
  // copied here, as the source's buffer is its own again once this returns.
  if (!OfferVideoFrame(lock, stream, label, frame->width, frame->height, take, now_us, true)) {
    stream->held_frame.emplace(take());
    // Not ready: the transport's return sends the held frame.
    const bool ready = media_ready_.load();
    // Computed while the lock is still held, as it reads stream and encoder fields;
    // OfferVideoFrame keeps the lock when it returns false. Posting needs no stream state and
    // happens after unlocking.
    const int64_t wait = ResendWaitUs(*stream);
    lock.unlock();
    if (ready) PostResendCheck(label, wait);
  }
  return 0;
}

// Must be called with send_streams_lock_ held exclusively. On true the frame is on the encode
// queue and the lock has been released; on false the lock is still held and the caller decides
// whether to hold the frame and try again. Calls for a held frame pass from_source as false, so
// that the source's counters do not count one picture twice.
bool IceTransportController::OfferVideoFrame(std::unique_lock<std::shared_mutex>& lock,
                                             const std::shared_ptr<StreamContext>& stream, const std::string& label,
                                             uint32_t frame_width, uint32_t frame_height,
                                             const std::function<RawFrame()>& take, int64_t now_us,
                                             bool from_source) {
  const int64_t now_ms = now_us / 1000;
  if (!media_ready_.load()) {
    std::lock_guard admission(stream->admission_mutex);
    stream->admission_stats.EndEpisode();
    return false;
  }
  if (!encode_queue_) return false;
  // A frame that arrives before the resolution policy exists cannot be sized.
  if (!resolution_policy_) return false;

  // Frame-rate gate.
  const int64_t interval = encoder_config_.frame_rate > 0 ? 1000000 / encoder_config_.frame_rate : 0;
  // One deadline per label, 0 for a stream that has had none. It moves on as soon as this gate is
  // passed, even if a later gate then refuses the frame.
  int64_t& deadline = capture_schedule_[label];
  if (now_us + 1000 < deadline) return false;
  // At 60 fps the interval is 16666 us. A first frame at 1000000 sets 1016666; one at 1016000
  // passes through the 1 ms tolerance and sets 1033332, keeping the cadence free of drift. After a
  // pause, a frame at 2000000 sets 2008333, half an interval ahead, so the missed deadlines do not
  // let a burst through.
  deadline = deadline == 0 ? now_us + interval : std::max(deadline + interval, now_us + interval / 2);

  // Back-off set by OnVideoEncoded when key frames stay too large even at the smallest size; no
  // frame is taken until the time is reached.
  if (stream->resolution_change_pending && now_ms < stream->capture_resume_at_ms) return false;
  if (from_source) stream->frames_accepted.fetch_add(1);
  bool key_wanted = KeyFramePending(label);

  // Frame dropper: keeps the encoder's output near its target.
  if (!stream->allocated_bitrate_bps) {
    SetEncodeRateTargets(*stream, encoder_config_.target_bitrate, encoder_config_.min_bitrate, -1, 0);
    if (stream->encode_rate.target_bps() != encoder_config_.target_bitrate) {
      stream->encode_rate.SetTargetBps(encoder_config_.target_bitrate, now_ms);
    }
  }
  if (DropByEncodeRate(*stream, now_us, key_wanted)) return false;

  // Pacer admission for screen content.
  const bool screen = encoder_config_.content_type == kContentTypeScreen;
  if (screen && paced_sender_) {
    const int64_t queue_us = paced_sender_->ExpectedQueueDelay().us();
    const int64_t wait_us = paced_sender_->OldestPacketAge().us();
    // Two signs of a congested pacer: how long the queue would take to drain and how long its
    // oldest packet has waited. Either one refuses the frame. The statistics get both accepted and
    // refused frames, so they are recorded before the return.
    const bool refused = queue_us > kPacerQueueRejectUs || wait_us > kPacerWaitRejectUs;
    {
      std::lock_guard admission(stream->admission_mutex);
      stream->admission_stats.Record(now_ms, refused, RoundUsToMs(queue_us), RoundUsToMs(wait_us));
    }
    if (refused) {
      if (from_source) stream->pacer_rejects.fetch_add(1);
      return false;
    }
  }
  // One frame per stream in the encode queue; later ones are dropped while it waits.
  if (stream->encode_in_flight) {
    if (from_source) stream->encoder_busy_drops.fetch_add(1);
    return false;
  }

  // Source size: the frame within the requested size, the encoder's limit and 8K.
  const auto [source_w, source_h] =
      FitSize(frame_width, frame_height, requested_width_ > 0 && requested_height_ > 0 ? requested_width_ : 0,
              requested_width_ > 0 && requested_height_ > 0 ? requested_height_ : 0, stream->codec_max_width,
              stream->codec_max_height, 8294400);
  // The requested size limits the frame when both of its sides are positive; otherwise 0 is passed
  // for both. The area cap of 8294400 pixels is that of 3840x2160.
  if (source_w < 2 || source_h < 2) return false;
  // What was learnt at the old source size says nothing about the new one: key-frame budgets and
  // rejections, size markers, downgrade and upgrade history and encode-time measurements all start
  // over. UpdateVideoResolution triggers the same reset by setting the stored source size to 0.
  if (source_w != stream->source_width || source_h != stream->source_height) {
    stream->keyframe_hold_active = false;
    stream->keyframe_budget = stream->keyframe_budget_base;
    stream->source_width = source_w;
    stream->source_height = source_h;
    stream->encoder_started_ms = now_ms;
    stream->last_upgrade_probe_ms = -1;
    stream->resize_evaluation_pending = true;
    stream->cap_applied = false;
    stream->rejected_keyframe = {};
    stream->oversize_recovery = false;
    stream->oversize_marker = {};
    stream->accepted_keyframe = {};
    stream->downgrade_width.reset();
    stream->downgrade_height.reset();
    stream->downgrade_count = 0;
    stream->downgrade_since_ms = 0;
    stream->upgrade_history.clear();
    ResetUpgradeProbe(*stream);
    ResetEncodeMeasurements(*stream);
    stream->upgrade_hold_until_ms = 0;
  }

  // The request is taken now that the frame has passed the earlier gates. The general flag and the
  // stream's own entry are both cleared, so one key frame answers both. From here on the request
  // exists only in key_wanted, and a failed encode has to put it back.
  if (key_wanted) {
    key_wanted = keyframe_all_pending_.exchange(false);
    std::lock_guard key_lock(keyframe_lock_);
    key_wanted = keyframe_requests_.erase(label) != 0 || key_wanted;
  }

  // Key-frame budget: what the stream's share carries in 180 ms.
  if (screen && encoder_config_.degradation_preference != kDegradationMaintainResolution) {
    int active = 0;
    for (auto& [other_label, other] : send_streams_) {
      if (other && other->media_type == kStreamVideo && IsStreamRecentlyActive(*other, now_ms, true)) ++active;
    }
    // The media bitrate divided among the streams that are active, but no more than this stream's
    // own allocation. The divisor is at least 1 when no stream counts as active, and the share
    // itself is kept at 1 or more.
    int64_t share = media_bitrate_bps_.load() / std::max(1, active);
    if (stream->allocated_bitrate_bps) share = std::min<int64_t>(share, *stream->allocated_bitrate_bps);
    share = std::max<int64_t>(share, 1);
    const bool special = resolution_policy_->IsH265BalancedScreenMode();
    // Dividing by 64 and then 125 is dividing by 8000, which turns bits per second times
    // milliseconds into bytes. A share of 4 Mbit/s gives 4000000 * 180 / 8000 = 90000 bytes, never
    // below 1150. The extended budget allows 600 ms up to 131072 bytes, here 300000 cut to 131072,
    // or 800 ms up to 524288 in the special mode, here 400000.
    stream->keyframe_budget_base = std::max<int64_t>(share * 180 / 64 / 125, 1150);
    stream->keyframe_budget = stream->keyframe_budget_base;
    stream->keyframe_budget_extended = special ? std::min<int64_t>(share * 800 / 64 / 125, 524288)
                                               : std::min<int64_t>(share * 600 / 64 / 125, 131072);
    // Runs until it has been marked done, in balanced mode, and chooses the size the stream begins
    // with. A stream of the special mode that was reconfigured, is still active and has a size
    // keeps that size. When the clamp succeeds, the hold starts and a key frame is demanded, since
    // the receiver needs one to begin or to change size.
    if (!stream->static_setup_done && encoder_config_.degradation_preference == kDegradationBalanced &&
        !stream->hold_downgrades) {
      stream->static_setup_done = true;
      int32_t clamped_w = 0, clamped_h = 0;
      if (VideoResolutionPolicy::ClampToPixelCap(source_w, source_h, &clamped_w, &clamped_h) == 0) {
        const bool keep = special && stream->config_generation != 0 &&
                          IsStreamRecentlyActive(*stream, now_ms, false) && stream->encode_width;
        if (!keep) {
          stream->encode_width = clamped_w;
          stream->encode_height = clamped_h;
        }
        stream->keyframe_hold_active = true;
        stream->keyframe_hold_started_ms = now_ms;
        stream->resolution_change_pending = true;
        key_wanted = true;
      }
    }
    // For up to 1500 ms the hold allows the extended budget, so that the first key frame can be
    // sharp. When it runs out the normal budget returns and a new key frame is asked for.
    if (stream->keyframe_hold_active) {
      if (!stream->hold_downgrades && now_ms - stream->keyframe_hold_started_ms < 1500) {
        stream->keyframe_budget = std::max(stream->keyframe_budget_base, stream->keyframe_budget_extended);
      } else {
        stream->keyframe_hold_active = false;
        stream->keyframe_budget = stream->keyframe_budget_base;
        key_wanted = true;
      }
    }
    // Lowers the size before a key frame is encoded that the share could not carry, which saves an
    // encode that OnVideoEncoded would reject. It applies when the fitted size is smaller than the
    // present one on both sides; an encode size not yet set counts as the source size.
    if (!stream->keyframe_hold_active && !stream->oversize_recovery && key_wanted && !special) {
      int32_t fit_w = 0, fit_h = 0;
      if (resolution_policy_->ResolutionForBitrate(share, source_w, source_h, &fit_w, &fit_h) == 0 && fit_w > 0 &&
          fit_h > 0 && fit_w < stream->encode_width.value_or(source_w) &&
          fit_h < stream->encode_height.value_or(source_h)) {
        ApplyResolutionCap(*stream, fit_w, fit_h);
        stream->last_resize_ms = now_ms;
        ResetEncodeMeasurements(*stream);
        stream->upgrade_hold_until_ms = 0;
      }
    }
  }

  // Final size: the source within the size in force and the policy's pixel cap.
  const auto [width, height] = FitSize(source_w, source_h, stream->encode_width.value_or(source_w),
                                       stream->encode_height.value_or(source_h), 2147483647, 2147483647,
                                       resolution_policy_->MaxPixels());
  if (width < 2 || height < 2) return false;
  // On a resend, take shares from the stream's held frame itself, so it has to be called before
  // that frame is replaced two steps below. Swapping the steps would read a frame already
  // destroyed.
  RawFrame raw = take();
  stream->handed_capture_us = std::max(stream->handed_capture_us, raw.capture_time_us);
  // Kept for a key frame asked later or an output the encoder skips; a share, not a copy.
  stream->held_frame.emplace(raw.Share());
  // Set before the lock is released, so a frame offered by another thread meanwhile sees the queue
  // slot taken. RunEncodeTask clears it when it starts. The generation read next lets later stages
  // recognise that settings, size or pause state changed after admission.
  stream->encode_in_flight = true;
  const uint64_t generation = stream->config_generation;
  lock.unlock();
  PostEncodeTask(stream, std::move(raw), key_wanted, width, height, generation);
  return true;
}

int64_t IceTransportController::FrameIntervalUs() const {
  return encoder_config_.frame_rate > 0 ? 1000000 / encoder_config_.frame_rate : 1000000 / 60;
}

// One and a half frame intervals of silence mean the source is still. At 60 fps this is 16666 +
// 8333 = 24999 us. A source sending every 33333 us gives 33333 + 16666 = 49999 us, so its normal
// gaps do not trigger resends. A last spacing of 500000 us is over the 100 ms limit and is
// ignored, which gives 24999 again.
int64_t IceTransportController::ResendWaitUs(const StreamContext& stream) const {
  // A source sending slower than the encoder's rate is still live between
  // its frames; one that paused longer than this has gone still.
  constexpr int64_t kLiveSpacingUs = 100000;
  int64_t cadence = FrameIntervalUs();
  if (stream.offer_spacing_us > cadence && stream.offer_spacing_us <= kLiveSpacingUs) {
    cadence = stream.offer_spacing_us;
  }
  return cadence + cadence / 2;
}

// Schedules ResendHeldFrame on the congestion queue. At least 1 ms passes, and the check runs
// there and not in the caller, since several callers hold send_streams_lock_, which the check
// needs exclusively. One due time per label is remembered, and a request that an earlier check
// covers adds no timer.
void IceTransportController::PostResendCheck(const std::string& label, int64_t delay_us) {
  const std::shared_ptr<TaskQueue> queue = congestion_queue_;
  if (!queue || !running_.load() || label.empty()) return;
  delay_us = std::max<int64_t>(delay_us, 1000);
  const int64_t due = NowUs() + delay_us;
  {
    std::lock_guard lock(resend_lock_);
    int64_t& armed = resend_due_us_[label];
    // An earlier check covers this one: it looks again when it finds work left.
    if (armed != 0 && armed <= due) return;
    // When a more urgent check replaces a later one, the older timer is not cancelled and still
    // fires. It compares its own due time before erasing, so it does not remove the entry of the
    // newer one.
    armed = due;
  }
  std::weak_ptr<IceTransportController> weak = weak_from_this();
  queue->PostDelayedTask(
      [weak, label, due] {
        auto self = weak.lock();
        if (!self) return;
        {
          std::lock_guard lock(self->resend_lock_);
          const auto it = self->resend_due_us_.find(label);
          if (it != self->resend_due_us_.end() && it->second == due) self->resend_due_us_.erase(it);
        }
        self->ResendHeldFrame(label);
      },
      std::chrono::microseconds(delay_us));
}

// Brings the kept picture out when the source itself is not going to. It gives up quietly if there
// is nothing held, video is paused, no bitrate is allocated or the transport is down, as the
// events that end those states ask again or bring a new offer. While the source is live or an
// encode is running, it postpones itself.
void IceTransportController::ResendHeldFrame(const std::string& label) {
  // A frame offered again and again without going out stops after this many
  // tries (two seconds at 60 frames a second); the source's next frame starts over.
  constexpr int32_t kMaxResends = 120;
  if (!running_.load()) return;
  const bool key_wanted = KeyFramePending(label);
  std::unique_lock lock(send_streams_lock_);
  const auto it = send_streams_.find(label);
  if (it == send_streams_.end() || !it->second) return;
  const std::shared_ptr<StreamContext> stream = it->second;
  if (stream->media_type != kStreamVideo || stream->is_receiver || !stream->held_frame || video_send_paused_) return;
  if (stream->allocated_bitrate_bps && *stream->allocated_bitrate_bps < 1) return;
  // The transport's return asks again.
  if (!media_ready_.load()) return;
  // The picture has already been delivered and nobody wants a key frame, so sending it again would
  // cost bitrate for no change on screen.
  if (!key_wanted && stream->held_frame->capture_time_us <= stream->delivered_capture_us) return;
  const int64_t now_us = NowUs();
  const int64_t interval = FrameIntervalUs();
  // A source still sending brings its next frame itself (and a key frame
  // asked for with it), and an encode under way may still deliver this one.
  const int64_t quiet_at = stream->last_offer_us + ResendWaitUs(*stream);
  if (now_us < quiet_at || stream->encode_in_flight) {
    // While an encode runs it looks again one frame interval later; otherwise it waits exactly for
    // the rest of the quiet time.
    const int64_t delay = stream->encode_in_flight ? interval : quiet_at - now_us;
    lock.unlock();
    PostResendCheck(label, delay);
    return;
  }
  if (stream->resend_attempts >= kMaxResends) return;
  ++stream->resend_attempts;
  // A fresh capture of the still picture: outputs of earlier captures may
  // have been discarded by capture time.
  stream->held_frame->capture_time_us = std::max(now_us, stream->handed_capture_us + kMinCaptureStepUs);
  RawFrame& held = *stream->held_frame;
  if (OfferVideoFrame(lock, stream, label, held.width, held.height, [&held] { return held.Share(); }, now_us,
                      false)) {
    return;
  }
  lock.unlock();
  PostResendCheck(label, interval);
}

// The task holds the stream and the controller weakly, so frames waiting in the queue do not keep
// a closed session or a removed stream alive. The frame is moved in and belongs to the task alone.
void IceTransportController::PostEncodeTask(std::shared_ptr<StreamContext> stream, RawFrame frame, bool force_key,
                                            int32_t width, int32_t height, uint64_t generation) {
  std::weak_ptr<IceTransportController> weak = weak_from_this();
  std::weak_ptr<StreamContext> weak_stream = stream;
  auto queue = encode_queue_;
  queue->PostTask([weak, weak_stream, queue, label = stream->label, frame = std::move(frame), force_key, width, height,
                   generation]() mutable {
    auto self = weak.lock();
    auto stream = weak_stream.lock();
    if (!self || !stream || !self->running_.load()) return;
    self->RunEncodeTask(stream, label, std::move(frame), force_key, width, height, generation);
  });
}

// Runs on the encode queue: find or open the encoder, bring the frame to the size and memory kind
// it accepts, and encode. send_streams_lock_ is taken for short looks at shared state and released
// around the encoder calls, so callers of SendVideo do not wait for an encode. State read earlier
// must therefore be checked again after each slow step.
void IceTransportController::RunEncodeTask(const std::shared_ptr<StreamContext>& stream, const std::string& label,
                                           RawFrame frame, bool force_key, int32_t width, int32_t height,
                                           uint64_t generation) {
  // The key-frame request was consumed when the frame was admitted. An exit without output must
  // put it back, or the receiver would wait for a key frame nobody remembers.
  auto rerequest = [&] {
    if (force_key) RequestKeyFrame(label);
  };
  {
    std::unique_lock lock(send_streams_lock_);
    stream->encode_in_flight = false;
    if (video_send_paused_) return;
    // The frame was sized for settings that no longer apply. It is not encoded, and the held
    // picture is offered again with the new ones. The changes that raise the generation register
    // their own key-frame requests, so none is needed here.
    if (stream->config_generation != generation) {
      lock.unlock();
      PostResendCheck(label, FrameIntervalUs());
      return;
    }
  }
  if (!media_ready_.load()) {
    RequestKeyFrame(label);
    return;
  }
  std::shared_ptr<MediaCodec> codec;
  {
    std::shared_lock lock(send_streams_lock_);
    codec = stream->codec;
  }
  // The encoder is opened on the first frame and on this queue, where a slow start delays neither
  // the source nor the pacer. After a failure CreateVideoCodec returns null for a second, and the
  // frames of that time are dropped with their key request kept.
  if (!codec) codec = CreateVideoCodec(stream, width, height);
  if (!codec) return rerequest();

  // The encoder fits the size as a whole: clamping each side alone would distort a very tall or wide source.
  const uint64_t target = codec->AlignResolutionForFrame(frame, width, height);
  const uint64_t max = codec->MaxResolution();
  const int32_t encode_w = static_cast<int32_t>(std::min<uint32_t>(PackedWidth(target), 2147483647u));
  const int32_t encode_h = static_cast<int32_t>(std::min<uint32_t>(PackedHeight(target), 2147483647u));
  if (encode_w < 1 || encode_h <= 0) return rerequest();
  // The frame is too large for the encoder's size. The encoder is first asked to scale the native
  // frame; if that is not possible the frame is copied to memory and scaled there by the
  // resolution policy.
  if (frame.width > static_cast<uint32_t>(encode_w) || frame.height > static_cast<uint32_t>(encode_h)) {
    // An encoder that cannot read a native kind gets that frame in memory, natively scaled or not.
    const auto takes_native = [&codec, &frame] {
      return frame.native_valid && codec->SupportsNativeFormat(static_cast<uint32_t>(frame.native.format));
    };
    // The format is tested a second time after scaling, because the scaled frame may be of another
    // native kind than the one that went in.
    const bool scaled_natively = takes_native() && codec->ScaleNativeFrame(frame, encode_w, encode_h) && takes_native();
    if (frame.native_valid && !scaled_natively && !frame.Materialize()) {
      SV_LOG_ERROR("Failed to materialize native video frame for stream [{}]", label);
      return rerequest();
    }
    if (!frame.native_valid && (frame.width > static_cast<uint32_t>(encode_w) ||
                                frame.height > static_cast<uint32_t>(encode_h))) {
      RawFrame scaled;
      int rc;
      {
        // The exclusive lock guards the policy object, which RunSettingsTask replaces when the
        // settings change.
        std::unique_lock lock(send_streams_lock_);
        rc = resolution_policy_ ? resolution_policy_->ScaleFrame(frame, encode_w, encode_h, scaled) : -1;
      }
      if (rc != 0) {
        SV_LOG_ERROR("Failed to scale video frame from [{}x{}] to [{}x{}]", frame.width, frame.height, encode_w,
                     encode_h);
        return rerequest();
      }
      // The scaled frame is a new object. Its capture time must be carried over, as it identifies
      // the frame in retry, delivery and in-flight bookkeeping.
      scaled.capture_time_us = frame.capture_time_us;
      frame = std::move(scaled);
    }
  } else if (frame.native_valid && !codec->SupportsNativeFormat(static_cast<uint32_t>(frame.native.format))) {
    if (!frame.Materialize()) {
      SV_LOG_ERROR("Failed to materialize native video frame for stream [{}]", label);
      return rerequest();
    }
  }
  const int64_t queue_delay_ms = TaskQueueLockFree::CurrentTaskQueueDelayMs();
  // If the encoder refuses, the request is registered again for a later frame and this one is
  // still encoded as an ordinary frame.
  if (force_key && codec->RequestKeyFrame() != 0) {
    RequestKeyFrame(label);
    SV_LOG_ERROR("Failed to force I frame for stream [{}]", label);
  }
  std::optional<uint8_t> hint;
  {
    std::unique_lock lock(send_streams_lock_);
    // Opening the encoder and scaling ran without the lock, so a pause or change of settings may
    // have happened since the first check.
    if (video_send_paused_ || stream->config_generation != generation) return;
    stream->codec_max_width = static_cast<int32_t>(std::min<uint32_t>(PackedWidth(max), 2147483647u));
    stream->codec_max_height = static_cast<int32_t>(std::min<uint32_t>(PackedHeight(max), 2147483647u));
    hint = stream->frame_rate_estimator.Update(NowMs(), encoder_config_.frame_rate);
  }
  // Called without the lock. The hint is recorded when the encoder took it, so the stored value
  // matches what the encoder works with.
  if (hint && codec->WantsInputFrameRate() && codec->SetInputFrameRate(*hint) == 0) {
    std::unique_lock lock(send_streams_lock_);
    stream->frame_rate_hint = hint;
  }
  std::weak_ptr<IceTransportController> weak = weak_from_this();
  std::weak_ptr<StreamContext> weak_stream = stream;
  // Read here too once Encode returns: an encoder may call back on its own thread.
  auto first = std::make_shared<std::atomic<bool>>(true);
  // The flag starts true and the first output clears it. It serves twice: an encode with several
  // outputs is measured once, and if it is still true after Encode returned, there was no output
  // yet. It is shared and atomic because the callback may run later or on another thread, after
  // this function has ended.
  const int rc = codec->Encode(frame, [weak, weak_stream, label, queue_delay_ms, generation,
                                       first](const EncodedFrame& encoded) -> int {
    auto self = weak.lock();
    auto stream = weak_stream.lock();
    if (!self || !stream || !self->running_.load()) return -1;
    {
      std::shared_lock lock(self->send_streams_lock_);
      // An output from before a change of settings is dropped with 0, so the encoder does not take
      // it for an error. A controller or stream that is gone gives -1.
      if (stream->config_generation != generation) return 0;
    }
    const bool measure = first->exchange(false);
    return self->OnVideoEncoded(label, stream, queue_delay_ms, measure, encoded, generation);
  });
  if (rc < 0) rerequest();
  // An encoder may skip a frame to hold its rate, with no output at all,
  // or keep its output back until its next picture (SVT-AV1 in low delay):
  // either way the held frame is offered again once the source is quiet,
  // which brings a still source's last picture out, at worst twice.
  if (first->load()) PostResendCheck(label, FrameIntervalUs());
}

// Decides what becomes of an encoded frame: drop it, ask for a smaller or repeated key frame, or
// pass it to the channel. A result of 0 covers frames dropped on purpose, while -1 means the
// stream or session is no longer valid. The state is changed in short sections under the lock, and
// the channel is called between them.
int IceTransportController::OnVideoEncoded(const std::string& label, const std::shared_ptr<StreamContext>& stream,
                                           int64_t queue_delay_ms, bool measure, const EncodedFrame& frame,
                                           uint64_t generation) {
  if (!running_.load()) return -1;
  if (!media_ready_.load()) {
    RequestKeyFrame(label);
    return 0;
  }
  const bool key = frame.frame_type == kKeyFrameType;
  std::shared_ptr<MediaChannel> channel;
  bool recovery = false;
  int32_t retries = 0;
  int64_t budget = 0;
  {
    std::unique_lock lock(send_streams_lock_);
    if (video_send_paused_) return 0;
    const auto it = send_streams_.find(label);
    if (it == send_streams_.end() || it->second != stream || !stream->channel ||
        stream->config_generation != generation) {
      return -1;
    }
    const int64_t now_ms = NowMs();
    stream->last_media_time_ms.store(now_ms);
    budget = stream->keyframe_budget;
    // Frames captured no later than the last rejected key frame were encoded at the old size or
    // depend on the rejected picture, so they are dropped. Resends get a later capture time and
    // pass.
    if (frame.capture_time_us > 0 && frame.capture_time_us <= stream->last_retry_capture_us) return 0;
    if (stream->keyframe_hold_active &&
        (stream->hold_downgrades || now_ms - stream->keyframe_hold_started_ms >= 1500)) {
      stream->keyframe_hold_active = false;
      stream->keyframe_budget = stream->keyframe_budget_base;
      budget = stream->keyframe_budget_base;
    }
    const int64_t bytes = static_cast<int64_t>(frame.size);
    if (key && budget > 0 && bytes > budget) {
      // The smallest size a retry may ask for: at most 57600 pixels of the source.
      const auto [min_w, min_h] =
          FitSize(stream->source_width, stream->source_height, 0, 0, 2147483647, 2147483647, 57600);
      // Either side having reached the floor counts as minimum. For a 1920x1080 source the floor
      // of 57600 pixels corresponds to about 320x180.
      const bool at_minimum = frame.width <= min_w || frame.height <= min_h;
      const bool special = resolution_policy_ && resolution_policy_->IsH265BalancedScreenMode();
      const int64_t pacer_queue_us = paced_sender_ ? paced_sender_->ExpectedQueueDelay().us() : 0;
      const int64_t pacer_wait_us = paced_sender_ ? paced_sender_->OldestPacketAge().us() : 0;
      // The larger budget is granted when shrinking further is not an option or in the special
      // mode, and then only while the pacer is not backed up. A large key frame on top of a full
      // queue would delay everything behind it.
      if ((at_minimum || special) && pacer_queue_us <= kPacerQueueRejectUs && pacer_wait_us <= kPacerWaitRejectUs) {
        budget = std::max(budget, stream->keyframe_budget_extended);
      }
      // A key frame of a size sent before, that fitted then, is not a reason to shrink.
      const bool repeat_size = special && stream->accepted_keyframe.valid &&
                               stream->accepted_keyframe.until_ms > now_ms &&
                               stream->accepted_keyframe.width == frame.width &&
                               stream->accepted_keyframe.height == frame.height &&
                               stream->accepted_keyframe.bytes <= budget;
      if (bytes > budget) {
        bool hold_retry = false;
        if (stream->keyframe_hold_active) {
          // The first overrun during the hold is retried without ending it; the second ends the
          // hold and returns to the normal budget.
          if (stream->hold_overruns++ == 0) {
            hold_retry = true;
          } else {
            stream->keyframe_hold_active = false;
            stream->keyframe_budget = stream->keyframe_budget_base;
          }
        }
        // A stream that encodes smoothly at this size is kept there: one key
        // frame over the budget (by at most a quarter) does not cost it pixels.
        const bool quality_good =
            stream->encoded_fps_valid && stream->encoded_fps >= 30 && stream->fps_ok_since_ms > 0 &&
            now_ms - stream->fps_ok_since_ms >= 2000 && now_ms - stream->last_resize_ms >= 2000 &&
            stream->delay_window_complete && stream->delay_p95_ms <= 33 && stream->qp_ratio >= 0 &&
            stream->qp_ratio <= 0.6 && static_cast<double>(budget) * 1.25 >= static_cast<double>(bytes);
        const bool let_through = encoder_config_.content_type == kContentTypeScreen &&
                                 encoder_config_.degradation_preference == kDegradationBalanced &&
                                 !stream->upgrade_probe_active && !stream->resolution_change_pending && !stream->hold_downgrades &&
                                 stream->keyframe_retries == 0 && stream->encode_width &&
                                 stream->encode_height && *stream->encode_width == frame.width &&
                                 *stream->encode_height == frame.height && (repeat_size || quality_good);
        // In spite of the name this frame is dropped too, but the next key frame is asked for at
        // the same size. keyframe_retries becomes 1, which makes the condition false next time, so
        // a second overrun goes to the shrinking below. The marker remembers the size for 30
        // seconds.
        if (let_through) {
          stream->oversize_marker = {frame.width, frame.height, now_ms + 30000, 0.0, true};
          stream->oversize_recovery = true;
          stream->keyframe_retries = 1;
          stream->resolution_change_pending = true;
          stream->last_retry_capture_us = std::max(stream->last_retry_capture_us, frame.capture_time_us);
          RequestKeyFrame(label);
          return 0;
        }
        const int32_t before = stream->keyframe_retries;
        stream->keyframe_retries = std::min(before, 999) + 1;
        // The target is a part of the budget: 0.98 for a first overrun of at most ten percent,
        // where a small step will do, and 0.8 otherwise, so that one retry is likely to be enough.
        const double f =
            (before == 0 && static_cast<double>(bytes) <= 1.1 * static_cast<double>(budget)) ? 0.98 : 0.8;
        // Size in bytes goes roughly with the area, so each side shrinks by the square root. With
        // a budget of 90000 and a frame of 180000 bytes, 0.8 * 0.5 = 0.4 and the scale is 0.632:
        // 1920x1080 becomes 1214x682 after cutting to even numbers. The floor size is applied
        // afterwards.
        double scale = std::sqrt(f * static_cast<double>(budget) / static_cast<double>(bytes));
        if (hold_retry) scale = std::min(scale, 0.75);
        auto side = [scale](int32_t v) { return static_cast<int32_t>(std::floor(scale * v)) & ~1; };
        const int32_t retry_w = std::max(min_w, side(frame.width));
        const int32_t retry_h = std::max(min_h, side(frame.height));
        // At the floor a retry cannot get smaller, so it waits instead: 50 ms for each retry so
        // far, up to 500. Three retries give 150 ms. OfferVideoFrame refuses frames until then.
        // The log is limited to one line in five seconds for the same case, as such retries may go
        // on for long.
        if (at_minimum) {
          stream->capture_resume_at_ms = now_ms + std::min<int64_t>(int64_t{stream->keyframe_retries} * 50, 500);
        }
        if (!at_minimum || now_ms >= stream->keyframe_log_after_ms) {
          stream->keyframe_log_after_ms = now_ms + 5000;
          SV_LOG_INFO(
              "Keyframe budget retry: channel={} capture_us={} bytes={} budget={} size={}x{} retry={}x{} attempt={} "
              "pacer_ms={}",
              label, frame.capture_time_us, bytes, budget, frame.width, frame.height, retry_w, retry_h,
              stream->keyframe_retries, paced_sender_ ? RoundUsToMs(pacer_queue_us) : 0);
        }
        ApplyResolutionCap(*stream, retry_w, retry_h);
        stream->rejected_keyframe = {int64_t{frame.width} * frame.height, bytes + bytes / 20, now_ms};
        stream->last_resize_ms = now_ms;
        ResetEncodeMeasurements(*stream);
        stream->upgrade_hold_until_ms = 0;
        // Frames still in the encoder from before this decision are recognised by this time and
        // dropped when they come out.
        stream->last_retry_capture_us = std::max(stream->last_retry_capture_us, frame.capture_time_us);
        RequestKeyFrame(label);
        return 0;
      }
    }
    // While a change of size waits for its key frame, delta frames refer to a picture the receiver
    // did not get. They are dropped and the key frame is asked for again.
    if (!key && stream->resolution_change_pending) {
      RequestKeyFrame(label);
      return 0;
    }
    recovery = key && stream->resolution_change_pending;
    retries = stream->keyframe_retries;
    // Reached by frames that passed the checks above, so rejected key frames and dropped deltas do
    // not enter the encoder's measured rate.
    stream->encode_rate.AddEncodedFrame(frame.size, key, now_ms);
    stream->frame_dropper.Fill(frame.size, !key);
    channel = stream->channel;
  }
  // The channel is called without the map lock, so the pacer's dropped-packet
  // callback (which takes it shared) can never wait on a sender inside the pacer.
  uint32_t rtp_timestamp = 0;
  const int rc = EnqueueEncodedFrame(*stream, frame, *channel, &rtp_timestamp);
  if (rc < 0) {
    if (key) {
      std::unique_lock lock(send_streams_lock_);
      // The key frame did not get into the channel. Marking the change as pending again holds back
      // the deltas that follow until another key frame succeeds; EnqueueEncodedFrame has already
      // asked for one.
      stream->resolution_change_pending = true;
    }
    return rc;
  }
  {
    std::unique_lock lock(send_streams_lock_);
    // ResendHeldFrame compares the held picture with this time to see whether it still has to go
    // out. The maximum keeps it from moving back if outputs finish out of order.
    stream->delivered_capture_us = std::max(stream->delivered_capture_us, frame.capture_time_us);
  }
  if (key) {
    std::unique_lock lock(send_streams_lock_);
    const int64_t now_ms = NowMs();
    stream->keyframe_hold_active = false;
    stream->keyframe_budget = stream->keyframe_budget_base;
    auto& marker = stream->oversize_marker;
    const int64_t pixels = int64_t{frame.width} * frame.height;
    const int64_t marker_pixels = int64_t{marker.width} * marker.height;
    // A key frame at the marked size that got through clears the marker. One at between half and
    // the full marked area gives an estimate instead: with 1920x1080 marked, a 1600x900 key frame
    // of 60000 bytes gives 2073600 * 60000 / 1440000 * 1.25 = 108000 bytes.
    if (marker.valid && frame.width == marker.width && frame.height == marker.height) {
      marker.valid = false;
    } else if (marker.valid && pixels > 0 && pixels < marker_pixels && pixels * 2 >= marker_pixels &&
               marker.until_ms > now_ms) {
      // What a key frame at the marked size would weigh, from this one.
      marker.estimate = static_cast<double>(marker_pixels) * static_cast<double>(frame.size) /
                        static_cast<double>(pixels) * 1.25;
    }
    if (encoder_config_.content_type == kContentTypeScreen &&
        encoder_config_.degradation_preference != kDegradationMaintainResolution) {
      // Remembers for 30 seconds that this size fitted, with 15 percent added to its bytes. A
      // later key frame of the same size that overruns is then given a second chance before the
      // size is lowered.
      stream->accepted_keyframe = {frame.width, frame.height, now_ms + 30000,
                                   static_cast<int64_t>(frame.size) * 115 / 100, true};
    }
    // The key frame is on its way, so the change of size is complete: delta frames pass again, the
    // back-off ends and the next overrun starts counting from zero.
    stream->resolution_change_pending = false;
    stream->oversize_recovery = false;
    stream->capture_resume_at_ms = 0;
    stream->keyframe_retries = 0;
  }
  if (recovery && encoder_config_.content_type == kContentTypeScreen &&
      encoder_config_.degradation_preference != kDegradationMaintainResolution) {
    SV_LOG_INFO(
        "Keyframe recovery queued: channel={} ssrc={} rtp_ts={} capture_us={} size={}x{} bytes={} budget={} "
        "retries={}",
        label, stream->ssrc.value_or(0), rtp_timestamp, frame.capture_time_us, frame.width, frame.height, frame.size,
        budget, retries);
  }
  if (measure) MaybeDegradeResolutionOnEncodeTime(label, queue_delay_ms, frame, generation);
  return rc;
}

// Hands the frame to the channel and keeps the list of frames under way. A failure asks for a key
// frame, because the following frames would refer to one the receiver does not have. It takes no
// map lock, and RequestKeyFrame takes none either.
int IceTransportController::EnqueueEncodedFrame(StreamContext& stream, const EncodedFrame& frame,
                                                MediaChannel& channel, uint32_t* rtp_timestamp_out) {
  const int64_t now_ms = NowMs();
  // The capture time is used when it is at least a millisecond and lies in the past; a missing
  // time or one ahead of the clock is replaced by now, so ages computed from it cannot be
  // negative.
  const int64_t time_ms =
      (frame.capture_time_us >= 1000 && frame.capture_time_us / 1000 < now_ms) ? frame.capture_time_us / 1000 : now_ms;
  if (frame.capture_time_us > 0) {
    std::lock_guard lock(stream.admission_mutex);
    // Entries 5 seconds or more older than this frame are removed, and at 256 entries the first
    // one makes room, so frames that are never reported back cannot pile up.
    for (auto it = stream.in_flight_frames.begin(); it != stream.in_flight_frames.end();) {
      it = (time_ms - it->second >= 5000) ? stream.in_flight_frames.erase(it) : std::next(it);
    }
    if (stream.in_flight_frames.size() >= 256) stream.in_flight_frames.erase(stream.in_flight_frames.begin());
    // Recorded before the channel is called. The pacer may drop a packet of this frame while
    // SendVideo is still running, and its erase would otherwise come before the entry existed.
    stream.in_flight_frames[frame.capture_time_us] = time_ms;
  }
  uint32_t rtp_timestamp = 0;
  const int rc = channel.SendVideo(frame, &rtp_timestamp);
  if (rtp_timestamp_out) *rtp_timestamp_out = rtp_timestamp;
  if (rc < 0) {
    if (frame.capture_time_us > 0) {
      std::lock_guard lock(stream.admission_mutex);
      stream.in_flight_frames.erase(frame.capture_time_us);
    }
    SV_LOG_WARN("Video enqueue failed: channel={} ssrc={} capture_us={} bytes={}", stream.label,
                stream.ssrc.value_or(0), frame.capture_time_us, frame.size);
    RequestKeyFrame(stream.label);
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Audio and data.

int IceTransportController::SendAudio(const SorvaneAudioFrame* frame, const std::string& label) {
  if (!frame || !running_.load() || !frame->data || frame->size == 0) return -1;
  std::shared_lock lock(send_streams_lock_);
  // Paused audio reports success, so the application can go on feeding frames without treating the
  // pause as an error.
  if (audio_send_paused_) return 0;
  const auto it = send_streams_.find(label);
  if (it == send_streams_.end()) {
    if (running_.load()) SV_LOG_ERROR("Failed to find stream sender [{}]", label);
    return -1;
  }
  const std::shared_ptr<StreamContext> stream = it->second;
  if (!CheckStreamContext(label, stream.get(), kStreamAudio)) return -1;
  const int64_t capture_us = frame->timestamp_us != 0 ? frame->timestamp_us : NowUs();
  int result = -1;
  bool sent = false;
  // The callback writes to locals of this call by reference, so the encoder has to run it before
  // Encode returns. It may not run at all, which sent tells apart from a channel error. With
  // several outputs the result of the last one is returned.
  stream->codec->Encode(
      reinterpret_cast<const int16_t*>(frame->data), frame->size,
      [this, stream, capture_us, &result, &sent](const uint8_t* payload, uint64_t bytes, uint32_t samples) {
        stream->last_media_time_ms.store(NowMs());
        result = stream->channel->SendAudio(payload, bytes, samples, capture_us);
        sent = true;
        return result;
      });
  // The channel's own errors go back as they are; -1 is the encoder refusing the frame.
  return sent ? result : -1;
}

// Shared by both kinds of data send. The shared lock is held while the channel sends, so the send
// function passed in must not take it exclusively. The activity time is stamped before sending,
// whatever the result.
int IceTransportController::SendOnDataStream(const std::string& label,
                                             const std::function<int(MediaChannel&)>& send) {
  if (!running_.load()) return -1;
  std::shared_lock lock(send_streams_lock_);
  const auto it = send_streams_.find(label);
  if (it == send_streams_.end()) {
    if (running_.load()) SV_LOG_ERROR("Failed to find stream sender [{}]", label);
    return -1;
  }
  if (!CheckStreamContext(label, it->second.get(), kStreamData)) return -1;
  it->second->last_media_time_ms.store(NowMs());
  return send(*it->second->channel);
}

int IceTransportController::SendData(const uint8_t* data, size_t size, const std::string& label) {
  return SendOnDataStream(label, [&](MediaChannel& channel) { return channel.SendData(data, size); });
}

int IceTransportController::SendReliableData(const uint8_t* data, size_t size, const std::string& label) {
  return SendOnDataStream(label, [&](MediaChannel& channel) { return channel.SendReliableData(data, size); });
}

// Waits for the reliable data channels one after another against a common deadline, so several
// channels do not add up their waits. The first that is not drained ends the wait with its own
// result. With no reliable channel it returns at once as drained, unless the session has been
// closed.
ReliableDrain IceTransportController::WaitReliableDrained(std::chrono::steady_clock::time_point deadline) {
  if (!running_.load()) return ReliableDrain::kClosed;
  std::vector<std::shared_ptr<MediaChannel>> reliable;
  {
    std::shared_lock lock(send_streams_lock_);
    for (const auto& [label, stream] : send_streams_) {
      if (stream && stream->media_type == kStreamData && stream->reliable && stream->channel) {
        reliable.push_back(stream->channel);
      }
    }
  }
  // Outside the lock: Destroy, which ends the wait, takes it exclusively.
  for (const std::shared_ptr<MediaChannel>& channel : reliable) {
    const ReliableDrain result = channel->WaitReliableDrained(deadline);
    if (result != ReliableDrain::kDrained) return result;
  }
  // Destroy may have taken the streams before they were collected.
  return running_.load() ? ReliableDrain::kDrained : ReliableDrain::kClosed;
}

// ---------------------------------------------------------------------------
// SRTP sessions.

void IceTransportController::SetSrtpKeyMaterial(std::vector<uint8_t> local_key, std::vector<uint8_t> local_salt,
                                                std::vector<uint8_t> remote_key, std::vector<uint8_t> remote_salt) {
  // The keys are merely stored; sessions are made in OnDtlsHandshakeDone. Without an ICE agent
  // these are the keys that will be used, whereas with one the same four vectors are passed to its
  // key export.
  local_key_ = std::move(local_key);
  local_salt_ = std::move(local_salt);
  remote_key_ = std::move(remote_key);
  remote_salt_ = std::move(remote_salt);
}

// Returns 0 on success or when there is nothing to do, 9 when no keys are available and 5 when
// sessions cannot be made. The sessions are in place before srtp_ready_ turns true, and the media
// state is updated after that; in another order packets would be let through and then find no
// session for their SSRC.
int IceTransportController::OnDtlsHandshakeDone() {
  if (!srtp_enabled_ || srtp_ready_.load()) return 0;
  if (ice_agent_ && !ice_agent_->ExportSrtpKeys(local_key_, local_salt_, remote_key_, remote_salt_, is_offerer_)) {
    SV_LOG_ERROR("Failed to export SRTP keys");
    return 9;
  }
  if (!ice_agent_ && local_key_.empty()) {
    SV_LOG_ERROR("Failed to export SRTP keys");
    return 9;
  }
  if (!InitializeSrtpSessions()) {
    SV_LOG_ERROR("Failed to initialize SRTP sessions");
    return 5;
  }
  srtp_ready_.store(true);
  UpdateMediaTransportState();
  return 0;
}

// Builds a complete new set from the streams registered now and publishes it at the end; a failure
// on the way returns early and leaves the current set in use. Keys must have 16 bytes and salts
// 12, checked first because they are copied into the configuration's arrays. A stream registered
// later has no session until this runs again.
bool IceTransportController::InitializeSrtpSessions() {
  if (local_key_.size() != 16 || local_salt_.size() != 12 || remote_key_.size() != 16 || remote_salt_.size() != 12) {
    return false;
  }
  SrtpEngine::SessionConfig send_config;
  SrtpEngine::SessionConfig receive_config;
  std::copy(local_key_.begin(), local_key_.end(), send_config.master_key.begin());
  std::copy(local_salt_.begin(), local_salt_.end(), send_config.master_salt.begin());
  std::copy(remote_key_.begin(), remote_key_.end(), receive_config.master_key.begin());
  std::copy(remote_salt_.begin(), remote_salt_.end(), receive_config.master_salt.begin());
  auto fresh = std::make_shared<SrtpSessions>();
  for (const std::vector<uint8_t>* part : {&local_key_, &local_salt_, &remote_key_, &remote_salt_}) {
    fresh->keys.insert(fresh->keys.end(), part->begin(), part->end());
  }
  // ICE back on the same DTLS session brings the same keys: a new session
  // would restart the rollover counter, reuse GCM nonces and fall behind
  // the peer's, so SSRCs keyed before keep theirs.
  const std::shared_ptr<const SrtpSessions> current = SrtpSnapshot();
  const SrtpSessions* kept = current->keys == fresh->keys ? current.get() : nullptr;
  // An SSRC of 0 or one already added counts as done. A kept session is shared with the previous
  // set, not copied, so a packet still using the old snapshot and one using the new lock the same
  // mutex and advance the same counters.
  auto add = [kept](std::map<uint32_t, std::shared_ptr<SrtpSessions::Entry>>& map, SrtpEngine::SessionConfig& config,
                    uint32_t ssrc, bool sender) {
    if (ssrc == 0 || map.count(ssrc)) return true;
    if (kept) {
      const auto& old_map = sender ? kept->send : kept->receive;
      const auto it = old_map.find(ssrc);
      if (it != old_map.end()) {
        map[ssrc] = it->second;
        return true;
      }
    }
    config.ssrc = ssrc;
    auto entry = std::make_shared<SrtpSessions::Entry>();
    entry->session = sender ? SrtpEngine::CreateSenderSession(config) : SrtpEngine::CreateReceiverSession(config);
    if (entry->session.empty()) return false;
    map[ssrc] = std::move(entry);
    return true;
  };
  {
    std::shared_lock lock(send_streams_lock_);
    for (auto& [label, stream] : send_streams_) {
      // Audio and data are keyed when audio_data_srtp_ is set, the same flag by which unpaced
      // packets decide whether to be protected.
      if (!stream || (stream->media_type != kStreamVideo && !audio_data_srtp_)) continue;
      if (!add(fresh->send, send_config, stream->ssrc.value_or(0), true)) return false;
      if (stream->media_type == kStreamVideo && video_rtx_enabled_ &&
          !add(fresh->send, send_config, stream->rtx_ssrc.value_or(0), true)) {
        return false;
      }
      // A reliable data stream carries packets both ways under one SSRC, so the sending side needs
      // a receive session too. The loop over receive streams below mirrors this with a send
      // session.
      if (stream->media_type == kStreamData && stream->reliable &&
          !add(fresh->receive, receive_config, stream->ssrc.value_or(0), false)) {
        return false;
      }
    }
  }
  {
    std::shared_lock lock(receive_streams_lock_);
    for (auto& [label, stream] : receive_streams_) {
      if (!stream || (stream->media_type != kStreamVideo && !audio_data_srtp_)) continue;
      if (!add(fresh->receive, receive_config, stream->ssrc.value_or(0), false)) return false;
      if (stream->media_type == kStreamVideo && !add(fresh->receive, receive_config, stream->rtx_ssrc.value_or(0), false)) {
        return false;
      }
      if (stream->media_type == kStreamData && stream->reliable &&
          !add(fresh->send, send_config, stream->ssrc.value_or(0), true)) {
        return false;
      }
    }
  }
  std::shared_ptr<const SrtpSessions> old;
  {
    std::lock_guard lock(srtp_lock_);
    // The exchange is done under the lock, but the old set is released after it, when the local
    // pointer goes out of scope.
    old = std::exchange(srtp_, std::move(fresh));
  }
  // The old sessions go when the last packet still using them is done.
  return true;
}

// The lock covers copying the pointer, not the use of the sessions. The returned set stays alive
// as long as the caller holds it.
std::shared_ptr<const IceTransportController::SrtpSessions> IceTransportController::SrtpSnapshot() const {
  std::lock_guard lock(srtp_lock_);
  return srtp_;
}

void IceTransportController::SetAudioInbandFec(bool enabled) {
  // Changes the configuration alone. An audio encoder reads it when it is initialised, so encoders
  // that already exist are not affected.
  std::unique_lock lock(send_streams_lock_);
  encoder_config_.opus_inband_fec = enabled;
}

// ---------------------------------------------------------------------------
// Receive paths.

int IceTransportController::OnReceiveVideoRtpPacket(const uint8_t* packet, size_t length, uint32_t ssrc) {
  // The SSRC leads to a label and the label to the stream, so a media packet and its
  // retransmission reach the same channel. The channel runs under the shared lock; completed
  // frames are posted to the decode queue and not decoded here. An unknown SSRC returns -1.
  std::shared_lock lock(receive_streams_lock_);
  const auto label = receive_ssrc_labels_.find(ssrc);
  if (label == receive_ssrc_labels_.end()) return -1;
  const auto it = receive_streams_.find(label->second);
  if (it == receive_streams_.end() || !it->second || !it->second->channel) return -1;
  return it->second->channel->OnReceiveRtpPacket(packet, length);
}

int IceTransportController::OnReceiveDataRtpPacket(const uint8_t* packet, size_t length, uint32_t ssrc) {
  std::shared_lock lock(receive_streams_lock_);
  const auto label = receive_ssrc_labels_.find(ssrc);
  if (label == receive_ssrc_labels_.end()) {
    SV_LOG_ERROR("Can not find ssrc {}", ssrc);
    return -1;
  }
  const auto it = receive_streams_.find(label->second);
  if (it == receive_streams_.end() || !it->second || !it->second->channel) return -1;
  return it->second->channel->OnReceiveRtpPacket(packet, length);
}

// Unlike video, the channel is called after the lock is released. An audio packet can be decoded
// on this same thread in OnReceiveCompleteAudio, which takes the lock itself, and a shared mutex
// must not be locked twice by one thread.
int IceTransportController::OnReceiveAudioRtpPacket(const uint8_t* packet, size_t length, uint32_t ssrc) {
  std::shared_ptr<MediaChannel> channel;
  {
    std::shared_lock lock(receive_streams_lock_);
    const auto label = receive_ssrc_labels_.find(ssrc);
    if (label == receive_ssrc_labels_.end()) return -1;
    const auto it = receive_streams_.find(label->second);
    if (it == receive_streams_.end() || !it->second || it->second->media_type != kStreamAudio) return -1;
    channel = it->second->channel;
  }
  return channel ? channel->OnReceiveRtpPacket(packet, length) : -1;
}

// For packets the peer sends back on a stream of ours. The stream is looked up by label among the
// send streams, because the SSRC table lists receive streams only.
int IceTransportController::OnReceiveSendStreamRtpPacket(const uint8_t* packet, size_t length,
                                                         const std::string& label) {
  std::shared_ptr<StreamContext> stream;
  {
    std::shared_lock lock(send_streams_lock_);
    const auto it = send_streams_.find(label);
    if (it == send_streams_.end() || !it->second || !it->second->channel) return -1;
    stream = it->second;
  }
  return stream->channel->OnReceiveRtpPacket(packet, length);
}

// Keeps the decoder from falling behind. Two tasks waiting refuse the frame, and with none or one
// frame of the stream in flight it is admitted. With exactly two in flight, a key frame may still
// pass if nothing is waiting and the last admission was 2 seconds ago or more, which lets a
// stalled decoder start over. Three or more are refused.
bool IceTransportController::AdmitDecode(const DecodeBacklog& backlog, bool key_frame) const {
  if (!decode_queue_) return false;
  const int32_t pending = decode_queue_->PendingCount();
  if (pending >= 2) return false;
  const int32_t in_flight = backlog.in_flight.load();
  if (in_flight <= 1) return true;
  if (pending == 0 && key_frame && in_flight == 2) return NowMs() - backlog.last_admit_ms.load() >= 2000;
  return false;
}

void IceTransportController::OnReceiveCompleteFrame(std::unique_ptr<ReceivedFrame> frame, const std::string& label,
                                                    std::shared_ptr<DecodeReservation> reservation) {
  auto queue = decode_queue_;
  if (!queue) {
    SV_LOG_ERROR("Decode task queue is nullptr");
    return;
  }
  std::weak_ptr<IceTransportController> weak = weak_from_this();
  if (weak.expired()) return;  // tearing down
  queue->PostTask([weak, frame = std::move(frame), label, reservation = std::move(reservation)]() mutable {
    // Moved to a local so that the reservation ends with this run of the task, also when it
    // returns early, and does not wait until the queue destroys the closure.
    auto held = std::move(reservation);
    auto self = weak.lock();
    if (!self) return;
    self->RunDecodeTask(std::move(frame), label, std::move(held));
  });
}

// Runs on the decode queue. Decoder and channel are copied out under the lock and used without it,
// so a long decode does not block the arrival of packets. Whatever goes wrong in the decoder ends
// in a key-frame request to the sender, as later frames would depend on the damaged one.
void IceTransportController::RunDecodeTask(std::unique_ptr<ReceivedFrame> frame, const std::string& label,
                                           std::shared_ptr<DecodeReservation> reservation) {
  std::shared_ptr<StreamContext> stream;
  std::shared_ptr<MediaCodec> decoder;
  std::shared_ptr<MediaChannel> channel;
  {
    std::shared_lock lock(receive_streams_lock_);
    const auto it = receive_streams_.find(label);
    if (it == receive_streams_.end() || !it->second) {
      SV_LOG_ERROR("Failed to find stream receiver [{}]", label);
      return;
    }
    if (!CheckStreamContext(label, it->second.get(), kStreamVideo)) return;
    stream = it->second;
    decoder = stream->codec;
    channel = stream->channel;
  }
  // The application can get H.264 frames still encoded. This comes before decoding because the
  // frame is moved into the decoder further down. A result other than 0 asks the sender for a key
  // frame, and the frame is decoded here all the same.
  if (encoded_video_callback_ && video_codec_kind_ == kVideoCodecH264 && frame) {
    if (encoded_video_callback_(frame->buffer.data(), frame->size, frame->timestamp, remote_user_id_.data(),
                                remote_user_id_.size(), label.data(), label.size(), callback_user_data_) != 0) {
      channel->RequestKeyFrame();
    }
  }
  if (!decoder) {
    // Read before CreateVideoCodec can change it. A value other than 0 means an earlier attempt
    // failed and frames were lost since, so the new decoder needs a key frame to start from. On a
    // first successful creation no request is made.
    const int64_t retry_was = stream->codec_retry_at_ms;
    decoder = CreateVideoCodec(stream, 0, 0);
    if (!decoder) return;
    if (retry_was != 0) channel->RequestKeyFrame();
  }
  stream->inputs_without_output.fetch_add(1);
  // Tells the decoder that it is behind when this frame's ticket is 2 or higher and three or more
  // frames of the stream are in flight.
  if (reservation->ticket() >= 2 && reservation->backlog().in_flight.load() >= 3) decoder->OnDecodeBacklog();

  std::weak_ptr<IceTransportController> weak = weak_from_this();
  std::weak_ptr<StreamContext> weak_stream = stream;
  ControllerVideoCallback callback = video_frame_callback_;
  // Read now because the frame is moved into Decode below.
  const int64_t capture_us = frame->timestamp;
  const int rc = decoder->Decode(
      std::move(frame),
      [weak, weak_stream, callback, remote = remote_user_id_, label, user_data = callback_user_data_, reservation,
       capture_us](const DecodedFrame* picture) {
        auto stream = weak_stream.lock();
        if (!stream || !picture) return;
        stream->inputs_without_output.store(0);
        const int64_t t = picture->decode_time_us;
        int64_t previous = stream->last_decoded_us.load();
        // Raises the stored time to this picture's if it is later; a failed exchange reloads
        // previous, and an older picture leaves the value alone. Afterwards previous holds the
        // time before this picture, from which the gap is taken.
        while (t > previous && !stream->last_decoded_us.compare_exchange_weak(previous, t)) {
        }
        if (previous > 0) {
          const int64_t gap = t - previous;
          int64_t max_gap = stream->max_decoded_gap_us.load();
          // Logs a gap of at least half a second when it is longer than the longest so far. Gaps
          // of 600, 550 and 700 ms give two lines, for 600 and 700.
          while (gap >= 500000 && gap > max_gap) {
            if (stream->max_decoded_gap_us.compare_exchange_weak(max_gap, gap)) {
              SV_LOG_INFO("Decoded video gap: channel={} max_gap_ms={} received_us={} size={}x{}", label,
                          gap / 1000, picture->receive_time_us, picture->width, picture->height);
              break;
            }
          }
        }
        if (!callback) return;
        // The record lives on the stack and points into the picture's memory, so the application
        // must copy what it wants to keep beyond the callback.
        SorvaneDecodedVideoFrame record{};
        record.data = picture->buffer.size() ? picture->buffer.data() : nullptr;
        record.size = picture->size;
        record.width = picture->width;
        record.height = picture->height;
        record.capture_time_us = capture_us;
        record.receive_time_us = picture->receive_time_us;
        record.decode_time_us = picture->decode_time_us;
        record.full_range = picture->full_range ? 1 : 0;
        record.bt709 = picture->bt709 ? 1 : 0;
        record.native_frame = static_cast<const SorvaneNativeVideoFrame*>(picture->native_handle);
        // The plain load spares later frames the exchange, and the exchange lets one thread win.
        // Each stream has its own flag, but the callback is taken out of the controller by a
        // second exchange, so it runs once however many streams deliver. It runs before the frame
        // itself is passed on.
        if (!stream->first_frame_delivered.load() && !stream->first_frame_delivered.exchange(true)) {
          if (auto self = weak.lock()) {
            auto first = std::atomic_exchange(&self->first_video_frame_callback_,
                                              std::shared_ptr<std::function<void()>>());
            if (first && *first) (*first)();
          }
        }
        callback(&record, remote.data(), remote.size(), label.data(), label.size(), user_data);
      });
  // Gives up this function's hold. The decoder's callback has its own, so a decoder that delivers
  // later keeps the frame counted until it drops the callback.
  reservation.reset();
  if (rc < 0 && channel) {
    SV_LOG_WARN("Decoder failed for stream [{}], requesting key frame", label);
    channel->RequestKeyFrame();
  }
  const int32_t without = stream->inputs_without_output.load();
  // Thirty inputs in a row without a picture are taken as a decoder that has lost its reference.
  // The counter goes back to 0, so it gets another thirty before the next request, and there is at
  // least a second between two of them.
  if (channel && without >= 30) {
    const int64_t now = NowMs();
    if (now - stream->last_no_output_warning_ms >= 1000) {
      stream->last_no_output_warning_ms = now;
      stream->inputs_without_output.store(0);
      SV_LOG_WARN("Decoder delivered no frame for {} inputs on stream [{}]; requesting a key frame", without, label);
      channel->RequestKeyFrame();
    }
  }
}

namespace {
// The controllers whose OnReceiveCompleteAudio the current thread is inside,
// innermost last.
std::vector<const IceTransportController*>& AudioCalls() {
  // A stack and not a flag, as one controller's audio callback may lead into another controller on
  // the same thread. It is kept per thread and needs no lock.
  thread_local std::vector<const IceTransportController*> calls;
  return calls;
}

// Marks the thread for as long as the object lives, so an early return or exception cannot leave a
// stale entry. Copying is disabled because a copy would remove an entry it did not add.
struct InsideAudioCall {
  explicit InsideAudioCall(const IceTransportController* controller) { AudioCalls().push_back(controller); }
  ~InsideAudioCall() { AudioCalls().pop_back(); }
  InsideAudioCall(const InsideAudioCall&) = delete;
  InsideAudioCall& operator=(const InsideAudioCall&) = delete;
};
}  // namespace

// True on the thread that is inside the callback. Destroy from another thread gets false and
// simply waits for the lock until the decode has finished.
bool IceTransportController::InAudioCall() const {
  const auto& calls = AudioCalls();
  return std::find(calls.begin(), calls.end(), this) != calls.end();
}

// Decodes on the calling thread and passes the samples to the application from within the decoder,
// while the shared lock is held. The application callback must therefore not do anything that
// needs the receive-stream lock exclusively; Destroy is the case handled specially.
void IceTransportController::OnReceiveCompleteAudio(const uint8_t* payload, size_t length, const std::string& label,
                                                    uint16_t sequence_number, uint32_t timestamp) {
  {
    // Held through the decode, so Destroy cannot take the decoder from under it.
    std::shared_lock lock(receive_streams_lock_);
    const auto it = receive_streams_.find(label);
    if (it == receive_streams_.end() || !it->second) {
      SV_LOG_ERROR("Failed to find stream receiver [{}]", label);
      return;
    }
    StreamContext& stream = *it->second;
    if (!CheckStreamContext(label, &stream, kStreamAudio)) return;
    MediaCodec& codec = *stream.codec;
    SorvaneOnReceiveBuffer callback = audio_frame_callback_;
    auto deliver = [&](const int16_t* pcm, int bytes) {
      if (callback) {
        callback(reinterpret_cast<const char*>(pcm), static_cast<size_t>(bytes), remote_user_id_.data(),
                 remote_user_id_.size(), label.data(), label.size(), callback_user_data_);
      }
    };
    const InsideAudioCall inside(this);
    // An AudioDecoder also takes the sequence number and timestamp of the packet. Other codecs,
    // such as one injected for the stream, get the plain call without them.
    if (auto* decoder = dynamic_cast<AudioDecoder*>(&codec)) {
      decoder->Decode(payload, length, sequence_number, timestamp, deliver);
    } else {
      codec.Decode(payload, length, deliver);
    }
  }
  // Placed after the block so that the lock is already released, since ReleaseStreams takes it
  // exclusively. The exchange lets one caller do the release that Destroy left behind.
  if (receive_release_pending_.exchange(false)) ReleaseStreams(false, true);
}

void IceTransportController::OnReceiveNack(uint32_t media_ssrc, const std::vector<uint16_t>& sequence_numbers) {
  std::shared_ptr<MediaChannel> channel;
  {
    std::shared_lock lock(send_streams_lock_);
    // Paused video has nothing to resend: the pacer would drop it.
    if (video_send_paused_) return;
    for (auto& [label, stream] : send_streams_) {
      if (stream && stream->media_type == kStreamVideo && stream->channel && stream->ssrc.value_or(0) == media_ssrc) {
        channel = stream->channel;
        break;
      }
    }
  }
  if (!channel) {
    // A peer may send NACKs for any SSRC as often as it likes.
    const int64_t now = NowMs();
    int64_t after = unknown_nack_log_after_ms_.load();
    // The compare-exchange lets one thread claim the next five seconds; others that arrive at the
    // same moment see a changed value and stay silent.
    if (now >= after && unknown_nack_log_after_ms_.compare_exchange_strong(after, now + kNotConnectedLogIntervalMs)) {
      SV_LOG_WARN("Ignoring NACK for unknown media SSRC {}", media_ssrc);
    }
    return;
  }
  channel->OnReceiveNack(sequence_numbers);
}

void IceTransportController::OnRttUpdate(double rtt_ms) {
  // 0 ms is a real round trip on loopback.
  if (!std::isfinite(rtt_ms) || rtt_ms < 0 || rtt_ms > 2000) return;
  const int64_t rounded = std::llround(rtt_ms);
  if (rounded > 2000) return;
  // Receiver reports' round trips count in the interval's average as the
  // extended reports' do.
  if (io_statistics_) io_statistics_->AddRttSample(rtt_ms);
  // Only the receive side: each video send channel has its own stream's
  // round trip from its report block, which the smallest one would overwrite.
  std::vector<std::shared_ptr<MediaChannel>> channels;
  {
    std::shared_lock lock(receive_streams_lock_);
    for (auto& [label, stream] : receive_streams_) {
      if (stream && stream->media_type == kStreamVideo && stream->channel) channels.push_back(stream->channel);
    }
  }
  for (auto& channel : channels) channel->OnRttUpdate(rounded);
}

void IceTransportController::OnSenderReport(const SenderReport& report) {
  std::shared_ptr<MediaChannel> channel;
  {
    std::shared_lock lock(receive_streams_lock_);
    // Media and RTX SSRCs are both in this table, so a report for either finds the channel.
    const auto label = receive_ssrc_labels_.find(report.sender_ssrc());
    if (label == receive_ssrc_labels_.end()) {
      const int64_t now = NowMs();
      int64_t after = unknown_sr_log_after_ms_.load();
      if (now >= after &&
          unknown_sr_log_after_ms_.compare_exchange_strong(after, now + kNotConnectedLogIntervalMs)) {
        SV_LOG_WARN("Ignoring sender report for unknown SSRC {}", report.sender_ssrc());
      }
      return;
    }
    const auto it = receive_streams_.find(label->second);
    if (it == receive_streams_.end() || !it->second || !it->second->channel) return;
    channel = it->second->channel;
    channel->OnSenderReport(report);
  }
}

// Gives each video send channel the round trip from its own report block, and the smallest valid
// one to OnRttUpdate for the receive side. Blocks of 40 and 25 ms for two streams update each with
// its own value and pass on 25. A block that matches no video stream still counts for the minimum.
// Blocks without a measurement or outside 1 to 2000 ms are skipped.
void IceTransportController::OnReceiverReportBlocks(const std::vector<ReportBlock>& blocks) {
  if (blocks.empty()) return;
  std::optional<int64_t> smallest;
  std::vector<std::pair<std::shared_ptr<MediaChannel>, int64_t>> updates;
  {
    std::shared_lock lock(send_streams_lock_);
    for (const ReportBlock& block : blocks) {
      if (block.rtt_count == 0 || block.last_rtt_ms < 1 || block.last_rtt_ms > 2000) continue;
      for (auto& [label, stream] : send_streams_) {
        if (stream && stream->media_type == kStreamVideo && stream->channel &&
            stream->ssrc.value_or(0) == block.source_ssrc) {
          updates.emplace_back(stream->channel, block.last_rtt_ms);
          break;
        }
      }
      smallest = std::min(smallest.value_or(block.last_rtt_ms), block.last_rtt_ms);
    }
  }
  for (auto& [channel, rtt] : updates) channel->OnRttUpdate(rtt);
  if (smallest) OnRttUpdate(static_cast<double>(*smallest));
}

void IceTransportController::OnRemoteClockOffset(int64_t offset_us, int64_t rtt_us) {
  std::shared_lock lock(receive_streams_lock_);
  for (auto& [label, stream] : receive_streams_) {
    if (stream && stream->media_type == kStreamVideo && stream->channel) {
      stream->channel->UpdateRemoteClockOffset(offset_us, rtt_us);
    }
  }
}

void IceTransportController::ResetRemoteClockOffsets() {
  std::shared_lock lock(receive_streams_lock_);
  for (auto& [label, stream] : receive_streams_) {
    if (stream && stream->media_type == kStreamVideo && stream->channel) stream->channel->ResetRemoteClockOffset();
  }
}

// ---------------------------------------------------------------------------
// Codecs.

int IceTransportController::ConfigureStreamCodecs(bool hardware_acceleration, VideoCodecType kind) {
  // Sets up audio encoders and decoders for the streams registered so far. Video codecs come later
  // from CreateVideoCodec, which needs codecs_created_ to be true. Streams that have a codec are
  // skipped, so a repeated call completes what an earlier one left. An audio stream without a
  // codec is refused by CheckStreamContext.
  hardware_acceleration_ = hardware_acceleration;
  video_codec_kind_ = kind;
  codecs_created_ = true;
  {
    std::unique_lock lock(send_streams_lock_);
    bool logged = false;
    for (auto& [label, stream] : send_streams_) {
      if (!stream) {
        SV_LOG_ERROR("Failed to find stream sender [{}]", label);
        return -1;
      }
      if (stream->media_type != kStreamAudio || stream->codec) continue;
      auto encoder = std::make_shared<AudioEncoder>(48000, 1, 480, stream->audio_music_mode ? 1 : 0);
      if (encoder->Init(encoder_config_) != 0) {
        SV_LOG_ERROR("Audio encoder [{}] init failed", label);
        return -1;
      }
      if (!logged) {
        SV_LOG_INFO("Use audio encoder [{}]", encoder->EncoderName());
        logged = true;
      }
      stream->codec = std::move(encoder);
    }
  }
  std::unique_lock lock(receive_streams_lock_);
  bool logged = false;
  for (auto& [label, stream] : receive_streams_) {
    if (!stream) {
      SV_LOG_ERROR("Failed to find stream receiver [{}]", label);
      return -1;
    }
    if (stream->media_type != kStreamAudio || stream->codec) continue;
    // Uses the same rate, channel count and frame size as the encoder above; the two must be
    // changed together.
    auto decoder = std::make_shared<AudioDecoder>(48000, 1, 480);
    if (decoder->Init() != 0) {
      SV_LOG_ERROR("Audio decoder [{}] init failed", label);
      return -1;
    }
    if (!logged) {
      SV_LOG_INFO("Create audio decoder [{}] finish", decoder->DecoderName());
      logged = true;
    }
    stream->codec = std::move(decoder);
  }
  return 0;
}

// Opens a decoder or an encoder, depending on the stream's direction, and stores it in the stream.
// The codec is made without a stream lock, as opening one may be slow. After a failure nothing is
// tried for one second, so a codec that cannot start is not retried with each frame. Width and
// height of 0 leave the configured size.
std::shared_ptr<MediaCodec> IceTransportController::CreateVideoCodec(const std::shared_ptr<StreamContext>& stream,
                                                                     int32_t width, int32_t height) {
  if (!codecs_created_ || NowMs() < stream->codec_retry_at_ms) return nullptr;
  std::shared_ptr<MediaCodec> codec;
  const bool decoder = stream->is_receiver == 1;
  bool speed = false;
  if (decoder) {
    codec = video_codec_factory_
                ? video_codec_factory_(true, encoder_config_, video_codec_kind_)
                : std::shared_ptr<MediaCodec>(CreateAndInitVideoDecoder(clock_, hardware_acceleration_,
                                                                        video_codec_kind_, native_video_output_));
  } else {
    EncoderConfig config;
    {
      // A copy is taken under the lock and used outside it. A positive allocation replaces both
      // the start and target rates, so the encoder does not begin above what the stream may use.
      std::shared_lock lock(send_streams_lock_);
      config = encoder_config_;
      if (stream->allocated_bitrate_bps && *stream->allocated_bitrate_bps > 0) {
        config.target_bitrate = *stream->allocated_bitrate_bps;
        config.start_bitrate = *stream->allocated_bitrate_bps;
      }
    }
    if (width > 0 && height > 0) {
      config.width = width;
      config.height = height;
    }
    codec = MakeVideoEncoder(config);
    // Maintaining the frame rate: an encoder that can favour speed is asked
    // to from the start, not only once encoding turns slow.
    if (codec && config.degradation_preference == kDegradationMaintainFrameRate &&
        codec->SupportsEncodingSpeedPriority()) {
      speed = codec->SetPrioritizeEncodingSpeedOverQuality(true) == 0;
    }
  }
  const char* what = decoder ? "decoder" : "encoder";
  if (!codec) {
    stream->codec_retry_at_ms = NowMs() + 1000;
    SV_LOG_ERROR("Failed to initialize video {} for [{}]", what, stream->label);
    return nullptr;
  }
  SV_LOG_INFO("Use video {} [{}] for [{}]", what, decoder ? codec->DecoderName() : codec->EncoderName(),
              stream->label);
  if (decoder) {
    std::unique_lock lock(receive_streams_lock_);
    // Destroy clears running_ before it takes the streams under this same lock. Without the check,
    // a codec opened during teardown would be stored in a stream that has already been released.
    if (!running_.load()) return nullptr;
    stream->codec = codec;
  } else {
    std::unique_lock lock(send_streams_lock_);
    if (!running_.load()) return nullptr;
    stream->codec = codec;
    stream->speed_over_quality = speed;
  }
  return codec;
}

// Used for the first encoder of a stream and for replacements in RunSettingsTask, so an injected
// factory covers both.
std::shared_ptr<MediaCodec> IceTransportController::MakeVideoEncoder(const EncoderConfig& config) {
  if (video_codec_factory_) return video_codec_factory_(false, config, video_codec_kind_);
  return std::shared_ptr<MediaCodec>(
      CreateAndInitVideoEncoder(clock_, config, hardware_acceleration_, video_codec_kind_));
}

// ---------------------------------------------------------------------------
// Media controls.

int IceTransportController::UpdateVideoBitrateLimit(uint32_t bitrate_bps) {
  // Refuses more than 100 Mbit/s, which also keeps the value within int32_t for the conversion
  // below. A result of 0 means the change was queued; it is applied on the congestion queue, in
  // order with the other rate decisions, and an unchanged limit is ignored there.
  if (!running_.load() || bitrate_bps > 100000000u || !congestion_queue_) return -1;
  std::weak_ptr<IceTransportController> weak = weak_from_this();
  const bool posted = congestion_queue_->PostTask([weak, bitrate_bps] {
    auto self = weak.lock();
    if (!self || !self->running_.load()) return;
    const int32_t value = static_cast<int32_t>(bitrate_bps);
    if (value == self->max_allocated_bitrate_bps_.load()) return;
    self->max_allocated_bitrate_bps_.store(value);
    if (self->congestion_control_) self->congestion_control_->SetMaxAllocatedBitrate(value);
    if (self->paced_sender_) self->paced_sender_->SetProbeBitrateLimit(value);
    self->UpdateFecProtection();
    self->ScheduleVideoBitrateUpdates();
  });
  return posted ? 0 : -1;
}

int IceTransportController::SetVideoSendPaused(bool paused) {
  std::unique_lock lock(send_streams_lock_);
  if (!running_.load() || !pacer_queue_ || !paced_sender_) return -1;
  if (paused == video_send_paused_) return 0;
  std::vector<uint32_t> ssrcs;
  std::vector<std::shared_ptr<MediaChannel>> channels;
  for (auto& [label, stream] : send_streams_) {
    if (!stream || stream->media_type != kStreamVideo) continue;
    if (stream->ssrc) ssrcs.push_back(*stream->ssrc);
    if (stream->rtx_ssrc) ssrcs.push_back(*stream->rtx_ssrc);
    if (stream->channel) channels.push_back(stream->channel);
  }
  const webrtc::Timestamp at = webrtc_clock_->Now();
  // The task is posted before any state changes here. If the queue refuses it, the call fails with
  // everything as it was, and the controller and pacer cannot disagree about the pause. Channel
  // state is reset in the same task after the pacer has been paused, so no packet is sent from it
  // in between.
  const bool posted =
      pacer_queue_->PostTask([pacer = paced_sender_, factory = channel_factory_, paused, ssrcs = std::move(ssrcs), at,
                              channels]() mutable {
        pacer->SetVideoSendPaused(paused, std::move(ssrcs), at);
        if (paused) {
          for (auto& channel : channels) factory->ResetVideoSendState(*channel);
        }
      });
  if (!posted) return -1;
  video_send_paused_ = paused;
  // Old deadlines would hold back the first frame after resuming; an empty schedule lets it pass
  // at once.
  capture_schedule_.clear();
  for (auto& [label, stream] : send_streams_) {
    if (!stream || stream->media_type != kStreamVideo) continue;
    // Encodes started before the change are recognised by the old generation and their output is
    // dropped, both on pausing and on resuming.
    ++stream->config_generation;
    ResetEncodeRateState(*stream);
    {
      std::lock_guard admission(stream->admission_mutex);
      stream->in_flight_frames.clear();
    }
    if (!paused) {
      // Resumed video starts like a new stream: statistics, adaptation and
      // key-frame budget state of before the pause say nothing about now.
      ResetEncodeMeasurements(*stream);
      ResetUpgradeProbe(*stream);
      stream->resolution_change_pending = false;
      stream->capture_resume_at_ms = 0;
      ResetKeyFrameBudget(*stream);
      stream->static_setup_done = false;
      stream->slow_encode_count = 0;
      stream->upgrade_hold_until_ms = 0;
      {
        std::lock_guard key_lock(keyframe_lock_);
        keyframe_requests_.insert(label);
      }
      // The picture of a still source goes out on resume, not at its next change.
      PostResendCheck(label, 0);
    }
  }
  return 0;
}

int IceTransportController::SetAudioSendPaused(bool paused) {
  std::unique_lock lock(send_streams_lock_);
  if (!running_.load()) return -1;
  if (paused != audio_send_paused_) {
    for (auto& [label, stream] : send_streams_) {
      if (stream && stream->media_type == kStreamAudio && stream->channel) stream->channel->SetPaused(paused);
    }
    audio_send_paused_ = paused;
  }
  return 0;
}

int IceTransportController::UpdateVideoResolution(int32_t width, int32_t height) {
  std::unique_lock lock(send_streams_lock_);
  if (!running_.load()) return -1;
  // A width and height of 0 together withdraw the requested size. Otherwise both sides must lie
  // between 2 and 16384.
  const bool withdraw = width == 0 && height == 0;
  if (!withdraw && (width < 2 || width > 16384 || height < 2 || height > 16384)) return -1;
  auto request_all = [&] {
    // keyframe_lock_ is taken inside send_streams_lock_ here, as elsewhere in this class. Taking
    // them the other way round could deadlock.
    std::lock_guard key_lock(keyframe_lock_);
    for (auto& [label, stream] : send_streams_) {
      if (stream && stream->media_type == kStreamVideo) keyframe_requests_.insert(label);
    }
  };
  if (width == requested_width_ && height == requested_height_) {
    request_all();
    return 0;
  }
  requested_width_ = width;
  requested_height_ = height;
  for (auto& [label, stream] : send_streams_) {
    if (!stream || stream->media_type != kStreamVideo) continue;
    ++stream->config_generation;
    ResetEncodeRateState(*stream);
    // A source size of 0 matches no real frame, so the next one is treated as a new source and
    // OfferVideoFrame resets the adaptation state. Encode size and recovery ceiling belonged to
    // the old request and are removed.
    stream->source_width = 0;
    stream->source_height = 0;
    stream->encode_width.reset();
    stream->encode_height.reset();
    stream->recovery_ceiling_width.reset();
    stream->recovery_ceiling_height.reset();
  }
  request_all();
  return 0;
}

// Changes quality, frame rate and preference while video runs, and waits for the result. The work
// is done on the encode queue, so no frame of this session is being encoded while encoders are
// replaced. Returns 0 when applied or when nothing differs, and -1 when refused, failed or given
// up.
int IceTransportController::UpdateVideoSettings(int32_t quality, int32_t frame_rate, int32_t preference) {
  if (!running_.load() || !encode_queue_) return -1;
  if (preference < 0 || preference > 2 || frame_rate <= 0) return -1;
  // The settings task runs on the encode queue; waiting for it from there would never return.
  if (std::this_thread::get_id() == encode_thread_.load()) {
    SV_LOG_ERROR("Live video settings cannot be changed from the encode queue");
    return -1;
  }
  {
    std::shared_lock lock(send_streams_lock_);
    if (quality == video_quality_ && frame_rate == encoder_config_.frame_rate &&
        preference == encoder_config_.degradation_preference) {
      return 0;
    }
  }
  auto promise = std::make_shared<std::promise<int>>();
  auto ticket = std::make_shared<std::atomic<int>>(kSettingsWaiting);
  std::future<int> result = promise->get_future();
  std::weak_ptr<IceTransportController> weak = weak_from_this();
  // Promise and ticket are shared, because the caller may stop waiting and return before the task
  // runs. The task then still has valid objects to write to.
  encode_queue_->PostTask([weak, quality, frame_rate, preference, promise, ticket] {
    auto self = weak.lock();
    if (!self || !self->running_.load() || ticket->load() == kSettingsAbandoned) {
      promise->set_value(-1);
      return;
    }
    self->RunSettingsTask(quality, frame_rate, static_cast<uint8_t>(preference), *promise, *ticket);
  });
  if (result.wait_for(kSettingsWait) != std::future_status::ready) {
    int waiting = kSettingsWaiting;
    // Caller and task both try to move the ticket away from waiting, and one of them wins. If the
    // caller does, the task will find the ticket taken and change nothing, so -1 is true. If the
    // task was first, the caller must wait for the real result.
    if (ticket->compare_exchange_strong(waiting, kSettingsAbandoned)) {
      SV_LOG_ERROR("Live video settings: encode queue did not answer in time");
      return -1;
    }
    // The task is applying the change already; its answer follows.
  }
  try {
    // A task that is discarded without running destroys the promise without a value, and get then
    // throws; that is reported as a failure.
    return result.get();
  } catch (const std::future_error&) {
    return -1;
  }
}

// Works in three steps: plan under the lock, create the new encoders without it, then check that
// nothing moved and swap under the lock. Every path must set the result exactly once, since the
// caller may be waiting for it. Until the swap, the running streams are left as they were.
void IceTransportController::RunSettingsTask(int32_t quality, int32_t frame_rate, uint8_t preference,
                                             std::promise<int>& result, std::atomic<int>& ticket) {
  struct Candidate {
    std::string label;
    std::shared_ptr<StreamContext> stream;
    std::shared_ptr<MediaCodec> current;
    EncoderConfig config;
    std::shared_ptr<MediaCodec> fresh;
    int32_t fresh_width = 0;
    int32_t fresh_height = 0;
    bool speed = false;
    // Set when the current encoder takes the new frame rate in place; run
    // only once the whole change is known to apply.
    std::function<int()> update_frame_rate;
  };
  std::vector<Candidate> candidates;
  size_t video_streams = 0;
  bool frame_rate_only = false;
  {
    std::unique_lock lock(send_streams_lock_);
    if (quality == video_quality_ && frame_rate == encoder_config_.frame_rate &&
        preference == encoder_config_.degradation_preference) {
      result.set_value(0);
      return;
    }
    frame_rate_only = quality == video_quality_ && preference == encoder_config_.degradation_preference;
    // Planning only: the controller's own policy changes at the swap.
    const VideoResolutionPolicy plan(quality, frame_rate, encoder_config_.content_type == kContentTypeScreen,
                                     preference, video_codec_kind_ == kVideoCodecH265);
    for (auto& [label, stream] : send_streams_) {
      if (!stream || stream->media_type != kStreamVideo) continue;
      Candidate c;
      c.label = label;
      c.stream = stream;
      c.current = stream->codec;
      c.config = encoder_config_;
      c.config.width = stream->encode_width.value_or(encoder_config_.width);
      c.config.height = stream->encode_height.value_or(encoder_config_.height);
      // The new encoder starts at the stream's allocation, or the last applied rate, or 1 Mbit/s
      // when neither is known.
      const int32_t bitrate = stream->allocated_bitrate_bps.value_or(
          stream->applied_bitrate_bps > 0 ? stream->applied_bitrate_bps : 1000000);
      c.config.start_bitrate = bitrate;
      c.config.target_bitrate = bitrate;
      c.config.frame_rate = frame_rate;
      c.config.degradation_preference = preference;
      if (stream->source_width > 0 && stream->source_height > 0) {
        // The size the new quality allows for the last input, so a lower
        // quality does not keep the old encode size.
        const auto [fit_w, fit_h] = FitSize(stream->source_width, stream->source_height, 0, 0,
                                            stream->codec_max_width, stream->codec_max_height, plan.MaxPixels());
        plan.ResolutionForBitrate(bitrate, fit_w, fit_h, &c.config.width, &c.config.height);
      }
      candidates.push_back(std::move(c));
    }
    video_streams = candidates.size();
  }
  for (Candidate& c : candidates) {
    // A stream that has no encoder yet needs no replacement; CreateVideoCodec will open one with
    // the new settings.
    if (!c.current) continue;
    // If the frame rate alone changes, the encoder is first asked for a way to change it in place.
    // That keeps the encoder and avoids a key frame. Encoders that offer none are replaced like
    // the rest.
    if (frame_rate_only) {
      c.update_frame_rate = c.current->MakeFrameRateUpdater(frame_rate);
      if (c.update_frame_rate) continue;
    }
    c.fresh = MakeVideoEncoder(c.config);
    // One encoder that cannot be made ends the whole change. Nothing has been applied at this
    // point, and those already created are released with the candidates.
    if (!c.fresh) {
      SV_LOG_ERROR("Live video settings: encoder creation failed for [{}]", c.label);
      result.set_value(-1);
      return;
    }
    if (preference == kDegradationMaintainFrameRate && c.fresh->SupportsEncodingSpeedPriority()) {
      c.speed = c.fresh->SetPrioritizeEncodingSpeedOverQuality(true) == 0;
    }
    int32_t width = 0;
    int32_t height = 0;
    // Some encoders settle on a size of their own, which is asked for first. If none is reported,
    // the configured size is fitted within the encoder's maximum and the pixel cap.
    if (c.fresh->GetEncodeResolution(&width, &height) != 0 || width < 1 || height <= 0) {
      const uint64_t max = c.fresh->MaxResolution();
      std::tie(width, height) = FitSize(c.config.width, c.config.height, 0, 0, PackedWidth(max), PackedHeight(max),
                                        8294400);
    }
    c.fresh_width = width;
    c.fresh_height = height;
  }
  // Holds the replaced encoders until the lock has been released, since closing one under the lock
  // could stall the threads that send.
  std::vector<std::shared_ptr<MediaCodec>> retired;
  {
    std::unique_lock lock(send_streams_lock_);
    if (!running_.load()) {
      result.set_value(-1);
      return;
    }
    // All or nothing: a stream added, removed or given another encoder
    // meanwhile abandons the whole change.
    size_t now_video = 0;
    for (const auto& [label, stream] : send_streams_) {
      if (stream && stream->media_type == kStreamVideo) ++now_video;
    }
    if (now_video != video_streams) {
      result.set_value(-1);
      return;
    }
    for (const Candidate& c : candidates) {
      const auto it = send_streams_.find(c.label);
      if (it == send_streams_.end() || it->second != c.stream || c.stream->codec != c.current) {
        result.set_value(-1);
        return;
      }
    }
    // A caller that stopped waiting was told the change was not applied.
    int waiting = kSettingsWaiting;
    // The last step that can fail. Once the ticket is taken the caller counts on an answer, so
    // everything after this line goes through to the end.
    if (!ticket.compare_exchange_strong(waiting, kSettingsApplying)) {
      result.set_value(-1);
      return;
    }
    video_quality_ = quality;
    encoder_config_.frame_rate = frame_rate;
    encoder_config_.degradation_preference = preference;
    VideoResolutionPolicy policy(quality, frame_rate, encoder_config_.content_type == kContentTypeScreen,
                                 preference, video_codec_kind_ == kVideoCodecH265);
    if (resolution_policy_) {
      *resolution_policy_ = std::move(policy);
    } else {
      resolution_policy_ = std::make_unique<VideoResolutionPolicy>(std::move(policy));
    }
    capture_schedule_.clear();
    for (Candidate& c : candidates) {
      // Encoders updated in place keep their generation, size and adaptation state, and their
      // frames in progress stay valid.
      if (c.update_frame_rate) continue;
      if (c.current) {
        retired.push_back(c.current);
        c.stream->codec = c.fresh;
        const uint64_t max = c.fresh->MaxResolution();
        c.stream->codec_max_width = static_cast<int32_t>(std::min<uint32_t>(PackedWidth(max), 2147483647u));
        c.stream->codec_max_height = static_cast<int32_t>(std::min<uint32_t>(PackedHeight(max), 2147483647u));
      }
      // Frames sized and queued for the old encoder are dropped by their generation. The
      // adaptation state starts afresh, and the speed flags take what the new encoder accepted.
      ++c.stream->config_generation;
      ResetStreamAdaptation(*c.stream);
      c.stream->speed_over_quality = c.speed;
      c.stream->speed_request_pending = false;
      c.stream->speed_request_rejected = false;
      if (c.fresh_width > 0 && c.fresh_height > 0) {
        c.stream->encode_width = c.fresh_width;
        c.stream->encode_height = c.fresh_height;
      }
      if (c.label.empty()) {
        keyframe_all_pending_.store(true);
      } else {
        std::lock_guard key_lock(keyframe_lock_);
        keyframe_requests_.insert(c.label);
      }
    }
  }
  for (Candidate& c : candidates) {
    if (!c.update_frame_rate) continue;
    // Runs without the lock, after the new settings are in force. A failure here is logged and
    // does not turn the result into an error, because the other settings have already been
    // applied.
    if (c.update_frame_rate() == 0) {
      SV_LOG_INFO("Updated video frame-rate limit in place: stream={} fps={}", c.label, frame_rate);
    } else {
      SV_LOG_WARN("Video frame-rate limit not updated in place: stream={} fps={}", c.label, frame_rate);
    }
  }
  // The candidates hold the old encoders as well, so both lists must be emptied to let them go.
  // This is done before the result is set, so the references held here are gone by the time the
  // caller continues.
  candidates.clear();
  retired.clear();
  SV_LOG_INFO("Live video settings: quality={}, fps={}, preference={}", quality, frame_rate,
              static_cast<int32_t>(preference));
  result.set_value(0);
}

}  // namespace sorvane
