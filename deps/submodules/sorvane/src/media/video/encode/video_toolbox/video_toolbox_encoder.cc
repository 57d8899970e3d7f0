/*
 * Encodes NV12 pictures to H.264 or H.265 with a VideoToolbox compression session. Encode puts the
 * picture into a pixel buffer, files the callback under a token and submits both; the session
 * later returns the token to OnCompressionOutput, where the sample becomes Annex-B and the
 * callback runs. encode_mutex_ guards the session and its settings, pending_mutex_ the filed
 * callbacks and parser_mutex_ the QP parser. Each rebuild raises generation_, so late results of
 * an older session are ignored. A failure reported by a callback just marks the session, and the
 * next Encode rebuilds it.
 */
#include "media/video/encode/video_toolbox/video_toolbox_encoder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "common/condition_variable.h"
#include "common/logger.h"
#include "common/mutex.h"
#include "common/system_clock.h"
#include "media/native_pixel_buffer.h"
#include "media/video/codec_init_guard.h"
#include "media/video/h264/h264_bitstream_parser.h"

namespace sorvane {
namespace {

// Starting values of width_ and height_. Size comparisons also require a session, so before the
// first one these appear only in the log of the size change.
constexpr int32_t kDefaultWidth = 2880;
constexpr int32_t kDefaultHeight = 1800;
// Half of kMaxPixels: the longest side possible when the other side has its minimum of 2.
constexpr double kMaxSide = 4147200.0;
constexpr double kMaxPixels = 8294400.0;
// Used both between failed resolution searches and between session recoveries.
constexpr int64_t kRetryDelayMs = 1000;
// The Annex-B start code that replaces the length field in front of each NAL unit.
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

struct Size {
  int32_t width = 0;
  int32_t height = 0;
  bool empty() const { return width == 0 && height == 0; }
  bool operator==(const Size&) const = default;
};

// The base alignment with a side limit of its own: both sides scaled by one
// factor, at most 3840 x 2160 worth of pixels, rounded down to even.
Size CapSize(int32_t width, int32_t height, double max_side) {
  // The 1.0 keeps small pictures from being enlarged. A limit of 960 halves 1920 x 1080 to 960 x
  // 540.
  double scale = std::min({1.0, max_side / width, max_side / height});
  const double pixels = static_cast<double>(width) * height;
  // The root spreads the reduction over both sides: 5120 x 2880 has 14745600 pixels, the factor is
  // 0.75 and the result 3840 x 2160.
  if (pixels > kMaxPixels) scale = std::min(scale, std::sqrt(kMaxPixels / pixels));
  auto side = [scale](int32_t value) {
    // Clearing the lowest bit rounds down to even, 1081 to 1080. A side that would reach 0 becomes
    // 2.
    const int64_t scaled = static_cast<int64_t>(scale * value) & ~int64_t{1};
    return static_cast<int32_t>(scaled <= 0 ? 2 : scaled);
  };
  return {side(width), side(height)};
}

// Class 2 stops the downward search: the encoder is busy or gone, not too small.
int FailureClass(vt::Status status) { return status == -1 || status == vt::kEncoderNotAvailableNowErr ? 2 : 1; }

// True for the layout the encoder takes from native buffers: a luma plane and an interleaved
// chroma plane, in video or full range.
bool IsBiPlanar420(const NativePixelBuffer* buffer) {
  return buffer != nullptr && buffer->planar() && buffer->plane_count() >= 2 &&
         (buffer->format() == PixelFormat::k420VideoRange || buffer->format() == PixelFormat::k420FullRange);
}

// A buffer of this layer, as MakeNativeVideoFrame describes one. The
// application's capture buffers share the format number but are another
// type, so they are never read as ours.
NativePixelBuffer* OwnPixelBuffer(const RawFrame& frame) {
  if (!frame.native_valid || frame.native.format != kSorvaneNativeFormatPixelBuffer || frame.native.handle == nullptr ||
      frame.native.retain != &RetainNativePixelBuffer || frame.native.release != &ReleaseNativePixelBuffer) {
    return nullptr;
  }
  // No reference is added. Encode retains the buffer itself, and ScaleNativeFrame uses it while
  // the frame still holds it.
  return static_cast<NativePixelBuffer*>(frame.native.handle);
}

// A BufferHolder owns exactly one reference, so whoever fills it must have a reference to give
// away.
struct BufferReleaser {
  void operator()(NativePixelBuffer* buffer) const { buffer->Release(); }
};
using BufferHolder = std::unique_ptr<NativePixelBuffer, BufferReleaser>;

}  // namespace

// Has to be owned by a shared_ptr, because the session's output callback locks a weak reference to
// keep it alive.
class VideoToolboxEncoder::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(std::shared_ptr<SystemClock> clock, bool is_hevc, std::shared_ptr<vt::VideoCodecPlatform> platform)
      : clock_(std::move(clock)), is_hevc_(is_hevc), platform_(std::move(platform)) {}
  ~Impl();

  int Init(const EncoderConfig& config);
  int Encode(RawFrame& frame, VideoEncodeCallback callback);
  // Sets a flag without taking encode_mutex_, so it does not wait for an Encode in progress. The
  // next submitted picture uses the flag up.
  int RequestKeyFrame() {
    force_key_frame_ = true;
    return 0;
  }
  int SetTargetBitrate(int32_t bitrate_bps);
  int SetFrameRate(int32_t frame_rate);
  // Makes the checks of SetFrameRate without applying anything, so that MakeFrameRateUpdater can
  // refuse early.
  bool CanSetFrameRate(int32_t frame_rate) {
    MutexLock lock(&encode_mutex_);
    return session_ != nullptr && frame_rate >= 1 && frame_rate <= 160;
  }
  bool SupportsEncodingSpeedPriority() const { return speed_priority_supported_; }
  bool ScaleNativeFrame(RawFrame& frame, uint32_t width, uint32_t height);
  int SetPrioritizeEncodingSpeedOverQuality(bool prioritize);
  int GetEncodeResolution(int32_t* width, int32_t* height) const;
  // More than arithmetic: the search behind it may replace the current session.
  uint64_t AlignResolution(int32_t width, int32_t height) {
    MutexLock lock(&encode_mutex_);
    return SelectResolution(width, height);
  }
  std::string EncoderName() const { return is_hevc_ ? "VideoToolbox (H.265)" : "VideoToolbox (H.264)"; }

