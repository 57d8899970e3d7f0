/*
 * Answers questions about hardware support from the codec platform and builds VideoToolbox
 * adapters that share ownership of it. Encoders are made for H.264 and H.265, decoders for those
 * two and AV1, and any other codec gives null. Making an adapter does not check what the platform
 * supports; callers ask that separately.
 */
#include "media/video/hardware/video_toolbox_codecs.h"

#include "media/video/decode/video_toolbox/video_toolbox_decoder.h"
#include "media/video/encode/video_toolbox/video_toolbox_encoder.h"
#include "media/video/hardware/software_video_codec_platform.h"

namespace sorvane {

bool VideoToolboxHardwareVideoCodecs::IsHevcEncoderAvailable() { return IsHevcHardwareEncoderAvailable(*platform_); }

bool VideoToolboxHardwareVideoCodecs::IsDecodeSupported(uint32_t codec_fourcc) {
  return platform_->IsHardwareDecodeSupported(codec_fourcc);
}

std::unique_ptr<MediaCodec> VideoToolboxHardwareVideoCodecs::MakeEncoder(std::shared_ptr<SystemClock> clock,
                                                                         VideoCodecType codec) {
  if (codec != kVideoCodecH264 && codec != kVideoCodecH265) return nullptr;
  return std::make_unique<VideoToolboxEncoder>(std::move(clock), codec, platform_);
}

std::unique_ptr<MediaCodec> VideoToolboxHardwareVideoCodecs::MakeDecoder(std::shared_ptr<SystemClock> clock,
                                                                         VideoCodecType codec, bool native_output) {
  if (codec != kVideoCodecH264 && codec != kVideoCodecAv1 && codec != kVideoCodecH265) return nullptr;
  return std::make_unique<VideoToolboxDecoder>(std::move(clock), native_output, codec, platform_);
}

HardwareVideoCodecs& PlatformHardwareVideoCodecs() {
  // Built on the first call, which C++ makes thread-safe for a local static, so adapters from this
  // provider run over one platform.
  static VideoToolboxHardwareVideoCodecs provider(std::make_shared<vt::SoftwareVideoCodecPlatform>());
  return provider;
}

}  // namespace sorvane
