/*
 * Decodes Opus packets to 16-bit PCM and hands each block to a callback. The RTP-aware Decode
 * compares a packet with the last one decoded, then drops it, fills a short gap first, or resets
 * the decoder. Each successful normal decode on that path becomes the new reference. Init must
 * succeed before either Decode overload.
 */
#include "media/audio/encode/audio_decoder.h"

#include "common/logger.h"

namespace sorvane {
namespace {

constexpr uint64_t kMaxOpusPacketBytes = 1275;

// Durations in 48 kHz ticks, from 120 (2.5 ms) to 2880 (60 ms).
bool IsAllowedDuration(uint32_t ticks) {
  switch (ticks) {
    case 120: case 240: case 480: case 960: case 1920: case 2880:
      return true;
    default:
      return false;
  }
}

}  // namespace

AudioDecoder::AudioDecoder(int32_t sample_rate, int32_t channels, int32_t frame_size)
    : sample_rate_(sample_rate), channels_(channels), frame_size_(frame_size) {}

AudioDecoder::~AudioDecoder() = default;

int AudioDecoder::Init() {
  decoder_.reset();
  int error = OPUS_OK;
  OpusDecoder* raw = opus_decoder_create(sample_rate_, channels_, &error);
  if (raw == nullptr || error != OPUS_OK) {
    if (raw != nullptr) opus_decoder_destroy(raw);
    return -1;
  }
  decoder_.reset(raw);
  // Room for 120 ms, the longest Opus packet: 5760 samples per channel at 48 kHz.
  pcm_.assign(static_cast<size_t>(channels_) * MaxSamplesPerChannel(), 0);
  have_previous_ = false;
  fec_recovered_ = concealed_ = late_or_duplicate_ = resets_ = 0;
  return 0;
}

int AudioDecoder::DecodeInto(const uint8_t* packet, int32_t bytes, int samples, int fec,
                             const AudioDecodeCallback& callback) {
  if (sample_rate_ <= 8 || pcm_.size() < static_cast<size_t>(channels_) * samples) return -1;
  const int decoded = opus_decode(decoder_.get(), packet, bytes, pcm_.data(), samples, fec);
  if (decoded < 0) return -1;
  // The size is in bytes: 480 mono samples give 960. The buffer is reused by the next decode, so a
  // callback must copy what it keeps.
  callback(pcm_.data(), channels_ * decoded * 2);
  return decoded;
}

int AudioDecoder::Decode(const uint8_t* packet, uint64_t bytes, AudioDecodeCallback callback) {
  if (packet == nullptr || bytes == 0 || bytes >= (uint64_t{1} << 31) || !decoder_ || !callback) return -1;
  return DecodeInto(packet, static_cast<int32_t>(bytes), MaxSamplesPerChannel(), 0, callback) < 0 ? -1 : 0;
}

int AudioDecoder::DecodeNormally(const uint8_t* packet, int32_t bytes, uint16_t sequence_number,
                                 uint32_t rtp_timestamp, const AudioDecodeCallback& callback) {
  const int decoded = DecodeInto(packet, bytes, MaxSamplesPerChannel(), 0, callback);
  if (decoded < 0) return -1;
  // Set only after success, so a packet that fails to decode does not shift the reference.
  have_previous_ = true;
  previous_sequence_number_ = sequence_number;
  previous_timestamp_ = rtp_timestamp;
  previous_samples_ = decoded;
  return 0;
}

int AudioDecoder::Decode(const uint8_t* packet, uint64_t bytes, uint16_t sequence_number, uint32_t rtp_timestamp,
                         AudioDecodeCallback callback) {
  if (packet == nullptr || bytes == 0 || bytes > kMaxOpusPacketBytes || !decoder_ || !callback) return -1;
  const int32_t length = static_cast<int32_t>(bytes);
  const int samples = opus_packet_get_nb_samples(packet, length, sample_rate_);
  if (samples < 1 || samples > MaxSamplesPerChannel()) return -1;
  if (!have_previous_) return DecodeNormally(packet, length, sequence_number, rtp_timestamp, callback);

  // Modulo 65536: 1 after 65535 gives 2, while 99 after 101 gives 65534, whose top bit marks it as
  // behind.
  const uint16_t step = static_cast<uint16_t>(sequence_number - previous_sequence_number_);
  if (step == 0 || (step & 0x8000) != 0) {
    ++late_or_duplicate_;
    return 0;
  }
  // Opus RTP timestamps run at 48 kHz whatever the decoder's rate: 160 samples at 16 kHz advance
  // them by 480.
  const uint32_t expected =
      previous_timestamp_ + static_cast<uint32_t>(48000 / sample_rate_) * static_cast<uint32_t>(previous_samples_);
  const uint32_t gap_ticks = rtp_timestamp - expected;
  const uint32_t missing = static_cast<uint32_t>(step) - 1;
  // The step test must come first, because missing is 0 for a step of 1 and the modulo would
  // divide by zero. With a step of 3 and a gap of 960, two packets of 480 ticks are missing. A
  // timestamp before the expected one wraps to a huge gap and fails the 2880 limit.
  if (step >= 2 && step <= 7 && rtp_timestamp != expected && gap_ticks <= 2880 && gap_ticks % missing == 0 &&
      IsAllowedDuration(gap_ticks / missing)) {
    const int per_packet = static_cast<int>(static_cast<int64_t>(gap_ticks / missing) * sample_rate_ / 48000);
    if (per_packet == 0) return -1;
    for (uint32_t i = 0; i < missing; ++i) {
      const bool last = i + 1 == missing;
      // Only the packet right before this one is carried in its FEC data.
      const int result = last ? DecodeInto(packet, length, per_packet, 1, callback)
                              : DecodeInto(nullptr, 0, per_packet, 0, callback);
      if (result < 0) return -1;
      if (last) {
        ++fec_recovered_;
      } else {
        ++concealed_;
      }
    }
  } else if (!(step == 1 && rtp_timestamp == expected)) {
    // Neither a fillable gap nor a direct successor, so the old decoder state no longer fits the
    // stream; no audio is made up for the jump.
    opus_decoder_ctl(decoder_.get(), OPUS_RESET_STATE);
    ++resets_;
  }
  return DecodeNormally(packet, length, sequence_number, rtp_timestamp, callback);
}

}  // namespace sorvane
