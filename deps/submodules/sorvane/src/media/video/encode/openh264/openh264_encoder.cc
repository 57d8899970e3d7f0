/*
 * Encodes NV12 pictures to H.264 with OpenH264 on the caller's thread. Init stores the settings
 * and creates the engine, and has to succeed before Encode, which splits the chroma, submits the
 * picture and runs the callback before it returns. A frame of another size makes Encode set the
 * same engine up again through ResetEncodeResolution. The settings live in members as well as in
 * params_, because InitEncoderParams rebuilds params_ from them each time.
 */
#include "media/video/encode/openh264/openh264_encoder.h"

#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "common/logger.h"
#include "common/system_clock.h"

namespace sorvane {

// Also runs for an engine whose InitializeExt failed, and for the old engine when Init is called a
// second time.
void OpenH264Encoder::EngineDeleter::operator()(ISVCEncoder* engine) const {
  engine->Uninitialize();
  WelsDestroySVCEncoder(engine);
}

OpenH264Encoder::OpenH264Encoder(std::shared_ptr<SystemClock> clock) : clock_(std::move(clock)) {}

OpenH264Encoder::~OpenH264Encoder() = default;

// Reads the stored settings, so Init has to assign them before this call. Fields not set here keep
// the library's defaults.
int OpenH264Encoder::InitEncoderParams(int32_t width, int32_t height) {
  if (engine_->GetDefaultParams(&params_) != 0) return -1;
  params_.iUsageType = content_type_ == kContentTypeScreen ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
  params_.iPicWidth = width;
  params_.iPicHeight = height;
  params_.iTargetBitrate = target_bitrate_bps_;
  params_.iRCMode = RC_BITRATE_MODE;
  params_.fMaxFrameRate = static_cast<float>(frame_rate_);
  params_.iMaxBitrate = 0;
  if (screen_tuning_) params_.bEnableAdaptiveQuant = false;
  // Keeping the frame rate means cheaper encoding and no skipped pictures. Otherwise the rate
  // control may skip a picture, which Encode then reports as success without calling back.
  const bool keep_frame_rate = degradation_preference_ == kDegradationMaintainFrameRate;
  params_.iComplexityMode = keep_frame_rate ? LOW_COMPLEXITY : MEDIUM_COMPLEXITY;
  params_.bEnableFrameSkip = !keep_frame_rate;
  params_.uiIntraPeriod = static_cast<unsigned int>(key_frame_interval_);
  params_.eSpsPpsIdStrategy = SPS_LISTING;
  params_.iMaxQp = 34;
  params_.iMinQp = 18;
  params_.uiMaxNalSize = static_cast<unsigned int>(max_payload_size_);
  // Half the hardware threads, at most 8: 12 give 6 and 32 give 8. With one thread, or an unknown
  // count, the result is 0, which lets the library choose.
  params_.iMultipleThreadIdc = static_cast<unsigned short>(std::min(8u, std::thread::hardware_concurrency() / 2));
  SSpatialLayerConfig& layer = params_.sSpatialLayers[0];
  layer.iVideoWidth = width;
  layer.iVideoHeight = height;
  layer.fFrameRate = static_cast<float>(frame_rate_);
  layer.iSpatialBitrate = target_bitrate_bps_;
  layer.iMaxSpatialBitrate = 0;
  // Above 60 frames per second the level is left for the library to work out.
  layer.uiLevelIdc = frame_rate_ <= 60 ? LEVEL_5_2 : LEVEL_UNKNOWN;
  layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  // With a fixed slice count, 0 lets the library derive the number from the processor cores.
  layer.sSliceArgument.uiSliceNum = 0;
  return 0;
}

int OpenH264Encoder::Init(const EncoderConfig& config) {
  // A result of 0 means there is no usable size. The aligned size may differ from the configured
  // one; frames of another size are handled later by Encode.
  const uint64_t aligned = AlignResolution(config.width, config.height);
  if (aligned == 0) return -1;
  width_ = static_cast<int32_t>(PackedWidth(aligned));
  height_ = static_cast<int32_t>(PackedHeight(aligned));
  key_frame_interval_ = config.key_frame_interval;
  max_bitrate_bps_ = config.max_bitrate;
  target_bitrate_bps_ = std::min(config.max_bitrate, config.target_bitrate);
  max_payload_size_ = config.max_payload_size;
  frame_rate_ = config.frame_rate;
  screen_tuning_ = config.content_type == kContentTypeScreen && config.realtime_screen_tuning;
  content_type_ = config.content_type;
  degradation_preference_ = config.degradation_preference;

  ISVCEncoder* raw = nullptr;
  if (WelsCreateSVCEncoder(&raw) != 0 || raw == nullptr) {
    SV_LOG_ERROR("Failed to create OpenH264 encoder");
    return -1;
  }
  engine_.reset(raw);
  int trace_level = WELS_LOG_QUIET;
  // A failure here costs nothing but log noise, so it does not stop Init, unlike a failed data
  // format below.
  if (engine_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace_level) != 0) {
    SV_LOG_ERROR("Failed to set encoder trace level");
  }
  if (InitEncoderParams(width_, height_) != 0 || engine_->InitializeExt(&params_) != 0) {
    SV_LOG_ERROR("Failed to initialize OpenH264 encoder");
    return -1;
  }
  int format = videoFormatI420;
  if (engine_->SetOption(ENCODER_OPTION_DATAFORMAT, &format) != 0) {
    SV_LOG_ERROR("Failed to set encoder data format");
    return -1;
  }
  return 0;
}

