#pragma once

// Software AV1 decoder over dav1d: one temporal unit per call, NV12 out with
// its colour signal normalised.

#include <dav1d/dav1d.h>

#include <memory>
#include <vector>

#include "media/media_codec.h"

namespace sorvane {

class Dav1dAv1Decoder : public MediaCodec {
 public:
  explicit Dav1dAv1Decoder(std::shared_ptr<SystemClock> clock);
  ~Dav1dAv1Decoder() override;

  using MediaCodec::Decode;
  using MediaCodec::Init;
  int Init() override;
  // 0 with a picture delivered, -2 when the unit was taken but no picture is
  // ready yet, -1 on failure.
  int Decode(std::unique_ptr<ReceivedFrame> frame, VideoDecodeCallback callback) override;
  std::string DecoderName() const override { return "Dav1d (AV1)"; }

  // Bytes dav1d has not taken yet; they go in ahead of the next unit.
  size_t pending_bytes() const { return pending_.sz; }

 private:
  // 0 with a picture delivered, -2 without one, -1 on failure.
  int DeliverPicture(const ReceivedFrame& frame, const VideoDecodeCallback& callback);
  // Replaces `pending_` with an owned copy of it followed by `extra`.
  bool CopyPending(const uint8_t* extra, uint64_t extra_length);
  int SendPending(const ReceivedFrame& frame, const VideoDecodeCallback& callback, bool* delivered);

  std::shared_ptr<SystemClock> clock_;
  Dav1dContext* context_ = nullptr;
  Dav1dData pending_{};
  std::vector<uint8_t> nv12_;
  std::unique_ptr<DecodedFrame> output_;
};

}  // namespace sorvane
