/*
 * Provides compression and decompression sessions on top of software codecs: OpenH264 encodes, and
 * OpenH264 or dav1d decodes. Each session owns an engine and a CallbackThread. Frames are posted
 * as jobs, and results come back through the callback given at creation. Encoding copies a picture
 * to NV12, compresses it and repacks Annex-B as length-prefixed units; decoding does the reverse
 * repacking first and then builds a pixel buffer. A compression session needs
 * PrepareToEncodeFrames before its first frame. Invalidate drops queued work.
 */
#include "media/video/hardware/software_video_codec_platform.h"

#include <cstring>

#include "common/mutex.h"
#include "common/system_clock.h"
#include "media/video/decode/dav1d/dav1d_av1_decoder.h"
#include "media/video/decode/openh264/openh264_decoder.h"
#include "media/video/encode/openh264/openh264_encoder.h"
#include "media/video/h264/h264_bitstream_parser.h"
#include "media/video/hardware/callback_thread.h"

namespace sorvane::vt {
namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

int64_t ToMicroseconds(MediaTime time) {
  // An unusable time becomes 0, which also avoids dividing by a zero timescale.
  if (!time.valid || time.timescale <= 0) return 0;
  // Other timescales are multiplied before dividing to keep precision: 3000 at 90000 gives 33333.
  // Times already in microseconds skip the multiplication and with it the risk of overflow.
  return time.timescale == 1000000 ? time.value : time.value * 1000000 / time.timescale;
}

// Releases the image once the encode job is done with it.
struct ImageReference {
  explicit ImageReference(NativePixelBuffer* image) : image(image) { image->Retain(); }
  ImageReference(ImageReference&& other) noexcept : image(other.image) { other.image = nullptr; }
  // The job is stored in a std::function, which requires a copyable callable, so copying must take
  // a reference of its own.
  ImageReference(const ImageReference& other) : image(other.image) { image->Retain(); }
  ImageReference& operator=(const ImageReference&) = delete;
  ~ImageReference() {
    if (image != nullptr) image->Release();
  }
  NativePixelBuffer* image;
};

// Settings collect in config_ until PrepareToEncodeFrames builds the engine from them. After that,
// only frame rate and bit rate changes reach the running engine.
class SoftwareCompressionSession : public CompressionSession {
 public:
  SoftwareCompressionSession(int32_t width, int32_t height, CompressionOutputCallback callback, void* refcon)
      : width_(width), height_(height), callback_(callback), refcon_(refcon) {
    config_.width = width;
    config_.height = height;
    config_.key_frame_interval = 3000;
    config_.degradation_preference = kDegradationMaintainFrameRate;
  }
  ~SoftwareCompressionSession() override { Invalidate(); }

  Status SetProperty(CompressionProperty key, const PropertyValue& value) override {
    MutexLock lock(&engine_mutex_);
    // Null when the value holds another type; the numeric keys below answer that with
    // kParameterErr.
    const int32_t* number = std::get_if<int32_t>(&value);
    switch (key) {
      case CompressionProperty::kMaxKeyFrameInterval:
        if (number == nullptr) return kParameterErr;
        // Read only when the engine is created, so a change after PrepareToEncodeFrames does not
        // affect the running engine.
        config_.key_frame_interval = *number;
        return kNoErr;
      case CompressionProperty::kExpectedFrameRate:
        if (number == nullptr || *number <= 0) return kParameterErr;
        config_.frame_rate = *number;
        return engine_ == nullptr || engine_->SetFrameRate(*number) == 0 ? kNoErr : kParameterErr;
      case CompressionProperty::kConstantBitRate:
      case CompressionProperty::kAverageBitRate:
        if (number == nullptr || *number <= 0) return kParameterErr;
        config_.start_bitrate = config_.target_bitrate = *number;
        // The maximum only grows, so it is never below the target. Lowering the rate later leaves
        // it at the highest value set.
        config_.max_bitrate = std::max(config_.max_bitrate, *number);
        return engine_ == nullptr || engine_->SetTargetBitrate(*number) == 0 ? kNoErr : kParameterErr;
      case CompressionProperty::kProfileLevel:
        // The type of the value is checked, but the value itself is not used; the same goes for
        // the data rate limits below.
        return std::holds_alternative<ProfileLevel>(value) ? kNoErr : kParameterErr;
      case CompressionProperty::kDataRateLimits:
        return std::holds_alternative<std::vector<int32_t>>(value) ? kNoErr : kParameterErr;
      case CompressionProperty::kAllowOpenGop:
        return kPropertyNotSupportedErr;
      default:
        // Other keys are accepted without effect, so a caller that sets them does not see a
        // failure.
        return kNoErr;
    }
  }

