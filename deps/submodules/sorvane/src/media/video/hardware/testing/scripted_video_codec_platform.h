#pragma once

// A codec platform whose every answer a test scripts: session creation,
// property and prepare statuses by size and requirements, refused encodes
// and decodes, failing buffers and descriptions. Sessions never answer by
// themselves; the test delivers each output (on any thread) and sees every
// call that was made.

#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "media/video/video_codec_platform.h"

namespace sorvane::vt {

class ScriptedVideoCodecPlatform : public VideoCodecPlatform {
 public:
  struct CompressionRecord {
    int32_t width = 0;
    int32_t height = 0;
    uint32_t codec = 0;
    EncoderRequirements requirements;
    std::vector<std::pair<CompressionProperty, PropertyValue>> properties;
    bool prepared = false;
    bool invalidated = false;
    CompressionOutputCallback callback = nullptr;
    void* refcon = nullptr;
  };
  struct EncodeCall {
    size_t session = 0;
    uint64_t token = 0;
    bool force_key_frame = false;
    MediaTime presentation_time;
    int32_t width = 0;
    int32_t height = 0;
    uint64_t luma_sum = 0;  // of the picture handed over
  };
  struct DecompressionRecord {
    FormatDescriptionRef format;
    DecoderRequirements requirements;
    ImageBufferAttributes attributes;
    bool invalidated = false;
    int waits = 0;
    DecompressionOutputCallback callback = nullptr;
    void* refcon = nullptr;
  };
  struct DecodeCall {
    size_t session = 0;
    uint64_t token = 0;
    std::vector<uint8_t> data;
    bool not_sync = false;
    bool display_immediately = false;
    MediaTime presentation_time;
    uint32_t flags = 0;
  };

  using SizeRule = std::function<Status(int32_t width, int32_t height, const EncoderRequirements& requirements)>;
  using PropertyRule = std::function<Status(CompressionProperty key, const PropertyValue& value,
                                            const EncoderRequirements& requirements)>;

  ~ScriptedVideoCodecPlatform() override { ReleaseHeldImages(); }

  // --- Scripts (set before the adapter uses them) ---
  SizeRule create_compression;  // empty: every size is accepted
  SizeRule prepare;             // empty: kNoErr
  PropertyRule set_property;    // empty: kNoErr
  std::deque<Status> encode_statuses;  // next EncodeFrame answers; kNoErr once empty
  Status pixel_buffer_status = kNoErr;
  bool hold_images = false;  // sessions keep a reference to each picture until ReleaseHeldImages
  Status format_description_status = kNoErr;
  Status decompression_create_status = kNoErr;
  Status block_buffer_status = kNoErr;
  Status replace_bytes_status = kNoErr;
  Status sample_buffer_status = kNoErr;
  std::deque<Status> decode_statuses;  // next DecodeFrame answers; kNoErr once empty
  bool drop_decodes = false;           // DecodeFrame reports the frame dropped
  bool hevc_encoder = false;
  std::vector<uint32_t> hardware_decoders = {kCodecH264, kCodecHevc, kCodecAv1};

  // --- Observations ---
  std::vector<CompressionRecord> compression_sessions();
  std::vector<EncodeCall> encode_calls();
  int pixel_buffers_created();
  void ReleaseHeldImages();
  std::vector<DecompressionRecord> decompression_sessions();
  std::vector<DecodeCall> decode_calls();
  // Property values set on one session, in order.
  std::vector<PropertyValue> PropertyValues(size_t session, CompressionProperty key);

  // --- Answers, on the calling thread ---
  void DeliverEncoded(size_t call, Status status, SampleBuffer* sample, uint32_t info_flags = 0);
  void DeliverDecoded(size_t call, Status status, NativePixelBuffer* image, uint32_t info_flags = 0);

  Status CreateCompressionSession(int32_t width, int32_t height, uint32_t codec,
                                  const EncoderRequirements& requirements, CompressionOutputCallback callback,
                                  void* refcon, std::unique_ptr<CompressionSession>* out) override;
  Status CreateDecompressionSession(FormatDescriptionRef format, const DecoderRequirements& requirements,
                                    const ImageBufferAttributes& attributes, DecompressionOutputCallback callback,
                                    void* refcon, std::unique_ptr<DecompressionSession>* out) override;
  bool IsHardwareDecodeSupported(uint32_t codec) override;
  Status CopySupportedPropertyDictionaryForEncoder(int32_t width, int32_t height, uint32_t codec,
                                                   const EncoderRequirements& requirements,
                                                   std::string* encoder_id) override;
  Status CreatePixelBuffer(int32_t width, int32_t height, PixelFormat format, NativePixelBuffer** out) override;
  Status CreateFormatDescriptionFromH264ParameterSets(std::span<const std::span<const uint8_t>> sets,
                                                      int nal_length_size, FormatDescriptionRef* out) override;
  Status CreateFormatDescriptionFromHevcParameterSets(std::span<const std::span<const uint8_t>> sets,
                                                      int nal_length_size, FormatDescriptionRef* out) override;
  Status CreateVideoFormatDescription(uint32_t codec, int32_t width, int32_t height,
                                      std::map<std::string, std::vector<uint8_t>> atoms,
                                      FormatDescriptionRef* out) override;
  Status CreateBlockBuffer(size_t size, std::shared_ptr<BlockBuffer>* out) override;
  Status ReplaceDataBytes(const uint8_t* bytes, BlockBuffer& destination, size_t offset, size_t length) override;
  Status CreateSampleBufferReady(std::shared_ptr<BlockBuffer> data, FormatDescriptionRef format,
                                 MediaTime presentation_time, size_t sample_size,
                                 std::shared_ptr<SampleBuffer>* out) override;

 private:
  class Compression;
  class Decompression;

  std::mutex mutex_;
  std::vector<CompressionRecord> compression_;
  std::vector<EncodeCall> encodes_;
  int pixel_buffers_created_ = 0;
  std::vector<NativePixelBuffer*> held_images_;
  std::vector<DecompressionRecord> decompression_;
  std::vector<DecodeCall> decodes_;
};

// A compressed sample as a hardware encoder hands it out: the parameter sets
// in its format description, the units behind length fields of the given size.
SampleBuffer MakeEncodedSample(std::vector<std::vector<uint8_t>> parameter_sets,
                               const std::vector<std::vector<uint8_t>>& units, int nal_length_size, bool key_frame,
                               int64_t capture_time_us, int32_t width = 640, int32_t height = 360);

}  // namespace sorvane::vt
