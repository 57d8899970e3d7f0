/*
 * Chooses an encoder by codec and hardware switch, initialises it and, where that can help, tries
 * once more with hardware off. CreateVideoEncoder makes the object, TryInitEncoder passes it on if
 * its Init succeeded, and CreateAndInitVideoEncoder joins the two. A null result means no usable
 * encoder.
 */
#include "media/video/encode/video_encoder_factory.h"

#include "common/logger.h"
#include "media/video/codec_init_guard.h"
#include "media/video/encode/avt/svt_av1_encoder.h"
#include "media/video/encode/openh264/openh264_encoder.h"
#include "media/video/hardware_video_codecs.h"

namespace sorvane {

// H.265 has no software encoder here, so it yields null without hardware. AV1 uses software
// whatever the switch says, and H.264 follows the switch.
std::unique_ptr<MediaCodec> CreateVideoEncoder(std::shared_ptr<SystemClock> clock, bool hardware_allowed,
                                               VideoCodecType codec) {
  if (codec == kVideoCodecH265) {
    if (!hardware_allowed || !CurrentHardwareVideoCodecs().IsHevcEncoderAvailable()) return nullptr;
    return CurrentHardwareVideoCodecs().MakeEncoder(std::move(clock), codec);
  }
  if (codec == kVideoCodecAv1) {
    SV_LOG_INFO("Using the SVT-AV1 software encoder");
    return std::make_unique<SvtAv1Encoder>(std::move(clock));
  }
  if (codec == kVideoCodecH264) {
    if (hardware_allowed) return CurrentHardwareVideoCodecs().MakeEncoder(std::move(clock), codec);
    SV_LOG_INFO("Hardware H.264 encoding disabled; using the OpenH264 encoder");
    return std::make_unique<OpenH264Encoder>(std::move(clock));
  }
  SV_LOG_ERROR("Unsupported video codec type [{}]", static_cast<int>(codec));
  return nullptr;
}

std::unique_ptr<MediaCodec> TryInitEncoder(std::unique_ptr<MediaCodec>& encoder, const EncoderConfig& config) {
  return InitCodecGuarded(
      encoder, "Encoder", [](const MediaCodec& codec) { return codec.EncoderName(); },
      [&config](MediaCodec& codec) { return codec.Init(config); });
}

std::unique_ptr<MediaCodec> CreateAndInitVideoEncoder(std::shared_ptr<SystemClock> clock, const EncoderConfig& config,
                                                      bool hardware_allowed, VideoCodecType codec) {
  // The clock is copied, not moved, because the second attempt may need it.
  std::unique_ptr<MediaCodec> chosen = CreateVideoEncoder(clock, hardware_allowed, codec);
  if (std::unique_ptr<MediaCodec> ready = TryInitEncoder(chosen, config)) return ready;
  // With hardware already off a second try would build the same encoder, and H.265 has nothing to
  // fall back to.
  if (!hardware_allowed || codec == kVideoCodecH265) return nullptr;
  std::unique_ptr<MediaCodec> software = CreateVideoEncoder(std::move(clock), false, codec);
  return TryInitEncoder(software, config);
}

// H.265 is the one codec for which the platform is asked.
bool HasHardwareVideoEncoder(VideoCodecType codec) {
  if (codec == kVideoCodecH264) return true;
  if (codec == kVideoCodecH265) return CurrentHardwareVideoCodecs().IsHevcEncoderAvailable();
  return false;
}

}  // namespace sorvane
