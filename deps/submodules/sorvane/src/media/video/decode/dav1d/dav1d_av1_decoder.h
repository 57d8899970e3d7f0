#pragma once

// Software AV1 decoder over dav1d: one temporal unit per call, NV12 out
// tagged with the sequence header's colour description.

#include <dav1d/dav1d.h>

#include <cstdint>
#include <deque>
#include <memory>

#include "media/media_codec.h"
#include "media/video/striped_nv12_conversion.h"

namespace sorvane {

class Dav1dAv1Decoder : public MediaCodec {
 public:
  // Units dav1d refused (try-again) wait for it; past this many bytes the
  // backlog is dropped and decoding starts over at the next key frame.
  static constexpr uint64_t kMaxPendingBytes = 64 << 20;

  explicit Dav1dAv1Decoder(std::shared_ptr<SystemClock> clock, uint64_t max_pending_bytes = kMaxPendingBytes);
  ~Dav1dAv1Decoder() override;

  using MediaCodec::Decode;
  using MediaCodec::Init;
  int Init() override;
  // 0 with a picture delivered, -2 when the unit was taken but no picture is
  // ready yet, -1 on failure.
  int Decode(std::unique_ptr<ReceivedFrame> frame, VideoDecodeCallback callback) override;
  std::string DecoderName() const override { return "Dav1d (AV1)"; }

  // Bytes dav1d has not taken yet; they go in ahead of the next unit.
  uint64_t pending_bytes() const { return pending_bytes_; }

 private:
  struct Timing {
    int64_t receive_time_us;
    int64_t timestamp;
  };

  // 0 with a picture delivered, -2 without one, -1 on failure.
  int DeliverPicture(const Timing& timing, const VideoDecodeCallback& callback);
  // Sends the queued units in order, taking pictures out while dav1d answers
  // try-again; what it still refuses stays queued. -1 on failure.
  int SendPending(const Timing& timing, const VideoDecodeCallback& callback, bool* delivered);
  void DropPending();

  std::shared_ptr<SystemClock> clock_;
  const uint64_t max_pending_bytes_;
  Dav1dContext* context_ = nullptr;
  // Each unit owns its received frame: dav1d may keep reading it after Decode
  // returns (a unit that holds several frames), so it is freed by dav1d's
  // release of the last reference.
  std::deque<Dav1dData> pending_;
  uint64_t pending_bytes_ = 0;
  std::unique_ptr<DecodedFrame> output_;
  // Made at the first large picture and kept.
  std::unique_ptr<StripeWorkers> stripe_workers_;
};

}  // namespace sorvane
