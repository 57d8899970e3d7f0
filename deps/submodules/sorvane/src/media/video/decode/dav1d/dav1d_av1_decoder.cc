#include "media/video/decode/dav1d/dav1d_av1_decoder.h"

#include <libyuv/convert_from.h>

#include <cerrno>
#include <cstring>

#include "common/logger.h"
#include "common/system_clock.h"
#include "media/video/nv12_color_signal.h"

namespace sorvane {
namespace {

constexpr int kTryAgain = DAV1D_ERR(EAGAIN);
// Bounds the send/drain exchange of one call.
constexpr int kMaxSendRounds = 64;

struct PictureRef {
  Dav1dPicture picture{};
  ~PictureRef() { dav1d_picture_unref(&picture); }
};

}  // namespace

Dav1dAv1Decoder::Dav1dAv1Decoder(std::shared_ptr<SystemClock> clock) : clock_(std::move(clock)) {}

Dav1dAv1Decoder::~Dav1dAv1Decoder() {
  dav1d_data_unref(&pending_);
  if (context_ != nullptr) dav1d_close(&context_);
}

int Dav1dAv1Decoder::Init() {
  Dav1dSettings settings;
  dav1d_default_settings(&settings);
  settings.n_threads = 8;
  settings.max_frame_delay = 1;
  settings.operating_point = 31;
  settings.all_layers = 0;
  settings.frame_size_limit = 268435456;
  if (context_ != nullptr) dav1d_close(&context_);
  dav1d_data_unref(&pending_);
  if (const int ret = dav1d_open(&context_, &settings); ret != 0) {
    SV_LOG_ERROR("Dav1d AV1 decoder open failed, error={}", ret);
    context_ = nullptr;
    return -1;
  }
  return 0;
}

int Dav1dAv1Decoder::DeliverPicture(const ReceivedFrame& frame, const VideoDecodeCallback& callback) {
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
  if (nv12_.size() < bytes) nv12_.resize(bytes);
  uint8_t color[2] = {0, 0};
  if (pic.seq_hdr != nullptr) {
    color[0] = pic.seq_hdr->color_range != 0;
    color[1] = pic.seq_hdr->mtrx == DAV1D_MC_BT709;
  }
  const int ret = libyuv::I420ToNV12(static_cast<const uint8_t*>(pic.data[0]), static_cast<int>(pic.stride[0]),
                                     static_cast<const uint8_t*>(pic.data[1]), static_cast<int>(pic.stride[1]),
                                     static_cast<const uint8_t*>(pic.data[2]), static_cast<int>(pic.stride[1]),
                                     nv12_.data(), width, nv12_.data() + pixels, width, width, height);
  if (ret != 0) {
    SV_LOG_ERROR("dav1d I420 to NV12 conversion failed, ret {}", ret);
    return -1;
  }
  if (!output_) output_ = std::make_unique<DecodedFrame>();
  NormalizeNv12ColorSignal(color, nv12_.data(), width, height);
  output_->AssignBuffer(bytes, width, height);
  std::memcpy(output_->buffer.MutableData(), nv12_.data(), bytes);
  output_->display_width = width;
  output_->display_height = height;
  output_->receive_time_us = frame.receive_time_us;
  output_->timestamp = frame.timestamp;
  output_->decode_time_us = clock_->CurrentTimeUs();
  if (callback) callback(output_.get());
  return 0;
}

// Feeds `pending_` to dav1d; when it answers try-again, a picture is taken
// out to make room and the rest is sent again.
int Dav1dAv1Decoder::SendPending(const ReceivedFrame& frame, const VideoDecodeCallback& callback, bool* delivered) {
  for (int round = 0; pending_.sz > 0 && round < kMaxSendRounds; ++round) {
    const int sent = dav1d_send_data(context_, &pending_);
    if (sent == 0) continue;
    if (sent != kTryAgain) {
      SV_LOG_ERROR("Dav1dAv1Decoder::Decode decoding failed with error code {}", sent);
      dav1d_data_unref(&pending_);
      return -1;
    }
    const int picture = DeliverPicture(frame, callback);
    if (picture == -1) {
      dav1d_data_unref(&pending_);
      return -1;
    }
    if (picture == 0) *delivered = true;
    if (picture == -2) break;  // nothing to drain: keep the rest for the next call
  }
  return 0;
}

int Dav1dAv1Decoder::Decode(std::unique_ptr<ReceivedFrame> frame, VideoDecodeCallback callback) {
  if (!frame || context_ == nullptr) return -1;
  const uint64_t length = std::min<uint64_t>(frame->size, frame->buffer.size());
  bool delivered = false;
  // Bytes left over from the previous call go first, in order.
  if (pending_.sz > 0 && SendPending(*frame, callback, &delivered) != 0) return -1;
  if (pending_.sz > 0) {
    // dav1d still holds the previous unit back: queue this one behind it.
    if (!CopyPending(frame->buffer.data(), length)) return -1;
  } else {
    if (frame->buffer.data() == nullptr || length == 0) return delivered ? 0 : -1;
    // The frame owns its bytes for the whole call, so they are lent, not copied.
    const int wrapped = dav1d_data_wrap(&pending_, frame->buffer.data(), static_cast<size_t>(length),
                                        [](const uint8_t*, void*) {}, nullptr);
    if (wrapped != 0) {
      SV_LOG_ERROR("Dav1d AV1 input wrap failed, error={}", wrapped);
      return -1;
    }
  }
  if (SendPending(*frame, callback, &delivered) != 0) return -1;
  // Whatever dav1d did not take outlives the frame: keep a copy for the next call.
  if (pending_.sz > 0 && !CopyPending(nullptr, 0)) return -1;
  const int picture = DeliverPicture(*frame, callback);
  if (picture == -1) return -1;
  return (picture == 0 || delivered) ? 0 : -2;
}

bool Dav1dAv1Decoder::CopyPending(const uint8_t* extra, uint64_t extra_length) {
  Dav1dData owned{};
  uint8_t* bytes = dav1d_data_create(&owned, pending_.sz + static_cast<size_t>(extra_length));
  if (bytes == nullptr) {
    SV_LOG_ERROR("Dav1d AV1 input wrap failed, error={}", DAV1D_ERR(ENOMEM));
    dav1d_data_unref(&pending_);
    return false;
  }
  std::memcpy(bytes, pending_.data, pending_.sz);
  if (extra != nullptr && extra_length > 0) std::memcpy(bytes + pending_.sz, extra, static_cast<size_t>(extra_length));
  dav1d_data_unref(&pending_);
  pending_ = owned;
  return true;
}

}  // namespace sorvane
