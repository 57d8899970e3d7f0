/*
 * Turns NV12 frames into AV1 packets by keeping one SVT-AV1 instance at a time and replacing it
 * whenever the size, the bitrate or a requested key frame calls for it. Init stores the settings
 * and starts the first instance; Encode checks a frame, splits its chroma, restarts if needed,
 * sends the picture and hands finished packets to the callback. RequestKeyFrame and
 * SetTargetBitrate only record a wish that the next Encode acts on. The sent and taken counts
 * belong to the current instance and start at zero with each new one.
 */
#include "media/video/encode/avt/svt_av1_encoder.h"

#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstring>

#include "common/logger.h"
#include "common/system_clock.h"

namespace sorvane {
namespace {

constexpr uint32_t kInvalidPicture = EB_AV1_INVALID_PICTURE;
constexpr uint32_t kKeyPicture = EB_AV1_KEY_PICTURE;

}  // namespace

SvtAv1Encoder::SvtAv1Encoder(std::shared_ptr<SystemClock> clock) : clock_(std::move(clock)) {}

SvtAv1Encoder::~SvtAv1Encoder() { CloseHandle(nullptr); }

// A null handle makes this a no-op, so closing twice or after a failed start does nothing. With a
// null callback the remaining packets are still pulled out and released, but not delivered.
void SvtAv1Encoder::CloseHandle(const VideoEncodeCallback& callback) {
  if (handle_ == nullptr) return;
  if (sent_count_ == 0) {
    // The library never finishes a stream that had no picture: give it one
    // grey picture, whose packet nobody sees.
    const uint64_t pixels = static_cast<uint64_t>(width_) * height_;
    std::vector<uint8_t> grey(pixels * 3 / 2, 128);
    // For 64x64 the luma takes 4096 bytes, u starts at 4096 and v at 5120, 6144 in all.
    // SendPicture does not touch sent_count_, so it stays 0 and the loop below withholds this
    // packet.
    SendPicture(grey.data(), grey.data() + pixels, grey.data() + pixels + pixels / 4, 0, false);
  }
  EbBufferHeaderType eos;
  std::memset(&eos, 0, sizeof(eos));
  eos.size = sizeof(eos);
  eos.pic_type = static_cast<EbAv1PictureType>(kInvalidPicture);
  eos.flags = EB_BUFFERFLAG_EOS;
  if (svt_av1_enc_send_picture(handle_, &eos) == EB_ErrorNone) {
    // Pictures still in the pipeline come out before the instance goes.
    for (int i = 0; i < 1000; ++i) {
      EbBufferHeaderType* packet = nullptr;
      // The last argument 1 says that no more pictures will come, so the library waits for the
      // next packet; TakeReadyPackets passes 0 and does not wait.
      if (svt_av1_enc_get_packet(handle_, &packet, 1) != EB_ErrorNone || packet == nullptr) break;
      // The flag is read before the release because the packet is not to be used afterwards.
      const bool last = (packet->flags & EB_BUFFERFLAG_EOS) != 0;
      if (sent_count_ > 0) Deliver(*packet, callback);
      svt_av1_enc_release_out_buffer(&packet);
      if (last) break;
    }
  }
  svt_av1_enc_deinit(handle_);
  svt_av1_enc_deinit_handle(handle_);
  handle_ = nullptr;
}

// The planes must be tightly packed: luma rows of width_ bytes, chroma rows of half that. The pts
// comes back on the packet, where Deliver reads it as the capture time. Both headers live on this
// stack frame, so the library must take what it needs before the call returns.
EbErrorType SvtAv1Encoder::SendPicture(const uint8_t* luma, uint8_t* u, uint8_t* v, int64_t pts, bool key) {
  EbSvtIOFormat picture;
  std::memset(&picture, 0, sizeof(picture));
  picture.luma = const_cast<uint8_t*>(luma);
  picture.cb = u;
  picture.cr = v;
  picture.y_stride = static_cast<uint32_t>(width_);
  picture.cb_stride = static_cast<uint32_t>(width_ / 2);
  picture.cr_stride = static_cast<uint32_t>(width_ / 2);
  picture.width = static_cast<uint32_t>(width_);
  picture.height = static_cast<uint32_t>(height_);
  picture.color_fmt = EB_YUV420;
  picture.bit_depth = EB_EIGHT_BIT;
  const uint32_t bytes = static_cast<uint32_t>(static_cast<uint64_t>(width_) * height_ * 3 / 2);
  EbBufferHeaderType input;
  std::memset(&input, 0, sizeof(input));
  input.size = sizeof(input);
  input.p_buffer = reinterpret_cast<uint8_t*>(&picture);
  input.n_filled_len = bytes;
  input.n_alloc_len = bytes;
  input.pts = pts;
  // The invalid type leaves the choice of picture type to the library.
  input.pic_type = static_cast<EbAv1PictureType>(key ? kKeyPicture : kInvalidPicture);
  return svt_av1_enc_send_picture(handle_, &input);
}

int SvtAv1Encoder::Init(const EncoderConfig& config) {
  const uint64_t aligned = AlignResolution(config.width, config.height);
  if (aligned == 0) return -1;
  width_ = static_cast<int32_t>(PackedWidth(aligned));
  height_ = static_cast<int32_t>(PackedHeight(aligned));
  max_bitrate_bps_ = config.max_bitrate;
  // The start rate may not exceed the maximum, which also keeps the headroom in Reconfigure from
  // going negative.
  target_bitrate_bps_ = std::min(config.start_bitrate, config.max_bitrate);
  frame_rate_ = config.frame_rate;
  level_ = config.level;
  max_luma_sample_rate_ = config.max_luma_sample_rate;
  key_frame_interval_ = config.key_frame_interval;
  max_payload_size_ = config.max_payload_size;
  content_type_ = config.content_type;
  degradation_preference_ = config.degradation_preference;
  return Reconfigure(width_, height_);
}

int SvtAv1Encoder::Reconfigure(int32_t width, int32_t height) { return Reconfigure(width, height, nullptr); }

int SvtAv1Encoder::Reconfigure(int32_t width, int32_t height, const VideoEncodeCallback& drain) {
  // The old instance is closed before width_ and height_ change below, because Deliver stamps its
  // last packets with those fields.
  CloseHandle(drain);
  std::memset(&config_, 0, sizeof(config_));
  // This call fills config_ with the library's defaults; the assignments below must follow it or
  // they would be overwritten.
  if (svt_av1_enc_init_handle(&handle_, nullptr, &config_) != EB_ErrorNone || handle_ == nullptr) {
    SV_LOG_ERROR("Fail to init svt_av1_encoder_");
    // A null handle after a failure makes the next Encode try to start again.
    handle_ = nullptr;
    return -1;
  }
  width_ = width;
  height_ = height;
  int32_t frame_rate = frame_rate_;
  if (level_ != 0) {
    const int64_t pixels = static_cast<int64_t>(width) * height;
    // The level's luma sample rate caps the frame rate: 100000000 samples per second at 1920x1080
    // (2073600 pixels) allows 48, so a configured 60 becomes 48. The result stays at 1 or more,
    // and the inner max keeps the clamp bounds in order if frame_rate_ is 0.
    const int64_t allowed = pixels > 0 ? max_luma_sample_rate_ / pixels : frame_rate_;
    frame_rate = static_cast<int32_t>(std::clamp<int64_t>(allowed, 1, std::max(1, frame_rate_)));
  }
  const bool fast = degradation_preference_ == kDegradationMaintainFrameRate ||
                    (degradation_preference_ == kDegradationBalanced && frame_rate > 60);
  config_.enc_mode = static_cast<int8_t>(fast ? 10 : 8);
  // The library starts a key frame every intra_period_length + 1 pictures;
  // -1 turns its schedule off.
  config_.intra_period_length = key_frame_interval_ >= 1 ? key_frame_interval_ - 1 : -1;
  config_.pred_structure = 1;
  config_.source_width = static_cast<uint32_t>(width);
  config_.source_height = static_cast<uint32_t>(height);
  config_.frame_rate_numerator = static_cast<uint32_t>(frame_rate);
  config_.frame_rate_denominator = 1;
  config_.encoder_bit_depth = 8;
  config_.encoder_color_format = EB_YUV420;
  config_.level = level_ != 0 ? static_cast<uint32_t>(level_) : (frame_rate <= 60 ? 52u : 0u);
  config_.rate_control_mode = 2;
  config_.target_bit_rate = static_cast<uint32_t>(target_bitrate_bps_);
  config_.max_qp_allowed = 60;
  config_.min_qp_allowed = 10;
  config_.over_shoot_pct = 0;
  if (target_bitrate_bps_ > 0 && target_bitrate_bps_ < max_bitrate_bps_) {
    // Headroom is the gap to the maximum in percent of the target: 4000000 under 5000000 gives 25,
    // while 1000000 under 5000000 gives 400 and is cut to 50. The 64-bit arithmetic keeps the
    // multiplication by 100 from overflowing.
    const int64_t headroom = (static_cast<int64_t>(max_bitrate_bps_) - target_bitrate_bps_) * 100 / target_bitrate_bps_;
    config_.over_shoot_pct = static_cast<uint32_t>(std::min<int64_t>(50, headroom));
  }
  config_.screen_content_mode = content_type_ == kContentTypeScreen ? 1 : 0;
  if (const EbErrorType ret = svt_av1_enc_set_parameter(handle_, &config_); ret != EB_ErrorNone) {
    SV_LOG_ERROR("svt_av1_enc_set_parameter failed, return {}", static_cast<int>(ret));
    svt_av1_enc_deinit_handle(handle_);
    handle_ = nullptr;
    return -1;
  }
  if (const EbErrorType ret = svt_av1_enc_init(handle_); ret != EB_ErrorNone) {
    SV_LOG_ERROR("svt_av1_enc_init failed, return {}", static_cast<int>(ret));
    svt_av1_enc_deinit_handle(handle_);
    handle_ = nullptr;
    return -1;
  }
  // The new instance already runs at the target rate, so Encode sees no rate change due. With the
  // key flag set and sent_count_ at 0, it also sees no reason to restart a second time for the
  // same frame.
  applied_bitrate_bps_ = target_bitrate_bps_;
  pending_key_frame_ = true;
  sent_count_ = 0;
  taken_count_ = 0;
  return 0;
}

int SvtAv1Encoder::ResetEncodeResolution(int32_t width, int32_t height) {
  return ResetEncodeResolution(width, height, nullptr);
}

int SvtAv1Encoder::ResetEncodeResolution(int32_t width, int32_t height, const VideoEncodeCallback& drain) {
  SV_LOG_INFO("Reset encode resolution from [{}x{}] to [{}x{}]]", width_, height_, width, height);
  return Reconfigure(width, height, drain);
}

void SvtAv1Encoder::Deliver(const EbBufferHeaderType& packet, const VideoEncodeCallback& callback) {
  // Empty packets and a missing callback end here; releasing the packet remains the caller's job
  // in every case.
  if (packet.n_filled_len == 0 || !callback) return;
  EncodedFrame encoded;
  encoded.SetPayload(packet.p_buffer, packet.n_filled_len);
  encoded.width = encoded.encoded_width = width_;
  encoded.height = encoded.encoded_height = height_;
  encoded.frame_type = packet.pic_type == EB_AV1_KEY_PICTURE ? kKeyFrameType : kDeltaFrameType;
  // The packet may belong to an earlier picture: it carries that picture's capture time.
  encoded.capture_time_us = packet.pts;
  encoded.encode_time_us = clock_->CurrentTimeUs();
  encoded.qp = static_cast<int32_t>(packet.qp);
  encoded.qp_min = 0;
  encoded.qp_max = 63;
  encoded.qp_valid = true;
  callback(encoded);
}

int SvtAv1Encoder::Encode(RawFrame& frame, VideoEncodeCallback callback) {
  const uint64_t pixels = static_cast<uint64_t>(frame.width) * frame.height;
  const uint64_t bytes = pixels * 3 / 2;
  // Sides must be even because chroma is halved both ways, and the byte count must fit the 32-bit
  // lengths in SendPicture. At 1280x720 a frame needs 1382400 bytes, and both the buffer and the
  // stated size must cover them.
  if (frame.buffer.data() == nullptr || frame.width == 0 || frame.height == 0 || (frame.width & 1) != 0 ||
      (frame.height & 1) != 0 || bytes >= (uint64_t{1} << 32) || frame.buffer.size() < bytes || frame.size < bytes) {
    return -1;
  }
  // Holds u and v one after the other, pixels / 4 bytes each, and only grows, so a smaller frame
  // reuses the memory.
  if (chroma_.size() < pixels / 2) chroma_.resize(pixels / 2);
  const int32_t width = static_cast<int32_t>(frame.width);
  const int32_t height = static_cast<int32_t>(frame.height);
  if (handle_ == nullptr || width != width_ || height != height_) {
    // Init aligns the size it is given, but a frame whose size is not already aligned is refused
    // here, before the running instance is closed.
    if (AlignResolution(width, height) != PackResolution(frame.width, frame.height)) return -1;
    if (ResetEncodeResolution(width, height, callback) != 0) return -1;
  }
  const uint8_t* luma = frame.buffer.data();
  uint8_t* u = chroma_.data();
  uint8_t* v = u + pixels / 4;
  libyuv::SplitUVPlane(luma + pixels, width, u, width / 2, v, width / 2, width / 2, height / 2);

  const int64_t now_ms = clock_->CurrentTimeMs();
  const bool want_key = pending_key_frame_ ||
                        (key_frame_interval_ >= 1 && sent_count_ % static_cast<uint64_t>(key_frame_interval_) == 0);
  // A new rate waits until 2000 ms after the last key frame, since applying it costs another one,
  // unless a key frame is due anyway. A change made 500 ms after a key frame thus waits about 1500
  // ms.
  bool rate_due = target_bitrate_bps_ != applied_bitrate_bps_ &&
                  (want_key || now_ms - last_key_frame_ms_ >= kRateChangeSpacingMs);
  // This library version has no per-picture rate-change event, and in low
  // delay it refuses forced key pictures: a new instance carries the rate,
  // and its first picture is the key frame.
  if (rate_due || (pending_key_frame_ && sent_count_ > 0)) {
    if (Reconfigure(width, height, callback) != 0) return -1;
  }
  // Uses the values worked out before the restart, since Reconfigure has by now made the applied
  // rate equal to the target.
  const bool send_key = want_key || rate_due;

  if (SendPicture(luma, u, v, frame.capture_time_us, send_key) != EB_ErrorNone) {
    SV_LOG_ERROR("Failed to send picture");
    return -1;
  }
  if (send_key) {
    applied_bitrate_bps_ = target_bitrate_bps_;
    last_key_frame_ms_ = now_ms;
  }
  // Counting comes before TakeReadyPackets, whose loop stops at sent_count_; otherwise this
  // picture's packet could not be taken in this call. A failed send returns earlier and leaves a
  // pending key frame pending.
  ++sent_count_;
  pending_key_frame_ = false;

  // Earlier pictures may have finished meanwhile: all of them go out now,
  // not one per call behind the source.
  if (TakeReadyPackets(callback) < 0) {
    SV_LOG_ERROR("Failed to get packet");
    return -1;
  }
  return 0;
}

int SvtAv1Encoder::TakeReadyPackets(const VideoEncodeCallback& callback) {
  int taken = 0;
  // The library has no packet beyond one per picture sent; the bound keeps
  // this loop finite whatever it answers.
  while (handle_ != nullptr && taken_count_ < sent_count_) {
    EbBufferHeaderType* packet = nullptr;
    const EbErrorType status = svt_av1_enc_get_packet(handle_, &packet, 0);
    // An empty queue is the normal end: the picture is still being encoded and a later call
    // collects it.
    if (status == EB_NoErrorEmptyQueue) break;
    if (status != EB_ErrorNone || packet == nullptr) return -1;
    ++taken_count_;
    ++taken;
    Deliver(*packet, callback);
    svt_av1_enc_release_out_buffer(&packet);
  }
  return taken;
}

int SvtAv1Encoder::RequestKeyFrame() {
  // Several requests before the next frame merge into one key frame.
  pending_key_frame_ = true;
  return 0;
}

// Needs a running instance, so it fails after Flush until an Encode has started a new one.
int SvtAv1Encoder::SetTargetBitrate(int32_t bitrate_bps) {
  if (handle_ == nullptr || bitrate_bps < 1) return -1;
  if (bitrate_bps > max_bitrate_bps_) {
    SV_LOG_WARN("SVT-AV1 target bitrate clamped: requested={} max={}", bitrate_bps, max_bitrate_bps_);
  }
  const int32_t target = std::min(bitrate_bps, max_bitrate_bps_);
  // A refused rate leaves the earlier target in place. With a maximum of 5000000, a request for
  // 8000000 is stored as 5000000 and succeeds.
  if (target < 1 || target > 100000000) return -1;
  target_bitrate_bps_ = target;
  return 0;
}

int SvtAv1Encoder::GetEncodeResolution(int32_t* width, int32_t* height) {
  // Either pointer may be null. After Init this is the aligned size, which can differ from the one
  // asked for, and it changes when Encode accepts a frame of another size.
  if (width != nullptr) *width = width_;
  if (height != nullptr) *height = height_;
  return 0;
}

}  // namespace sorvane
