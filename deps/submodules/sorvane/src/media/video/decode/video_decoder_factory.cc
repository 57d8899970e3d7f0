/*
 * Picks a decoder for a codec, preferring hardware when it is allowed and supported, and
 * initialises it with a software fallback. CreateVideoDecoder only constructs;
 * CreateAndInitVideoDecoder also runs Init through TryInitDecoder and, if that yields nothing,
 * tries dav1d for AV1 or OpenH264 for H.264. H.265 has no software decoder here, so it ends in
 * null.
 */
#include "media/video/decode/video_decoder_factory.h"

#include "common/logger.h"
#include "media/video/codec_init_guard.h"
#include "media/video/decode/dav1d/dav1d_av1_decoder.h"
#include "media/video/decode/openh264/openh264_decoder.h"
#include "media/video/hardware_video_codecs.h"

namespace sorvane {
namespace {

// Zero stands for a codec without a code; HasHardwareVideoDecoder relies on it to skip the
// platform query.
uint32_t CodecFourCc(VideoCodecType codec) {
  switch (codec) {
    case kVideoCodecH264: return FourCc('a', 'v', 'c', '1');
    case kVideoCodecAv1: return FourCc('a', 'v', '0', '1');
    case kVideoCodecH265: return FourCc('h', 'v', 'c', '1');
    default: return 0;
  }
}

}  // namespace

std::unique_ptr<MediaCodec> CreateVideoDecoder(std::shared_ptr<SystemClock> clock, bool hardware_allowed,
                                               VideoCodecType codec, bool native_output) {
  // H.264 is left out of this test and handled at the end, where the log can say whether hardware
  // was unavailable or disabled.
  if (hardware_allowed && (codec == kVideoCodecAv1 || codec == kVideoCodecH265) &&
      CurrentHardwareVideoCodecs().IsDecodeSupported(CodecFourCc(codec))) {
    return CurrentHardwareVideoCodecs().MakeDecoder(std::move(clock), codec, native_output);
  }
  if (codec == kVideoCodecH265) return nullptr;
  if (codec == kVideoCodecAv1) return std::make_unique<Dav1dAv1Decoder>(std::move(clock));
  if (codec != kVideoCodecH264) {
    SV_LOG_ERROR("Unsupported video codec type [{}]", static_cast<int>(codec));
    return nullptr;
  }
  if (hardware_allowed && CurrentHardwareVideoCodecs().IsDecodeSupported(CodecFourCc(codec))) {
    return CurrentHardwareVideoCodecs().MakeDecoder(std::move(clock), codec, native_output);
  }
  SV_LOG_INFO("Hardware H.264 decoding {}; using the OpenH264 decoder",
              hardware_allowed ? "is unavailable" : "is disabled");
  return std::make_unique<OpenH264Decoder>(std::move(clock));
}

std::unique_ptr<MediaCodec> TryInitDecoder(std::unique_ptr<MediaCodec>& decoder) {
  return InitCodecGuarded(
      decoder, "Decoder", [](const MediaCodec& codec) { return codec.DecoderName(); },
      [](MediaCodec& codec) { return codec.Init(); });
}

std::unique_ptr<MediaCodec> CreateAndInitVideoDecoder(std::shared_ptr<SystemClock> clock, bool hardware_allowed,
                                                      VideoCodecType codec, bool native_output) {
  // The clock is copied here, not moved, because the fallbacks below still need it.
  std::unique_ptr<MediaCodec> chosen = CreateVideoDecoder(clock, hardware_allowed, codec, native_output);
  if (std::unique_ptr<MediaCodec> ready = TryInitDecoder(chosen)) return ready;
  if (hardware_allowed && codec == kVideoCodecAv1) {
    std::unique_ptr<MediaCodec> software = std::make_unique<Dav1dAv1Decoder>(std::move(clock));
    return TryInitDecoder(software);
  }
  if (hardware_allowed && codec == kVideoCodecH264) {
    // Passing false for hardware makes CreateVideoDecoder skip its hardware branches, so an H.264
    // request is sure to come back as OpenH264.
    std::unique_ptr<MediaCodec> software = CreateVideoDecoder(std::move(clock), false, codec, native_output);
    return TryInitDecoder(software);
  }
  return nullptr;
}

bool HasHardwareVideoDecoder(VideoCodecType codec) {
  const uint32_t fourcc = CodecFourCc(codec);
  // The zero test comes first so that an unknown codec never reaches the platform as code 0.
  return fourcc != 0 && CurrentHardwareVideoCodecs().IsDecodeSupported(fourcc);
}

}  // namespace sorvane
