#pragma once

// The AV1 encoder: SVT-AV1 in a low-delay constant-bitrate set-up for live
// screen and camera streams. NV12 in, one temporal unit per EncodedFrame out.

#include <svt-av1/EbSvtAv1Enc.h>

#include <memory>
#include <vector>

#include "media/media_codec.h"

namespace sorvane {

class SvtAv1Encoder : public MediaCodec {
 public:
  explicit SvtAv1Encoder(std::shared_ptr<SystemClock> clock);
  ~SvtAv1Encoder() override;

  using MediaCodec::Encode;
  using MediaCodec::Init;
  int Init(const EncoderConfig& config) override;
  int Encode(RawFrame& frame, VideoEncodeCallback callback) override;
  int RequestKeyFrame() override;
  int SetTargetBitrate(int32_t bitrate_bps) override;
  int GetEncodeResolution(int32_t* width, int32_t* height) override;
  uint64_t MaxResolution() const override { return PackResolution(8192, 4352); }
  std::string EncoderName() const override { return "SVT-AV1 (AV1)"; }

  int ResetEncodeResolution(int32_t width, int32_t height);
  // Ends the stream and delivers every picture still in flight; the next
  // Encode starts a new instance with a key frame.
  void Flush(const VideoEncodeCallback& callback) { CloseHandle(callback); }
  int Reconfigure(int32_t width, int32_t height);

  // The configuration last handed to the library, for inspection.
  const EbSvtAv1EncConfiguration& config() const { return config_; }
  int32_t applied_bitrate_bps() const { return applied_bitrate_bps_; }

  static constexpr int64_t kRateChangeSpacingMs = 2000;

 private:
  // Ends the stream; with a callback, pictures still in flight are delivered first.
  void CloseHandle(const VideoEncodeCallback& drain);
  int Reconfigure(int32_t width, int32_t height, const VideoEncodeCallback& drain);
  int ResetEncodeResolution(int32_t width, int32_t height, const VideoEncodeCallback& drain);
  EbErrorType SendPicture(const uint8_t* luma, uint8_t* u, uint8_t* v, int64_t pts, bool key);
  void Deliver(const EbBufferHeaderType& packet, const VideoEncodeCallback& callback);
  // Delivers every packet the library has ready, without waiting: their
  // number, or -1 when it failed.
  int TakeReadyPackets(const VideoEncodeCallback& callback);

  std::shared_ptr<SystemClock> clock_;
  EbComponentType* handle_ = nullptr;
  EbSvtAv1EncConfiguration config_{};
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t key_frame_interval_ = 3000;
  int32_t target_bitrate_bps_ = 0;
  int32_t applied_bitrate_bps_ = 0;
  int64_t last_key_frame_ms_ = 0;
  int32_t max_bitrate_bps_ = 0;
  int32_t max_payload_size_ = 1150;
  int32_t frame_rate_ = 60;
  int32_t level_ = 0;
  int32_t max_luma_sample_rate_ = 0;
  uint8_t content_type_ = kContentTypeScreen;
  uint8_t degradation_preference_ = kDegradationMaintainResolution;
  bool pending_key_frame_ = false;
  uint64_t sent_count_ = 0;
  // Packets taken out for the pictures sent to this instance.
  uint64_t taken_count_ = 0;
  std::vector<uint8_t> chroma_;
};

}  // namespace sorvane