 private:
  // A callback waiting for its picture, with the generation it was submitted in, so that results
  // of a replaced session can be told apart.
  struct PendingEncode {
    VideoEncodeCallback callback;
    uint64_t generation = 0;
  };

  uint64_t SelectResolution(int32_t width, int32_t height) REQUIRES(encode_mutex_);
  vt::Status CreateCompressionSession(int32_t width, int32_t height, bool prefer_low_latency,
                                      std::unique_ptr<vt::CompressionSession>* out) REQUIRES(encode_mutex_);
  vt::Status TryCompressionSession(int32_t width, int32_t height, const vt::EncoderRequirements& requirements,
                                   bool low_latency, bool allow_aq_off, std::unique_ptr<vt::CompressionSession>* out)
      REQUIRES(encode_mutex_);
  int ApplyEncodingSpeedPriority(vt::CompressionSession& session, bool enabled);
  int ApplyBitrateProperties(vt::CompressionSession* session, int32_t bitrate_bps, bool low_latency);
  vt::Status ResetEncodeResolution(int32_t width, int32_t height) REQUIRES(encode_mutex_);
  void RecordSessionFailure(vt::Status status, uint64_t generation);
  void HandleEncodedSampleBuffer(vt::SampleBuffer& sample, const PendingEncode& entry);
  static void OnCompressionOutput(void* refcon, uint64_t token, vt::Status status, uint32_t info_flags,
                                  vt::SampleBuffer* sample);
  void HandleOutput(uint64_t token, vt::Status status, vt::SampleBuffer* sample);
  // A kept buffer of this size only this encoder holds, with a reference
  // for the caller; null when there is none.
  NativePixelBuffer* TakeSpareBuffer(int32_t width, int32_t height) REQUIRES(encode_mutex_);
  uint64_t RegisterPendingFrame(VideoEncodeCallback callback);
  bool TakePendingFrame(uint64_t token, PendingEncode* entry);
  void DropPendingFrame(uint64_t token);
  void DropAllPendingFrames();
  void ReleaseInFlight();
  bool HasSessionOf(Size size) const REQUIRES(encode_mutex_) { return session_ != nullptr && width_ == size.width && height_ == size.height; }
  int64_t SteadyNowMs() const { return clock_->CurrentTimeUs() / 1000; }

  // Taken before pending_mutex_ or parser_mutex_ when two are held; keep that order, since the
  // output path takes the other two without it.
  Mutex encode_mutex_;
  // The capped size last searched for. selected_ is the answer, or empty when that search failed.
  Size requested_ GUARDED_BY(encode_mutex_);
  Size selected_ GUARDED_BY(encode_mutex_);
  int64_t selection_retry_ms_ GUARDED_BY(encode_mutex_) = 0;  // on the clock's monotonic time base
  const std::shared_ptr<SystemClock> clock_;
  const bool is_hevc_;
  const std::shared_ptr<vt::VideoCodecPlatform> platform_;
  int32_t width_ GUARDED_BY(encode_mutex_) = kDefaultWidth;
  int32_t height_ GUARDED_BY(encode_mutex_) = kDefaultHeight;
  int32_t frame_rate_ GUARDED_BY(encode_mutex_) = 60;
  int32_t target_bitrate_ GUARDED_BY(encode_mutex_) = 2500000;
  int32_t max_bitrate_ GUARDED_BY(encode_mutex_) = 30000000;
  int32_t key_frame_interval_ GUARDED_BY(encode_mutex_) = 30;
  int32_t frame_counter_ GUARDED_BY(encode_mutex_) = 0;
  bool prioritize_speed_ GUARDED_BY(encode_mutex_) = false;
  // Tells SetTargetBitrate which rate control the current session runs, as the two use different
  // properties.
  bool low_latency_active_ GUARDED_BY(encode_mutex_) = false;
  bool disable_spatial_aq_ GUARDED_BY(encode_mutex_) = false;
  std::atomic<bool> speed_priority_supported_{false};
  std::atomic<bool> force_key_frame_{false};
  std::atomic<bool> native_path_logged_{false};
  std::vector<uint8_t> foreign_copy_ GUARDED_BY(encode_mutex_);  // NV12 of a native buffer not of this layer
  // The buffers such frames are copied into, each with a reference of this
  // list's: one the session let go of is filled again, instead of a buffer
  // made and cleared for every frame.
  static constexpr size_t kSpareBuffers = 3;
  std::vector<BufferHolder> spare_buffers_ GUARDED_BY(encode_mutex_);
  // ScaleNativeFrame only (the encode queue, between selection and Encode).
  std::unique_ptr<vt::PixelTransferSession> pixel_transfer_;
  std::unique_ptr<vt::PixelBufferPool> scale_pool_;
  std::unique_ptr<vt::CompressionSession> session_ GUARDED_BY(encode_mutex_);
  // Goes up at each rebuild attempt and once more on destruction.
  std::atomic<uint64_t> generation_{0};
  // Width in the upper and height in the lower 32 bits, so one atomic read gives a matching pair
  // without encode_mutex_. It is 0 until the first session exists.
  std::atomic<uint64_t> encode_resolution_{0};
  // The latest generation that reported a failure. While it equals generation_, the current
  // session must not be used.
  std::atomic<uint64_t> failed_generation_{0};
  int64_t recovery_not_before_ms_ GUARDED_BY(encode_mutex_) = 0;
  Mutex pending_mutex_;
  ConditionVariable pending_condition_;
  std::unordered_map<uint64_t, PendingEncode> pending_ GUARDED_BY(pending_mutex_);
  // Starts at 1 because 0 stands for a picture that was not registered.
  uint64_t next_token_ GUARDED_BY(pending_mutex_) = 1;
  // Outputs taken from pending_ whose handling has not finished; the destructor waits for 0.
  uint64_t in_flight_ GUARDED_BY(pending_mutex_) = 0;
  bool closing_ GUARDED_BY(pending_mutex_) = false;
  Mutex parser_mutex_;
  H264BitstreamParser parser_ GUARDED_BY(parser_mutex_);
  // The generation parser_ was last reset for; output of another one must not be fed to it.
  uint64_t parser_generation_ GUARDED_BY(parser_mutex_) = 0;
};

