/*
 * Supplies the in-memory default behaviour of the codec platform: pixel buffers, scaling, format
 * descriptions and samples. On the compressed side, parameter sets become a FormatDescription,
 * bytes are copied into a BlockBuffer, and CreateSampleBufferReady joins the two into a sample.
 * GetParameterSetAtIndex and GetSampleAttachments then read or extend the result. Failures are
 * reported as Status values, not exceptions, so callers have to check them before using an output.
 */
#include "media/video/video_codec_platform.h"

#include <libyuv/scale.h>

#include <cstring>

#include "media/video/h264/h264_bitstream_parser.h"

namespace sorvane::vt {
namespace {

// Also serves as the null check for TransferImage, since a null buffer gives false.
bool IsBiPlanar420(const NativePixelBuffer* buffer) {
  return buffer != nullptr &&
         (buffer->format() == PixelFormat::k420VideoRange || buffer->format() == PixelFormat::k420FullRange);
}

// Shared by the H.264 and H.265 entry points, which differ in codec and in the number of sets
// wanted. *out is assigned only at the very end, so a refused call leaves the caller's old
// description in place.
Status DescriptionFromSets(uint32_t codec, std::span<const std::span<const uint8_t>> sets, size_t wanted,
                           int nal_length_size, FormatDescriptionRef* out) {
  if (out == nullptr || sets.size() != wanted) return kFormatDescriptionInvalidErr;
  // NAL length fields of 1, 2 or 4 bytes are accepted; 3 is refused.
  if (nal_length_size != 1 && nal_length_size != 2 && nal_length_size != 4) return kFormatDescriptionInvalidErr;
  auto description = std::make_shared<FormatDescription>();
  description->codec = codec;
  description->nal_length_size = nal_length_size;
  for (std::span<const uint8_t> set : sets) {
    if (set.empty()) return kFormatDescriptionInvalidErr;
    // The bytes are copied, so the caller's spans need not outlive the call.
    description->parameter_sets.emplace_back(set.begin(), set.end());
  }
  if (codec == kCodecH264) {
    // The sets arrive without start codes but the parser reads a start-code stream, so one is put
    // in front. sets[0] must be the SPS. If it cannot be parsed the call still succeeds and the
    // size stays 0 x 0, as it does for H.265.
    std::vector<uint8_t> annex_b = {0, 0, 0, 1};
    annex_b.insert(annex_b.end(), sets[0].begin(), sets[0].end());
    H264BitstreamParser parser;
    parser.ParseBitstream(annex_b.data(), annex_b.size());
    if (parser.sps()) {
      description->width = parser.sps()->width;
      description->height = parser.sps()->height;
    }
  }
  *out = std::move(description);
  return kNoErr;
}

}  // namespace

Status GetParameterSetAtIndex(const FormatDescription& description, size_t index, const uint8_t** set,
                              size_t* set_size, size_t* count, int* nal_length_size) {
  // The count and length size are written before the index is checked, and each output pointer may
  // be null, so a caller can ask for these two alone.
  if (count != nullptr) *count = description.parameter_sets.size();
  if (nal_length_size != nullptr) *nal_length_size = description.nal_length_size;
  if (index >= description.parameter_sets.size()) return description.parameter_sets.empty() ? kParameterErr : kNoErr;
  if (set != nullptr) *set = description.parameter_sets[index].data();
  if (set_size != nullptr) *set_size = description.parameter_sets[index].size();
  return kNoErr;
}

std::vector<SampleAttachments>& GetSampleAttachments(SampleBuffer& sample) {
  // Entries are made only when the list is empty, so flags set earlier survive a second call. A
  // sample_count of 2 gives two default entries; with 0 the list stays empty and must not be
  // indexed.
  if (sample.attachments.empty() && sample.sample_count > 0) sample.attachments.resize(sample.sample_count);
  return sample.attachments;
}

// Each call makes a new buffer of the pool's fixed size and format; the pool keeps no list of
// buffers to reuse.
Status PixelBufferPool::CreatePixelBuffer(NativePixelBuffer** out) {
  if (out == nullptr) return kParameterErr;
  *out = NativePixelBuffer::Create(format_, width_, height_);
  return *out != nullptr ? kNoErr : kPixelBufferErr;
}

Status PixelTransferSession::TransferImage(NativePixelBuffer* source, NativePixelBuffer* destination) {
  if (!IsBiPlanar420(source) || !IsBiPlanar420(destination)) return kParameterErr;
  if (!source->LockBaseAddress()) return kPixelBufferErr;
  const int result =
      libyuv::NV12Scale(source->plane(0), static_cast<int>(source->bytes_per_row(0)), source->plane(1),
                        static_cast<int>(source->bytes_per_row(1)), source->width(), source->height(),
                        destination->plane(0), static_cast<int>(destination->bytes_per_row(0)),
                        destination->plane(1), static_cast<int>(destination->bytes_per_row(1)),
                        destination->width(), destination->height(), libyuv::kFilterBilinear);
  // Unlocked before the result is examined, so a failed scale does not leave the source locked.
  source->UnlockBaseAddress();
  return result == 0 ? kNoErr : kParameterErr;
}

Status VideoCodecPlatform::CreatePixelBuffer(int32_t width, int32_t height, PixelFormat format,
                                             NativePixelBuffer** out) {
  if (out == nullptr) return kParameterErr;
  *out = NativePixelBuffer::Create(format, width, height);
  return *out != nullptr ? kNoErr : kPixelBufferErr;
}

Status VideoCodecPlatform::CreatePixelBufferPool(int32_t width, int32_t height, PixelFormat format,
                                                 std::unique_ptr<PixelBufferPool>* out) {
  // The size is checked here because the pool's constructor accepts any values and only uses them
  // later, when a buffer is made.
  if (out == nullptr || width <= 0 || height <= 0) return kParameterErr;
  *out = std::make_unique<PixelBufferPool>(width, height, format);
  return kNoErr;
}

Status VideoCodecPlatform::CreatePixelTransferSession(std::unique_ptr<PixelTransferSession>* out) {
  if (out == nullptr) return kParameterErr;
  *out = std::make_unique<PixelTransferSession>();
  return kNoErr;
}

Status VideoCodecPlatform::CreateFormatDescriptionFromH264ParameterSets(
    std::span<const std::span<const uint8_t>> sets, int nal_length_size, FormatDescriptionRef* out) {
  // Two sets, SPS then PPS; the order matters because the size is parsed from the first.
  return DescriptionFromSets(kCodecH264, sets, 2, nal_length_size, out);
}

Status VideoCodecPlatform::CreateFormatDescriptionFromHevcParameterSets(
    std::span<const std::span<const uint8_t>> sets, int nal_length_size, FormatDescriptionRef* out) {
  return DescriptionFromSets(kCodecHevc, sets, 3, nal_length_size, out);
}

Status VideoCodecPlatform::CreateVideoFormatDescription(uint32_t codec, int32_t width, int32_t height,
                                                        std::map<std::string, std::vector<uint8_t>> atoms,
                                                        FormatDescriptionRef* out) {
  // Only negative sizes are refused, so 0 x 0 is accepted for a stream whose size is not yet
  // known.
  if (out == nullptr || width < 0 || height < 0) return kFormatDescriptionInvalidErr;
  auto description = std::make_shared<FormatDescription>();
  description->codec = codec;
  description->width = width;
  description->height = height;
  description->atoms = std::move(atoms);
  *out = std::move(description);
  return kNoErr;
}

Status VideoCodecPlatform::CreateBlockBuffer(size_t size, std::shared_ptr<BlockBuffer>* out) {
  if (out == nullptr || size == 0) return kBlockBufferErr;
  *out = std::make_shared<BlockBuffer>(size);
  return kNoErr;
}

Status VideoCodecPlatform::ReplaceDataBytes(const uint8_t* bytes, BlockBuffer& destination, size_t offset,
                                            size_t length) {
  // Written as a subtraction because offset + length could wrap around for a huge length. The
  // offset test comes first so that the subtraction cannot go below zero: with size 10 and offset
  // 8, a length of 2 fits and 3 is refused.
  if (bytes == nullptr || offset > destination.size() || length > destination.size() - offset) return kBlockBufferErr;
  std::memcpy(destination.data() + offset, bytes, length);
  return kNoErr;
}

Status VideoCodecPlatform::CreateSampleBufferReady(std::shared_ptr<BlockBuffer> data, FormatDescriptionRef format,
                                                   MediaTime presentation_time, size_t sample_size,
                                                   std::shared_ptr<SampleBuffer>* out) {
  // The sample must cover the whole block, so sample_size has to equal the block's size. A null
  // format is accepted. The test has to precede the moves below, which empty data and format.
  if (out == nullptr || data == nullptr || sample_size != data->size()) return kSampleBufferErr;
  auto sample = std::make_shared<SampleBuffer>();
  sample->format = std::move(format);
  // The sample shares the block instead of copying it, so later writes through another reference
  // to the block show up in the sample.
  sample->data = std::move(data);
  sample->presentation_time = presentation_time;
  *out = std::move(sample);
  return kNoErr;
}

}  // namespace sorvane::vt
