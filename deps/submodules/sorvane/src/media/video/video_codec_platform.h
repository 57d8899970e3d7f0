#pragma once

// Our own stand-in for the platform's hardware codec frameworks: pixel
// buffers, pools and pixel transfer; format descriptions, block and sample
// buffers; compression and decompression sessions that answer on their own
// threads through C-style callbacks with a reference constant. Statuses keep
// the platform's numbers, since the adapters branch on them. A backend
// (software codecs, or a scripted one in tests) makes the sessions.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "media/native_pixel_buffer.h"

namespace sorvane::vt {

using Status = int32_t;
inline constexpr Status kNoErr = 0;
inline constexpr Status kPropertyNotSupportedErr = -12900;
inline constexpr Status kParameterErr = -12902;
inline constexpr Status kInvalidSessionErr = -12903;
inline constexpr Status kAllocationFailedErr = -12904;
inline constexpr Status kCouldNotFindVideoDecoderErr = -12906;
inline constexpr Status kCouldNotFindVideoEncoderErr = -12908;
inline constexpr Status kVideoDecoderBadDataErr = -12909;
inline constexpr Status kVideoEncoderMalfunctionErr = -12912;
inline constexpr Status kEncoderNotAvailableNowErr = -12915;
inline constexpr Status kFormatDescriptionInvalidErr = -12710;
inline constexpr Status kBlockBufferErr = -12702;
inline constexpr Status kSampleBufferErr = -12730;
inline constexpr Status kPixelBufferErr = -6662;

inline constexpr uint32_t kCodecH264 = FourCc('a', 'v', 'c', '1');
inline constexpr uint32_t kCodecHevc = FourCc('h', 'v', 'c', '1');
inline constexpr uint32_t kCodecAv1 = FourCc('a', 'v', '0', '1');

struct MediaTime {
  int64_t value = 0;
  int32_t timescale = 0;
  bool valid = false;
};
constexpr MediaTime MakeMediaTime(int64_t value, int32_t timescale) { return {value, timescale, true}; }
inline constexpr MediaTime kInvalidTime{};

// --- Format descriptions, block buffers, sample buffers ---

struct FormatDescription {
  uint32_t codec = 0;
  int32_t width = 0;
  int32_t height = 0;
  // SPS and PPS (H.264) or VPS, SPS and PPS (H.265), without start codes.
  std::vector<std::vector<uint8_t>> parameter_sets;
  int nal_length_size = 4;
  // Sample-description extension atoms ("av1C").
  std::map<std::string, std::vector<uint8_t>> atoms;
};
using FormatDescriptionRef = std::shared_ptr<const FormatDescription>;

// One set of the description: its bytes, the set count and the length-field
// size, as the parameter-set accessor of the platform answers.
Status GetParameterSetAtIndex(const FormatDescription& description, size_t index, const uint8_t** set,
                              size_t* set_size, size_t* count, int* nal_length_size);

using BlockBuffer = std::vector<uint8_t>;

struct SampleAttachments {
  bool has_not_sync = false;
  bool not_sync = false;
  bool display_immediately = false;
};

struct SampleBuffer {
  FormatDescriptionRef format;
  std::shared_ptr<BlockBuffer> data;
  bool data_ready = true;
  int32_t sample_count = 1;
  MediaTime presentation_time;
  std::vector<SampleAttachments> attachments;
};
// The attachment list, created (one entry per sample) when it is missing.
std::vector<SampleAttachments>& GetSampleAttachments(SampleBuffer& sample);

// --- Compression ---

struct EncoderRequirements {
  bool enable_hardware = false;
  bool require_hardware = false;
  bool enable_low_latency_rate_control = false;
};

enum class CompressionProperty {
  kRealTime,
  kMoreFramesBeforeStart,
  kAllowFrameReordering,
  kAllowOpenGop,
  kProfileLevel,
  kMaxKeyFrameInterval,
  kExpectedFrameRate,
  kConstantBitRate,
  kAverageBitRate,
  kDataRateLimits,
  kMaxFrameDelayCount,
  kSpatialAdaptiveQpLevel,
  kPrioritizeEncodingSpeedOverQuality,
};

enum class ProfileLevel { kH264High52, kH264HighAutoLevel, kHevcMainAutoLevel };

// Booleans, 32-bit numbers, profile levels and number arrays (data-rate limits).
using PropertyValue = std::variant<bool, int32_t, ProfileLevel, std::vector<int32_t>>;

struct EncodeFrameOptions {
  bool force_key_frame = false;
};

inline constexpr uint32_t kEncodeInfoFrameDropped = 1u << 1;

// sample is null (with the dropped flag) for a frame that made no output.
using CompressionOutputCallback = void (*)(void* refcon, uint64_t source_frame_ref, Status status,
                                           uint32_t info_flags, SampleBuffer* sample);

class CompressionSession {
 public:
  virtual ~CompressionSession() = default;
  virtual Status SetProperty(CompressionProperty key, const PropertyValue& value) = 0;
  virtual Status PrepareToEncodeFrames() = 0;
  // The image is retained while the session needs it.
  virtual Status EncodeFrame(NativePixelBuffer* image, MediaTime presentation_time, MediaTime duration,
                             const EncodeFrameOptions* options, uint64_t source_frame_ref) = 0;
  // No callback runs once this returns, except one on the calling thread
  // (invalidating from a session's own callback does not wait on itself).
  virtual void Invalidate() = 0;
};

// --- Decompression ---

struct DecoderRequirements {
  bool enable_hardware = false;
  bool require_hardware = false;
};

struct ImageBufferAttributes {
  uint32_t pixel_format = 0;
  bool metal_compatible = false;
  bool io_surface = false;
};

inline constexpr uint32_t kDecodeFrameEnableAsynchronousDecompression = 1u << 0;
inline constexpr uint32_t kDecodeInfoFrameDropped = 1u << 1;

// The image is the session's; a receiver that keeps it retains it.
using DecompressionOutputCallback = void (*)(void* refcon, uint64_t source_frame_ref, Status status,
                                             uint32_t info_flags, NativePixelBuffer* image,
                                             MediaTime presentation_time, MediaTime duration);

class DecompressionSession {
 public:
  virtual ~DecompressionSession() = default;
  virtual Status DecodeFrame(const SampleBuffer& sample, uint32_t flags, uint64_t source_frame_ref,
                             uint32_t* info_flags_out) = 0;
  // Returns once every frame handed in has been answered (at once on a
  // session's own callback thread).
  virtual void WaitForAsynchronousFrames() = 0;
  virtual void Invalidate() = 0;
};

// --- Pixel buffer pools and transfer ---

class PixelBufferPool {
 public:
  PixelBufferPool(int32_t width, int32_t height, PixelFormat format) : width_(width), height_(height), format_(format) {}
  // One reference, the caller's.
  Status CreatePixelBuffer(NativePixelBuffer** out);
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  PixelFormat format() const { return format_; }