  Status PrepareToEncodeFrames() override {
    MutexLock lock(&engine_mutex_);
    // Calling this again is harmless and keeps the existing engine.
    if (engine_ != nullptr) return kNoErr;
    auto engine = std::make_unique<OpenH264Encoder>(std::make_shared<SystemClock>());
    if (engine->Init(config_) != 0) return kVideoEncoderMalfunctionErr;
    // Stored only after Init succeeded. A failed attempt leaves the session unprepared, and the
    // call can be repeated.
    engine_ = std::move(engine);
    return kNoErr;
  }

  Status EncodeFrame(NativePixelBuffer* image, MediaTime presentation_time, MediaTime /*duration*/,
                     const EncodeFrameOptions* options, uint64_t source_frame_ref) override {
    {
      MutexLock lock(&engine_mutex_);
      // Once set, engine_ is never cleared, so the posted job can rely on it without checking
      // again.
      if (engine_ == nullptr) return kInvalidSessionErr;
    }
    // The engine was configured for one size, and pictures are not scaled.
    if (image == nullptr || image->width() != width_ || image->height() != height_) return kParameterErr;
    const bool key = options != nullptr && options->force_key_frame;
    // The job holds a reference to the image, so the caller may release its own as soon as this
    // returns. If the thread is already stopped, the refused job gives that reference back.
    const bool posted = thread_.Post([this, reference = ImageReference(image), presentation_time, key,
                                      source_frame_ref] { Compress(reference.image, presentation_time, key, source_frame_ref); });
    return posted ? kNoErr : kInvalidSessionErr;
  }

  // Encode jobs still waiting are discarded and their callbacks never run. A job in progress is
  // waited for, unless this is called from inside it.
  void Invalidate() override { thread_.Stop(); }

 private:
  // On the callback thread. The session may be gone once the callback returns.
  void Compress(NativePixelBuffer* image, MediaTime presentation_time, bool key, uint64_t source_frame_ref) {
    std::vector<uint8_t> annex_b;
    {
      MutexLock lock(&engine_mutex_);
      // NV12 is a full luma plane plus interleaved chroma at half height: 1920x1080 needs 3110400
      // bytes. The block below is reused only if it is large enough and nobody else holds it, so a
      // frame still in use is not written over.
      const size_t bytes = static_cast<size_t>(image->width()) * image->height() * 3 / 2;
      // One block for every frame, handed to the engine shared, not copied:
      // a frame's worth of allocation and copy less per frame.
      if (nv12_.capacity() < bytes || nv12_.block().use_count() > 1) nv12_.AllocateBlock(bytes);
      nv12_.SetSize(bytes);
      if (CopyNv12PixelBuffer(image, nv12_.MutableData(), bytes) != 0) {
        callback_(refcon_, source_frame_ref, kParameterErr, 0, nullptr);
        return;
      }
      RawFrame raw;
      raw.buffer = nv12_;
      raw.size = bytes;
      raw.width = static_cast<uint32_t>(image->width());
      raw.height = static_cast<uint32_t>(image->height());
      raw.capture_time_us = ToMicroseconds(presentation_time);
      // Has to come before Encode to apply to this picture.
      if (key) engine_->RequestKeyFrame();
      // The encoded bytes are copied out, so repacking and the final callback need neither the
      // engine nor its lock. If the engine produces nothing, annex_b stays empty.
      const int result = engine_->Encode(raw, [&annex_b](const EncodedFrame& frame) {
        annex_b.assign(frame.buffer.data(), frame.buffer.data() + frame.size);
        return 0;
      });
      if (result != 0) {
        callback_(refcon_, source_frame_ref, kVideoEncoderMalfunctionErr, 0, nullptr);
        return;
      }
    }
    // Success without output means the encoder skipped the frame. The callback still runs, so the
    // caller can settle this source_frame_ref.
    if (annex_b.empty()) {
      callback_(refcon_, source_frame_ref, kNoErr, kEncodeInfoFrameDropped, nullptr);
      return;
    }
    SampleBuffer sample = ToSample(annex_b, presentation_time);
    // Must stay the last statement: the callback may destroy the session, and the sample is a
    // local that does not depend on it.
    callback_(refcon_, source_frame_ref, kNoErr, 0, &sample);
  }

