#pragma once

// The incoming side of one video stream: a thin owner around the receive
// engine that parses datagrams, configures and starts the engine and sends
// its RTCP over the ICE agent.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "channels/ice_path.h"
#include "channels/media_channel.h"
#include "common/io_statistics.h"
#include "common/system_clock.h"
#include "common/log_rate_limiter.h"
#include "transport/channel/rtp_video_receiver.h"

namespace sorvane {

class IceAgent;

class VideoChannelReceive : public MediaChannel {
 public:
  using FrameCallback = std::function<void(std::unique_ptr<ReceivedFrame> frame)>;
  using AdmissionCheck = std::function<bool(bool key_frame)>;

  VideoChannelReceive(std::string label, uint32_t ssrc, uint32_t rtx_ssrc, std::shared_ptr<SystemClock> clock,
                      std::shared_ptr<IceAgent> ice_agent, std::shared_ptr<IOStatistics> stats,
                      FrameCallback frame_callback);
  // The same with the agent's RTCP path given directly, and the engine's
  // table bounds.
  VideoChannelReceive(std::string label, uint32_t ssrc, uint32_t rtx_ssrc, std::shared_ptr<SystemClock> clock,
                      IcePath ice_path, std::shared_ptr<IOStatistics> stats, FrameCallback frame_callback,
                      RtpVideoReceiver::Limits limits = {});
  ~VideoChannelReceive() override;

  void SetAdmissionCheck(AdmissionCheck check);

  using MediaChannel::Initialize;
  void Initialize(rtp::PAYLOAD_TYPE type) override;
  void SetFecEnabled(bool enabled) override { fec_enabled_ = enabled; }
  void Destroy() override;
  void SetAbsSendTimeExtensionId(std::optional<uint8_t> id) override;
  void OnRttUpdate(int64_t rtt_ms) override;
  void UpdateRemoteClockOffset(int64_t offset_us, int64_t rtt_us) override;
  void ResetRemoteClockOffset() override;
  int OnReceiveRtpPacket(const uint8_t* data, size_t size) override;
  void OnSenderReport(const SenderReport& report) override;
  void RequestKeyFrame() override;

  // For tests; null before Initialize.
  RtpVideoReceiver* receiver() { return receiver_.get(); }

 private:
  int SendRtcp(const uint8_t* data, size_t size);

  const std::string label_;
  const uint32_t ssrc_;
  bool fec_enabled_ = false;
  const uint32_t rtx_ssrc_;
  const IcePath ice_path_;
  const std::shared_ptr<IOStatistics> stats_;
  std::unique_ptr<RtpVideoReceiver> receiver_;
  std::optional<uint8_t> abs_send_time_id_;
  AdmissionCheck admission_check_;
  const FrameCallback frame_callback_;
  const std::shared_ptr<SystemClock> clock_;
  const RtpVideoReceiver::Limits limits_;
  LogRateLimiter packet_log_{1000, 5};
};

}  // namespace sorvane