VideoToolboxEncoder::Impl::~Impl() {
  scale_pool_.reset();
  pixel_transfer_.reset();
  {
    MutexLock lock(&pending_mutex_);
    // From here on no callback can be registered or taken. The lock is given up again before the
    // session is invalidated, so an output arriving meanwhile does not block on it.
    closing_ = true;
    ++generation_;
  }
  {
    MutexLock lock(&encode_mutex_);
    if (session_ != nullptr) {
      session_->Invalidate();
      session_.reset();
    }
  }
  // Drops the remaining callbacks without running them.
  DropAllPendingFrames();
  // Output callbacks hold the encoder alive while they run, so when the last
  // reference goes from one of them, it has released its count already.
  MutexLock lock(&pending_mutex_);
  while (in_flight_ != 0) pending_condition_.Wait(pending_mutex_);
}

// Beyond storing the settings, this creates the session, since SelectResolution succeeds only with
// a working one. The settings must therefore be in place first.
int VideoToolboxEncoder::Impl::Init(const EncoderConfig& config) {
  MutexLock lock(&encode_mutex_);
  disable_spatial_aq_ = config.content_type == kContentTypeScreen && config.realtime_screen_tuning;
  prioritize_speed_ = config.degradation_preference == kDegradationMaintainFrameRate;
  frame_rate_ = config.frame_rate;
  key_frame_interval_ = config.key_frame_interval;
  max_bitrate_ = config.max_bitrate;
  target_bitrate_ = std::min(config.start_bitrate, config.max_bitrate);
  // Forgets the earlier answer, so that a repeated Init searches again even at the same size.
  requested_ = {};
  selected_ = {};
  selection_retry_ms_ = 0;
  return SelectResolution(config.width, config.height) != 0 ? 0 : -1;
}

// Finds the largest size the platform will encode and leaves a session of that size behind, so
// that frames scaled to it need no rebuild. Returns the packed size, or 0 when none was found.
uint64_t VideoToolboxEncoder::Impl::SelectResolution(int32_t width, int32_t height) {
  if (width < 2 || height < 2) return 0;
  const Size capped = CapSize(width, height, kMaxSide);
  // The same request gets the same answer without a new search. After a failed search it gets 0
  // until the retry delay has passed.
  if (capped == requested_) {
    if (!selected_.empty()) return PackResolution(selected_.width, selected_.height);
    if (SteadyNowMs() < selection_retry_ms_) return 0;
  }
  requested_ = capped;
  selected_ = {};
  vt::Status status = vt::kNoErr;
  if (HasSessionOf(capped) || (status = ResetEncodeResolution(capped.width, capped.height)) == vt::kNoErr) {
    selected_ = capped;
    return PackResolution(capped.width, capped.height);
  }

  // Downward search by half the longer side.
  int failure_class = FailureClass(status);
  // The search keeps hi as a half side known to fail and lo as one known to work, with 0 for none
  // yet. Counting in halves keeps the side limit even.
  int32_t hi = std::max(capped.width, capped.height) / 2;
  int32_t lo = 0;
  bool found = false;
  bool last_ok = false;
  Size best;
  Size last;
  auto probe = [&](int32_t half_side) REQUIRES(encode_mutex_) {
    const double limit = std::min(2.0 * half_side, kMaxSide);
    // Scales from the capped size, not from the previous probe, so rounding does not add up.
    last = CapSize(capped.width, capped.height, limit);
    const vt::Status result = HasSessionOf(last) ? vt::kNoErr : ResetEncodeResolution(last.width, last.height);
    last_ok = result == vt::kNoErr;
    if (last_ok) {
      lo = half_side;
      best = last;
      found = true;
      failure_class = 0;
    } else {
      hi = half_side;
      failure_class = FailureClass(result);
    }
  };
  // Limits often sit at a power of two, so that is tried first. For a longer side of 3840, hi is
  // 1920 and base becomes 1024.
  int32_t base = 1;
  while (2 * base < hi) base *= 2;
  // In that example this probes a side of 2050 and, if it is refused, the next line probes 2048.
  // If 2048 works, hi is 1025 and lo is 1024, and the search ends after two probes.
  if (failure_class == 1 && base + 1 < hi) probe(base + 1);
  if (failure_class == 1 && base < hi) probe(base);
  while (failure_class != 2 && hi - lo > 1) probe(lo + (hi - lo) / 2);

  if (!found) {
    selection_retry_ms_ = SteadyNowMs() + kRetryDelayMs;
    return 0;
  }
  // Each probe drops the session before it, so after a failed last probe there is none left and
  // the best size has to be built again.
  if ((!last_ok || !(last == best)) && !HasSessionOf(best) &&
      ResetEncodeResolution(best.width, best.height) != vt::kNoErr) {
    selection_retry_ms_ = SteadyNowMs() + kRetryDelayMs;
    return 0;
  }
  selected_ = best;
  return PackResolution(best.width, best.height);
}

// Tries low-latency rate control first when it is wanted, then standard rate control. The status
// returned is that of the last attempt.
vt::Status VideoToolboxEncoder::Impl::CreateCompressionSession(int32_t width, int32_t height, bool prefer_low_latency,
                                                               std::unique_ptr<vt::CompressionSession>* out) {
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0 || out == nullptr) {
    SV_LOG_ERROR("Invalid VideoToolbox encoder resolution [{}x{}]", width, height);
    return -1;
  }
  vt::EncoderRequirements requirements;
  // H.265 insists on a hardware encoder, while H.264 merely allows one and may get a software
  // encoder from the platform.
  if (is_hevc_) {
    requirements.require_hardware = true;
  } else {
    requirements.enable_hardware = true;
  }
  // The path of a recovery at the same size: standard rate control, and spatial adaptive
  // quantisation left alone.
  if (!prefer_low_latency) return TryCompressionSession(width, height, requirements, false, false, out);
  requirements.enable_low_latency_rate_control = true;
  const vt::Status status = TryCompressionSession(width, height, requirements, true, true, out);
  if (status == vt::kNoErr) return status;
  requirements.enable_low_latency_rate_control = false;
  SV_LOG_WARN("Retrying {} with standard rate control at {}x{}", EncoderName(), width, height);
  return TryCompressionSession(width, height, requirements, false, true, out);
}