// Refuses a size the alignment would change instead of adjusting it, because the planes Encode
// passes on have exactly the frame's size.
int OpenH264Encoder::ResetEncodeResolution(int32_t width, int32_t height) {
  if (AlignResolution(width, height) != PackResolution(static_cast<uint32_t>(width), static_cast<uint32_t>(height))) {
    return -1;
  }
  if (!engine_) {
    SV_LOG_ERROR("Invalid openh264 encoder");
    return -1;
  }
  engine_->Uninitialize();
  // Until the reset succeeds the size is 0 x 0, which matches no frame Encode accepts, so after a
  // failure the next frame tries the reset again.
  width_ = 0;
  height_ = 0;
  if (InitEncoderParams(width, height) != 0) {
    SV_LOG_ERROR("Reset encoder params [{}x{}] failed", width, height);
    return -1;
  }
  if (engine_->InitializeExt(&params_) != 0) {
    SV_LOG_ERROR("Reset encoder resolution [{}x{}] failed", width, height);
    return -1;
  }
  int format = videoFormatI420;
  engine_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  width_ = width;
  height_ = height;
  // Makes the next picture number 0, which Encode turns into an IDR picture.
  frame_counter_ = 0;
  return 0;
}

// Returns 0 also when no packet comes out: the picture was skipped, the output was empty or there
// is no callback. The callback's own result is ignored.
int OpenH264Encoder::Encode(RawFrame& frame, VideoEncodeCallback callback) {
  if (!engine_) {
    SV_LOG_ERROR("Invalid openh264 encoder");
    return -1;
  }
  const uint64_t pixels = static_cast<uint64_t>(frame.width) * frame.height;
  // One byte of luma per pixel plus half as much interleaved chroma: 1920 x 1080 has 2073600
  // pixels and needs 3110400 bytes.
  const uint64_t nv12_bytes = pixels * 3 / 2;
  // Never read past the caller's buffer.
  if (frame.width == 0 || frame.height == 0 || frame.buffer.data() == nullptr || frame.buffer.size() < nv12_bytes) {
    return -1;
  }
  // The encoder reads the caller's luma plane in place; only the chroma is
  // split into planes of its own.
  if (chroma_.size() < pixels / 2) chroma_.resize(pixels / 2);
  if (output_.empty()) output_.resize(std::max<uint64_t>(frame.size, 1024));
  const int32_t width = static_cast<int32_t>(frame.width);
  const int32_t height = static_cast<int32_t>(frame.height);
  if (width != width_ || height != height_) {
    if (ResetEncodeResolution(width, height) != 0) {
      SV_LOG_ERROR("Failed to reset encoder resolution to {}x{}", width, height);
      return -1;
    }
  }
  const uint8_t* src = frame.buffer.data();
  uint8_t* u = chroma_.data();
  // Each chroma plane has a quarter of the pixels: at 1280 x 720, U takes bytes 0 to 230399 and V
  // starts at 230400.
  uint8_t* v = u + pixels / 4;
  libyuv::SplitUVPlane(src + pixels, width, u, width / 2, v, width / 2, width / 2, height / 2);

  const uint32_t taken = frame_counter_++;
  // An interval of 0 asks for an IDR picture at the start and no periodic ones after it. With
  // 3000, pictures 0, 3000, 6000 and so on are IDR pictures.
  const bool want_idr = key_frame_interval_ == 0 ? taken == 0 : taken % static_cast<uint32_t>(key_frame_interval_) == 0;
  if (want_idr && engine_->ForceIntraFrame(true, -1) != 0) {
    SV_LOG_ERROR("Failed to request OpenH264 IDR frame");
    return -1;
  }
  picture_ = SSourcePicture{};
  picture_.iColorFormat = videoFormatI420;
  picture_.iStride[0] = width_;
  picture_.iStride[1] = width_ / 2;
  picture_.iStride[2] = width_ / 2;
  // Read only: the encoder copies its source into pictures of its own.
  picture_.pData[0] = const_cast<uint8_t*>(src);
  picture_.pData[1] = u;
  picture_.pData[2] = v;
  picture_.iPicWidth = width_;
  picture_.iPicHeight = height_;
  // OpenH264 counts in milliseconds, so 1033333 becomes 1033. The packet below takes its time from
  // the frame and keeps the microseconds.
  picture_.uiTimeStamp = frame.capture_time_us / 1000;
  SFrameBSInfo info;
  std::memset(&info, 0, sizeof(info));
  const int result = engine_->EncodeFrame(&picture_, &info);
  if (result != 0) {
    SV_LOG_ERROR("OpenH264 frame encoding failed, EncodeFrame returned {}", result);
    return -1;
  }
  if (info.eFrameType == videoFrameTypeSkip) return 0;
  uint64_t total = 0;
  for (int layer = 0; layer < info.iLayerNum; ++layer) {
    const SLayerBSInfo& bs = info.sLayerInfo[layer];
    for (int nal = 0; nal < bs.iNalCount; ++nal) total += static_cast<uint64_t>(bs.pNalLengthInByte[nal]);
  }
  if (total == 0) return 0;
  if (output_.size() < total) output_.assign(total, 0);
  uint64_t offset = 0;
  for (int layer = 0; layer < info.iLayerNum; ++layer) {
    const SLayerBSInfo& bs = info.sLayerInfo[layer];
    uint64_t layer_bytes = 0;
    for (int nal = 0; nal < bs.iNalCount; ++nal) layer_bytes += static_cast<uint64_t>(bs.pNalLengthInByte[nal]);
    // The NAL units of a layer lie one after another in its buffer, start codes included, so one
    // copy of their summed length takes them all.
    std::memcpy(output_.data() + offset, bs.pBsBuf, layer_bytes);
    offset += layer_bytes;
  }
  SEncoderStatistics stats;
  std::memset(&stats, 0, sizeof(stats));
  const bool have_stats = engine_->GetOption(ENCODER_OPTION_GET_STATISTICS, &stats) == 0;
  if (!callback) return 0;
  EncodedFrame encoded;
  encoded.SetPayload(output_.data(), total);
  encoded.width = encoded.encoded_width = picture_.iPicWidth;
  encoded.height = encoded.encoded_height = picture_.iPicHeight;
  encoded.frame_type =
      (info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI) ? kKeyFrameType : kDeltaFrameType;
  encoded.capture_time_us = frame.capture_time_us;
  encoded.encode_time_us = clock_->CurrentTimeUs();
  if (have_stats) {
    encoded.qp = static_cast<int32_t>(stats.uiAverageFrameQP);
    // The H.264 scale for QP, not the narrower 18 to 34 the engine is limited to.
    encoded.qp_min = 0;
    encoded.qp_max = 51;
    encoded.qp_valid = true;
  }
  callback(encoded);
  return 0;
}

