#include "channels/video_channel_receive.h"

#include "common/logger.h"
#include "rtp/rtp_packet.h"

namespace sorvane {

VideoChannelReceive::VideoChannelReceive(std::string label, uint32_t ssrc, uint32_t rtx_ssrc,
                                         std::shared_ptr<SystemClock> clock, std::shared_ptr<IceAgent> ice_agent,
                                         std::shared_ptr<IOStatistics> stats, FrameCallback frame_callback)
    : VideoChannelReceive(std::move(label), ssrc, rtx_ssrc, std::move(clock), IcePathOf(std::move(ice_agent)),
                          std::move(stats), std::move(frame_callback)) {}

VideoChannelReceive::VideoChannelReceive(std::string label, uint32_t ssrc, uint32_t rtx_ssrc,
                                         std::shared_ptr<SystemClock> clock, IcePath ice_path,
                                         std::shared_ptr<IOStatistics> stats, FrameCallback frame_callback,
                                         RtpVideoReceiver::Limits limits)
    : label_(std::move(label)),
      ssrc_(ssrc),
      rtx_ssrc_(rtx_ssrc),
      ice_path_(std::move(ice_path)),
      stats_(std::move(stats)),
      frame_callback_(std::move(frame_callback)),
      clock_(std::move(clock)),
      limits_(limits) {}

VideoChannelReceive::~VideoChannelReceive() { Destroy(); }

void VideoChannelReceive::SetAdmissionCheck(AdmissionCheck check) {
  admission_check_ = std::move(check);
  if (receiver_) receiver_->SetAdmissionCheck(admission_check_);
}

void VideoChannelReceive::Initialize(rtp::PAYLOAD_TYPE type) {
  if (receiver_) Destroy();
  receiver_ = std::make_unique<RtpVideoReceiver>(clock_, stats_, limits_);
  receiver_->set_label(label_);
  if (receiver_->media_ssrc() != ssrc_) receiver_->capture_time_estimator().Reset();
  receiver_->set_media_ssrc(ssrc_);
  receiver_->set_repair_ssrc(rtx_ssrc_ == ssrc_ ? 0 : rtx_ssrc_);
  receiver_->set_media_payload_type(type);
  receiver_->SetFecEnabled(fec_enabled_);
  receiver_->set_abs_send_time_id(abs_send_time_id_);
  receiver_->set_frame_callback([callback = frame_callback_](std::unique_ptr<ReceivedFrame> frame) {
    if (callback) callback(std::move(frame));
  });
  receiver_->SetAdmissionCheck(admission_check_);
  receiver_->SetRtcpSendFunction([this](const uint8_t* data, size_t size) { return SendRtcp(data, size); });
  receiver_->Start();
}

int VideoChannelReceive::SendRtcp(const uint8_t* data, size_t size) {
  if (!ice_path_.present()) {
    SV_LOG_ERROR("ice_agent_ is nullptr");
    return -1;
  }
  const int state = ice_path_.component_state ? ice_path_.component_state() : 0;
  if (state == kIceStateAgentDestroyed || state == kIceStateNoAgent) {
    uint64_t suppressed = 0;
    if (packet_log_.Allow(clock_->CurrentTimeMs(), &suppressed)) {
      SV_LOG_ERROR("Ice is not connected, state = [{}]", state);
    }
    return -2;
  }
  if (stats_) stats_->AddVideoOutboundBytes(size);
  return ice_path_.send(data, size) < 0 ? -1 : 0;
}

void VideoChannelReceive::SetAbsSendTimeExtensionId(std::optional<uint8_t> id) {
  abs_send_time_id_ = id;
  if (receiver_) receiver_->set_abs_send_time_id(id);
}

void VideoChannelReceive::Destroy() {
  if (!receiver_) return;
  receiver_->StopRtcpThread();
  receiver_->Stop();
}

void VideoChannelReceive::OnRttUpdate(int64_t rtt_ms) {
  if (receiver_) receiver_->OnRttUpdate(rtt_ms);
}

void VideoChannelReceive::UpdateRemoteClockOffset(int64_t offset_us, int64_t rtt_us) {
  if (receiver_) receiver_->capture_time_estimator().AddClockOffsetSample(offset_us, rtt_us, clock_->CurrentTimeUs());
}

void VideoChannelReceive::ResetRemoteClockOffset() {
  if (receiver_) receiver_->capture_time_estimator().ResetClockOffsets();
}

int VideoChannelReceive::OnReceiveRtpPacket(const uint8_t* data, size_t size) {
  if (!receiver_) return 0;
  if (data == nullptr || size <= 11) {
    uint64_t suppressed = 0;
    if (packet_log_.Allow(clock_->CurrentTimeMs(), &suppressed)) {
      SV_LOG_ERROR("Received RTP packet is too small, size={}", size);
    }
    return -1;
  }
  RtpPacket packet;
  if (!packet.Build(data, size)) return -1;
  receiver_->OnRtpPacket(packet);
  return 0;
}

void VideoChannelReceive::OnSenderReport(const SenderReport& report) {
  if (receiver_) receiver_->OnSenderReport(report);
}

void VideoChannelReceive::RequestKeyFrame() {
  if (receiver_) receiver_->RequestKeyFrame();
}

}  // namespace sorvane