// Creates, configures and prepares one session. The output and the members describing the session
// are written only on success, so a failed attempt leaves them as they were.
vt::Status VideoToolboxEncoder::Impl::TryCompressionSession(int32_t width, int32_t height,
                                                            const vt::EncoderRequirements& requirements,
                                                            bool low_latency, bool allow_aq_off,
                                                            std::unique_ptr<vt::CompressionSession>* out) {
  std::unique_ptr<vt::CompressionSession> session;
  const vt::Status created =
      platform_->CreateCompressionSession(width, height, is_hevc_ ? vt::kCodecHevc : vt::kCodecH264, requirements,
                                          &Impl::OnCompressionOutput, this, &session);
  if (created != vt::kNoErr || session == nullptr) {
    SV_LOG_ERROR("Failed to create VideoToolbox encoder session [{}x{}]: {}", width, height, created);
    // Success without a session is turned into an error, so callers can rely on kNoErr meaning
    // there is one.
    return created != vt::kNoErr ? created : vt::kAllocationFailedErr;
  }
  // A refusal here is only remembered, to be reported later by SupportsEncodingSpeedPriority; it
  // does not fail the session.
  const bool speed_ok = ApplyEncodingSpeedPriority(*session, prioritize_speed_) == 0;
  using vt::CompressionProperty;
  session->SetProperty(CompressionProperty::kRealTime, true);
  session->SetProperty(CompressionProperty::kMoreFramesBeforeStart, false);
  // Without reordering, no picture has to wait for a later one, and packets come out in capture
  // order.
  session->SetProperty(CompressionProperty::kAllowFrameReordering, false);
  if (is_hevc_) session->SetProperty(CompressionProperty::kAllowOpenGop, false);
  vt::ProfileLevel profile = vt::ProfileLevel::kHevcMainAutoLevel;
  if (!is_hevc_) {
    // Standard H.264 sessions up to 60 frames per second ask for level 5.2; the others let the
    // platform choose the level.
    profile = low_latency || frame_rate_ > 60 ? vt::ProfileLevel::kH264HighAutoLevel : vt::ProfileLevel::kH264High52;
  }
  const vt::Status profile_status = session->SetProperty(CompressionProperty::kProfileLevel, profile);
  // A standard H.264 session goes on with the platform's default profile. For H.265 and low
  // latency the refusal fails the attempt, which lets the caller try the next variant.
  if (profile_status != vt::kNoErr && (low_latency || is_hevc_)) {
    SV_LOG_WARN("{} rejected the requested profile: {}", EncoderName(), profile_status);
    session->Invalidate();
    return profile_status;
  }
  session->SetProperty(CompressionProperty::kMaxKeyFrameInterval, key_frame_interval_);
  session->SetProperty(CompressionProperty::kExpectedFrameRate, frame_rate_);
  if (ApplyBitrateProperties(session.get(), target_bitrate_, low_latency) != 0) {
    session->Invalidate();
    return -1;
  }
  session->SetProperty(CompressionProperty::kMaxFrameDelayCount, int32_t{1});
  bool aq_applied = false;
  if (allow_aq_off && disable_spatial_aq_) {
    // Remembers whether the setting was really accepted, because only then can it be the reason
    // for a failed preparation below.
    aq_applied = session->SetProperty(CompressionProperty::kSpatialAdaptiveQpLevel, int32_t{0}) == vt::kNoErr;
  }
  const vt::Status prepared = session->PrepareToEncodeFrames();
  if (prepared != vt::kNoErr) {
    SV_LOG_ERROR("Failed to prepare VideoToolbox encoder session [{}x{}]: {}", width, height, prepared);
    session->Invalidate();
    session.reset();
    // One more attempt without that setting. It passes false, so the recursion cannot go deeper.
    if (aq_applied) return TryCompressionSession(width, height, requirements, low_latency, false, out);
    return prepared;
  }
  low_latency_active_ = low_latency;
  speed_priority_supported_ = speed_ok;
  *out = std::move(session);
  SV_LOG_INFO("{} session {}x{}: low_latency={}", EncoderName(), width, height, low_latency);
  return vt::kNoErr;
}

// A platform that lacks the property is not worth a warning; other errors are logged. Both give
// -1.
int VideoToolboxEncoder::Impl::ApplyEncodingSpeedPriority(vt::CompressionSession& session, bool enabled) {
  const vt::Status status =
      session.SetProperty(vt::CompressionProperty::kPrioritizeEncodingSpeedOverQuality, enabled);
  if (status == vt::kNoErr) return 0;
  if (status != vt::kPropertyNotSupportedErr) {
    SV_LOG_WARN("Failed to set VideoToolbox encoding speed priority: enabled={} status={}", enabled, status);
  }
  return -1;
}

// A standard session tries constant bitrate first and is done if that works. Low-latency sessions,
// and those that refuse it, get an average rate with a hard limit.
int VideoToolboxEncoder::Impl::ApplyBitrateProperties(vt::CompressionSession* session, int32_t bitrate_bps,
                                                      bool low_latency) {
  if (session == nullptr || bitrate_bps <= 0) {
    SV_LOG_ERROR("Invalid VideoToolbox bitrate [{}]", bitrate_bps);
    return -1;
  }
  if (!low_latency) {
    const vt::Status cbr = session->SetProperty(vt::CompressionProperty::kConstantBitRate, bitrate_bps);
    if (cbr == vt::kNoErr) return 0;
    SV_LOG_WARN("VideoToolbox CBR is unavailable; falling back to a constrained bitrate: status={}", cbr);
  }
  const vt::Status average = session->SetProperty(vt::CompressionProperty::kAverageBitRate, bitrate_bps);
  // 1.5 times the average rate, in bytes per second.
  const int32_t limit_bytes = bitrate_bps <= 10 ? 1 : static_cast<int32_t>(int64_t{bitrate_bps} * 3 / 16);
  // The pair is a byte count and a number of seconds: 2500000 bits per second allow 468750 bytes
  // in 1 second. Very small rates use 1 byte, because the division would reach 0.
  const vt::Status limits =
      session->SetProperty(vt::CompressionProperty::kDataRateLimits, std::vector<int32_t>{limit_bytes, 1});
  if (average != vt::kNoErr || limits != vt::kNoErr) {
    SV_LOG_ERROR("Failed to set VideoToolbox bitrate [{}]: average={}, limit={}", bitrate_bps, average, limits);
    return -1;
  }
  return 0;
}