int OpenH264Encoder::RequestKeyFrame() {
  // Nothing needs asking without an engine, since the first picture after Init is an IDR picture
  // by its number.
  if (!engine_) return 0;
  return engine_->ForceIntraFrame(true, -1);
}

int OpenH264Encoder::SetTargetBitrate(int32_t bitrate_bps) {
  if (bitrate_bps < 1 || !engine_) return -1;
  // Requests above the configured maximum are lowered to it and still succeed: 5000000 with a
  // maximum of 3000000 sets 3000000.
  const int32_t target = std::min(bitrate_bps, max_bitrate_bps_);
  if (bitrate_bps > max_bitrate_bps_) {
    SV_LOG_WARN("OpenH264 target bitrate clamped: requested={} max={}", bitrate_bps, max_bitrate_bps_);
  }
  SBitrateInfo info{};
  info.iLayer = SPATIAL_LAYER_ALL;
  info.iBitrate = target;
  const int result = engine_->SetOption(ENCODER_OPTION_BITRATE, &info);
  if (result != 0) {
    SV_LOG_ERROR("Failed to set OpenH264 target bitrate: {}", target);
    return result;
  }
  // Stored once the engine has accepted it, so that a later resolution reset starts with the same
  // rate.
  target_bitrate_bps_ = target;
  params_.iTargetBitrate = target;
  params_.sSpatialLayers[0].iSpatialBitrate = target;
  return 0;
}

int OpenH264Encoder::SetFrameRate(int32_t frame_rate) {
  if (frame_rate < 1 || frame_rate > 160 || !engine_) return -1;
  // An unchanged rate succeeds without touching the engine.
  if (frame_rate == frame_rate_) return 0;
  float value = static_cast<float>(frame_rate);
  const int result = engine_->SetOption(ENCODER_OPTION_FRAME_RATE, &value);
  if (result != 0) return result;
  frame_rate_ = frame_rate;
  params_.fMaxFrameRate = value;
  params_.sSpatialLayers[0].fFrameRate = value;
  return 0;
}

// An empty function means the rate is out of range or there is no engine. The returned one
// captures this, so it must not be called after the encoder is gone.
std::function<int()> OpenH264Encoder::MakeFrameRateUpdater(int32_t frame_rate) {
  if (frame_rate < 1 || frame_rate > 160 || !engine_) return {};
  return [this, frame_rate] { return SetFrameRate(frame_rate); };
}

int OpenH264Encoder::GetEncodeResolution(int32_t* width, int32_t* height) {
  // Fails until a picture has been taken since the last resolution reset.
  if (frame_counter_ == 0) return -1;
  if (width != nullptr) *width = width_;
  if (height != nullptr) *height = height_;
  return 0;
}

}  // namespace sorvane
