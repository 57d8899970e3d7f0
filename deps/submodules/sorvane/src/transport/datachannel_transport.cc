/*
 * Sends video, audio and data to a browser peer over WebRTC tracks and data channels, and fits the
 * video to what the browser reports. Video frames are checked and paced on the caller's thread,
 * then posted to the encode queue, where rate, size and key frames are settled before the codec's
 * callback sends the result on the track. Audio is encoded and sent on the caller's thread.
 * Browser reports feed the shared media handler, whose statistics steer both pacing and encoding.
 * Streams and initial settings have to be in place before ConfigureVideoFromAnswer, which builds
 * the encoders from them.
 */
#include "transport/datachannel_transport.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <optional>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/logger.h"
#include "datachannel/packetizer_av1.h"
#include "datachannel/packetizer_h26x.h"
#include "datachannel/rtp_packetization_config.h"
#include "datachannel/rtp_sr_reporter.h"
#include "media/audio/encode/audio_encoder.h"
#include "media/native_video_frame.h"
#include "media/video/encode/video_encoder_factory.h"
#include "transport/browser_session_description.h"

namespace sorvane {
namespace {

// Leaves room for the RTP, SRTP, UDP and IP headers below the usual 1500-byte MTU.
constexpr size_t kMaxFragmentSize = 1150;
constexpr uint32_t kVideoClockRate = 90000;
constexpr int32_t kOpusSampleRate = 48000;
// At 48 kHz, 480 samples are 10 ms of audio.
constexpr int32_t kOpusFrameSamples = 480;
constexpr int32_t kMinBrowserBitrate = 16000;
constexpr int32_t kBrowserStartFrameRate = 30;

// Ranges of a browser report that the send-rate controller accepts.
constexpr int64_t kMaxReportPackets = 1000000;
constexpr int64_t kMaxReportMs = 10000;
constexpr int64_t kMaxReportFps = 1000;

// A whole-number field of a browser report, 0 when absent; nullopt for a value of another type or outside
// 0 .. `highest`, which spoils the report. A fraction passes, truncated, only where `fractions` allows it. The range
// is tested before any cast: the browser picks the value, and casting one out of range is undefined.
std::optional<int64_t> ReportWholeNumber(const nlohmann::json& report, const char* key, int64_t highest,
                                         bool fractions) {
  const auto it = report.find(key);
  if (it == report.end()) return 0;
  // Tested before the signed case because nlohmann::json counts unsigned numbers as integers too.
  // A value above the int64 range read as signed would come out wrong instead of failing the range
  // test.
  if (it->is_number_unsigned()) {
    const uint64_t value = it->get<uint64_t>();
    if (value > static_cast<uint64_t>(highest)) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  if (it->is_number_integer()) {
    const int64_t value = it->get<int64_t>();
    if (value < 0 || value > highest) return std::nullopt;
    return value;
  }
  if (!fractions || !it->is_number_float()) return std::nullopt;
  const double value = it->get<double>();
  // Written as a negation so that a NaN, for which both comparisons are false, is refused. A value
  // of 59.94 comes out as 59.
  if (!(value >= 0 && value <= static_cast<double>(highest))) return std::nullopt;
  return static_cast<int64_t>(value);
}

// The resolution policy's own frame-rate clamp, so that rates it cannot tell apart do not rebuild it.
int32_t PolicyFrameRate(int32_t fps) { return fps < 16 ? 15 : std::min(fps, 160); }

// Set on the encode queue's worker, whose own Stop must not join it.
thread_local bool on_encode_queue = false;

// Codec names in SDP are case-insensitive, so "h264" has to match "H264".
bool SameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// Both sides must be even because 4:2:0 chroma has half the width and half the height. A 1280x720
// frame needs 1280 * 720 * 3 / 2 = 1382400 bytes; a larger buffer passes. The cast makes the
// product 64 bits wide, so that big sides do not wrap at 32 bits.
bool UsableRawFrame(const SorvaneVideoFrame& frame) {
  if (frame.width == 0 || frame.height == 0 || frame.width % 2 != 0 || frame.height % 2 != 0) return false;
  if (frame.data == nullptr) return false;
  const uint64_t needed = static_cast<uint64_t>(frame.width) * frame.height * 3 / 2;
  return frame.size >= needed;
}

// The native frame's own size has to agree with the size the caller states, since later code reads
// sizes from both.
bool UsableNativeFrame(const SorvaneVideoFrame& frame) {
  const SorvaneNativeVideoFrame* native = ValidateNativeVideoFrame(frame.native_frame);
  return native != nullptr && static_cast<uint32_t>(native->width) == frame.width &&
         static_cast<uint32_t>(native->height) == frame.height;
}

// `has_limits` tells ConfigureVideoFromAnswer whether to parse level limits out of the answer's
// fmtp lines. Without it the limits keep their default values.
struct PayloadChoice {
  VideoCodecType codec;
  bool has_limits;
};

// Codec of a payload type the browser path sends, or nothing.
std::optional<PayloadChoice> ChoiceFor(int payload_type) {
  if (payload_type == kBrowserH264PayloadType) return PayloadChoice{kVideoCodecH264, false};
  if (payload_type == kBrowserAv1PayloadType) return PayloadChoice{kVideoCodecAv1, true};
  if (payload_type == kBrowserH265PayloadType) return PayloadChoice{kVideoCodecH265, true};
  return std::nullopt;
}

// AV1 is packed as whole temporal units, while H.264 and H.265 input is split at start codes.
// H.264 is also the fallback for any other codec, a case ChoiceFor does not produce.
std::shared_ptr<rtc::RtpPacketizer> MakePacketizer(VideoCodecType codec,
                                                   std::shared_ptr<rtc::RtpPacketizationConfig> config) {
  if (codec == kVideoCodecAv1) {
    return std::make_shared<rtc::AV1RtpPacketizer>(rtc::AV1RtpPacketizer::Packetization::TemporalUnit,
                                                   std::move(config), kMaxFragmentSize);
  }
  if (codec == kVideoCodecH265) {
    return std::make_shared<rtc::H265RtpPacketizer>(rtc::NalUnit::Separator::StartSequence, std::move(config),
                                                    kMaxFragmentSize);
  }
  return std::make_shared<rtc::H264RtpPacketizer>(rtc::NalUnit::Separator::StartSequence, std::move(config),
                                                  kMaxFragmentSize);
}

// Stops a queue; from its own worker the join is left to another thread.
void StopQueue(std::shared_ptr<TaskQueueLockFree> queue) {
  if (!queue) return;
  // A thread cannot join itself. This branch is reached when a job holds the last reference to the
  // transport, so that the destructor runs on the encode worker. The detached thread owns the
  // queue pointer and keeps the queue alive until its Stop returns.
  if (on_encode_queue) {
    std::thread([queue = std::move(queue)] { queue->Stop(); }).detach();
    return;
  }
  queue->Stop();
}

// kMissing means that the label has no entry, kEmpty that its entry holds a null stream, which
// AddVideoStream and AddAudioStream store as given.
enum class Lookup { kFound, kMissing, kEmpty };

// The table's entry for `label`, copied out under its shared lock.
Lookup FindStream(std::shared_mutex& mutex, const std::unordered_map<std::string, std::shared_ptr<Stream>>& table,
                  const std::string& label, std::shared_ptr<Stream>* stream) {
  std::shared_lock lock(mutex);
  auto it = table.find(label);
  if (it == table.end()) return Lookup::kMissing;
  *stream = it->second;
  return *stream ? Lookup::kFound : Lookup::kEmpty;
}

}  // namespace

// One video frame on its way through the encode queue. Transport and track are weak, so a waiting
// job keeps neither alive. Stream and codec are strong: the codec is the one in use when the frame
// was accepted, and RunEncode compares it with the stream's current one.
struct DataChannelTransport::EncodeJob {
  std::weak_ptr<DataChannelTransport> transport;
  std::weak_ptr<rtc::Track> track;
  std::shared_ptr<MediaCodec> codec;
  RawFrame frame;
  std::string label;
  std::shared_ptr<Stream> stream;
  bool key_frame = false;
};

std::shared_ptr<DataChannelTransport> DataChannelTransport::Create(std::shared_ptr<SystemClock> clock,
                                                                   std::shared_ptr<rtc::PeerConnection> peer,
                                                                   std::string local_user_id,
                                                                   std::string remote_user_id, bool offerer,
                                                                   RouteFunction route,
                                                                   WebMediaHandler::Options handler_options) {
  std::shared_ptr<DataChannelTransport> transport(
      new DataChannelTransport(std::move(clock), std::move(peer), std::move(local_user_id), std::move(remote_user_id),
                               offerer, std::move(route), std::move(handler_options)));
  // self_ can be filled only once a shared_ptr owns the object, hence this factory. Jobs and
  // encoder callbacks take weak references from it to learn whether the transport still exists.
  transport->self_ = transport;
  return transport;
}

DataChannelTransport::DataChannelTransport(std::shared_ptr<SystemClock> clock,
                                           std::shared_ptr<rtc::PeerConnection> peer, std::string local_user_id,
                                           std::string remote_user_id, bool offerer, RouteFunction route,
                                           WebMediaHandler::Options handler_options)
    : media_handler_(std::make_shared<WebMediaHandler>(std::move(handler_options))),
      peer_(std::move(peer)),
      local_user_id_(std::move(local_user_id)),
      remote_user_id_(std::move(remote_user_id)),
      offerer_(offerer),
      route_(std::move(route)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      encode_queue_(std::make_shared<TaskQueueLockFree>("encode")),
      decode_queue_(std::make_shared<TaskQueueLockFree>("decode")) {}

// Stop comes first, so that no new frame finds a queue while the tables are being emptied.
DataChannelTransport::~DataChannelTransport() {
  Stop();
  {
    std::unique_lock lock(video_mutex_);
    video_streams_.clear();
  }
  {
    std::unique_lock lock(audio_mutex_);
    audio_streams_.clear();
  }
  std::unique_lock lock(data_mutex_);
  data_channels_.clear();
}

// The result is in milliseconds. Maintaining resolution gets four times the window of the other
// preferences.
int32_t DataChannelTransport::QueueWindowFor(uint8_t preference) {
  return preference == kDegradationMaintainResolution ? 1000 : 250;
}

void DataChannelTransport::InitVideoSettings(int32_t quality, int32_t frame_rate, uint8_t content_type,
                                             uint8_t degradation_preference, bool realtime_rate_control) {
  // Caps the starting rate at 30: a request for 24 stays 24, while 60, 0 and negative values all
  // become 30. Higher rates come in later through UpdateVideoSettings.
  const int32_t rate = frame_rate > 0 && frame_rate < kBrowserStartFrameRate ? frame_rate : kBrowserStartFrameRate;
  const WebRateStats stats = media_handler_->GetStats(0);
  std::unique_lock lock(video_mutex_);
  quality_ = quality;
  encoder_settings_.frame_rate = rate;
  // An atomic copy of the rate, which SendVideoFrame and OnQosMessage read without taking
  // video_mutex_.
  frame_rate_limit_.store(rate);
  encoder_settings_.content_type = content_type;
  encoder_settings_.realtime_screen_tuning = realtime_rate_control;
  encoder_settings_.degradation_preference = degradation_preference;
  // Target and start rate both take the handler's present video rate, so an encoder built from
  // these settings opens at that rate.
  encoder_settings_.target_bitrate = stats.video_bps;
  encoder_settings_.start_bitrate = stats.video_bps;
  encoder_settings_.min_bitrate = kMinBrowserBitrate;
  encoder_settings_.opus_inband_fec = true;
  media_handler_->SetQueueWindowMs(QueueWindowFor(degradation_preference));
  // Remembers what the policy is built from, so that Adapt replaces it only when one of these four
  // values changes.
  policy_inputs_ = {quality, PolicyFrameRate(encoder_settings_.frame_rate), degradation_preference,
                    content_type == kContentTypeScreen};
  resolution_policy_ = std::make_unique<VideoResolutionPolicy>(quality, encoder_settings_.frame_rate,
                                                               policy_inputs_.screen, degradation_preference, false);
}

void DataChannelTransport::AddVideoStream(const std::string& label, std::shared_ptr<Stream> stream) {
  std::unique_lock lock(video_mutex_);
  // The first stream under a label stays; adding the label again changes nothing.
  video_streams_.try_emplace(label, std::move(stream));
}

void DataChannelTransport::AddAudioStream(const std::string& label, std::shared_ptr<Stream> stream,
                                          int32_t encoder_option) {
  if (stream) {
    EncoderConfig settings;
    {
      // A copy is taken so that the encoder starts up without holding the lock. The settings carry
      // the Opus FEC flag that InitVideoSettings sets, so an audio stream added before that call
      // gets the flag's earlier value.
      std::shared_lock lock(video_mutex_);
      settings = encoder_settings_;
    }
    auto encoder = std::make_shared<AudioEncoder>(kOpusSampleRate, 1, kOpusFrameSamples, encoder_option == 1 ? 1 : 0);
    if (encoder->Init(settings) != 0) {
      // The stream is still added below. If it has no codec, SendAudioFrame finds it but returns
      // -1.
      SV_LOG_ERROR("Audio encoder [{}] init failed", label);
    } else {
      stream->codec = std::move(encoder);
    }
  }
  std::unique_lock lock(audio_mutex_);
  audio_streams_.try_emplace(label, std::move(stream));
}

void DataChannelTransport::AddDataChannel(const std::string& label, std::shared_ptr<rtc::DataChannel> channel) {
  std::unique_lock lock(data_mutex_);
  data_channels_.try_emplace(label, std::move(channel));
}

bool DataChannelTransport::IsDataStreamOpen() {
  std::shared_lock lock(data_mutex_);
  auto it = data_channels_.find(kDataStreamLabel);
  return it != data_channels_.end() && it->second && it->second->isOpen();
}

// Pairs the answer's video sections with streams added earlier, using the section's mid as the
// label. A stream gets the first payload type that both sides share and for which an encoder
// starts. The exclusive lock is held throughout, so SendVideoFrame waits until this is done. The
// return value is the number of media sections in the answer, not of streams configured.
int DataChannelTransport::ConfigureVideoFromAnswer(const rtc::Description& answer, bool hardware_allowed) {
  std::unique_lock lock(video_mutex_);
  hardware_allowed_ = hardware_allowed;
  for (int index = 0; index < answer.mediaCount(); ++index) {
    auto entry = answer.media(index);
    // The section of the data channels is the other alternative of the variant and has no codecs
    // to match.
    if (!std::holds_alternative<const rtc::Description::Media*>(entry)) continue;
    const rtc::Description::Media& section = *std::get<const rtc::Description::Media*>(entry);
    const auto direction = section.direction();
    // The direction is stated from the browser's side, so send-only and inactive both mean that it
    // will not receive our video.
    if (section.type() != "video" || section.isRemoved() || direction == rtc::Description::Direction::Inactive ||
        direction == rtc::Description::Direction::SendOnly) {
      continue;
    }
    const std::string mid = section.mid();
    auto found = video_streams_.find(mid);
    if (found == video_streams_.end() || !found->second || !found->second->track) continue;
    Stream& stream = *found->second;
    const rtc::Description::Media local = stream.track->description();
    // Walks our own list of payload types, so its order decides and not the order in the answer.
    for (int pt : local.payloadTypes()) {
      if (!section.hasPayloadType(pt)) continue;
      const auto& ours = local.rtpMap(pt);
      const auto& theirs = section.rtpMap(pt);
      // Dynamic payload numbers carry no meaning by themselves, so the codec name and clock rate
      // have to agree as well.
      if (ours.clockRate != theirs.clockRate || !SameName(ours.format, theirs.format)) continue;
      const std::optional<PayloadChoice> choice = ChoiceFor(pt);
      if (!choice) continue;
      VideoLevelLimits limits;
      if (choice->has_limits) {
        const ParsedLevelLimits parsed =
            choice->codec == kVideoCodecAv1 ? ParseAv1Fmtp(theirs.fmtps) : ParseH265Fmtp(theirs.fmtps);
        // Limits that do not parse rule out this payload type only. The loop tries the next one,
        // as it does when no encoder starts.
        if (!parsed.valid) continue;
        limits = parsed.limits;
      }
      // Works on a copy, so that the level limits of one stream do not reach the encoders of the
      // others.
      EncoderConfig settings = encoder_settings_;
      ApplyLevelLimits(limits, settings);
      std::shared_ptr<MediaCodec> encoder =
          CreateAndInitVideoEncoder(clock_, settings, hardware_allowed, choice->codec);
      if (!encoder) continue;
      // The packetizer and the sender-report reporter share this config, so that the reports
      // describe the same RTP timestamps the packets carry.
      auto config = std::make_shared<rtc::RtpPacketizationConfig>(stream.ssrc, mid, static_cast<uint8_t>(pt),
                                                                  kVideoClockRate, 0);
      std::shared_ptr<rtc::RtpPacketizer> packetizer = MakePacketizer(choice->codec, config);
      media_handler_->AddStream(stream.ssrc, std::make_shared<rtc::RtcpSrReporter>(config));
      // The packetizer heads the chain and turns frames into packets before media_handler_ sees
      // them. The same handler is appended for each negotiated stream.
      packetizer->addToChain(media_handler_);
      stream.track->setMediaHandler(packetizer);
      stream.codec_type = choice->codec;
      stream.level_limits = limits;
      stream.codec = encoder;
      SV_LOG_INFO("Web video [{}] negotiated {} (PT {}) using {}", mid, theirs.format, pt, encoder->EncoderName());
      // The first payload type that works wins; without this, a later match would replace the
      // encoder and packetizer just set.
      break;
    }
    if (!stream.codec) SV_LOG_WARN("No usable negotiated video encoder for Web track [{}]", mid);
  }
  return answer.mediaCount();
}

// Returns null once Stop has taken the queue away. The returned copy keeps the queue object alive
// while the caller posts to it.
std::shared_ptr<TaskQueueLockFree> DataChannelTransport::EncodeQueue() {
  std::lock_guard lock(queue_mutex_);
  return encode_queue_;
}

// Consumes the pending key-frame requests for one stream. The any-stream flag and the label's own
// entry are both cleared, as one key frame answers both. The any-stream flag goes to whichever
// stream asks first.
bool DataChannelTransport::TakeKeyFrame(const std::string& label, uint32_t ssrc) {
  const bool any = key_frame_for_any_stream_.exchange(false);
  bool owed = false;
  {
    std::lock_guard lock(key_frame_mutex_);
    owed = key_frame_labels_.erase(label) > 0;
  }
  // Returning here leaves a request held by the handler in place for a later frame.
  if (owed || any) return true;
  return media_handler_->TakeKeyFrameRequest(ssrc);
}

void DataChannelTransport::OweKeyFrame(const std::string& label) {
  std::lock_guard lock(key_frame_mutex_);
  key_frame_labels_.insert(label);
}

// Returns -1 for a frame or stream that cannot be used, and 0 both when the frame is queued and
// when it is dropped for pacing. A return of 0 therefore does not mean that the frame will be
// sent.
int DataChannelTransport::SendVideoFrame(const SorvaneVideoFrame* frame, const std::string& label) {
  const bool native = frame != nullptr && UsableNativeFrame(*frame);
  if (frame == nullptr || (!native && !UsableRawFrame(*frame))) {
    SV_LOG_ERROR("Invalid video frame for stream [{}]", label);
    return -1;
  }
  std::shared_ptr<Stream> stream;
  const Lookup found = FindStream(video_mutex_, video_streams_, label, &stream);
  if (found == Lookup::kMissing) {
    SV_LOG_ERROR("Video stream [{}] not found", label);
    return -1;
  }
  if (found == Lookup::kEmpty) {
    SV_LOG_ERROR("[{}] Stream is null", label);
    return -1;
  }
  std::shared_ptr<rtc::Track> track;
  std::shared_ptr<MediaCodec> codec;
  {
    // Both pointers are read under the lock, because ApplySettings swaps the codec while holding
    // it exclusively.
    std::shared_lock lock(video_mutex_);
    track = stream->track;
    codec = stream->codec;
  }
  if (!codec) return -1;
  if (!track) {
    SV_LOG_ERROR("[{}] Track not found", label);
    return -1;
  }
  std::shared_ptr<TaskQueueLockFree> queue = EncodeQueue();
  if (!queue) {
    SV_LOG_ERROR("Encoder task queue not init");
    return -1;
  }
  // Asked before the pacing step, so that a refused frame does not use up a capture slot.
  if (!media_handler_->AllowFrame(stream->ssrc)) return 0;

  const WebRateStats stats = media_handler_->GetStats(stream->ssrc);
  const int64_t now = clock_->CurrentTimeUs();
  {
    std::lock_guard lock(stream->pacing_lock);
    // One millisecond of slack keeps slightly early frames. With the slot at 1000000, a frame at
    // 999100 passes and one at 998900 is dropped.
    if (now + 1000 < stream->next_capture_time_us) return 0;
    const int32_t rate = std::min({stats.max_frame_rate, frame_rate_limit_.load(), stream->frame_rate.load()});
    // A rate of zero or less gives an interval of 0, which leaves frames unpaced.
    const int64_t interval = rate > 0 ? 1000000 / rate : 0;
    // Steps from the previous slot and not from `now`, so that jitter does not lower the average
    // rate. At 30 fps the interval is 33333: slot 1000000 with a frame at 1000900 gives 1033333.
    // After a pause, a frame at 3000000 gives 3000000 + 16666 = 3016666, so the missed slots are
    // not made up in a burst. A slot of 0 means that none is set yet.
    stream->next_capture_time_us = stream->next_capture_time_us == 0
                                       ? now + interval
                                       : std::max(stream->next_capture_time_us + interval, now + interval / 2);
  }
  // Lets one frame per stream wait in the queue. RunEncode clears the flag as it starts, so the
  // next frame can queue up while one is being encoded.
  if (stream->in_flight.exchange(true)) return 0;

  EncodeJob job{self_, track, codec, {}, label, stream, false};
  const uint64_t nv12_bytes = static_cast<uint64_t>(frame->width) * frame->height * 3 / 2;
  job.frame = native ? RawFrame(frame->native_frame) : RawFrame(frame->data, nv12_bytes, frame->width, frame->height);
  // A timestamp of 0 means that the caller gave none.
  job.frame.capture_time_us = frame->timestamp_us != 0 ? frame->timestamp_us : now;
  // Taken after the last check that can drop the frame, because taking a request consumes it and a
  // dropped frame would lose it.
  job.key_frame = TakeKeyFrame(label, stream->ssrc);

  auto shared_job = std::make_shared<EncodeJob>(std::move(job));
  queue->PostTask([shared_job]() {
    // Marks this thread for StopQueue. The pointer locked below may turn out to be the last one,
    // and the destructor then runs right here.
    on_encode_queue = true;
    if (auto transport = shared_job->transport.lock()) {
      transport->RunEncode(*shared_job);
    } else {
      shared_job->stream->in_flight.store(false);
    }
  });
  return 0;
}

// Sets the stream's bitrate, frame rate and encode size from the handler's statistics and returns
// the size to encode at. It runs on the encode queue, as does ApplySettings, which resets the same
// stream fields, so the two do not overlap.
void DataChannelTransport::Adapt(Stream& stream, MediaCodec& codec, const std::string& label, const RawFrame& frame,
                                 int32_t* width, int32_t* height) {
  // A new size has to differ clearly in area before it is adopted. From 1280x720, which is 921600
  // pixels, shrinking needs a target below 691200 and growing one above 1244160. Growing also
  // waits longer than shrinking, which keeps the picture from swinging between two sizes.
  constexpr double kShrinkRatio = 0.75;
  constexpr double kGrowRatio = 1.35;
  constexpr int64_t kShrinkGapMs = 1000;
  constexpr int64_t kGrowGapMs = 5000;
  constexpr int64_t kCapSettleMs = 5000;
  constexpr int64_t kSustainedShrinkMs = 2000;
  const WebRateStats stats = media_handler_->GetStats(stream.ssrc);
  int32_t settings_fps = 0;
  uint8_t preference = 0;
  uint8_t content_type = 0;
  int32_t quality = 0;
  {
    // Copies the settings out, so that the lock is not held during the codec and policy calls
    // below.
    std::shared_lock lock(video_mutex_);
    settings_fps = encoder_settings_.frame_rate;
    preference = encoder_settings_.degradation_preference;
    content_type = encoder_settings_.content_type;
    quality = quality_;
  }
  const bool keep_resolution = preference == kDegradationMaintainResolution;
  const double scale = stats.decode_scale;
  const auto source_width = static_cast<int32_t>(frame.width);
  const auto source_height = static_cast<int32_t>(frame.height);

  const int32_t rate = std::min(stats.video_bps, stream.level_limits.max_bitrate);
  // The applied rate is recorded only when the codec accepts it, so a refused rate is tried again
  // with the next frame.
  if (rate != stream.applied_bitrate && codec.SetTargetBitrate(rate) == 0) stream.applied_bitrate = rate;
  const int64_t now = clock_->CurrentTimeMs();

  int32_t fps = std::min(stats.max_frame_rate, settings_fps);
  fps = LevelFrameRateCap(stream.level_limits, fps, source_width, source_height, keep_resolution);
  // With the resolution kept, a lowered decode scale costs frames instead of pixels: 0.5 at 60 fps
  // gives 30. The rate does not fall below 1.
  if (keep_resolution) fps = std::max(1, static_cast<int32_t>(scale * fps));
  // SendVideoFrame reads this when pacing, so surplus frames are dropped before they are queued.
  stream.frame_rate.store(fps);
  if (fps != stream.applied_frame_rate) {
    stream.applied_frame_rate = fps;
    codec.SetFrameRate(fps);
  }

  // A settings change reaches the policy here; an unchanged one keeps it and its scaling buffers.
  const PolicyInputs inputs{quality, PolicyFrameRate(fps), preference, content_type == kContentTypeScreen};
  if (!resolution_policy_ || inputs != policy_inputs_) {
    resolution_policy_ = std::make_unique<VideoResolutionPolicy>(inputs.quality, inputs.frame_rate, inputs.screen,
                                                                 inputs.preference, false);
    policy_inputs_ = inputs;
  }
  VideoResolutionPolicy& policy = *resolution_policy_;
  // Width and height travel packed in one 64-bit value. The capped size is the upper bound for the
  // choices below and also what tells a changed source from the same one.
  const uint64_t capped = LevelSizeCap(stream.level_limits, source_width, source_height, fps, codec.MaxResolution(),
                                       policy.MaxPixels());
  const auto cw = static_cast<int32_t>(PackedWidth(capped));
  const auto ch = static_cast<int32_t>(PackedHeight(capped));

  // The size is chosen for the bitrate times the decode scale, so 4000000 at a scale of 0.5 is
  // treated as 2000000. A lowered scale thus leads to a smaller picture even when the bandwidth is
  // there.
  const auto picture_rate = std::max<int64_t>(kMinBrowserBitrate, static_cast<int64_t>(scale * rate));
  int32_t tw = cw;
  int32_t th = ch;
  // If the policy has no answer, the capped source size stands.
  if (cw > 0 && ch > 0 && policy.ResolutionForBitrate(picture_rate, cw, ch, &tw, &th) != 0) {
    tw = cw;
    th = ch;
  }

  // Applies only when resolution is to be maintained. It is then the one ground for shrinking
  // between source or settings changes.
  const bool budget_cut = keep_resolution && stats.key_frame_scale < 1;
  if (budget_cut && cw > 0 && ch > 0) {
    int32_t floor_width = 0;
    int32_t floor_height = 0;
    // This clamped size is the smallest that the key-frame budget may lead to.
    VideoResolutionPolicy::ClampToPixelCap(cw, ch, &floor_width, &floor_height);
    const int64_t floor_area = static_cast<int64_t>(floor_width) * floor_height;
    // The scale applies to the area: 1920x1080 at 0.5 gives a limit of 1036800 pixels, unless the
    // floor is larger. The loop steps down until the size fits.
    const double limit = std::max(static_cast<double>(floor_area), stats.key_frame_scale * tw * th);
    while (static_cast<double>(tw) * th > limit) {
      const uint64_t step = policy.StepDown(tw, th, cw, ch);
      const auto sw = static_cast<int32_t>(PackedWidth(step));
      const auto sh = static_cast<int32_t>(PackedHeight(step));
      // A step that fails or does not reduce the area ends the loop, which could otherwise run
      // forever.
      if (step == VideoResolutionPolicy::kNoStep || sw < 1 || sh < 1 ||
          static_cast<int64_t>(sw) * sh >= static_cast<int64_t>(tw) * th) {
        break;
      }
      // A step past the floor lands on the floor itself.
      if (static_cast<int64_t>(sw) * sh < floor_area) {
        tw = floor_width;
        th = floor_height;
        break;
      }
      tw = sw;
      th = sh;
    }
  }

  const bool source_changed = cw != stream.capped_width || ch != stream.capped_height;
  // encode_width is 0 before the stream's first size is chosen and again after ApplySettings.
  if (source_changed || stream.encode_width == 0) {
    // The first size after a source change is the capped source itself.
    if (!keep_resolution) VideoResolutionPolicy::ClampToPixelCap(cw, ch, &tw, &th);
    // Restarts the settling time, so that low bandwidth cannot shrink the picture in the first
    // five seconds after a source change.
    stream.cap_change_ms = now;
    stream.shrink_since_ms = -1;
  }

  const int64_t current = static_cast<int64_t>(stream.encode_width) * stream.encode_height;
  const int64_t target = static_cast<int64_t>(tw) * th;
  const bool smaller = target < kShrinkRatio * current;
  const bool larger = target > kGrowRatio * current;
  // Notes when a smaller size was first wanted and forgets it at the first frame that does not
  // want one. Only an unbroken stretch of two seconds therefore counts as sustained.
  if (smaller) {
    if (stream.shrink_since_ms == -1) stream.shrink_since_ms = now;
  } else {
    stream.shrink_since_ms = -1;
  }
  const bool sustained = !keep_resolution && now - stream.cap_change_ms >= kCapSettleMs &&
                         stream.shrink_since_ms != -1 && now - stream.shrink_since_ms >= kSustainedShrinkMs;
  // A negative time means that no size was ever adopted, so there is nothing to wait for.
  const auto waited = [&](int64_t gap) { return stream.last_adaptation_ms < 0 || now - stream.last_adaptation_ms >= gap; };

  // Until one of the conditions below adopts the target, the stream stays at its stored size, and
  // that is what the caller gets back.
  if (tw > 0 && th > 0) {
    // The first size, and the first after a source change, is adopted without the thresholds or
    // waiting times.
    const bool startup = source_changed || current == 0;
    const bool pressure = !keep_resolution && scale < 0.95;
    // Shrinking needs a ground besides the size difference: the key-frame budget when resolution
    // is maintained, and otherwise sustained low bandwidth or a decode scale under 0.95.
    const bool shrink = smaller && waited(kShrinkGapMs) && (budget_cut || sustained || pressure);
    const bool grow = larger && waited(kGrowGapMs);
    if (startup || shrink || grow) {
      // A target cannot be both smaller and larger, so `larger` alone marks a recovery. Among the
      // grounds for shrinking, the first that holds is named.
      const char* reason = startup         ? "startup"
                           : larger        ? "bandwidth_recovery"
                           : budget_cut    ? "keyframe_budget"
                           : pressure      ? "pipeline_pressure"
                                           : "sustained_bandwidth";
      const int32_t old_width = stream.encode_width, old_height = stream.encode_height;
      stream.encode_width = tw;
      stream.encode_height = th;
      stream.capped_width = cw;
      stream.capped_height = ch;
      stream.last_adaptation_ms = now;
      // Logged once the new size is in place: a reader of the line finds it.
      SV_LOG_INFO("Web video adaptation: stream={} {}x{} -> {}x{} video_bps={} fps={} scale={} reason={}", label,
                  old_width, old_height, tw, th, rate, fps, scale, reason);
    }
  }
  *width = stream.encode_width;
  *height = stream.encode_height;
}

// Turns one queued job into an encoded frame: drops it if it is stale, adapts the stream, brings
// the picture to a size and format the codec takes, and encodes it with a callback that sends the
// result.
void DataChannelTransport::RunEncode(EncodeJob& job) {
  Stream& stream = *job.stream;
  // Cleared before anything can return, since a flag left set would make SendVideoFrame drop all
  // later frames of the stream.
  stream.in_flight.store(false);
  {
    std::shared_lock lock(video_mutex_);
    // ApplySettings has replaced the encoder since this job was made, so the job's codec is no
    // longer the stream's.
    if (stream.codec != job.codec) return;
  }
  std::shared_ptr<rtc::Track> track = job.track.lock();
  if (!track || track->isClosed()) return;

  bool sent = false;
  // The key-frame request was consumed when the job was made. This guard puts it back if the
  // function leaves before Encode is reached, so that the next frame takes it up. It refers to
  // `sent`, which therefore has to be declared first.
  struct OwedUnlessSent {
    DataChannelTransport* transport;
    EncodeJob& job;
    bool& sent;
    ~OwedUnlessSent() {
      if (job.key_frame && !sent) transport->OweKeyFrame(job.label);
    }
  } owed{this, job, sent};

  MediaCodec& codec = *job.codec;
  int32_t target_width = 0;
  int32_t target_height = 0;
  Adapt(stream, codec, job.label, job.frame, &target_width, &target_height);
  // The codec has the last word on the size, and this aligned result drives the scaling below.
  const uint64_t fitted = codec.AlignResolutionForFrame(job.frame, target_width, target_height);
  const int32_t width = static_cast<int32_t>(PackedWidth(fitted));
  const int32_t height = static_cast<int32_t>(PackedHeight(fitted));
  if (width <= 0 || height <= 0) return;

  RawFrame* input = &job.frame;
  RawFrame scaled;
  auto materialize = [&](RawFrame& frame) {
    if (frame.Materialize()) return true;
    SV_LOG_ERROR("[{}] Failed to materialize native video frame", job.label);
    return false;
  };
  if (static_cast<uint32_t>(width) == job.frame.width && static_cast<uint32_t>(height) == job.frame.height) {
    // The size already fits. A native frame goes in as it is when the codec takes its format, and
    // is materialized otherwise.
    if (job.frame.native_valid && !codec.SupportsNativeFormat(job.frame.native.format) && !materialize(job.frame))
      return;
  } else {
    bool done = false;
    // Prefers the codec's own scaler, which works on job.frame in place. The frame may come back
    // in another format, hence the second format check.
    if (job.frame.native_valid && codec.SupportsNativeFormat(job.frame.native.format) &&
        codec.ScaleNativeFrame(job.frame, width, height)) {
      done = !job.frame.native_valid || codec.SupportsNativeFormat(job.frame.native.format) || materialize(job.frame);
      if (!done) return;
    }
    // Falls back to the policy's scaler, which writes into a separate frame. That frame needs the
    // capture time carried over by hand.
    if (!done) {
      if (job.frame.native_valid && !materialize(job.frame)) return;
      if (!resolution_policy_ || resolution_policy_->ScaleFrame(job.frame, width, height, scaled) != 0) return;
      scaled.capture_time_us = job.frame.capture_time_us;
      input = &scaled;
    }
  }

  // If the codec refuses the request, it stays owed to the next frame while this one is still
  // encoded.
  if (job.key_frame && codec.RequestKeyFrame() != 0) OweKeyFrame(job.label);
  // The callback holds the transport weakly, so a codec that keeps the callback does not keep the
  // transport alive.
  std::weak_ptr<DataChannelTransport> weak = self_;
  const std::string label = job.label;
  const int result = codec.Encode(*input, [weak, track, label](const EncodedFrame& encoded) {
    auto transport = weak.lock();
    if (!transport) return -1;
    if (!track->isOpen()) {
      SV_LOG_WARN("[{}] Track closed, drop encoded frame size {}", label, encoded.size);
      return -1;
    }
    try {
      // FrameInfo takes seconds: a capture time of 1500000 becomes 1.5 s, or 135000 ticks of the
      // 90 kHz clock.
      rtc::FrameInfo info(std::chrono::duration<double>(static_cast<double>(encoded.capture_time_us) / 1000000.0));
      track->sendFrame(reinterpret_cast<const std::byte*>(encoded.buffer.data()), encoded.size, info);
    } catch (const std::exception& error) {
      // Later frames may refer to the one that was lost here, and a key frame lets the browser
      // start afresh.
      transport->OweKeyFrame(label);
      SV_LOG_WARN("Web video send failed: {}", error.what());
      return -1;
    }
    return 0;
  });
  // The codec's own outcome decides from here on.
  sent = true;
  // The guard above no longer acts once `sent` is set, so a failed encode gives the request back
  // here.
  if (result < 0 && job.key_frame) OweKeyFrame(job.label);
}

// Encodes on the calling thread and returns the codec's result. A packet dropped for lack of
// budget makes its callback report success.
int DataChannelTransport::SendAudioFrame(const SorvaneAudioFrame* frame, const std::string& label) {
  if (frame == nullptr || frame->data == nullptr || frame->size == 0) {
    SV_LOG_ERROR("Invalid audio frame for stream [{}]", label);
    return -1;
  }
  std::shared_ptr<Stream> stream;
  const Lookup found = FindStream(audio_mutex_, audio_streams_, label, &stream);
  if (found == Lookup::kMissing) {
    SV_LOG_ERROR("Audio stream [{}] not found", label);
    return -1;
  }
  if (found == Lookup::kEmpty) {
    SV_LOG_ERROR("[{}] Audio stream is null", label);
    return -1;
  }
  std::shared_ptr<MediaCodec> codec = stream->codec;
  std::shared_ptr<rtc::Track> track = stream->track;
  if (!codec) {
    SV_LOG_ERROR("[{}] Audio codec not found", label);
    return -1;
  }
  if (!track) {
    SV_LOG_ERROR("[{}] Audio track not found", label);
    return -1;
  }
  if (!track->isOpen()) {
    SV_LOG_ERROR("Track is closed, drop audio frame size {}", frame->size);
    return -1;
  }
  // Lets one caller at a time encode on a stream, because the encoder and sample_count both carry
  // state from one frame to the next.
  std::lock_guard lock(stream->encode_lock);
  // The callback uses these raw pointers, which are sure to be valid only while this call runs, so
  // the codec must not keep it for later.
  Stream* raw_stream = stream.get();
  WebMediaHandler* handler = media_handler_.get();
  return codec->Encode(reinterpret_cast<const int16_t*>(frame->data), frame->size,
                       [raw_stream, handler, track](const uint8_t* payload, uint64_t bytes, uint32_t samples) {
                         if (!track->isOpen()) return -1;
                         const uint64_t time = raw_stream->sample_count;
                         // Advances before the budget check, so that a dropped packet leaves a gap
                         // and does not shift the audio after it. With 480 samples per packet, the
                         // 101st starts at 48000 / 48000 = 1 s.
                         raw_stream->sample_count += samples;
                         // The handler adds the packet overhead itself.
                         if (!handler->ConsumeAudioBudget(bytes)) return 0;
                         rtc::FrameInfo info(std::chrono::duration<double>(static_cast<double>(time) /
                                                                           static_cast<double>(kOpusSampleRate)));
                         // The track may close under this packet when the session ends; that must not reach
                         // the capture thread.
                         try {
                           track->sendFrame(reinterpret_cast<const std::byte*>(payload), bytes, info);
                         } catch (const std::exception& error) {
                           SV_LOG_WARN("Web audio send failed: {}", error.what());
                           return -1;
                         }
                         return 0;
                       });
}

int DataChannelTransport::SendDataFrame(const uint8_t* data, size_t size, const std::string& label) {
  std::shared_ptr<rtc::DataChannel> channel;
  {
    std::shared_lock lock(data_mutex_);
    auto it = data_channels_.find(label);
    if (it == data_channels_.end() || !it->second) return -1;
    // Copied out, so that the table is not locked during the send.
    channel = it->second;
  }
  if (!channel->isOpen()) {
    SV_LOG_ERROR("DataChannel is closed, drop data frame size {}", size);
    return -1;
  }
  // The channel can close between the check above and the send, which then throws.
  try {
    channel->send(reinterpret_cast<const std::byte*>(data), size);
  } catch (const std::exception& error) {
    SV_LOG_WARN("DataChannel send failed on {}: {}", label, error.what());
    return -1;
  }
  return 0;
}

void DataChannelTransport::RequestKeyFrame(const std::string& label) {
  // Without a label the request goes to whichever stream sends a frame next.
  if (label.empty()) {
    key_frame_for_any_stream_.store(true);
    return;
  }
  OweKeyFrame(label);
}

// Collects the labels first and then inserts them, so that the two mutexes are not held together.
// With no stream yet, the any-stream flag keeps the request until the first frame.
void DataChannelTransport::RequestKeyFrames() {
  std::vector<std::string> labels;
  {
    std::shared_lock lock(video_mutex_);
    for (const auto& [label, stream] : video_streams_) {
      if (stream) labels.push_back(label);
    }
  }
  if (labels.empty()) {
    key_frame_for_any_stream_.store(true);
    return;
  }
  std::lock_guard lock(key_frame_mutex_);
  key_frame_labels_.insert(labels.begin(), labels.end());
}

// Checks the values, then runs ApplySettings on the encode queue and waits for its result. It must
// not be called on the encode worker, which would wait for a task queued behind itself.
int DataChannelTransport::UpdateVideoSettings(int32_t quality, int32_t frame_rate, int32_t degradation_preference) {
  static constexpr int32_t kRates[] = {30, 60, 120, 144, 160};
  if (quality < 0 || quality > 2 || degradation_preference < 0 || degradation_preference > 2 ||
      std::find(std::begin(kRates), std::end(kRates), frame_rate) == std::end(kRates)) {
    return -1;
  }
  std::future<int> result;
  {
    // Held over both the check and the post, so that Stop cannot end the queue in between. It is
    // released before the wait below, which also drops the local promise and leaves the task as
    // its only owner.
    std::lock_guard lock(stop_mutex_);
    std::shared_ptr<TaskQueueLockFree> queue = EncodeQueue();
    if (stopped_.load() || !queue) return -1;
    auto promise = std::make_shared<std::promise<int>>();
    result = promise->get_future();
    std::weak_ptr<DataChannelTransport> weak = self_;
    const auto preference = static_cast<uint8_t>(degradation_preference);
    queue->PostTask([weak, promise, quality, frame_rate, preference]() {
      on_encode_queue = true;
      try {
        auto transport = weak.lock();
        promise->set_value(transport ? transport->ApplySettings(quality, frame_rate, preference) : -1);
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
  }
  // If the task is discarded without running, its promise is destroyed and get() throws a
  // broken-promise error, which becomes -1 here. So does a standard exception from ApplySettings.
  try {
    return result.get();
  } catch (const std::exception& error) {
    SV_LOG_WARN("Could not apply web video settings: {}", error.what());
    return -1;
  }
}

// Applies all of the change or none of it: the replacement encoders are built first, and the
// stored settings change only after each one has started. Unchanged values return 0 without
// touching the streams.
int DataChannelTransport::ApplySettings(int32_t quality, int32_t frame_rate, uint8_t preference) {
  if (stopped_.load()) return -1;
  {
    std::unique_lock lock(video_mutex_);
    // A new quality alone needs no new encoder, since Adapt passes it on to the resolution policy.
    const bool rebuild =
        frame_rate != encoder_settings_.frame_rate || preference != encoder_settings_.degradation_preference;
    if (!rebuild && quality == quality_) return 0;
    std::unordered_map<Stream*, std::shared_ptr<MediaCodec>> rebuilt;
    if (rebuild) {
      for (const auto& [label, stream] : video_streams_) {
        if (!stream || !stream->codec) continue;
        EncoderConfig settings = encoder_settings_;
        settings.frame_rate = frame_rate;
        settings.degradation_preference = preference;
        // The replacement opens at the size in use. The reset further down then lets Adapt choose
        // the size afresh.
        if (stream->encode_width > 0 && stream->encode_height > 0) {
          settings.width = stream->encode_width;
          settings.height = stream->encode_height;
        }
        const int32_t bitrate = media_handler_->GetStats(stream->ssrc).video_bps;
        settings.target_bitrate = bitrate;
        settings.start_bitrate = bitrate;
        // Comes after the rate and size are filled in, so that the limits act on the final values.
        ApplyLevelLimits(stream->level_limits, settings);
        std::shared_ptr<MediaCodec> encoder =
            CreateAndInitVideoEncoder(clock_, settings, hardware_allowed_, stream->codec_type);
        // Nothing has been stored yet, so the old encoders and settings carry on.
        if (!encoder) return -1;
        rebuilt[stream.get()] = std::move(encoder);
      }
    }
    // Stop may have been called while the encoders were being built.
    if (stopped_.load()) return -1;
    encoder_settings_.frame_rate = frame_rate;
    encoder_settings_.degradation_preference = preference;
    quality_ = quality;
    media_handler_->SetQueueWindowMs(QueueWindowFor(preference));
    for (const auto& [label, stream] : video_streams_) {
      if (!stream || !stream->codec) continue;
      if (rebuild) stream->codec = rebuilt[stream.get()];
      // The zeros make Adapt hand rate and frame rate to the codec again and treat the next frame
      // as a start, free of the waiting times.
      stream->applied_bitrate = 0;
      stream->applied_frame_rate = 0;
      stream->encode_width = 0;
      stream->encode_height = 0;
      stream->frame_rate.store(frame_rate);
      // Taken while video_mutex_ is held, so code that holds a pacing_lock must not ask for
      // video_mutex_.
      std::lock_guard pacing(stream->pacing_lock);
      stream->next_capture_time_us = 0;
    }
    frame_rate_limit_.store(frame_rate);
  }
  // Stays outside the block above, because RequestKeyFrames locks video_mutex_ itself.
  RequestKeyFrames();
  SV_LOG_INFO("Web negotiated video settings: quality={} fps={} preference={}", quality, frame_rate,
              static_cast<int>(preference));
  return 0;
}

void DataChannelTransport::ReportRoute() {
  if (!route_ || stopped_.load()) return;
  RouteTest();
}

// Reports true when either end of the selected pair is a relay candidate, and false when both
// types are known and neither is. With no pair selected or a type unknown, the route function is
// not called.
void DataChannelTransport::RouteTest() {
  if (!route_ || !peer_) return;
  rtc::Candidate local;
  rtc::Candidate remote;
  if (!peer_->getSelectedCandidatePair(&local, &remote)) return;
  using Type = rtc::Candidate::Type;
  if (local.type() == Type::Relayed || remote.type() == Type::Relayed) {
    route_(true);
  } else if (local.type() != Type::Unknown && remote.type() != Type::Unknown) {
    route_(false);
  }
}

// Takes a JSON report from the browser, hands its numbers to the media handler and answers with
// the current sending state. Reports that are malformed, repeated or too close together are
// ignored without an answer.
void DataChannelTransport::OnQosMessage(const std::string& text) {
  constexpr size_t kMaxReportBytes = 4096;
  // This is 2^53 - 1, the largest whole number up to which JavaScript numbers are exact.
  constexpr uint64_t kMaxSequence = 9007199254740991ull;
  constexpr int64_t kReportGapMs = 200;
  constexpr int64_t kRouteCheckMs = 5000;
  constexpr size_t kMaxBufferedAnswer = 4095;
  if (text.size() > kMaxReportBytes || stopped_.load()) return;
  // With exceptions turned off, text that does not parse yields a discarded value, which is not an
  // object.
  const nlohmann::json report = nlohmann::json::parse(text, nullptr, false);
  if (!report.is_object()) return;
  try {
    const auto version = report.find("version");
    if (report.value("type", std::string()) != "web_qos" || version == report.end() || !version->is_number_integer() ||
        *version != 1) {
      return;
    }
    const auto found = report.find("sequence");
    if (found == report.end() || !found->is_number()) return;
    const double raw = found->get<double>();
    // The range is tested on the double before it is cast, since casting a value out of range is
    // undefined. A sequence written as 5.0 counts as 5.
    if (!(raw >= 1) || raw > static_cast<double>(kMaxSequence)) return;
    const uint64_t sequence = found->is_number_unsigned() ? found->get<uint64_t>() : static_cast<uint64_t>(raw);
    if (sequence < 1 || sequence > kMaxSequence) return;

    // Held to the end of the report, so that two reports cannot both pass the sequence and time
    // checks.
    std::lock_guard lock(report_mutex_);
    const int64_t now = clock_->CurrentTimeMs();
    if (sequence <= last_report_sequence_) return;
    if (last_report_ms_ >= 0 && now - last_report_ms_ < kReportGapMs) return;
    const auto lost = ReportWholeNumber(report, "lost", kMaxReportPackets, false);
    const auto packets = ReportWholeNumber(report, "packets", kMaxReportPackets, false);
    const auto rtt_ms = ReportWholeNumber(report, "rtt_ms", kMaxReportMs, false);
    const auto fps = ReportWholeNumber(report, "fps", kMaxReportFps, true);
    if (!lost || !packets || !rtt_ms || !fps) return;
    if (!media_handler_->OnBrowserReport(*lost, *packets, static_cast<int32_t>(*rtt_ms), report.value("frozen", false),
                                         report.value("received_bps", 0.0), report.value("jitter_ms", 0.0),
                                         report.value("decode_ms", 0.0), static_cast<int32_t>(*fps))) {
      return;
    }
    // Stored only after the handler has accepted the report, so a refused one neither uses up its
    // sequence number nor delays the next.
    last_report_sequence_ = sequence;
    last_report_ms_ = now;
    // The first accepted report checks the route at once, and later ones do so at most every five
    // seconds.
    if (last_route_check_ms_ < 0 || now - last_route_check_ms_ >= kRouteCheckMs) {
      RouteTest();
      (void)report.value("relay_protocol", std::string());
      last_route_check_ms_ = now;
    }

    std::shared_ptr<rtc::DataChannel> channel;
    {
      std::shared_lock tables(data_mutex_);
      auto it = data_channels_.find(kQosLabel);
      if (it != data_channels_.end()) channel = it->second;
    }
    // With more than 4095 bytes still waiting, another answer would only add to the backlog, and
    // the next report brings a fresh one.
    if (!channel || !channel->isOpen() || channel->bufferedAmount() > kMaxBufferedAnswer) return;
    const WebRateStats stats = media_handler_->GetStats(0);
    const int32_t limit = frame_rate_limit_.load();
    const nlohmann::json answer = {
        {"decode_scale", stats.decode_scale},
        {"frame_rate_limit", limit},
        {"loss_ratio", stats.loss_fraction},
        {"max_fps", std::min(stats.max_frame_rate, limit)},
        {"network_bps", stats.target_bps},
        {"queue_ms", media_handler_->QueueDelayMs()},
        {"rtt_ms", stats.rtt_ms},
        {"type", "web_qos_status"},
        {"version", 1},
        {"video_bps", stats.video_bps},
    };
    try {
      channel->send(answer.dump());
    } catch (const std::exception&) {
      // The browser asks again with its next report.
    }
  } catch (const nlohmann::json::exception&) {
    // A value of the wrong type spoils the whole report.
  }
}

// Takes effect once. The mutex comes before the flag, so a second caller returns only after the
// first has finished stopping.
void DataChannelTransport::Stop() {
  std::lock_guard lock(stop_mutex_);
  if (stopped_.exchange(true)) return;
  std::shared_ptr<TaskQueueLockFree> encode;
  std::shared_ptr<TaskQueueLockFree> decode;
  {
    // Moves the queues out and lets go of the lock before joining, so that SendVideoFrame gets a
    // null queue right away and does not wait for the join.
    std::lock_guard queues(queue_mutex_);
    encode = std::move(encode_queue_);
    decode = std::move(decode_queue_);
  }
  StopQueue(std::move(encode));
  StopQueue(std::move(decode));
  // Comes after the queues, because a job still running reads the handler's statistics.
  media_handler_->Stop();
}

// Returns a copy, because ApplySettings may change the stored settings at any time.
EncoderConfig DataChannelTransport::encoder_settings() {
  std::shared_lock lock(video_mutex_);
  return encoder_settings_;
}

int32_t DataChannelTransport::quality() {
  std::shared_lock lock(video_mutex_);
  return quality_;
}

bool DataChannelTransport::hardware_allowed() {
  std::shared_lock lock(video_mutex_);
  return hardware_allowed_;
}

// Gives null for an unknown label. The stream remains shared with the encode path, which may swap
// its codec under video_mutex_.
std::shared_ptr<Stream> DataChannelTransport::VideoStream(const std::string& label) {
  std::shared_lock lock(video_mutex_);
  auto it = video_streams_.find(label);
  return it == video_streams_.end() ? nullptr : it->second;
}

std::shared_ptr<Stream> DataChannelTransport::AudioStream(const std::string& label) {
  std::shared_lock lock(audio_mutex_);
  auto it = audio_streams_.find(label);
  // Null stands both for an unknown label and for an entry stored without a stream.
  return it == audio_streams_.end() ? nullptr : it->second;
}

}  // namespace sorvane