// Replaces the session, at a new size or after a failure. The old one is gone even if the new one
// cannot be created; session_ is then null and Encode treats that as a recovery.
vt::Status VideoToolboxEncoder::Impl::ResetEncodeResolution(int32_t width, int32_t height) {
  // A recovery at the same size uses standard rate control.
  const bool prefer_low_latency =
      !(session_ != nullptr && failed_generation_ == generation_ && width == width_ && height == height_);
  // Has to follow the comparison above, which still needs the old number, and precede the new
  // session, whose pictures carry the new one.
  ++generation_;
  speed_priority_supported_ = false;
  // Pictures still waiting in the old session lose their callbacks without a call.
  DropAllPendingFrames();
  if (session_ != nullptr) {
    session_->Invalidate();
    session_.reset();
  }
  std::unique_ptr<vt::CompressionSession> session;
  const vt::Status status = CreateCompressionSession(width, height, prefer_low_latency, &session);
  if (status != vt::kNoErr) {
    // Holds back the next attempt, so that a broken encoder is not recreated for every frame.
    recovery_not_before_ms_ = clock_->CurrentTimeMs() + kRetryDelayMs;
    return status;
  }
  session_ = std::move(session);
  const int32_t previous_width = width_;
  const int32_t previous_height = height_;
  width_ = width;
  height_ = height;
  // Restarting the count and setting the flag both make the first picture a key frame, which a
  // decoder needs after a size change.
  frame_counter_ = 0;
  force_key_frame_ = true;
  if (!is_hevc_) {
    // Output callbacks use the parser on other threads, so the reset and its generation change
    // under one lock.
    MutexLock lock(&parser_mutex_);
    parser_.Reset();
    parser_generation_ = generation_;
  }
  encode_resolution_ = static_cast<uint64_t>(width) << 32 | static_cast<uint32_t>(height);
  recovery_not_before_ms_ = 0;
  SV_LOG_INFO("VideoToolbox encoder resolution changed: {}x{} -> {}x{}", previous_width, previous_height, width,
              height);
  return vt::kNoErr;
}

// Returns -1 for bad input, a missing callback or no usable session, and -2 when the session
// refuses the picture. A result of 0 means submitted; the packet comes later through the callback.
int VideoToolboxEncoder::Impl::Encode(RawFrame& frame, VideoEncodeCallback callback) {
  MutexLock lock(&encode_mutex_);
  const auto w = static_cast<int32_t>(frame.width);
  const auto h = static_cast<int32_t>(frame.height);
  NativePixelBuffer* const own = OwnPixelBuffer(frame);
  const bool native = own != nullptr;
  if (w <= 0 || h <= 0 || w % 2 != 0 || h % 2 != 0) {
    SV_LOG_ERROR("Invalid NV12 frame for VideoToolbox: {}x{}, size={}", w, h, frame.size);
    return -1;
  }
  BufferHolder buffer;
  if (native) {
    if (own->width() != w || own->height() != h || !IsBiPlanar420(own)) {
      SV_LOG_ERROR("Invalid native CVPixelBuffer for VideoToolbox: {}x{}, format={}", own->width(), own->height(),
                   static_cast<uint32_t>(own->format()));
      return -1;
    }
    // The holder gives up one reference at the end, so it needs its own beside the frame's.
    own->Retain();
    buffer.reset(own);
  } else {
    const uint64_t luma = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    const uint8_t* source = frame.buffer.data();
    uint64_t available = frame.buffer.size();
    // Another kind of native buffer is read once through its own copy function.
    if (frame.native_valid && frame.native.copy_planes != nullptr) {
      foreign_copy_.resize(static_cast<size_t>(luma * 3 / 2));
      // If the copy function fails, the frame's ordinary buffer is used, provided it is large
      // enough.
      if (frame.native.copy_planes(frame.native.handle, foreign_copy_.data(), foreign_copy_.size()) == 0) {
        source = foreign_copy_.data();
        available = foreign_copy_.size();
      }
    }
    if (source == nullptr || available < luma * 3 / 2) {
      SV_LOG_ERROR("Invalid NV12 frame for VideoToolbox: {}x{}, size={}", w, h, frame.size);
      return -1;
    }
    NativePixelBuffer* created = TakeSpareBuffer(w, h);
    if (created == nullptr) {
      if (platform_->CreatePixelBuffer(w, h, PixelFormat::k420VideoRange, &created) != vt::kNoErr ||
          created == nullptr) {
        SV_LOG_ERROR("Failed to create VideoToolbox pixel buffer [{}x{}]", w, h);
        return -1;
      }
      if (spare_buffers_.size() < kSpareBuffers) {
        // The first reference belongs to this call, the second to the list. With the list full,
        // the buffer serves this one picture and is then let go.
        created->Retain();
        spare_buffers_.emplace_back(created);
      }
    }
    buffer.reset(created);
    const auto row = static_cast<size_t>(w);
    // Copied row by row, because a plane's rows may be longer than the picture is wide. The source
    // has no padding, so it simply runs on into the chroma.
    for (int32_t y = 0; y < h; ++y, source += row) std::memcpy(created->plane(0) + y * created->bytes_per_row(0), source, row);
    for (int32_t y = 0; y < h / 2; ++y, source += row) {
      std::memcpy(created->plane(1) + y * created->bytes_per_row(1), source, row);
    }
  }

  // Failures arrive from the output callback and only set a mark; this is where the mark takes
  // effect.
  const bool healthy = session_ != nullptr && failed_generation_ != generation_;
  if (!healthy || w != width_ || h != height_) {
    const bool recovering = !healthy;
    // The delay applies to recoveries alone. A size change on a working session is carried out at
    // once.
    if (recovering && clock_->CurrentTimeMs() < recovery_not_before_ms_) return -1;
    if (ResetEncodeResolution(w, h) != vt::kNoErr) {
      SV_LOG_ERROR("Failed to reset VideoToolbox encoder resolution to {}x{}", w, h);
      return -1;
    }
    if (recovering) {
      // Set again after success, because the reset cleared it: a session that fails straight away
      // is not rebuilt for another second.
      recovery_not_before_ms_ = clock_->CurrentTimeMs() + kRetryDelayMs;
      SV_LOG_INFO("VideoToolbox encoder session recovered at {}x{}", w, h);
    }
  }

  // The time scale makes the value microseconds, so HandleEncodedSampleBuffer can read it back as
  // the capture time.
  const vt::MediaTime presentation_time = vt::MakeMediaTime(frame.capture_time_us, 1000000);
  // Intervals below 2, including 0, make every picture a key frame. With 30, pictures 0, 30, 60
  // and so on are key frames.
  const int32_t interval = key_frame_interval_ < 2 ? 1 : key_frame_interval_;
  const int32_t index = frame_counter_++;
  // Reads and clears the request in one step, so one arriving later is kept for the next picture.
  // The failure paths below set it again.
  const bool forced = force_key_frame_.exchange(false);
  vt::EncodeFrameOptions options;
  options.force_key_frame = index % interval == 0 || forced;

  // Must come before EncodeFrame, since the output may arrive on another thread before that call
  // returns.
  const uint64_t token = RegisterPendingFrame(std::move(callback));
  if (token == 0) {
    if (forced) force_key_frame_ = true;
    return -1;
  }
  const uint64_t generation = generation_;
  const vt::Status status = session_->EncodeFrame(buffer.get(), presentation_time, vt::kInvalidTime,
                                                  options.force_key_frame ? &options : nullptr, token);
  // Lets go of this call's reference, so that a spare can become free once the session is done
  // with it.
  buffer.reset();
  if (status != vt::kNoErr) {
    // The callback must not run for a picture the caller is told has failed.
    DropPendingFrame(token);
    if (forced) force_key_frame_ = true;
    RecordSessionFailure(status, generation);
    SV_LOG_ERROR("VTCompressionSessionEncodeFrame failed: {}", status);
    return -2;
  }
  if (native && !native_path_logged_.exchange(true)) {
    SV_LOG_INFO("macOS ScreenCaptureKit-to-VideoToolbox native NV12 path enabled");
  }
  return 0;
}

