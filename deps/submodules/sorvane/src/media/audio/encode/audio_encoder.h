#pragma once

// Opus encoder behind the codec interface: 16-bit PCM frames in, one Opus
// packet per frame out.

#include <opus/opus.h>

#include <cstdint>
#include <memory>

#include "media/media_codec.h"

namespace sorvane {

class AudioEncoder : public MediaCodec {
 public:
  // application 1 = general audio, anything else = voice.
  AudioEncoder(int32_t sample_rate, int32_t channels, int32_t frame_size, int32_t application);
  ~AudioEncoder() override;

  using MediaCodec::Encode;
  using MediaCodec::Init;
  int Init(const EncoderConfig& config) override;
  // The callback's result, or -1.
  int Encode(const int16_t* pcm, uint64_t bytes, AudioEncodeCallback callback) override;
  std::string EncoderName() const override { return "Opus"; }

  OpusEncoder* opus() const { return encoder_.get(); }

 private:
  struct Deleter {
    void operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
  };

  std::unique_ptr<OpusEncoder, Deleter> encoder_;
  int32_t sample_rate_;
  int32_t channels_;
  int32_t frame_size_;
  int32_t application_;
};

}  // namespace sorvane
