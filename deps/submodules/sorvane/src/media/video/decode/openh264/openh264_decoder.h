#pragma once

// Software H.264 decoder over OpenH264: one Annex-B access unit per call,
// NV12 out tagged with the stream's colour description.

#include <wels/codec_api.h>

#include <memory>
#include <optional>

#include "media/media_codec.h"
#include "media/video/h264/h264_bitstream_parser.h"

namespace sorvane {

class OpenH264Decoder : public MediaCodec {
 public:
  explicit OpenH264Decoder(std::shared_ptr<SystemClock> clock);
  ~OpenH264Decoder() override;

  using MediaCodec::Decode;
  using MediaCodec::Init;
  int Init() override;
  int Decode(std::unique_ptr<ReceivedFrame> frame, VideoDecodeCallback callback) override;
  std::string DecoderName() const override { return "OpenH264 (H.264)"; }

 private:
  struct EngineDeleter {
    void operator()(ISVCDecoder* engine) const;
  };

  std::shared_ptr<SystemClock> clock_;
  std::unique_ptr<ISVCDecoder, EngineDeleter> engine_;
  std::optional<H264SpsSummary> sps_;
  int32_t width_ = 1280;
  int32_t height_ = 720;
  uint64_t nv12_bytes_ = 1280 * 720 * 3 / 2;
  uint8_t* planes_[3] = {nullptr, nullptr, nullptr};
  std::unique_ptr<DecodedFrame> output_;
};

}  // namespace sorvane
