#pragma once

// The hardware H.264 / H.265 / AV1 decoder over the codec platform's
// decompression sessions. Sessions are made from the parameter sets or the
// AV1 sequence header found in the stream, only at key frames; pictures come
// out as the platform's pixel buffer or as an NV12 copy. A failing hardware
// AV1 path hands over to dav1d for good.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "media/media_codec.h"
#include "media/video/video_codec_platform.h"

namespace sorvane {

// The last accepted AV1 sequence header and what is derived from it.
struct Av1SequenceState {
  std::vector<uint8_t> sequence_header_obu;  // header, size field and payload
  int32_t seq_level_idx = 0;
  bool tier = false;
  uint8_t chroma_sample_position = 0;
  int32_t max_frame_width = 0;
  int32_t max_frame_height = 0;
  bool reduced_still_picture_header = false;
};

struct Av1TemporalUnitInfo {
  bool has_sequence_header = false;
  bool sequence_header_changed = false;
  bool has_frame = false;
  bool is_key_frame = false;
};

// Checks one temporal unit of OBUs with size fields; a new 8-bit 4:2:0
// profile-0 sequence header replaces `state` only when the whole unit is sound.
bool ParseAv1TemporalUnit(std::span<const uint8_t> unit, Av1SequenceState& state, Av1TemporalUnitInfo* info);
// The four-byte configuration record followed by the sequence header OBU.
std::vector<uint8_t> BuildAv1CodecConfigurationRecord(const Av1SequenceState& state);

class VideoToolboxDecoder : public MediaCodec {
 public:
  VideoToolboxDecoder(std::shared_ptr<SystemClock> clock, bool native_output, VideoCodecType codec,
                      std::shared_ptr<vt::VideoCodecPlatform> platform);
  ~VideoToolboxDecoder() override;

  using MediaCodec::Decode;
  using MediaCodec::Init;
  int Init() override { return 0; }
  int Decode(std::unique_ptr<ReceivedFrame> frame, VideoDecodeCallback callback) override;
  MediaCodec* OnDecodeBacklog() override;
  std::string DecoderName() const override;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace sorvane
