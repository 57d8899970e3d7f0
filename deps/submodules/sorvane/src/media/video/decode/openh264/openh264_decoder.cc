/*
 * Feeds one H.264 access unit at a time to an OpenH264 engine and passes each finished picture to
 * the callback as NV12. Init creates and configures the engine; Decode returns -1 while there is
 * none. Decode scans the unit for its SPS summary, decodes it, then converts the engine's three
 * planes into one output frame that is refilled for each picture. The callback runs inside Decode,
 * on the caller's thread.
 */
#include "media/video/decode/openh264/openh264_decoder.h"

#include <libyuv/convert_from.h>

#include <cstring>

#include "common/logger.h"
#include "common/system_clock.h"

namespace sorvane {

void OpenH264Decoder::EngineDeleter::operator()(ISVCDecoder* engine) const {
  // Uninitialize has to come before the destroy call, and an engine from WelsCreateDecoder must go
  // back through WelsDestroyDecoder, not plain delete.
  engine->Uninitialize();
  WelsDestroyDecoder(engine);
}

OpenH264Decoder::OpenH264Decoder(std::shared_ptr<SystemClock> clock) : clock_(std::move(clock)) {}

OpenH264Decoder::~OpenH264Decoder() = default;

int OpenH264Decoder::Init() {
  width_ = 1280;
  height_ = 720;
  // The cast makes the whole product 64-bit. 1280 x 720 gives 921600 luma bytes plus half as many
  // for chroma, 1382400 in all.
  nv12_bytes_ = static_cast<uint64_t>(width_) * height_ * 3 / 2;
  engine_.reset();
  ISVCDecoder* raw = nullptr;
  if (WelsCreateDecoder(&raw) != 0 || raw == nullptr) {
    SV_LOG_ERROR("Failed to create OpenH264 decoder");
    return -1;
  }
  // Ownership moves to engine_ here, so the early returns below leak nothing.
  engine_.reset(raw);
  int trace_level = WELS_LOG_QUIET;
  if (engine_->SetOption(DECODER_OPTION_TRACE_LEVEL, &trace_level) != 0) {
    SV_LOG_ERROR("Failed to set decoder trace level");
    return -1;
  }
  // 0 keeps the library's direct decode path: its threaded path, even with one
  // thread, holds pictures back and crashes on corrupt input.
  int threads = 0;
  if (const long ret = engine_->SetOption(DECODER_OPTION_NUM_OF_THREADS, &threads); ret != 0) {
    SV_LOG_ERROR("Decoder SetOption NUM_OF_THREADS failed, ret {}", ret);
    return -1;
  }
  SDecodingParam params;
  std::memset(&params, 0, sizeof(params));
  params.pFileNameRestructed = nullptr;
  params.uiCpuLoad = 0;
  params.uiTargetDqLayer = 255;
  params.eEcActiveIdc = ERROR_CON_SLICE_MV_COPY_CROSS_IDR_FREEZE_RES_CHANGE;
  params.bParseOnly = false;
  params.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  if (const long ret = engine_->Initialize(&params); ret != 0) {
    SV_LOG_ERROR("Failed to initialize OpenH264 decoder, ret {}", ret);
    return -1;
  }
  // Made once and kept when Init runs again.
  if (!output_) {
    output_ = std::make_unique<DecodedFrame>();
    output_->AssignBuffer(nv12_bytes_, width_, height_);
  }
  return 0;
}

int OpenH264Decoder::Decode(std::unique_ptr<ReceivedFrame> frame, VideoDecodeCallback callback) {
  if (!engine_ || !frame || frame->buffer.data() == nullptr) return -1;
  // The smaller of the two sizes wins: a size of 500 over a 300-byte buffer decodes 300 bytes.
  const uint64_t length = std::min<uint64_t>(frame->size, frame->buffer.size());
  // The engine takes its length as an int, so anything above INT32_MAX would be cut by the cast
  // below.
  if (length == 0 || length > static_cast<uint64_t>(INT32_MAX)) return -1;
  const uint8_t* bytes = frame->buffer.data();
  FindH264SpsSummary(sps_, bytes, static_cast<size_t>(length));

  SBufferInfo info;
  std::memset(&info, 0, sizeof(info));
  planes_[0] = planes_[1] = planes_[2] = nullptr;
  const DECODING_STATE state = engine_->DecodeFrameNoDelay(bytes, static_cast<int>(length), planes_, &info);
  if (state != dsErrorFree) {
    SV_LOG_ERROR("Failed to decode frame, error code: {}", static_cast<int>(state));
    return -1;
  }
  // The engine took the input but has no picture ready. That counts as success, without a
  // callback.
  if (info.iBufferStatus != 1) return 0;
  width_ = info.UsrData.sSystemBuffer.iWidth;
  height_ = info.UsrData.sSystemBuffer.iHeight;
  // NV12 with stride = width has no room for a half chroma column or row.
  if (width_ <= 0 || height_ <= 0 || (width_ & 1) != 0 || (height_ & 1) != 0 || planes_[0] == nullptr) {
    SV_LOG_ERROR("Unsupported OpenH264 output: {}x{}", width_, height_);
    return -1;
  }
  nv12_bytes_ = static_cast<uint64_t>(width_) * height_ * 3 / 2;
  if (!callback) return 0;

  // One pass from the engine's planes into the reused output frame; staging
  // the planes and copying the result again were two more passes per picture.
  const uint64_t pixels = static_cast<uint64_t>(width_) * height_;
  // Luma fills the first width * height bytes and interleaved chroma the rest: 64 x 32 gives 2048
  // + 1024 = 3072 bytes, with chroma starting at offset 2048.
  output_->AssignBuffer(nv12_bytes_, width_, height_);
  uint8_t* nv12 = output_->buffer.MutableData();
  const int luma_stride = info.UsrData.sSystemBuffer.iStride[0];
  const int chroma_stride = info.UsrData.sSystemBuffer.iStride[1];
  libyuv::I420ToNV12(planes_[0], luma_stride, planes_[1], chroma_stride, planes_[2], chroma_stride, nv12, width_,
                     nv12 + pixels, width_, width_, height_);
  // While no SPS summary is held, both colour flags are false.
  output_->full_range = sps_ && sps_->full_range;
  output_->bt709 = sps_ && sps_->matrix_bt709;
  output_->display_width = width_;
  output_->display_height = height_;
  output_->receive_time_us = frame->receive_time_us;
  output_->timestamp = frame->timestamp;
  output_->decode_time_us = clock_->CurrentTimeUs();
  // The pointer is only lent: output_ keeps ownership and the next picture overwrites the frame.
  callback(output_.get());
  return 0;
}

}  // namespace sorvane
