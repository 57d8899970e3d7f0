#pragma once

// One polymorphic base for every audio and video codec of the library, with
// the configuration and frame records that cross it. Pixels are NV12
// throughout: a luma plane, then interleaved chroma, strides equal to width.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "media/raw_frame.h"
#include "rtp/copy_on_write_buffer.h"

namespace sorvane {

class SystemClock;

using VideoCodecType = uint8_t;
inline constexpr VideoCodecType kVideoCodecH264 = 0;
inline constexpr VideoCodecType kVideoCodecAv1 = 1;
inline constexpr VideoCodecType kVideoCodecH265 = 2;

inline constexpr uint8_t kContentTypeRealtimeVideo = 0;
inline constexpr uint8_t kContentTypeScreen = 1;

inline constexpr uint8_t kDegradationMaintainFrameRate = 0;
inline constexpr uint8_t kDegradationMaintainResolution = 1;
inline constexpr uint8_t kDegradationBalanced = 2;

inline constexpr int32_t kKeyFrameType = 3;
inline constexpr int32_t kDeltaFrameType = 4;

struct EncoderConfig {
  bool realtime_screen_tuning = true;
  bool opus_inband_fec = false;
  int32_t level = 0;
  int32_t max_luma_sample_rate = 0;
  int32_t width = 1920;
  int32_t height = 1080;
  int32_t target_bitrate = 1000000;
  int32_t min_bitrate = 1000000;
  int32_t start_bitrate = 2500000;
  int32_t max_bitrate = 30000000;
  int32_t min_frame_rate = 15;
  int32_t frame_rate = 60;
  int32_t key_frame_interval = 3000;
  int32_t max_payload_size = 1150;
  uint8_t content_type = kContentTypeScreen;
  uint8_t degradation_preference = kDegradationMaintainResolution;
};

struct EncodedFrame {
  // Copies `bytes` into a fresh buffer; width and height become 0.
  void SetPayload(const uint8_t* bytes, uint64_t length);

  CopyOnWriteBuffer buffer;
  uint64_t size = 0;
  int32_t width = 0;
  int32_t height = 0;
  int64_t capture_time_us = 0;
  int64_t encode_time_us = 0;
  int32_t frame_type = kDeltaFrameType;
  int32_t encoded_width = 0;
  int32_t encoded_height = 0;
  int32_t qp = -1;
  int32_t qp_min = 0;
  int32_t qp_max = 0;
  bool qp_valid = false;
};

struct ReceivedFrame {
  ReceivedFrame() = default;
  ReceivedFrame(const uint8_t* bytes, uint64_t length) : buffer(bytes, length), size(buffer.size()) {}

  CopyOnWriteBuffer buffer;
  uint64_t size = 0;
  int32_t width = 0;
  int32_t height = 0;
  int64_t receive_time_us = 0;
  int64_t timestamp = 0;
};

struct DecodedFrame {
  // Makes room for `bytes` of pixels (contents unspecified) of this size.
  void AssignBuffer(uint64_t bytes, int32_t w, int32_t h);

  CopyOnWriteBuffer buffer;
  uint64_t size = 0;
  int32_t width = 0;
  int32_t height = 0;
  int64_t receive_time_us = 0;
  int64_t timestamp = 0;
  int64_t decode_time_us = 0;
  int32_t display_width = 0;
  int32_t display_height = 0;
  void* native_handle = nullptr;
  // The stream's colour description; the pixels stay as decoded, the
  // renderer applies the matching conversion.
  bool full_range = false;
  bool bt709 = false;
};

using VideoEncodeCallback = std::function<int(const EncodedFrame&)>;
using VideoDecodeCallback = std::function<void(const DecodedFrame*)>;
using AudioEncodeCallback = std::function<int(const uint8_t* payload, uint64_t bytes, uint32_t samples_per_channel)>;
using AudioDecodeCallback = std::function<void(const int16_t* pcm, int bytes)>;

// Width in the low 32 bits, height in the high 32 bits.
constexpr uint64_t PackResolution(uint32_t width, uint32_t height) {
  return static_cast<uint64_t>(width) | (static_cast<uint64_t>(height) << 32);
}
constexpr uint32_t PackedWidth(uint64_t packed) { return static_cast<uint32_t>(packed); }
constexpr uint32_t PackedHeight(uint64_t packed) { return static_cast<uint32_t>(packed >> 32); }

class MediaCodec {
 public:
  MediaCodec() = default;
  MediaCodec(const MediaCodec&) = delete;
  MediaCodec& operator=(const MediaCodec&) = delete;
  virtual ~MediaCodec() = default;

  virtual int Init();
  virtual int Init(const EncoderConfig& config);
  virtual int Encode(RawFrame& frame, VideoEncodeCallback callback);
  // 0, -1, or -2 when the unit was taken but no picture is ready yet.
  virtual int Decode(std::unique_ptr<ReceivedFrame> frame, VideoDecodeCallback callback);
  virtual int Encode(const int16_t* pcm, uint64_t bytes, AudioEncodeCallback callback);
  virtual int Decode(const uint8_t* packet, uint64_t bytes, AudioDecodeCallback callback);
  virtual MediaCodec* OnDecodeBacklog() { return this; }
  virtual int RequestKeyFrame() { return 0; }
  virtual int SetTargetBitrate(int32_t /*bitrate_bps*/) { return 0; }
  virtual int SetFrameRate(int32_t /*frame_rate*/) { return -1; }
  // A call that applies `frame_rate` as the new limit without a new encoder
  // (0 on success), or an empty one when this encoder cannot change it in
  // place. Making it changes nothing yet; it is valid while the encoder lives.
  virtual std::function<int()> MakeFrameRateUpdater(int32_t /*frame_rate*/) { return {}; }
  virtual bool WantsInputFrameRate() const { return false; }
  virtual int SetInputFrameRate(int32_t /*frame_rate*/) { return -1; }
  virtual bool SupportsEncodingSpeedPriority() const { return false; }
  virtual bool SupportsNativeFormat(uint32_t /*format*/) const { return false; }
  // True when `frame` now holds a native frame of exactly width x height.
  virtual bool ScaleNativeFrame(RawFrame& frame, uint32_t width, uint32_t height);
  virtual int SetPrioritizeEncodingSpeedOverQuality(bool /*prioritize*/) { return -1; }
  virtual int GetEncodeResolution(int32_t* /*width*/, int32_t* /*height*/) { return 0; }
  virtual uint64_t MaxResolution() const { return PackResolution(2147483647u, 2147483647u); }
  // The packed size the encoder will use for width x height, 0 when impossible.
  virtual uint64_t AlignResolution(int32_t width, int32_t height) const;
  virtual uint64_t AlignResolutionForFrame(RawFrame& frame, int32_t width, int32_t height);
  virtual std::string EncoderName() const { return {}; }
  virtual std::string DecoderName() const { return {}; }
};

}  // namespace sorvane