 private:
  const int32_t width_;
  const int32_t height_;
  const PixelFormat format_;
};

class PixelTransferSession {
 public:
  virtual ~PixelTransferSession() = default;
  // Scales a bi-planar 4:2:0 source into the destination's size.
  virtual Status TransferImage(NativePixelBuffer* source, NativePixelBuffer* destination);
};

// The entry points the adapters call. The defaults are the plain in-memory
// behaviour; backends override sessions and whatever they make fail.
class VideoCodecPlatform {
 public:
  virtual ~VideoCodecPlatform() = default;

  virtual Status CreateCompressionSession(int32_t width, int32_t height, uint32_t codec,
                                          const EncoderRequirements& requirements,
                                          CompressionOutputCallback callback, void* refcon,
                                          std::unique_ptr<CompressionSession>* out) = 0;
  virtual Status CreateDecompressionSession(FormatDescriptionRef format, const DecoderRequirements& requirements,
                                            const ImageBufferAttributes& attributes,
                                            DecompressionOutputCallback callback, void* refcon,
                                            std::unique_ptr<DecompressionSession>* out) = 0;
  virtual bool IsHardwareDecodeSupported(uint32_t codec) = 0;
  // kNoErr with an encoder id when an encoder of the codec meets the requirements.
  virtual Status CopySupportedPropertyDictionaryForEncoder(int32_t width, int32_t height, uint32_t codec,
                                                           const EncoderRequirements& requirements,
                                                           std::string* encoder_id) = 0;

  virtual Status CreatePixelBuffer(int32_t width, int32_t height, PixelFormat format, NativePixelBuffer** out);
  virtual Status CreatePixelBufferPool(int32_t width, int32_t height, PixelFormat format,
                                       std::unique_ptr<PixelBufferPool>* out);
  virtual Status CreatePixelTransferSession(std::unique_ptr<PixelTransferSession>* out);

  virtual Status CreateFormatDescriptionFromH264ParameterSets(std::span<const std::span<const uint8_t>> sets,
                                                              int nal_length_size, FormatDescriptionRef* out);
  virtual Status CreateFormatDescriptionFromHevcParameterSets(std::span<const std::span<const uint8_t>> sets,
                                                              int nal_length_size, FormatDescriptionRef* out);
  virtual Status CreateVideoFormatDescription(uint32_t codec, int32_t width, int32_t height,
                                              std::map<std::string, std::vector<uint8_t>> atoms,
                                              FormatDescriptionRef* out);
  virtual Status CreateBlockBuffer(size_t size, std::shared_ptr<BlockBuffer>* out);
  virtual Status ReplaceDataBytes(const uint8_t* bytes, BlockBuffer& destination, size_t offset, size_t length);
  virtual Status CreateSampleBufferReady(std::shared_ptr<BlockBuffer> data, FormatDescriptionRef format,
                                         MediaTime presentation_time, size_t sample_size,
                                         std::shared_ptr<SampleBuffer>* out);
};

}  // namespace sorvane::vt