  // Annex-B to length-prefixed units; SPS and PPS go to the format description.
  SampleBuffer ToSample(const std::vector<uint8_t>& annex_b, MediaTime presentation_time) {
    SampleBuffer sample;
    sample.data = std::make_shared<BlockBuffer>();
    sample.data->reserve(annex_b.size());
    std::vector<std::vector<uint8_t>> sets;
    bool key = false;
    for (std::span<const uint8_t> nal : FindH264NalUnits(annex_b.data(), annex_b.size())) {
      if (nal.empty()) continue;
      // The low five bits of the header are the unit type: 7 is SPS, 8 is PPS and 5 is an IDR
      // slice.
      const uint8_t type = nal[0] & 0x1F;
      if (type == 7 || type == 8) {
        sets.emplace_back(nal.begin(), nal.end());
        continue;
      }
      // One IDR slice makes the whole sample a key frame.
      key = key || type == 5;
      const auto n = static_cast<uint32_t>(nal.size());
      // Big-endian length of the unit without the prefix itself: 300 bytes give 00 00 01 2C.
      const uint8_t length[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                 static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
      sample.data->insert(sample.data->end(), length, length + 4);
      sample.data->insert(sample.data->end(), nal.begin(), nal.end());
    }
    // The description is replaced only when a new SPS and PPS pair differs from the stored one.
    // Samples without sets, and key frames that repeat the same sets, keep sharing the existing
    // object. The first sample always creates one.
    if (format_ == nullptr || (sets.size() == 2 && sets != format_->parameter_sets)) {
      auto description = std::make_shared<FormatDescription>();
      description->codec = kCodecH264;
      description->width = width_;
      description->height = height_;
      description->parameter_sets = std::move(sets);
      format_ = std::move(description);
    }
    sample.format = format_;
    sample.presentation_time = presentation_time;
    SampleAttachments attachments;
    // Both flags are set for a delta frame and both cleared for a key frame.
    attachments.has_not_sync = !key;
    attachments.not_sync = !key;
    sample.attachments.push_back(attachments);
    return sample;
  }

  const int32_t width_;
  const int32_t height_;
  const CompressionOutputCallback callback_;
  void* const refcon_;
  Mutex engine_mutex_;
  EncoderConfig config_ GUARDED_BY(engine_mutex_);
  std::unique_ptr<OpenH264Encoder> engine_ GUARDED_BY(engine_mutex_);
  CopyOnWriteBuffer nv12_ GUARDED_BY(engine_mutex_);
  FormatDescriptionRef format_;  // callback thread only
  // Declared last, so it is constructed after the members its jobs use and destroyed before them.
  // Keep new members above it.
  CallbackThread thread_;
};

// Samples are repacked on the calling thread and decoded on the callback thread, or both on the
// caller's when decoding is synchronous.
class SoftwareDecompressionSession : public DecompressionSession {
 public:
  SoftwareDecompressionSession(FormatDescriptionRef format, std::unique_ptr<MediaCodec> engine,
                               DecompressionOutputCallback callback, void* refcon)
      : format_(std::move(format)), engine_(std::move(engine)), callback_(callback), refcon_(refcon) {}
  ~SoftwareDecompressionSession() override { Invalidate(); }

  Status DecodeFrame(const SampleBuffer& sample, uint32_t flags, uint64_t source_frame_ref,
                     uint32_t* info_flags_out) override {
    if (info_flags_out != nullptr) *info_flags_out = 0;
    if (sample.data == nullptr || sample.data->empty()) return kParameterErr;
    // Copies the data before returning, so the job does not depend on the sample. Unpacking here,
    // in call order, also guarantees that the parameter sets go with the first sample submitted.
    auto bytes = std::make_shared<std::vector<uint8_t>>(Unpack(*sample.data));
    // Unpack returns nothing for malformed data, which is refused here without a callback.
    if (bytes->empty()) return kVideoDecoderBadDataErr;
    auto job = [this, bytes, time = sample.presentation_time, source_frame_ref] {
      Decompress(*bytes, time, source_frame_ref);
    };
    if ((flags & kDecodeFrameEnableAsynchronousDecompression) == 0) {
      // The callback runs before DecodeFrame returns. A decoding failure is reported there, not in
      // the return value.
      job();
      return kNoErr;
    }
    return thread_.Post(std::move(job)) ? kNoErr : kInvalidSessionErr;
  }

