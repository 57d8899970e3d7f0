/*
 * Wraps one OpenH264 engine behind the MediaCodec interface and keeps the settings needed to set
 * it up again at another size. Init creates the engine, Encode feeds it, and the setters change
 * the engine and the stored settings together.
 */
#pragma once

// Software H.264 encoder over OpenH264: NV12 in, Annex-B access units out.

#include <wels/codec_api.h>

#include <memory>
#include <vector>

#include "media/media_codec.h"

namespace sorvane {

// Has no lock of its own, so the caller must keep calls from overlapping.
class OpenH264Encoder : public MediaCodec {
 public:
  explicit OpenH264Encoder(std::shared_ptr<SystemClock> clock);
  ~OpenH264Encoder() override;

  using MediaCodec::Encode;
  using MediaCodec::Init;
  int Init(const EncoderConfig& config) override;
  int Encode(RawFrame& frame, VideoEncodeCallback callback) override;
  int RequestKeyFrame() override;
  int SetTargetBitrate(int32_t bitrate_bps) override;
  int SetFrameRate(int32_t frame_rate) override;
  std::function<int()> MakeFrameRateUpdater(int32_t frame_rate) override;
  int GetEncodeResolution(int32_t* width, int32_t* height) override;
  uint64_t MaxResolution() const override { return PackResolution(8688, 8688); }
  std::string EncoderName() const override { return "OpenH264 (H.264)"; }

  // Keeps the engine object but restarts it; the next picture is an IDR picture.
  int ResetEncodeResolution(int32_t width, int32_t height);

  // The parameters last handed to the engine, for inspection.
  const SEncParamExt& params() const { return params_; }

 private:
  int InitEncoderParams(int32_t width, int32_t height);

  struct EngineDeleter {
    void operator()(ISVCEncoder* engine) const;
  };

  std::shared_ptr<SystemClock> clock_;
  std::unique_ptr<ISVCEncoder, EngineDeleter> engine_;
  // Both sides are 0 after a failed reset, so the next frame tries again.
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t key_frame_interval_ = 3000;
  int32_t target_bitrate_bps_ = 0;
  int32_t max_bitrate_bps_ = 0;
  int32_t max_payload_size_ = 1150;
  int32_t frame_rate_ = 60;
  bool screen_tuning_ = false;
  uint8_t content_type_ = kContentTypeScreen;
  uint8_t degradation_preference_ = kDegradationMaintainResolution;
  // Pictures taken since the last reset; decides when an IDR picture is due.
  uint32_t frame_counter_ = 0;
  SEncParamExt params_{};
  SSourcePicture picture_{};
  std::vector<uint8_t> chroma_;  // U then V planes, split from the caller's NV12
  std::vector<uint8_t> output_;
};

}  // namespace sorvane
