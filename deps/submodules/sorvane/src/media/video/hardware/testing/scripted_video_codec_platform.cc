/*
 * Stands in for a codec by keeping records instead of coding pictures. A session holds a pointer
 * to the platform and an index, and writes what it is asked to do into the platform's vectors
 * under mutex_. Output goes the other way: DeliverEncoded and DeliverDecoded take the index of a
 * recorded call, find the callback of the session that made it, and run it on the caller's thread.
 * The scripted rules run while mutex_ is held, the output callbacks after it is released. The
 * buffer and description overrides return a scripted error or else fall through to the base class.
 */
#include "media/video/hardware/testing/scripted_video_codec_platform.h"

namespace sorvane::vt {

// Holds no state beyond the platform pointer and its index into compression_. Records are appended
// and not erased, so the index stays valid, and a test can still read the record after the session
// is gone.
class ScriptedVideoCodecPlatform::Compression : public CompressionSession {
 public:
  Compression(ScriptedVideoCodecPlatform* platform, size_t index) : platform_(platform), index_(index) {}
  // Destruction marks the record through the platform pointer, so the platform must outlive its
  // sessions. Invalidating earlier by hand does no harm, since the flag is just set to true again.
  ~Compression() override { Invalidate(); }

  Status SetProperty(CompressionProperty key, const PropertyValue& value) override {
    std::lock_guard lock(platform_->mutex_);
    CompressionRecord& record = platform_->compression_[index_];
    // Recorded before the rule is asked, so a value the rule refuses still shows up in
    // PropertyValues.
    record.properties.emplace_back(key, value);
    // The rule runs with mutex_ held, and std::mutex is not recursive: a rule must not call the
    // platform's observers or its sessions.
    return platform_->set_property ? platform_->set_property(key, value, record.requirements) : kNoErr;
  }
  Status PrepareToEncodeFrames() override {
    std::lock_guard lock(platform_->mutex_);
    CompressionRecord& record = platform_->compression_[index_];
    const Status status =
        platform_->prepare ? platform_->prepare(record.width, record.height, record.requirements) : kNoErr;
    // Follows the latest answer: a failed second prepare turns the flag back to false.
    record.prepared = status == kNoErr;
    return status;
  }
  Status EncodeFrame(NativePixelBuffer* image, MediaTime presentation_time, MediaTime /*duration*/,
                     const EncodeFrameOptions* options, uint64_t source_frame_ref) override {
    std::lock_guard lock(platform_->mutex_);
    EncodeCall call;
    call.session = index_;
    call.token = source_frame_ref;
    // Null options count as no key frame request.
    call.force_key_frame = options != nullptr && options->force_key_frame;
    call.presentation_time = presentation_time;
    call.width = image != nullptr ? image->width() : 0;
    call.height = image != nullptr ? image->height() : 0;
    // A missing image or luma plane leaves the sum at 0 and the call is still recorded.
    if (image != nullptr && image->plane(0) != nullptr) {
      for (int32_t y = 0; y < image->height(); ++y) {
        // Rows are stepped by bytes_per_row but summed over width, so padding stays out of the
        // sum. A 2x2 picture with rows 10, 20 and 30, 40 gives 100 whatever its stride.
        const uint8_t* row = image->plane(0) + y * image->bytes_per_row(0);
        for (int32_t x = 0; x < image->width(); ++x) call.luma_sum += row[x];
      }
    }
    if (image != nullptr && platform_->hold_images) {
      // The reference taken here is given back by ReleaseHeldImages; until then the picture cannot
      // return to its owner, as with an encoder that is still reading it.
      image->Retain();
      platform_->held_images_.push_back(image);
    }
    // Refused encodes are recorded too, so the call index given to DeliverEncoded counts them.
    platform_->encodes_.push_back(call);
    // The queue belongs to the platform, not the session: answers are used up in call order across
    // its sessions. With one error queued, the first encode fails and the second returns kNoErr.
    if (platform_->encode_statuses.empty()) return kNoErr;
    const Status status = platform_->encode_statuses.front();
    platform_->encode_statuses.pop_front();
    return status;
  }
  void Invalidate() override {
    std::lock_guard lock(platform_->mutex_);
    platform_->compression_[index_].invalidated = true;
  }

