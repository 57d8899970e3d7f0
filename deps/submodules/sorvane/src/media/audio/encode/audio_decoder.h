#pragma once

// Opus decoder behind the codec interface, with loss recovery: a lost packet
// is rebuilt from the next packet's in-band FEC, earlier ones are concealed.

#include <opus/opus.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "media/media_codec.h"

namespace sorvane {

class AudioDecoder : public MediaCodec {
 public:
  AudioDecoder(int32_t sample_rate, int32_t channels, int32_t frame_size);
  ~AudioDecoder() override;

  using MediaCodec::Decode;
  using MediaCodec::Init;
  int Init() override;
  // Plain decoding, no loss recovery.
  int Decode(const uint8_t* packet, uint64_t bytes, AudioDecodeCallback callback) override;
  // The loss-recovering decode, driven by the packet's RTP sequence number and timestamp.
  int Decode(const uint8_t* packet, uint64_t bytes, uint16_t sequence_number, uint32_t rtp_timestamp,
             AudioDecodeCallback callback);
  std::string DecoderName() const override { return "Opus"; }

  uint64_t fec_recovered_packets() const { return fec_recovered_; }
  uint64_t concealed_packets() const { return concealed_; }
  uint64_t late_or_duplicate_packets() const { return late_or_duplicate_; }
  uint64_t decoder_resets() const { return resets_; }

 private:
  struct Deleter {
    void operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }
  };

  int MaxSamplesPerChannel() const { return sample_rate_ * 120 / 1000; }
  // Decodes (or conceals, with no data) and hands the PCM to the callback;
  // the decoded samples per channel or -1.
  int DecodeInto(const uint8_t* packet, int32_t bytes, int samples, int fec, const AudioDecodeCallback& callback);
  int DecodeNormally(const uint8_t* packet, int32_t bytes, uint16_t sequence_number, uint32_t rtp_timestamp,
                     const AudioDecodeCallback& callback);

  std::unique_ptr<OpusDecoder, Deleter> decoder_;
  int32_t sample_rate_;
  int32_t channels_;
  int32_t frame_size_;
  std::vector<int16_t> pcm_;
  bool have_previous_ = false;
  uint16_t previous_sequence_number_ = 0;
  uint32_t previous_timestamp_ = 0;
  int32_t previous_samples_ = 0;
  uint64_t fec_recovered_ = 0;
  uint64_t concealed_ = 0;
  uint64_t late_or_duplicate_ = 0;
  uint64_t resets_ = 0;
};

}  // namespace sorvane
