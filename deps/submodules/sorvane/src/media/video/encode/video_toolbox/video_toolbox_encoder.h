#pragma once

// The hardware H.264 / H.265 encoder over the codec platform's compression
// sessions: NV12 memory frames or native pixel buffers in, Annex-B out
// (parameter sets in front of every key frame). Sessions are keyed by
// generations so output of a reset session never reaches the caller, and the
// largest size the platform accepts is searched for.

#include <memory>
#include <string>

#include "media/media_codec.h"
#include "media/video/video_codec_platform.h"

namespace sorvane {

class VideoToolboxEncoder : public MediaCodec {
 public:
  VideoToolboxEncoder(std::shared_ptr<SystemClock> clock, VideoCodecType codec,
                      std::shared_ptr<vt::VideoCodecPlatform> platform);
  ~VideoToolboxEncoder() override;

  using MediaCodec::Encode;
  using MediaCodec::Init;
  int Init(const EncoderConfig& config) override;
  // 0, -1, or -2 when the platform refused the frame.
  int Encode(RawFrame& frame, VideoEncodeCallback callback) override;
  int RequestKeyFrame() override;
  int SetTargetBitrate(int32_t bitrate_bps) override;
  int SetFrameRate(int32_t frame_rate) override;
  std::function<int()> MakeFrameRateUpdater(int32_t frame_rate) override;
  bool SupportsEncodingSpeedPriority() const override;
  bool SupportsNativeFormat(uint32_t format) const override;
  bool ScaleNativeFrame(RawFrame& frame, uint32_t width, uint32_t height) override;
  int SetPrioritizeEncodingSpeedOverQuality(bool prioritize) override;
  int GetEncodeResolution(int32_t* width, int32_t* height) override;
  uint64_t AlignResolution(int32_t width, int32_t height) const override;
  std::string EncoderName() const override;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Whether the platform has a hardware HEVC encoder (asked at 1920 x 1080).
bool IsHevcHardwareEncoderAvailable(vt::VideoCodecPlatform& platform);

}  // namespace sorvane