 private:
  ScriptedVideoCodecPlatform* const platform_;
  const size_t index_;
};

// The decoding counterpart, indexing decompression_ under the same lifetime rule as Compression.
class ScriptedVideoCodecPlatform::Decompression : public DecompressionSession {
 public:
  Decompression(ScriptedVideoCodecPlatform* platform, size_t index) : platform_(platform), index_(index) {}
  ~Decompression() override { Invalidate(); }

  Status DecodeFrame(const SampleBuffer& sample, uint32_t flags, uint64_t source_frame_ref,
                     uint32_t* info_flags_out) override {
    std::lock_guard lock(platform_->mutex_);
    DecodeCall call;
    call.session = index_;
    call.token = source_frame_ref;
    // The bytes are copied, so the record does not depend on what later happens to the sample's
    // buffer.
    if (sample.data != nullptr) call.data = *sample.data;
    if (!sample.attachments.empty()) {
      // Just the first attachment is looked at, and not_sync counts only when has_not_sync says it
      // is present. A sample without attachments records both flags as false.
      call.not_sync = sample.attachments[0].has_not_sync && sample.attachments[0].not_sync;
      call.display_immediately = sample.attachments[0].display_immediately;
    }
    call.presentation_time = sample.presentation_time;
    call.flags = flags;
    platform_->decodes_.push_back(std::move(call));
    // Written even when the status returned below is an error; the dropped flag and the status are
    // scripted independently.
    if (info_flags_out != nullptr) *info_flags_out = platform_->drop_decodes ? kDecodeInfoFrameDropped : 0;
    if (platform_->decode_statuses.empty()) return kNoErr;
    const Status status = platform_->decode_statuses.front();
    platform_->decode_statuses.pop_front();
    return status;
  }
  void WaitForAsynchronousFrames() override {
    std::lock_guard lock(platform_->mutex_);
    // Returns at once and delivers nothing; outputs still come from DeliverDecoded alone.
    ++platform_->decompression_[index_].waits;
  }
  void Invalidate() override {
    std::lock_guard lock(platform_->mutex_);
    platform_->decompression_[index_].invalidated = true;
  }

