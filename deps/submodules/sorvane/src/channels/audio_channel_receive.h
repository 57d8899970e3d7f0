#pragma once

// The incoming side of one audio stream: checks each packet belongs to the
// stream, counts it and hands its payload on at once, in arrival order.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "channels/media_channel.h"
#include "common/io_statistics.h"
#include "common/system_clock.h"
#include "common/log_rate_limiter.h"

namespace sorvane {

class IceAgent;

class AudioChannelReceive : public MediaChannel {
 public:
  // The payload is valid only during the call.
  using AudioPacketCallback =
      std::function<void(const uint8_t* payload, size_t size, uint16_t sequence_number, uint32_t timestamp)>;

  AudioChannelReceive(std::string label, uint32_t remote_ssrc, std::shared_ptr<SystemClock> clock,
                      std::shared_ptr<IceAgent> ice_agent, std::shared_ptr<IOStatistics> statistics,
                      AudioPacketCallback on_audio_packet);

  using MediaChannel::Initialize;
  void Initialize(rtp::PAYLOAD_TYPE type) override;
  int OnReceiveRtpPacket(const uint8_t* data, size_t size) override;
  void OnSenderReport(const SenderReport& /*report*/) override {}
  void Destroy() override {}

 private:
  const std::string label_;
  const uint32_t remote_ssrc_;
  const std::shared_ptr<SystemClock> clock_;
  const std::shared_ptr<IceAgent> ice_agent_;
  const std::shared_ptr<IOStatistics> statistics_;
  std::atomic<bool> initialized_{false};
  const AudioPacketCallback on_audio_packet_;
  LogRateLimiter packet_log_{1000, 5};
};

}  // namespace sorvane
