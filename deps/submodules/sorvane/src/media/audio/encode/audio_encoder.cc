/*
 * Wraps an Opus encoder that takes frames of one fixed size and passes each packet to a callback.
 * Init creates and configures the encoder, and Encode refuses to work until that has succeeded.
 */
#include "media/audio/encode/audio_encoder.h"

#include <array>

#include "common/logger.h"

namespace sorvane {

AudioEncoder::AudioEncoder(int32_t sample_rate, int32_t channels, int32_t frame_size, int32_t application)
    : sample_rate_(sample_rate), channels_(channels), frame_size_(frame_size), application_(application) {}

AudioEncoder::~AudioEncoder() = default;

int AudioEncoder::Init(const EncoderConfig& config) {
  // The old encoder goes first, so after a failed Init none is left and Encode returns -1.
  encoder_.reset();
  int error = OPUS_OK;
  OpusEncoder* raw = opus_encoder_create(sample_rate_, channels_,
                                         application_ == 1 ? OPUS_APPLICATION_AUDIO : OPUS_APPLICATION_VOIP, &error);
  if (raw == nullptr || error != OPUS_OK) {
    SV_LOG_ERROR("Create opus encoder failed: {}", opus_strerror(error));
    if (raw != nullptr) opus_encoder_destroy(raw);
    return -1;
  }
  encoder_.reset(raw);
  const bool fec = config.opus_inband_fec;
  // Packets are fixed at 10 ms, which is 480 samples per channel at 48 kHz. Opus adds FEC data
  // only when it expects loss, hence the 10 percent that goes with the FEC flag.
  bool ok = opus_encoder_ctl(raw, OPUS_SET_LSB_DEPTH(16)) == OPUS_OK &&
            opus_encoder_ctl(raw, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_10_MS)) == OPUS_OK &&
            opus_encoder_ctl(raw, OPUS_SET_INBAND_FEC(fec ? 1 : 0)) == OPUS_OK &&
            opus_encoder_ctl(raw, OPUS_SET_PACKET_LOSS_PERC(fec ? 10 : 0)) == OPUS_OK;
  // Without FEC the bitrate stays at Opus's default.
  if (ok && fec) ok = opus_encoder_ctl(raw, OPUS_SET_BITRATE(32000)) == OPUS_OK;
  if (!ok) {
    SV_LOG_ERROR("Failed configuring Opus FEC / frame duration");
    encoder_.reset();
    return -1;
  }
  return 0;
}

int AudioEncoder::Encode(const int16_t* pcm, uint64_t bytes, AudioEncodeCallback callback) {
  if (pcm == nullptr || bytes == 0 || !callback) return -1;
  if (!encoder_) {
    SV_LOG_ERROR("Opus encoder not initialized");
    return -1;
  }
  // Samples per channel at two bytes each: 1920 bytes of stereo are 480.
  const uint64_t samples = bytes / (static_cast<uint64_t>(channels_) * 2);
  if (samples != static_cast<uint64_t>(frame_size_)) {
    SV_LOG_ERROR("Input frame size mismatch: expected {} samples per channel, got {}", frame_size_, samples);
    return -1;
  }
  std::array<uint8_t, 4000> packet{};
  const opus_int32 length =
      opus_encode(encoder_.get(), pcm, frame_size_, packet.data(), static_cast<opus_int32>(packet.size()));
  if (length < 0) {
    SV_LOG_ERROR("Opus encode failed: {}", opus_strerror(length));
    return -1;
  }
  // The packet lives on this stack frame, so the callback must copy any bytes it needs later.
  return callback(packet.data(), static_cast<uint64_t>(length), static_cast<uint32_t>(samples));
}

}  // namespace sorvane