 private:
  ScriptedVideoCodecPlatform* const platform_;
  const size_t index_;
};

// Returns a copy taken under the lock, so the caller can walk it while other threads go on using
// the sessions.
std::vector<ScriptedVideoCodecPlatform::CompressionRecord> ScriptedVideoCodecPlatform::compression_sessions() {
  std::lock_guard lock(mutex_);
  return compression_;
}

std::vector<ScriptedVideoCodecPlatform::EncodeCall> ScriptedVideoCodecPlatform::encode_calls() {
  std::lock_guard lock(mutex_);
  return encodes_;
}

int ScriptedVideoCodecPlatform::pixel_buffers_created() {
  std::lock_guard lock(mutex_);
  return pixel_buffers_created_;
}

void ScriptedVideoCodecPlatform::ReleaseHeldImages() {
  std::vector<NativePixelBuffer*> held;
  {
    std::lock_guard lock(mutex_);
    // The list is emptied under the lock and the references dropped outside it, so nothing that
    // Release sets off runs with mutex_ held. A second call finds an empty list, which lets the
    // destructor call this again.
    held.swap(held_images_);
  }
  for (NativePixelBuffer* image : held) image->Release();
}

std::vector<ScriptedVideoCodecPlatform::DecompressionRecord> ScriptedVideoCodecPlatform::decompression_sessions() {
  std::lock_guard lock(mutex_);
  return decompression_;
}

std::vector<ScriptedVideoCodecPlatform::DecodeCall> ScriptedVideoCodecPlatform::decode_calls() {
  std::lock_guard lock(mutex_);
  return decodes_;
}

std::vector<PropertyValue> ScriptedVideoCodecPlatform::PropertyValues(size_t session, CompressionProperty key) {
  std::lock_guard lock(mutex_);
  std::vector<PropertyValue> values;
  // An unknown session gives an empty list, the same as a key that was not set.
  if (session >= compression_.size()) return values;
  for (const auto& [set_key, value] : compression_[session].properties) {
    // Repeated sets are kept: setting a key to 5 and then 7 returns both, in that order.
    if (set_key == key) values.push_back(value);
  }
  return values;
}

void ScriptedVideoCodecPlatform::DeliverEncoded(size_t call, Status status, SampleBuffer* sample,
                                                uint32_t info_flags) {
  CompressionOutputCallback callback = nullptr;
  void* refcon = nullptr;
  uint64_t token = 0;
  {
    std::lock_guard lock(mutex_);
    // An index past the recorded calls makes at() throw std::out_of_range. The reference into
    // compression_ is good only under the lock, because a new session may reallocate the vector;
    // hence the copies below.
    const CompressionRecord& record = compression_[encodes_.at(call).session];
    callback = record.callback;
    refcon = record.refcon;
    token = encodes_[call].token;
  }
  // Called without the lock, since the receiver may encode again or create a session from inside
  // its callback, and both take mutex_. An invalidated flag does not stop the delivery.
  callback(refcon, token, status, info_flags, sample);
}

void ScriptedVideoCodecPlatform::DeliverDecoded(size_t call, Status status, NativePixelBuffer* image,
                                                uint32_t info_flags) {
  DecompressionOutputCallback callback = nullptr;
  void* refcon = nullptr;
  DecodeCall made;
  {
    std::lock_guard lock(mutex_);
    // The whole call is copied because its token and presentation time are needed after the lock
    // is gone.
    made = decodes_.at(call);
    callback = decompression_[made.session].callback;
    refcon = decompression_[made.session].refcon;
  }
  // The picture carries the presentation time submitted with its sample, so delivering calls out
  // of order keeps each time with its own token.
  callback(refcon, made.token, status, info_flags, image, made.presentation_time, kInvalidTime);
}

Status ScriptedVideoCodecPlatform::CreateCompressionSession(int32_t width, int32_t height, uint32_t codec,
                                                            const EncoderRequirements& requirements,
                                                            CompressionOutputCallback callback, void* refcon,
                                                            std::unique_ptr<CompressionSession>* out) {
  std::lock_guard lock(mutex_);
  const Status status = create_compression ? create_compression(width, height, requirements) : kNoErr;
  // A refused creation leaves no record and does not touch out. If two sizes are refused and a
  // third accepted, the accepted session has index 0.
  if (status != kNoErr) return status;
  CompressionRecord record;
  record.width = width;
  record.height = height;
  record.codec = codec;
  record.requirements = requirements;
  record.callback = callback;
  record.refcon = refcon;
  // Appended before the session is made, whose index is the new last position.
  compression_.push_back(std::move(record));
  *out = std::make_unique<Compression>(this, compression_.size() - 1);
  return kNoErr;
}

Status ScriptedVideoCodecPlatform::CreateDecompressionSession(FormatDescriptionRef format,
                                                              const DecoderRequirements& requirements,
                                                              const ImageBufferAttributes& attributes,
                                                              DecompressionOutputCallback callback, void* refcon,
                                                              std::unique_ptr<DecompressionSession>* out) {
  std::lock_guard lock(mutex_);
  // One fixed status for every format, where compression asks a rule per size; a refusal again
  // leaves no record.
  if (decompression_create_status != kNoErr) return decompression_create_status;
  DecompressionRecord record;
  record.format = std::move(format);
  record.requirements = requirements;
  record.attributes = attributes;
  record.callback = callback;
  record.refcon = refcon;
  decompression_.push_back(std::move(record));
  *out = std::make_unique<Decompression>(this, decompression_.size() - 1);
  return kNoErr;
}

bool ScriptedVideoCodecPlatform::IsHardwareDecodeSupported(uint32_t codec) {
  for (uint32_t supported : hardware_decoders) {
    if (supported == codec) return true;
  }
  return false;
}

Status ScriptedVideoCodecPlatform::CopySupportedPropertyDictionaryForEncoder(
    int32_t /*width*/, int32_t /*height*/, uint32_t codec, const EncoderRequirements& /*requirements*/,
    std::string* encoder_id) {
  // Only HEVC can be refused here; size and requirements play no part.
  if (codec == kCodecHevc && !hevc_encoder) return kCouldNotFindVideoEncoderErr;
  if (encoder_id != nullptr) *encoder_id = "scripted";
  return kNoErr;
}

Status ScriptedVideoCodecPlatform::CreatePixelBuffer(int32_t width, int32_t height, PixelFormat format,
                                                     NativePixelBuffer** out) {
  if (pixel_buffer_status != kNoErr) return pixel_buffer_status;
  {
    std::lock_guard lock(mutex_);
    // Counts requests that pass the scripted status, before the base class has answered. Requests
    // refused by the script are not counted.
    ++pixel_buffers_created_;
  }
  return VideoCodecPlatform::CreatePixelBuffer(width, height, format, out);
}

Status ScriptedVideoCodecPlatform::CreateFormatDescriptionFromH264ParameterSets(
    std::span<const std::span<const uint8_t>> sets, int nal_length_size, FormatDescriptionRef* out) {
  // The script can only force a failure. With kNoErr the base class does the real work and may
  // still return an error of its own.
  if (format_description_status != kNoErr) return format_description_status;
  return VideoCodecPlatform::CreateFormatDescriptionFromH264ParameterSets(sets, nal_length_size, out);
}

Status ScriptedVideoCodecPlatform::CreateFormatDescriptionFromHevcParameterSets(
    std::span<const std::span<const uint8_t>> sets, int nal_length_size, FormatDescriptionRef* out) {
  if (format_description_status != kNoErr) return format_description_status;
  return VideoCodecPlatform::CreateFormatDescriptionFromHevcParameterSets(sets, nal_length_size, out);
}

Status ScriptedVideoCodecPlatform::CreateVideoFormatDescription(uint32_t codec, int32_t width, int32_t height,
                                                                std::map<std::string, std::vector<uint8_t>> atoms,
                                                                FormatDescriptionRef* out) {
  if (format_description_status != kNoErr) return format_description_status;
  return VideoCodecPlatform::CreateVideoFormatDescription(codec, width, height, std::move(atoms), out);
}

Status ScriptedVideoCodecPlatform::CreateBlockBuffer(size_t size, std::shared_ptr<BlockBuffer>* out) {
  if (block_buffer_status != kNoErr) return block_buffer_status;
  return VideoCodecPlatform::CreateBlockBuffer(size, out);
}

Status ScriptedVideoCodecPlatform::ReplaceDataBytes(const uint8_t* bytes, BlockBuffer& destination, size_t offset,
                                                    size_t length) {
  if (replace_bytes_status != kNoErr) return replace_bytes_status;
  return VideoCodecPlatform::ReplaceDataBytes(bytes, destination, offset, length);
}

Status ScriptedVideoCodecPlatform::CreateSampleBufferReady(std::shared_ptr<BlockBuffer> data,
                                                           FormatDescriptionRef format, MediaTime presentation_time,
                                                           size_t sample_size, std::shared_ptr<SampleBuffer>* out) {
  if (sample_buffer_status != kNoErr) return sample_buffer_status;
  return VideoCodecPlatform::CreateSampleBufferReady(std::move(data), std::move(format), presentation_time,
                                                     sample_size, out);
}

// Builds the sample directly, without the platform's create functions, so scripted buffer and
// description failures do not affect it.
SampleBuffer MakeEncodedSample(std::vector<std::vector<uint8_t>> parameter_sets,
                               const std::vector<std::vector<uint8_t>>& units, int nal_length_size, bool key_frame,
                               int64_t capture_time_us, int32_t width, int32_t height) {
  auto description = std::make_shared<FormatDescription>();
  description->codec = kCodecH264;
  description->width = width;
  description->height = height;
  description->parameter_sets = std::move(parameter_sets);
  description->nal_length_size = nal_length_size;
  SampleBuffer sample;
  sample.format = std::move(description);
  sample.data = std::make_shared<BlockBuffer>();
  for (const std::vector<uint8_t>& unit : units) {
    // Writes the unit's size big-endian in nal_length_size bytes: 300 bytes with a size of 4
    // become 00 00 01 2C, with a size of 2 just 01 2C. The size must fit the field, as higher bits
    // are cut off.
    for (int i = nal_length_size - 1; i >= 0; --i) sample.data->push_back(static_cast<uint8_t>(unit.size() >> (8 * i)));
    sample.data->insert(sample.data->end(), unit.begin(), unit.end());
  }
  // With 1000000 units to the second, the microsecond capture time goes in unrounded: 1500000 is
  // 1.5 seconds.
  sample.presentation_time = MakeMediaTime(capture_time_us, 1000000);
  SampleAttachments attachments;
  // A key frame is shown by the absence of the mark, so both flags are false for it and both true
  // for any other frame.
  attachments.has_not_sync = !key_frame;
  attachments.not_sync = !key_frame;
  sample.attachments.push_back(attachments);
  return sample;
}

}  // namespace sorvane::vt
