#include "media/video/decode/dav1d/dav1d_av1_decoder.h"

#include <cerrno>

#include "common/logger.h"
#include "common/system_clock.h"
#include "media/video/striped_nv12_conversion.h"

namespace sorvane {
namespace {

constexpr int kTryAgain = DAV1D_ERR(EAGAIN);
constexpr int kDecoderThreads = 8;
// Bounds the send/drain exchange of one call.
constexpr int kMaxSendRounds = 64;
// Above 1080p the conversion runs in stripes on helpers kept for the
// decoder's life; dav1d's own threads are idle while it runs, so the helpers
// and the caller are as many as dav1d's threads. More stripes than threads,
// so a helper the scheduler holds back delays little.
constexpr uint64_t kStripedPixels = 1920 * 1088;
constexpr int kConversionHelpers = kDecoderThreads - 1;
constexpr int kConversionStripes = 16;

struct PictureRef {
  Dav1dPicture picture{};
  ~PictureRef() { dav1d_picture_unref(&picture); }
};

// dav1d lets go of a unit's bytes when its last reference is released.
void ReleaseReceivedFrame(const uint8_t* /*bytes*/, void* frame) {
  std::unique_ptr<ReceivedFrame> owned(static_cast<ReceivedFrame*>(frame));
}

}  // namespace

Dav1dAv1Decoder::Dav1dAv1Decoder(std::shared_ptr<SystemClock> clock, uint64_t max_pending_bytes)
    : clock_(std::move(clock)), max_pending_bytes_(max_pending_bytes) {}

Dav1dAv1Decoder::~Dav1dAv1Decoder() {
  DropPending();
  if (context_ != nullptr) dav1d_close(&context_);
}

int Dav1dAv1Decoder::Init() {
  Dav1dSettings settings;
  dav1d_default_settings(&settings);
  settings.n_threads = kDecoderThreads;
  settings.max_frame_delay = 1;
  settings.operating_point = 31;
  settings.all_layers = 0;
  settings.frame_size_limit = 268435456;
  if (context_ != nullptr) dav1d_close(&context_);
  DropPending();
  if (const int ret = dav1d_open(&context_, &settings); ret != 0) {
    SV_LOG_ERROR("Dav1d AV1 decoder open failed, error={}", ret);
    context_ = nullptr;
    return -1;
  }
  return 0;
}

void Dav1dAv1Decoder::DropPending() {
  for (Dav1dData& data : pending_) dav1d_data_unref(&data);
  pending_.clear();
  pending_bytes_ = 0;
}

int Dav1dAv1Decoder::DeliverPicture(const Timing& timing, const VideoDecodeCallback& callback) {
  PictureRef ref;
  const int got = dav1d_get_picture(context_, &ref.picture);
  if (got == kTryAgain) return -2;
  if (got != 0) return -1;
  const Dav1dPicture& pic = ref.picture;
  const int width = pic.p.w;
  const int height = pic.p.h;
  if (pic.p.bpc != 8 || pic.p.layout != DAV1D_PIXEL_LAYOUT_I420 || width <= 0 || height <= 0 || (width & 1) != 0 ||
      (height & 1) != 0) {
    SV_LOG_ERROR("Unsupported dav1d output: {}x{}, layout={}, bit depth={}", width, height,
                 static_cast<int>(pic.p.layout), pic.p.bpc);
    return -1;
  }
  const uint64_t pixels = static_cast<uint64_t>(width) * height;
  const uint64_t bytes = pixels + pixels / 2;
  if (!output_) output_ = std::make_unique<DecodedFrame>();
  output_->AssignBuffer(bytes, width, height);
  // Converted straight into the reused output frame; a scratch and a copy
  // were one more pass over every picture.
  uint8_t* nv12 = output_->buffer.MutableData();
  const bool striped = pixels > kStripedPixels;
  if (striped && !stripe_workers_) stripe_workers_ = std::make_unique<StripeWorkers>(kConversionHelpers);
  const I420Planes planes{static_cast<const uint8_t*>(pic.data[0]), static_cast<int>(pic.stride[0]),
                          static_cast<const uint8_t*>(pic.data[1]), static_cast<int>(pic.stride[1]),
                          static_cast<const uint8_t*>(pic.data[2]), static_cast<int>(pic.stride[1])};
  const int ret = I420ToNv12Striped(planes, nv12, width, nv12 + pixels, width, width, height,
                                    striped ? kConversionStripes : 1, striped ? stripe_workers_.get() : nullptr);
  if (ret != 0) {
    SV_LOG_ERROR("dav1d I420 to NV12 conversion failed, ret {}", ret);
    return -1;
  }
  output_->full_range = pic.seq_hdr != nullptr && pic.seq_hdr->color_range != 0;
  output_->bt709 = pic.seq_hdr != nullptr && pic.seq_hdr->mtrx == DAV1D_MC_BT709;
  output_->display_width = width;
  output_->display_height = height;
  output_->receive_time_us = timing.receive_time_us;
  output_->timestamp = timing.timestamp;
  output_->decode_time_us = clock_->CurrentTimeUs();
  if (callback) callback(output_.get());
  return 0;
}

// dav1d answers try-again while it still holds part of an earlier input (one
// that carried several frames); taking a picture out lets it go on.
int Dav1dAv1Decoder::SendPending(const Timing& timing, const VideoDecodeCallback& callback, bool* delivered) {
  int result = 0;
  for (int round = 0; !pending_.empty() && round < kMaxSendRounds; ++round) {
    Dav1dData& front = pending_.front();
    const size_t length = front.sz;
    const int sent = dav1d_send_data(context_, &front);
    if (sent == kTryAgain) {
      const int picture = DeliverPicture(timing, callback);
      if (picture == 0) *delivered = true;
      // A broken rest of the earlier input is dropped by dav1d: send again.
      if (picture == -1) result = -1;
      if (picture == -2) break;
      continue;
    }
    if (sent != 0) {
      SV_LOG_ERROR("Dav1dAv1Decoder::Decode decoding failed with error code {}", sent);
      dav1d_data_unref(&front);
      result = -1;
    }
    pending_bytes_ -= length;
    pending_.pop_front();
  }
  return result;
}

int Dav1dAv1Decoder::Decode(std::unique_ptr<ReceivedFrame> frame, VideoDecodeCallback callback) {
  if (!frame || context_ == nullptr) return -1;
  const Timing timing{frame->receive_time_us, frame->timestamp};
  const uint64_t length = std::min<uint64_t>(frame->size, frame->buffer.size());
  if (frame->buffer.data() != nullptr && length > 0) {
    Dav1dData data{};
    // No copy: dav1d owns the frame from here on and frees it with its last
    // reference, which may come after this call.
    const int wrapped = dav1d_data_wrap(&data, frame->buffer.data(), static_cast<size_t>(length),
                                        ReleaseReceivedFrame, frame.get());
    if (wrapped != 0) {
      SV_LOG_ERROR("Dav1d AV1 input wrap failed, error={}", wrapped);
      return -1;
    }
    frame.release();
    pending_.push_back(data);
    pending_bytes_ += length;
  } else if (pending_.empty()) {
    return -1;
  }
  bool delivered = false;
  int result = SendPending(timing, callback, &delivered);
  if (pending_bytes_ > max_pending_bytes_) {
    SV_LOG_ERROR("Dav1d AV1 input backlog of {} bytes is over the {} byte limit, dropped", pending_bytes_,
                 max_pending_bytes_);
    DropPending();
    // Forget what dav1d still holds too: decoding resumes at a key frame.
    dav1d_flush(context_);
    return -1;
  }
  if (const int picture = DeliverPicture(timing, callback); picture != -2) {
    if (picture == 0) delivered = true;
    if (picture == -1) result = -1;
  }
  if (delivered) return 0;
  return result == -1 ? -1 : -2;
}

}  // namespace sorvane