// A buffer still in use is passed over, and a free one of another size is thrown out to make room
// for the current size.
NativePixelBuffer* VideoToolboxEncoder::Impl::TakeSpareBuffer(int32_t width, int32_t height) {
  for (auto it = spare_buffers_.begin(); it != spare_buffers_.end();) {
    NativePixelBuffer* spare = it->get();
    // A count of 1 is the list's own reference, so nobody else can be reading the pixels that are
    // about to be overwritten.
    if (spare->references() != 1) {  // the session still reads it
      ++it;
    } else if (spare->width() != width || spare->height() != height) {
      it = spare_buffers_.erase(it);
    } else {
      spare->Retain();
      return spare;
    }
  }
  return nullptr;
}

// Files the callback and returns its token, or 0 when there is no callback or the encoder is
// closing.
uint64_t VideoToolboxEncoder::Impl::RegisterPendingFrame(VideoEncodeCallback callback) {
  if (!callback) return 0;
  const uint64_t generation = generation_;
  MutexLock lock(&pending_mutex_);
  if (closing_) return 0;
  uint64_t token = 0;
  // Skips 0 and numbers still in use, should the counter ever wrap around.
  do {
    token = next_token_++;
  } while (token == 0 || pending_.count(token) != 0);
  pending_.emplace(token, PendingEncode{std::move(callback), generation});
  return token;
}

// Removes the entry, so a token is handled at most once. On true the picture counts as in flight,
// and the caller must call ReleaseInFlight.
bool VideoToolboxEncoder::Impl::TakePendingFrame(uint64_t token, PendingEncode* entry) {
  MutexLock lock(&pending_mutex_);
  auto it = pending_.find(token);
  if (it == pending_.end()) return false;
  *entry = std::move(it->second);
  pending_.erase(it);
  if (closing_) return false;
  ++in_flight_;
  return true;
}

void VideoToolboxEncoder::Impl::DropPendingFrame(uint64_t token) {
  if (token == 0) return;
  // Declared before the lock, so it is destroyed after the unlock; whatever the callback captured
  // is not torn down under pending_mutex_.
  PendingEncode dropped;
  MutexLock lock(&pending_mutex_);
  auto it = pending_.find(token);
  if (it == pending_.end()) return;
  dropped = std::move(it->second);
  pending_.erase(it);
}

void VideoToolboxEncoder::Impl::DropAllPendingFrames() {
  // Outlives the lock for the same reason: the swap is quick, and the callbacks are destroyed
  // afterwards.
  std::unordered_map<uint64_t, PendingEncode> dropped;
  MutexLock lock(&pending_mutex_);
  dropped.swap(pending_);
}

void VideoToolboxEncoder::Impl::ReleaseInFlight() {
  MutexLock lock(&pending_mutex_);
  if (in_flight_ > 0) --in_flight_;
  if (in_flight_ == 0) pending_condition_.NotifyAll();
}

void VideoToolboxEncoder::Impl::OnCompressionOutput(void* refcon, uint64_t token, vt::Status status,
                                                    uint32_t /*info_flags*/, vt::SampleBuffer* sample) {
  if (refcon == nullptr) return;
  // The encoder stays alive until this callback has finished with it, even
  // when the caller's callback drops the last other reference.
  std::shared_ptr<Impl> self = static_cast<Impl*>(refcon)->weak_from_this().lock();
  // The last reference is already gone and the encoder is being destroyed, so the output is
  // ignored.
  if (self == nullptr) return;
  self->HandleOutput(token, status, sample);
}

// Finishes one picture on the session's thread. A failed or missing sample does not reach the
// caller's callback; an error status marks the session for rebuilding.
void VideoToolboxEncoder::Impl::HandleOutput(uint64_t token, vt::Status status, vt::SampleBuffer* sample) {
  PendingEncode entry;
  if (!TakePendingFrame(token, &entry)) return;
  // Releases the count on every way out of the function, so the destructor cannot wait forever.
  struct InFlight {
    Impl* impl;
    ~InFlight() { impl->ReleaseInFlight(); }
  } in_flight{this};
  if (status != vt::kNoErr) {
    RecordSessionFailure(status, entry.generation);
  } else if (sample != nullptr && sample->data_ready) {
    HandleEncodedSampleBuffer(*sample, entry);
  }
}

// Touches no session state, as it may run without encode_mutex_. Failures of a replaced session
// are ignored, or they would condemn its successor.
void VideoToolboxEncoder::Impl::RecordSessionFailure(vt::Status status, uint64_t generation) {
  if (generation != generation_) return;
  uint64_t failed = failed_generation_;
  // A failed exchange reloads the stored value. The loop ends once this generation is recorded, so
  // several failing pictures of one session log it once.
  while (failed < generation) {
    if (failed_generation_.compare_exchange_weak(failed, generation)) {
      SV_LOG_ERROR("VideoToolbox encoder session failed: status={}, generation={}; recreating on the encode queue",
                   status, generation);
      return;
    }
  }
}

