/*
 * Filters incoming RTP down to one stream's Opus packets and passes each payload to the callback
 * on the calling thread. Nothing is reordered or removed as a duplicate, so the callback must cope
 * with gaps and repeats.
 */
#include "channels/audio_channel_receive.h"

#include "common/logger.h"
#include "rtp/rtp_packet.h"

namespace sorvane {

AudioChannelReceive::AudioChannelReceive(std::string label, uint32_t remote_ssrc, std::shared_ptr<SystemClock> clock,
                                         std::shared_ptr<IceAgent> ice_agent,
                                         std::shared_ptr<IOStatistics> statistics, AudioPacketCallback on_audio_packet)
    : label_(std::move(label)),
      remote_ssrc_(remote_ssrc),
      clock_(std::move(clock)),
      ice_agent_(std::move(ice_agent)),
      statistics_(std::move(statistics)),
      on_audio_packet_(std::move(on_audio_packet)) {}

void AudioChannelReceive::Initialize(rtp::PAYLOAD_TYPE) { initialized_.store(true); }

int AudioChannelReceive::OnReceiveRtpPacket(const uint8_t* data, size_t size) {
  // A packet that comes before Initialize is dropped with 0, so the caller does not see it as an
  // error.
  if (!initialized_.load()) return 0;
  if (data == nullptr || size < kRtpHeaderSize) {
    uint64_t suppressed = 0;
    if (packet_log_.Allow(clock_ ? clock_->CurrentTimeMs() : 0, &suppressed)) {
      SV_LOG_ERROR("Received RTP packet is too small, size={}", size);
    }
    return -1;
  }
  RtpPacket packet;
  if (!packet.Build(data, size)) return -1;
  if (packet.ssrc != remote_ssrc_ || packet.payload_type != rtp::OPUS) return -1;
  // Counting waits until the SSRC and payload type match, so packets of other streams cannot
  // disturb the sequence tracking. The byte count includes the RTP header.
  if (statistics_) {
    statistics_->AddAudioInboundBytes(size);
    statistics_->CountAudioInboundPacket();
    statistics_->TrackAudioSequence(packet.sequence_number);
  }
  if (on_audio_packet_) {
    on_audio_packet_(packet.payload(), packet.payload_size, packet.sequence_number, packet.timestamp);
  }
  return 0;
}

}  // namespace sorvane
