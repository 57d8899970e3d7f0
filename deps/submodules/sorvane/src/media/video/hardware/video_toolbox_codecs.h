#pragma once

// The factories' hardware provider over a codec platform: it offers what the
// platform reports (hardware decoding per codec, an HEVC encoder) and makes
// the VideoToolbox adapters over it.

#include <memory>

#include "media/video/hardware_video_codecs.h"
#include "media/video/video_codec_platform.h"

namespace sorvane {

class VideoToolboxHardwareVideoCodecs : public HardwareVideoCodecs {
 public:
  explicit VideoToolboxHardwareVideoCodecs(std::shared_ptr<vt::VideoCodecPlatform> platform)
      : platform_(std::move(platform)) {}

  bool IsHevcEncoderAvailable() override;
  bool IsDecodeSupported(uint32_t codec_fourcc) override;
  std::unique_ptr<MediaCodec> MakeEncoder(std::shared_ptr<SystemClock> clock, VideoCodecType codec) override;
  std::unique_ptr<MediaCodec> MakeDecoder(std::shared_ptr<SystemClock> clock, VideoCodecType codec,
                                          bool native_output) override;

 private:
  const std::shared_ptr<vt::VideoCodecPlatform> platform_;
};

// The provider the program runs with: these adapters over the software-backed
// codec platform of this machine. One for the process.
HardwareVideoCodecs& PlatformHardwareVideoCodecs();

}  // namespace sorvane