  void WaitForAsynchronousFrames() override { thread_.Drain(); }
  void Invalidate() override { thread_.Stop(); }

 private:
  // H.264 samples become Annex-B with the description's sets in front of the
  // first unit; AV1 temporal units pass as they are.
  std::vector<uint8_t> Unpack(const BlockBuffer& data) {
    if (format_->codec != kCodecH264) return data;
    std::vector<uint8_t> out;
    // The sets are sent once per session; a stream with new sets needs a new session built from
    // its own description.
    const bool first = !sent_sets_;
    sent_sets_ = true;
    if (first) {
      for (const std::vector<uint8_t>& set : format_->parameter_sets) {
        out.insert(out.end(), kStartCode, kStartCode + 4);
        out.insert(out.end(), set.begin(), set.end());
      }
    }
    const size_t field = static_cast<size_t>(format_->nal_length_size);
    for (size_t offset = 0; offset < data.size();) {
      // A remainder too short for a length field makes the whole sample invalid; units already
      // collected are thrown away.
      if (data.size() - offset < field) return {};
      size_t n = 0;
      // Big-endian: a two-byte field of 01 02 gives 258.
      for (size_t i = 0; i < field; ++i) n = n << 8 | data[offset + i];
      offset += field;
      // Compared with the bytes left rather than by adding n to the offset, so a huge length
      // cannot wrap around. A length of 5 with 3 bytes remaining is refused.
      if (n == 0 || n > data.size() - offset) return {};
      out.insert(out.end(), kStartCode, kStartCode + 4);
      out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                 data.begin() + static_cast<std::ptrdiff_t>(offset + n));
      offset += n;
    }
    return out;
  }

  // On the callback thread (or the caller's for synchronous decoding).
  void Decompress(const std::vector<uint8_t>& bytes, MediaTime time, uint64_t source_frame_ref) {
    NativePixelBuffer* image = nullptr;
    int result = -1;
    {
      MutexLock lock(&engine_mutex_);
      // The picture is copied out inside the callback while the lock is held, so the code below
      // works on its own buffer.
      result = engine_->Decode(std::make_unique<ReceivedFrame>(bytes.data(), bytes.size()),
                               [&image](const DecodedFrame* frame) { image = ToImage(*frame); });
    }
    if (image == nullptr) {
      // Only -1 is reported as bad data. Any other result without a picture, such as a decoder
      // still waiting for more input, counts as a dropped frame without error.
      callback_(refcon_, source_frame_ref, result == -1 ? kVideoDecoderBadDataErr : kNoErr, kDecodeInfoFrameDropped,
                nullptr, time, kInvalidTime);
      return;
    }
    callback_(refcon_, source_frame_ref, kNoErr, 0, image, time, kInvalidTime);
    // The callback only borrows the image and has to retain it to keep it longer. Nothing of the
    // session is touched after the callback returns.
    image->Release();
  }

  // The stream's range and matrix go with the picture, as a platform buffer's
  // format and matrix attachment carry them; the copy-out converts by them.
  static NativePixelBuffer* ToImage(const DecodedFrame& frame) {
    NativePixelBuffer* image =
        NativePixelBuffer::Create(frame.full_range ? PixelFormat::k420FullRange : PixelFormat::k420VideoRange,
                                  frame.width, frame.height, frame.bt709 ? YCbCrMatrix::kBt709 : YCbCrMatrix::kNone);
    // Without a buffer the frame is reported as dropped by Decompress.
    if (image == nullptr) return nullptr;
    const auto w = static_cast<size_t>(frame.width);
    const uint8_t* source = frame.buffer.data();
    // The source rows are packed while the target may pad its rows, so each row is copied on its
    // own. For 640x360 the source then stands at byte 230400, where the chroma begins.
    for (int32_t row = 0; row < frame.height; ++row, source += w) {
      std::memcpy(image->plane(0) + row * image->bytes_per_row(0), source, w);
    }
    // Half as many rows, but still w bytes each, because U and V samples alternate.
    for (int32_t row = 0; row < frame.height / 2; ++row, source += w) {
      std::memcpy(image->plane(1) + row * image->bytes_per_row(1), source, w);
    }
    // Carries one reference, which Decompress releases after the callback.
    return image;
  }