// Rewrites the sample's length-prefixed NAL units as Annex-B and hands the result to the callback.
// A malformed sample is dropped whole, without a partial packet.
void VideoToolboxEncoder::Impl::HandleEncodedSampleBuffer(vt::SampleBuffer& sample, const PendingEncode& entry) {
  if (sample.format == nullptr) {
    SV_LOG_ERROR("VideoToolbox sample has no format description");
    return;
  }
  const std::vector<vt::SampleAttachments>& attachments = vt::GetSampleAttachments(sample);
  if (attachments.empty()) {
    SV_LOG_ERROR("VideoToolbox sample has no attachments");
    return;
  }
  // A missing attachment means a sync sample, so only an explicit not-sync mark makes it a delta
  // frame.
  const bool key_frame = !(attachments[0].has_not_sync && attachments[0].not_sync);
  size_t set_count = 0;
  int field = 0;
  // Asks for just the number of parameter sets and the width of the length fields.
  const vt::Status described = vt::GetParameterSetAtIndex(*sample.format, 0, nullptr, nullptr, &set_count, &field);
  if (described != vt::kNoErr || (field != 1 && field != 2 && field != 4)) {
    SV_LOG_ERROR("Invalid VideoToolbox NAL length field: status={}, bytes={}", described, field);
    return;
  }
  if (sample.data == nullptr || sample.data->empty()) {
    SV_LOG_ERROR("VideoToolbox sample has no encoded data");
    return;
  }
  const vt::BlockBuffer& data = *sample.data;
  std::vector<std::span<const uint8_t>> sets;
  size_t sets_bytes = 0;
  // Parameter sets are kept outside the sample data, so they are put in front of each key frame
  // for decoders that start there.
  if (key_frame) {
    for (size_t i = 0; i < set_count; ++i) {
      const uint8_t* set = nullptr;
      size_t set_size = 0;
      const vt::Status got = vt::GetParameterSetAtIndex(*sample.format, i, &set, &set_size, nullptr, nullptr);
      if (got != vt::kNoErr || set == nullptr || set_size == 0) {
        SV_LOG_ERROR("Failed to get VideoToolbox parameter set {}: {}", i, got);
        return;
      }
      sets.emplace_back(set, set_size);
      sets_bytes += sizeof(kStartCode) + set_size;
    }
  }
  std::vector<uint8_t> out;
  // Exact for 4-byte length fields, which the start codes replace one for one; shorter fields make
  // the output grow beyond it.
  out.reserve(sets_bytes + data.size());
  for (std::span<const uint8_t> set : sets) {
    out.insert(out.end(), kStartCode, kStartCode + sizeof(kStartCode));
    out.insert(out.end(), set.begin(), set.end());
  }
  const auto field_size = static_cast<size_t>(field);
  for (size_t offset = 0; offset < data.size();) {
    if (data.size() - offset < field_size) {
      SV_LOG_ERROR("Failed to read VideoToolbox NAL length");
      return;
    }
    uint64_t n = 0;
    // The length is big-endian: bytes 00 00 01 2C give 300.
    for (size_t i = 0; i < field_size; ++i) n = n << 8 | data[offset + i];
    offset += field_size;
    // Compared with what remains after the field, so the copy below cannot run past the data.
    if (n == 0 || n > data.size() - offset) {
      SV_LOG_ERROR("Invalid VideoToolbox NAL length: {}", n);
      return;
    }
    out.insert(out.end(), kStartCode, kStartCode + sizeof(kStartCode));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
               data.begin() + static_cast<std::ptrdiff_t>(offset + n));
    offset += n;
  }

  EncodedFrame frame;
  frame.SetPayload(out.data(), out.size());
  frame.capture_time_us = sample.presentation_time.value;
  frame.encode_time_us = clock_->TimeInMicroseconds();
  frame.frame_type = key_frame ? kKeyFrameType : kDeltaFrameType;
  frame.width = frame.encoded_width = sample.format->width;
  frame.height = frame.encoded_height = sample.format->height;
  if (!is_hevc_) {
    MutexLock lock(&parser_mutex_);
    // Output of a replaced session would mix its state into a parser already reset for the new
    // one.
    if (entry.generation == generation_ && entry.generation == parser_generation_) {
      parser_.ParseBitstream(out.data(), out.size());
      if (std::optional<int> qp = parser_.GetLastSliceQp()) {
        frame.qp = *qp;
        frame.qp_min = 0;
        frame.qp_max = 51;
      }
    }
  }
  // Checked once more, because a rebuild may have happened during the conversion. No mutex of this
  // class is held while the callback runs.
  if (!entry.callback || entry.generation != generation_) return;
  RunCallbackGuarded("Encoded-frame", [&] { entry.callback(frame); });
}

int VideoToolboxEncoder::Impl::SetTargetBitrate(int32_t bitrate_bps) {
  MutexLock lock(&encode_mutex_);
  if (bitrate_bps < 1) return -1;
  // Stored before the session is looked at, so even when -1 is returned for want of a session, the
  // next one starts with this rate.
  target_bitrate_ = std::min(bitrate_bps, max_bitrate_);
  if (bitrate_bps > max_bitrate_) {
    SV_LOG_WARN("VideoToolbox target bitrate clamped: requested={} max={}", bitrate_bps, max_bitrate_);
  }
  if (session_ == nullptr) return -1;
  return ApplyBitrateProperties(session_.get(), target_bitrate_, low_latency_active_);
}

int VideoToolboxEncoder::Impl::SetFrameRate(int32_t frame_rate) {
  MutexLock lock(&encode_mutex_);
  if (session_ == nullptr || frame_rate < 1 || frame_rate > 160) return -1;
  if (frame_rate == frame_rate_) return 0;
  if (session_->SetProperty(vt::CompressionProperty::kExpectedFrameRate, frame_rate) != vt::kNoErr) return -1;
  // Unlike the bitrate, the frame rate is stored only after the session has accepted it.
  frame_rate_ = frame_rate;
  return 0;
}

