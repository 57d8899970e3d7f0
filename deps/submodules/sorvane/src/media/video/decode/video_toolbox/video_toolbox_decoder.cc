/*
 * Turns H.264, H.265 and AV1 units into platform samples and returns the decoded pictures through
 * asynchronous callbacks. Decode checks or repacks the unit, makes a session at a key frame if one
 * is needed, stores the caller's callback under a token and submits the sample. The platform later
 * calls DecodeCallback, and HandlePicture finds the entry by that token and delivers the frame.
 * Both sides share pending_ under its mutex and the atomic needs_new_session_, which discards late
 * pictures and holds back input until the next key frame. AV1 can also move over to dav1d.
 */
#include "media/video/decode/video_toolbox/video_toolbox_decoder.h"

#include <dav1d/dav1d.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "common/logger.h"
#include "common/mutex.h"
#include "common/system_clock.h"
#include "media/native_pixel_buffer.h"
#include "media/video/codec_init_guard.h"
#include "media/video/decode/dav1d/dav1d_av1_decoder.h"
#include "media/video/h264/h264_bitstream_parser.h"

namespace sorvane {
namespace {

// OBU type numbers of the AV1 bitstream; types other than these three are walked over without
// being inspected.
constexpr uint8_t kObuSequenceHeader = 1;
constexpr uint8_t kObuFrameHeader = 3;
constexpr uint8_t kObuFrame = 6;

// LEB128 of at most eight bytes; false when truncated or too long.
bool ReadLeb128(std::span<const uint8_t> bytes, size_t* offset, uint64_t* value) {
  *value = 0;
  // Each byte carries seven bits, lowest group first, so eight bytes give at most 56 bits and the
  // shift never passes 49. The bytes 0x80 0x01 read as 0 + (1 << 7) = 128.
  for (int i = 0; i < 8; ++i) {
    if (*offset >= bytes.size()) return false;
    const uint8_t byte = bytes[(*offset)++];
    *value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

// Walks the OBUs in order and collects a new sequence header in a local copy, so a unit that fails
// halfway leaves the state as it was. After a false return the info may be partly filled and must
// not be used.
bool ParseAv1TemporalUnit(std::span<const uint8_t> unit, Av1SequenceState& state, Av1TemporalUnitInfo* info) {
  *info = {};
  if (unit.empty()) return false;
  Av1SequenceState fresh;
  bool accepted = false;
  bool seen_frame_header = false;
  for (size_t offset = 0; offset < unit.size();) {
    const size_t start = offset;
    const uint8_t header = unit[offset++];
    // One mask tests three bits: forbidden (0x80) and reserved (0x01) must be clear, has-size
    // (0x02) must be set. 0x32 passes; 0x30 lacks the size, 0x33 has the reserved bit and 0x92 the
    // forbidden one.
    if ((header & 0x83) != 0x02) return false;
    // With the extension flag set, one more byte comes before the size; its low three bits are
    // reserved and must be zero.
    if ((header & 0x04) != 0) {
      if (offset >= unit.size() || (unit[offset] & 0x07) != 0) return false;
      ++offset;
    }
    uint64_t size = 0;
    // Comparing with the bytes that remain avoids adding an untested 56-bit size to the offset.
    // The offset cannot exceed unit.size() here, so the subtraction does not wrap.
    if (!ReadLeb128(unit, &offset, &size) || size > unit.size() - offset) return false;
    const std::span<const uint8_t> payload = unit.subspan(offset, static_cast<size_t>(size));
    offset += static_cast<size_t>(size);
    // 0x32 >> 3 gives type 6, a frame, and 0x0A >> 3 gives type 1, a sequence header.
    const uint8_t type = (header >> 3) & 0x0F;
    if (type == kObuFrame || type == kObuFrameHeader) {
      // Only the first frame or frame header OBU decides whether the unit counts as a key frame.
      if (!seen_frame_header) {
        if (payload.empty()) return false;
        // A header accepted earlier in this same unit is not in state yet, so its flag has to come
        // from the local copy.
        const bool reduced = accepted ? fresh.reduced_still_picture_header : state.reduced_still_picture_header;
        // The top four bits are show_existing_frame, two bits of frame type and show_frame. 0x10
        // therefore means a new key frame that is shown. The reduced still-picture form does not
        // code these bits and is always a key frame.
        info->is_key_frame = reduced || (payload[0] & 0xF0) == 0x10;
        info->has_frame = true;
      }
      seen_frame_header = true;
    } else if (type == kObuSequenceHeader) {
      // At most one sequence header is taken, and it has to precede the frame it describes.
      if (info->has_sequence_header || seen_frame_header) return false;
      info->has_sequence_header = true;
      // Starts at the OBU header byte, not the payload, because both the comparison below and the
      // configuration record use the complete OBU.
      const std::span<const uint8_t> obu = unit.subspan(start, offset - start);
      // Streams may repeat the header; identical bytes leave sequence_header_changed false, so the
      // running session is kept.
      if (std::equal(obu.begin(), obu.end(), state.sequence_header_obu.begin(), state.sequence_header_obu.end())) {
        continue;
      }
      Dav1dSequenceHeader parsed{};
      // Only 8-bit 4:2:0 in profile 0 goes on, which fits the 8-bit two-plane pictures that
      // CreateSession asks for.
      if (dav1d_parse_sequence_header(&parsed, obu.data(), obu.size()) != 0 || parsed.profile != 0 ||
          parsed.hbd != 0 || parsed.layout != DAV1D_PIXEL_LAYOUT_I420) {
        return false;
      }
      fresh.sequence_header_obu.assign(obu.begin(), obu.end());
      fresh.reduced_still_picture_header = parsed.reduced_still_picture_header != 0;
      // Turns dav1d's major and minor level back into the coded index. dav1d adds 2 to the major
      // number except in the reduced form, hence the 8. Index 5 is reported as 3.1 normally, 4 * 3
      // + 1 - 8 = 5, and as 1.1 when reduced, 4 * 1 + 1 = 5.
      fresh.seq_level_idx = 4 * parsed.operating_points[0].major_level + parsed.operating_points[0].minor_level -
                            (fresh.reduced_still_picture_header ? 0 : 8);
      fresh.tier = parsed.operating_points[0].tier != 0;
      fresh.chroma_sample_position = static_cast<uint8_t>(parsed.chr);
      fresh.max_frame_width = parsed.max_width;
      fresh.max_frame_height = parsed.max_height;
      accepted = true;
      info->sequence_header_changed = true;
    }
  }
  // The only write to state, reached after every OBU has passed.
  if (accepted) state = std::move(fresh);
  return true;
}

std::vector<uint8_t> BuildAv1CodecConfigurationRecord(const Av1SequenceState& state) {
  // Sized once: the header bytes are never moved by a growing insert.
  std::vector<uint8_t> record(4 + state.sequence_header_obu.size());
  // Marker bit 0x80 together with record version 1.
  record[0] = 0x81;
  // The top three bits hold the profile, which is 0 for any header the parser accepts; the level
  // index fills the low five.
  record[1] = static_cast<uint8_t>(state.seq_level_idx & 0x1F);
  // 0x0C marks chroma as halved in both directions. With the tier bit clear and chroma position 1
  // the byte is 0x0D.
  record[2] = static_cast<uint8_t>(0x0C | (state.tier ? 0x80 : 0) | (state.chroma_sample_position & 0x03));
  record[3] = 0x00;
  std::copy(state.sequence_header_obu.begin(), state.sequence_header_obu.end(), record.begin() + 4);
  return record;
}

// Must be owned by a shared_ptr: DecodeCallback gets a raw pointer and turns it into a strong
// reference, which would fail for an object made any other way, and each picture would be dropped.
class VideoToolboxDecoder::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(std::shared_ptr<SystemClock> clock, bool native_output, VideoCodecType codec,
       std::shared_ptr<vt::VideoCodecPlatform> platform)
      : clock_(std::move(clock)),
        native_output_(native_output),
        is_hevc_(codec == kVideoCodecH265),
        is_av1_(codec == kVideoCodecAv1),
        platform_(std::move(platform)) {}
  // By now no strong reference is left, so callbacks that arrive while the session drains find
  // nothing to lock and return early.
  ~Impl() { DestroySession(); }

  int Decode(std::unique_ptr<ReceivedFrame> frame, VideoDecodeCallback callback);
  // Only raises the flag. HandlePicture then discards what is still in flight, and the next Decode
  // insists on a key frame for a fresh session.
  void OnDecodeBacklog() { needs_new_session_ = true; }
  std::string DecoderName() const;

 private:
  // What a picture needs from its input frame. It is kept per token because pictures may be
  // answered in a different order than they were submitted.
  struct PendingDecode {
    int64_t receive_time_us = 0;
    int64_t timestamp = 0;
    VideoDecodeCallback callback;
  };

  int UseSoftware(std::unique_ptr<ReceivedFrame> frame, VideoDecodeCallback callback, bool decode_now);
  bool CreateSession();
  void DestroySession();
  bool RepackNalUnits(const uint8_t* bytes, size_t size, std::vector<uint8_t>* out, bool* is_key_frame);
  void StoreParameterSet(std::vector<uint8_t>& stored, std::span<const uint8_t> set);
  static void DecodeCallback(void* refcon, uint64_t token, vt::Status status, uint32_t info_flags,
                             NativePixelBuffer* image, vt::MediaTime presentation_time, vt::MediaTime duration);
  void HandlePicture(uint64_t token, vt::Status status, uint32_t info_flags, NativePixelBuffer* image);

  const std::shared_ptr<SystemClock> clock_;
  const bool native_output_;
  const bool is_hevc_;
  const bool is_av1_;
  const std::shared_ptr<vt::VideoCodecPlatform> platform_;
  Av1SequenceState av1_state_;  // decode queue only
  // Null until UseSoftware has initialised dav1d; from then on it takes every AV1 unit and gives
  // DecoderName its answer.
  std::atomic<std::shared_ptr<MediaCodec>> software_;
  // Set by a callback or a refused submit; acted on at the next AV1 unit that holds a frame.
  std::atomic<bool> av1_hardware_failed_{false};
  // Raised by changed parameter sets, backlog and decode errors, and cleared only in
  // CreateSession.
  std::atomic<bool> needs_new_session_{false};
  Mutex pending_mutex_;
  std::unordered_map<uint64_t, PendingDecode> pending_ GUARDED_BY(pending_mutex_);
  uint64_t token_counter_ GUARDED_BY(pending_mutex_) = 0;
  // Decode queue only.
  std::unique_ptr<vt::DecompressionSession> session_;
  // Describes the samples for session_, so the two are replaced together.
  vt::FormatDescriptionRef format_;
  // The latest parameter sets as bare NAL units, without start code or length prefix.
  std::vector<uint8_t> vps_;
  std::vector<uint8_t> sps_;
  std::vector<uint8_t> pps_;
  // Output callbacks only: a session answers one picture at a time, and a
  // new session starts after the old one has answered everything.
  CopyOnWriteBuffer picture_buffer_;
};

std::string VideoToolboxDecoder::Impl::DecoderName() const {
  if (std::shared_ptr<MediaCodec> software = software_.load()) return software->DecoderName();
  if (is_av1_) return "VideoToolbox (AV1)";
  return is_hevc_ ? "VideoToolbox (H.265)" : "VideoToolbox (H.264)";
}

// A return of 0 means the unit was accepted, not that a picture came out; that arrives later
// through the callback, or not at all if the picture is discarded.
int VideoToolboxDecoder::Impl::Decode(std::unique_ptr<ReceivedFrame> frame, VideoDecodeCallback callback) {
  if (frame == nullptr) {
    SV_LOG_ERROR("Received frame is null");
    return -1;
  }
  if (frame->size == 0 || frame->buffer.data() == nullptr) return -1;
  const uint8_t* data = frame->buffer.data();
  const auto size = static_cast<size_t>(std::min<uint64_t>(frame->size, frame->buffer.size()));
  std::vector<uint8_t> repacked;
  std::span<const uint8_t> sample_bytes(data, size);
  bool key_frame = false;
  if (!is_av1_) {
    if (!RepackNalUnits(data, size, &repacked, &key_frame)) return -1;
    // The span now points into repacked, which is declared outside this block so that it lives
    // until the bytes are copied.
    sample_bytes = repacked;
  } else {
    // Checked before any parsing, since dav1d reads the whole unit for itself and av1_state_ is no
    // longer needed.
    if (std::shared_ptr<MediaCodec> software = software_.load()) return software->Decode(std::move(frame), callback);
    Av1TemporalUnitInfo info;
    if (!ParseAv1TemporalUnit(sample_bytes, av1_state_, &info)) return -1;
    // Set before the has_frame return, so a header that arrives alone still forces a new session
    // at the next key frame.
    if (info.sequence_header_changed) needs_new_session_ = true;
    if (!info.has_frame) return 0;
    if (av1_hardware_failed_) return UseSoftware(std::move(frame), std::move(callback), info.is_key_frame);
    key_frame = info.is_key_frame;
  }

  if (session_ == nullptr || needs_new_session_) {
    // Tests all sets but the last: VPS and SPS for H.265, SPS for H.264, nothing for AV1. The next
    // line adds the PPS, or the AV1 sequence header.
    if (is_hevc_ ? vps_.empty() || sps_.empty() : !is_av1_ && sps_.empty()) return -1;
    const bool last_set = is_av1_ ? !av1_state_.sequence_header_obu.empty() : !pps_.empty();
    // A new session has no reference pictures, so a delta frame cannot start it.
    if (!key_frame || !last_set) return -1;
    SV_LOG_INFO("Creating/recovering {} decompression session at keyframe", DecoderName());
    if (!CreateSession()) {
      // Passing true is right because the key-frame test above has already been met.
      if (is_av1_) return UseSoftware(std::move(frame), std::move(callback), true);
      return -1;
    }
  }

  std::shared_ptr<vt::BlockBuffer> block;
  vt::Status status = platform_->CreateBlockBuffer(sample_bytes.size(), &block);
  if (status != vt::kNoErr || block == nullptr) {
    SV_LOG_ERROR("Failed to create block buffer, status: {}", status);
    return -1;
  }
  // Decoding is asynchronous, while repacked and the input frame end with this call, so the block
  // gets a copy of the bytes.
  status = platform_->ReplaceDataBytes(sample_bytes.data(), *block, 0, sample_bytes.size());
  if (status != vt::kNoErr) {
    SV_LOG_ERROR("Failed to copy sample data into block buffer, status: {}", status);
    return -1;
  }
  std::shared_ptr<vt::SampleBuffer> sample;
  // The timescale of 1000000 makes the receive time count in microseconds. Output does not read it
  // back; the timing of a picture comes from its pending entry.
  status = platform_->CreateSampleBufferReady(block, format_, vt::MakeMediaTime(frame->receive_time_us, 1000000),
                                              sample_bytes.size(), &sample);
  if (status != vt::kNoErr || sample == nullptr) {
    SV_LOG_ERROR("Failed to create sample buffer, status: {}", status);
    return -1;
  }
  std::vector<vt::SampleAttachments>& attachments = vt::GetSampleAttachments(*sample);
  if (!attachments.empty()) {
    attachments[0].display_immediately = true;
    attachments[0].has_not_sync = true;
    attachments[0].not_sync = !key_frame;
  }
  uint64_t token = 0;
  {
    // The entry must exist before DecodeFrame, because the callback may run before that call
    // returns. The lock ends with this block, since HandlePicture takes the same mutex.
    MutexLock lock(&pending_mutex_);
    token = ++token_counter_;
    pending_.emplace(token, PendingDecode{frame->receive_time_us, frame->timestamp, std::move(callback)});
  }
  uint32_t info_flags = 0;
  status = session_->DecodeFrame(*sample, vt::kDecodeFrameEnableAsynchronousDecompression, token, &info_flags);
  if (status != vt::kNoErr || (info_flags & vt::kDecodeInfoFrameDropped) != 0) {
    // Declared before the lock so that it is destroyed after it: the user's callback object is
    // then released with the mutex free.
    PendingDecode dropped;
    MutexLock lock(&pending_mutex_);
    // The callback may have taken the entry already, so a missing token is normal.
    if (auto it = pending_.find(token); it != pending_.end()) {
      dropped = std::move(it->second);
      pending_.erase(it);
    }
  }
  // A dropped frame without an error status skips this and still returns 0.
  if (status != vt::kNoErr) {
    needs_new_session_ = true;
    if (is_av1_) av1_hardware_failed_ = true;
    SV_LOG_ERROR("VTDecompressionSessionDecodeFrame failed, status: {}", status);
    return -1;
  }
  return 0;
}

// Replaces the platform by dav1d for the rest of this decoder's life. The session is drained first
// so that its pictures do not mix with those of dav1d.
int VideoToolboxDecoder::Impl::UseSoftware(std::unique_ptr<ReceivedFrame> frame, VideoDecodeCallback callback,
                                           bool decode_now) {
  DestroySession();
  auto software = std::make_shared<Dav1dAv1Decoder>(clock_);
  if (software->Init() != 0) return -1;
  // Stored before the decode_now test, so the switch holds even when the current unit is refused
  // for not being a key frame.
  software_.store(software);
  SV_LOG_WARN("VideoToolbox AV1 decode failed; switching to dav1d");
  if (!decode_now) return -1;
  // The decoder starts without a sequence header; the stored one goes in first.
  if (!av1_state_.sequence_header_obu.empty()) {
    software->Decode(std::make_unique<ReceivedFrame>(av1_state_.sequence_header_obu.data(),
                                                     av1_state_.sequence_header_obu.size()),
                     [](const DecodedFrame*) {});
  }
  return software->Decode(std::move(frame), std::move(callback));
}

bool VideoToolboxDecoder::Impl::CreateSession() {
  DestroySession();
  // Cleared only after DestroySession has waited for the old session. Cleared earlier, late
  // pictures of that session would pass the test in HandlePicture and be delivered.
  needs_new_session_ = false;
  vt::Status status = vt::kNoErr;
  vt::FormatDescriptionRef format;
  uint32_t codec = vt::kCodecH264;
  if (is_av1_) {
    codec = vt::kCodecAv1;
    std::map<std::string, std::vector<uint8_t>> atoms;
    atoms.emplace("av1C", BuildAv1CodecConfigurationRecord(av1_state_));
    status = platform_->CreateVideoFormatDescription(vt::kCodecAv1, av1_state_.max_frame_width,
                                                     av1_state_.max_frame_height, std::move(atoms), &format);
  } else if (is_hevc_) {
    codec = vt::kCodecHevc;
    // The 4 passed with the sets is the size of the length field, and must match the four bytes
    // RepackNalUnits writes before each unit.
    const std::span<const uint8_t> sets[] = {vps_, sps_, pps_};
    status = platform_->CreateFormatDescriptionFromHevcParameterSets(sets, 4, &format);
  } else {
    const std::span<const uint8_t> sets[] = {sps_, pps_};
    status = platform_->CreateFormatDescriptionFromH264ParameterSets(sets, 4, &format);
  }
  if (status != vt::kNoErr || format == nullptr) {
    SV_LOG_ERROR("Failed to create {} format description: {}", DecoderName(), status);
    return false;
  }
  vt::DecoderRequirements requirements;
  // H.264 may fall back to the platform's own software decoder. H.265 and AV1 must get hardware or
  // fail here, and for AV1 that failure leads to dav1d.
  if (codec == vt::kCodecH264) {
    requirements.enable_hardware = true;
  } else {
    requirements.require_hardware = true;
  }
  vt::ImageBufferAttributes attributes;
  attributes.pixel_format = static_cast<uint32_t>(PixelFormat::k420VideoRange);
  attributes.metal_compatible = true;
  attributes.io_surface = true;
  std::unique_ptr<vt::DecompressionSession> session;
  // The session holds a bare pointer to this object; it stays valid because DestroySession waits
  // for outstanding frames before the object goes away.
  status = platform_->CreateDecompressionSession(format, requirements, attributes, &Impl::DecodeCallback, this,
                                                 &session);
  if (status != vt::kNoErr || session == nullptr) {
    SV_LOG_ERROR("Failed to create VideoToolbox decompression session, status: {}", status);
    return false;
  }
  // Kept only once both steps have worked. After a failure session_ is null, so the next Decode
  // tries again at a key frame.
  format_ = std::move(format);
  session_ = std::move(session);
  return true;
}

void VideoToolboxDecoder::Impl::DestroySession() {
  if (session_ != nullptr) {
    // Waiting comes first so that frames already submitted are answered before the session is
    // invalidated.
    session_->WaitForAsynchronousFrames();
    session_->Invalidate();
    session_.reset();
  }
  std::unordered_map<uint64_t, PendingDecode> dropped;
  {
    MutexLock lock(&pending_mutex_);
    // Entries that got no answer are swapped out and destroyed after the lock is released; their
    // callbacks are never called.
    dropped.swap(pending_);
  }
  format_.reset();
}

void VideoToolboxDecoder::Impl::StoreParameterSet(std::vector<uint8_t>& stored, std::span<const uint8_t> set) {
  // The four-iterator form also compares lengths, so a set that is merely a prefix of the stored
  // one counts as changed.
  if (std::equal(set.begin(), set.end(), stored.begin(), stored.end())) return;
  stored.assign(set.begin(), set.end());
  needs_new_session_ = true;
}

// Moves parameter sets into the members and writes the other units to the output with length
// prefixes. Returns false when no slice was found, yet sets met on the way stay stored for later
// units.
bool VideoToolboxDecoder::Impl::RepackNalUnits(const uint8_t* bytes, size_t size, std::vector<uint8_t>* out,
                                               bool* is_key_frame) {
  out->clear();
  out->reserve(size);
  *is_key_frame = false;
  bool has_slice = false;
  for (std::span<const uint8_t> nal : FindH264NalUnits(bytes, size)) {
    if (nal.empty()) continue;
    // The length has to fit the 32-bit prefix written below.
    if (nal.size() >= (uint64_t{1} << 32)) return false;
    std::vector<uint8_t>* stored = nullptr;
    bool key = false;
    bool slice = false;
    if (is_hevc_) {
      // H.265 has a two-byte header. The low three bits of the second byte are the temporal id
      // plus one, so zero is invalid, and the top bit of the first must be clear.
      if (nal.size() < 2 || (nal[1] & 0x07) == 0 || (nal[0] & 0x80) != 0) return false;
      // 0x40 gives type 32 (VPS), 0x42 gives 33 (SPS), 0x44 gives 34 (PPS) and 0x26 gives 19, an
      // IDR picture.
      const uint8_t type = (nal[0] >> 1) & 0x3F;
      stored = type == 32 ? &vps_ : type == 33 ? &sps_ : type == 34 ? &pps_ : nullptr;
      // 16 to 21 are the random access pictures (BLA, IDR, CRA); types up to 31 carry slice data.
      key = type >= 16 && type <= 21;
      slice = type <= 31;
    } else {
      // 0x67 gives type 7 (SPS), 0x68 gives 8 (PPS) and 0x65 gives 5, an IDR slice.
      const uint8_t type = nal[0] & 0x1F;
      stored = type == 7 ? &sps_ : type == 8 ? &pps_ : nullptr;
      key = type == 5;
      slice = type >= 1 && type <= 5;
    }
    if (stored != nullptr) {
      // Sets reach the platform through the format description, so they are left out of the
      // sample.
      StoreParameterSet(*stored, nal);
      continue;
    }
    const auto n = static_cast<uint32_t>(nal.size());
    // Big-endian length: 300 bytes become 00 00 01 2C.
    const uint8_t length[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    out->insert(out->end(), length, length + 4);
    out->insert(out->end(), nal.begin(), nal.end());
    *is_key_frame = *is_key_frame || key;
    has_slice = has_slice || slice;
  }
  return has_slice;
}

void VideoToolboxDecoder::Impl::DecodeCallback(void* refcon, uint64_t token, vt::Status status, uint32_t info_flags,
                                               NativePixelBuffer* image, vt::MediaTime /*presentation_time*/,
                                               vt::MediaTime /*duration*/) {
  if (refcon == nullptr) {
    SV_LOG_ERROR("Decode callback received null decompression output ref con");
    return;
  }
  // As in the encoder: the decoder outlives a callback that drops its last reference.
  std::shared_ptr<Impl> self = static_cast<Impl*>(refcon)->weak_from_this().lock();
  // The decoder is already being torn down, so its picture is discarded.
  if (self == nullptr) return;
  self->HandlePicture(token, status, info_flags, image);
}

void VideoToolboxDecoder::Impl::HandlePicture(uint64_t token, vt::Status status, uint32_t info_flags,
                                              NativePixelBuffer* image) {
  // The entry is taken out before anything else, so a token is answered at most once whatever
  // happens below.
  PendingDecode entry;
  {
    MutexLock lock(&pending_mutex_);
    auto it = pending_.find(token);
    if (it == pending_.end()) return;
    entry = std::move(it->second);
    pending_.erase(it);
  }
  if (status != vt::kNoErr) {
    if (is_av1_) av1_hardware_failed_ = true;
    needs_new_session_ = true;
    SV_LOG_ERROR("Decode callback received error status: {}", status);
    return;
  }
  // The session is due for replacement, so pictures still coming from it are discarded, even those
  // decoded without error.
  if (needs_new_session_) return;
  if (image == nullptr) {
    // A unit that shows no picture is answered without one.
    if ((info_flags & vt::kDecodeInfoFrameDropped) == 0) SV_LOG_ERROR("Decode callback received null image buffer");
    return;
  }
  const auto format = static_cast<uint32_t>(image->format());
  // Full range is accepted as well, though the session was asked for video range.
  if (!image->planar() || image->plane_count() <= 1 ||
      (image->format() != PixelFormat::k420VideoRange && image->format() != PixelFormat::k420FullRange)) {
    SV_LOG_ERROR("Unexpected VideoToolbox output pixel format: {}, planes: {}", format, image->plane_count());
    return;
  }
  const int32_t w = image->width();
  const int32_t h = image->height();
  // Chroma has half the width and height, so odd sizes do not fit the w * h * 3 / 2 layout.
  if (w <= 0 || h <= 0 || w % 2 != 0 || h % 2 != 0) return;
  const uint64_t bytes = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 3 / 2;
  DecodedFrame frame;
  SorvaneNativeVideoFrame descriptor{};
  if (native_output_) {
    // The descriptor lives on this stack frame, so native_handle is valid only while the callback
    // runs. AssignBuffer is skipped here, which leaves the frame's width at 0; receivers use
    // display_width.
    descriptor = MakeNativeVideoFrame(image);
    frame.size = bytes;
    frame.native_handle = &descriptor;
  } else {
    // The last picture's memory is reused unless its receiver kept it.
    frame.buffer = std::move(picture_buffer_);
    frame.AssignBuffer(bytes, w, h);
    if (CopyNv12PixelBuffer(image, frame.buffer.MutableData(), static_cast<size_t>(bytes)) != 0) return;
  }
  frame.display_width = w;
  frame.display_height = h;
  frame.receive_time_us = entry.receive_time_us;
  frame.timestamp = entry.timestamp;
  frame.decode_time_us = clock_->TimeInMicroseconds();
  RunCallbackGuarded("Decoded-frame", [&] { entry.callback(&frame); });
  // Taken back after the callback so that the next picture can use the same memory.
  picture_buffer_ = std::move(frame.buffer);
}

VideoToolboxDecoder::VideoToolboxDecoder(std::shared_ptr<SystemClock> clock, bool native_output, VideoCodecType codec,
                                         std::shared_ptr<vt::VideoCodecPlatform> platform)
    : impl_(std::make_shared<Impl>(std::move(clock), native_output, codec, std::move(platform))) {}

// Drops the owner's reference. If a callback holds its own at that moment, the Impl is destroyed
// when that callback ends.
VideoToolboxDecoder::~VideoToolboxDecoder() = default;

int VideoToolboxDecoder::Decode(std::unique_ptr<ReceivedFrame> frame, VideoDecodeCallback callback) {
  return impl_->Decode(std::move(frame), std::move(callback));
}

MediaCodec* VideoToolboxDecoder::OnDecodeBacklog() {
  impl_->OnDecodeBacklog();
  return this;
}

std::string VideoToolboxDecoder::DecoderName() const { return impl_->DecoderName(); }

}  // namespace sorvane