  const FormatDescriptionRef format_;
  Mutex engine_mutex_;
  std::unique_ptr<MediaCodec> engine_ GUARDED_BY(engine_mutex_);
  bool sent_sets_ = false;              // caller's thread only
  const DecompressionOutputCallback callback_;
  void* const refcon_;
  // Last for the same reason as in the compression session: its jobs use the members above.
  CallbackThread thread_;
};

}  // namespace

Status SoftwareVideoCodecPlatform::CreateCompressionSession(int32_t width, int32_t height, uint32_t codec,
                                                            const EncoderRequirements& /*requirements*/,
                                                            CompressionOutputCallback callback, void* refcon,
                                                            std::unique_ptr<CompressionSession>* out) {
  if (out == nullptr || callback == nullptr || width <= 0 || height <= 0) return kParameterErr;
  if (codec != kCodecH264) return kCouldNotFindVideoEncoderErr;
  // OpenH264's own limit; larger sizes are refused the way a hardware encoder refuses them.
  if (static_cast<int64_t>(width) * height > int64_t{3840} * 2160 || width > 8688 || height > 8688) {
    // Area and sides are limited separately: 4096x2160 exceeds the area of 8294400 pixels, while
    // 2160x3840 is accepted. The product is taken in 64 bits so that it cannot overflow before the
    // comparison.
    return kCouldNotFindVideoEncoderErr;
  }
  *out = std::make_unique<SoftwareCompressionSession>(width, height, callback, refcon);
  // No encoder exists yet. It is built in PrepareToEncodeFrames, so properties set before that
  // take part in its setup.
  return kNoErr;
}

Status SoftwareVideoCodecPlatform::CreateDecompressionSession(FormatDescriptionRef format,
                                                              const DecoderRequirements& /*requirements*/,
                                                              const ImageBufferAttributes& /*attributes*/,
                                                              DecompressionOutputCallback callback, void* refcon,
                                                              std::unique_ptr<DecompressionSession>* out) {
  if (out == nullptr || callback == nullptr || format == nullptr) return kParameterErr;
  std::unique_ptr<MediaCodec> engine;
  auto clock = std::make_shared<SystemClock>();
  if (format->codec == kCodecH264) {
    engine = std::make_unique<OpenH264Decoder>(clock);
  } else if (format->codec == kCodecAv1) {
    engine = std::make_unique<Dav1dAv1Decoder>(clock);
  } else {
    return kCouldNotFindVideoDecoderErr;
  }
  // The decoder is initialised here, unlike the encoder, so a failure shows up at creation and not
  // at the first frame.
  if (engine->Init() != 0) return kCouldNotFindVideoDecoderErr;
  if (format->codec == kCodecAv1) {
    // The configuration record's OBUs (the sequence header) go in first.
    auto atom = format->atoms.find("av1C");
    // An av1C record starts with four fixed bytes, and the OBUs follow. A record of exactly four
    // bytes is valid and simply has nothing to feed in.
    if (atom == format->atoms.end() || atom->second.size() < 4) return kFormatDescriptionInvalidErr;
    if (atom->second.size() > 4) {
      engine->Decode(std::make_unique<ReceivedFrame>(atom->second.data() + 4, atom->second.size() - 4),
                     [](const DecodedFrame*) {});
    }
  }
  *out = std::make_unique<SoftwareDecompressionSession>(std::move(format), std::move(engine), callback, refcon);
  return kNoErr;
}

// Answers by codec alone, with the same two codecs that CreateDecompressionSession accepts.
bool SoftwareVideoCodecPlatform::IsHardwareDecodeSupported(uint32_t codec) {
  return codec == kCodecH264 || codec == kCodecAv1;
}

Status SoftwareVideoCodecPlatform::CopySupportedPropertyDictionaryForEncoder(
    int32_t width, int32_t height, uint32_t codec, const EncoderRequirements& /*requirements*/,
    std::string* encoder_id) {
  // Sizes only need to be positive here; the upper limits are applied when a session is created.
  if (codec != kCodecH264 || width <= 0 || height <= 0) return kCouldNotFindVideoEncoderErr;
  if (encoder_id != nullptr) *encoder_id = "sorvane.openh264";
  return kNoErr;
}

}  // namespace sorvane::vt