int VideoToolboxEncoder::Impl::SetPrioritizeEncodingSpeedOverQuality(bool prioritize) {
  MutexLock lock(&encode_mutex_);
  // Fails without a session or when the current one refused the property at its creation.
  if (session_ == nullptr || !speed_priority_supported_) return -1;
  if (prioritize == prioritize_speed_) return 0;
  if (ApplyEncodingSpeedPriority(*session_, prioritize) != 0) return -1;
  prioritize_speed_ = prioritize;
  SV_LOG_INFO("VideoToolbox encoding speed priority [{}]", prioritize ? "ON" : "OFF");
  return 0;
}

// Reports the size of the last session that was created successfully, even if a later rebuild
// failed.
int VideoToolboxEncoder::Impl::GetEncodeResolution(int32_t* width, int32_t* height) const {
  const uint64_t packed = encode_resolution_;
  if (packed == 0) return -1;
  if (width != nullptr) *width = static_cast<int32_t>(packed >> 32);
  if (height != nullptr) *height = static_cast<int32_t>(packed & 0xFFFFFFFFu);
  return 0;
}

// Swaps the frame's buffer for a scaled one made by the platform. On false the frame is unchanged,
// since it is assigned in the last step. Takes no lock, so calls must stay on the encode queue.
bool VideoToolboxEncoder::Impl::ScaleNativeFrame(RawFrame& frame, uint32_t width, uint32_t height) {
  NativePixelBuffer* const source = OwnPixelBuffer(frame);
  if (source == nullptr) return false;
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0 || width > INT32_MAX || height > INT32_MAX ||
      static_cast<uint64_t>(width) * height > UINT64_MAX / 3) {
    return false;
  }
  if (!IsBiPlanar420(source) || static_cast<uint32_t>(source->width()) != frame.width ||
      static_cast<uint32_t>(source->height()) != frame.height) {
    return false;
  }
  if (pixel_transfer_ == nullptr && platform_->CreatePixelTransferSession(&pixel_transfer_) != vt::kNoErr) {
    return false;
  }
  const auto w = static_cast<int32_t>(width);
  const auto h = static_cast<int32_t>(height);
  // The pool is kept while size and pixel format stay the same, so a steady stream reuses it.
  if (scale_pool_ == nullptr || scale_pool_->width() != w || scale_pool_->height() != h ||
      scale_pool_->format() != source->format()) {
    std::unique_ptr<vt::PixelBufferPool> pool;
    if (platform_->CreatePixelBufferPool(w, h, source->format(), &pool) != vt::kNoErr || pool == nullptr) return false;
    scale_pool_ = std::move(pool);
  }
  NativePixelBuffer* scaled = nullptr;
  if (scale_pool_->CreatePixelBuffer(&scaled) != vt::kNoErr || scaled == nullptr) return false;
  // Gives this function's reference back on every path, including a failed transfer.
  BufferHolder holder(scaled);
  if (pixel_transfer_->TransferImage(source, scaled) != vt::kNoErr) return false;
  const SorvaneNativeVideoFrame descriptor = MakeNativeVideoFrame(scaled);
  RawFrame replacement(&descriptor);
  if (!replacement.native_valid) return false;
  // Encode uses this as the presentation time, so the scaled frame has to carry it too.
  replacement.capture_time_us = frame.capture_time_us;
  frame = std::move(replacement);
  return true;
}

VideoToolboxEncoder::VideoToolboxEncoder(std::shared_ptr<SystemClock> clock, VideoCodecType codec,
                                         std::shared_ptr<vt::VideoCodecPlatform> platform)
    : impl_(std::make_shared<Impl>(std::move(clock), codec == kVideoCodecH265, std::move(platform))) {}

VideoToolboxEncoder::~VideoToolboxEncoder() = default;

int VideoToolboxEncoder::Init(const EncoderConfig& config) { return impl_->Init(config); }
int VideoToolboxEncoder::Encode(RawFrame& frame, VideoEncodeCallback callback) {
  return impl_->Encode(frame, std::move(callback));
}
int VideoToolboxEncoder::RequestKeyFrame() { return impl_->RequestKeyFrame(); }
int VideoToolboxEncoder::SetTargetBitrate(int32_t bitrate_bps) { return impl_->SetTargetBitrate(bitrate_bps); }
int VideoToolboxEncoder::SetFrameRate(int32_t frame_rate) { return impl_->SetFrameRate(frame_rate); }
std::function<int()> VideoToolboxEncoder::MakeFrameRateUpdater(int32_t frame_rate) {
  if (!impl_->CanSetFrameRate(frame_rate)) return {};
  // Holds a weak reference, so the function may outlive the encoder and then returns -1.
  // SetFrameRate repeats the checks, as the session may be gone by the time it is called.
  return [weak = std::weak_ptr<Impl>(impl_), frame_rate] {
    const std::shared_ptr<Impl> impl = weak.lock();
    return impl ? impl->SetFrameRate(frame_rate) : -1;
  };
}
bool VideoToolboxEncoder::SupportsEncodingSpeedPriority() const { return impl_->SupportsEncodingSpeedPriority(); }
bool VideoToolboxEncoder::SupportsNativeFormat(uint32_t format) const {
  return format == static_cast<uint32_t>(kSorvaneNativeFormatPixelBuffer);
}
bool VideoToolboxEncoder::ScaleNativeFrame(RawFrame& frame, uint32_t width, uint32_t height) {
  return impl_->ScaleNativeFrame(frame, width, height);
}
int VideoToolboxEncoder::SetPrioritizeEncodingSpeedOverQuality(bool prioritize) {
  return impl_->SetPrioritizeEncodingSpeedOverQuality(prioritize);
}
int VideoToolboxEncoder::GetEncodeResolution(int32_t* width, int32_t* height) {
  return impl_->GetEncodeResolution(width, height);
}
// Const for the caller, although the Impl behind it may build sessions to find the size.
uint64_t VideoToolboxEncoder::AlignResolution(int32_t width, int32_t height) const {
  return impl_->AlignResolution(width, height);
}
std::string VideoToolboxEncoder::EncoderName() const { return impl_->EncoderName(); }

// Asks the platform at 1920 x 1080 without creating a session. Success without an encoder
// identifier still counts as unavailable.
bool IsHevcHardwareEncoderAvailable(vt::VideoCodecPlatform& platform) {
  vt::EncoderRequirements requirements;
  requirements.require_hardware = true;
  std::string encoder_id;
  return platform.CopySupportedPropertyDictionaryForEncoder(1920, 1080, vt::kCodecHevc, requirements,
                                                            &encoder_id) == vt::kNoErr &&
         !encoder_id.empty();
}

}  // namespace sorvane
