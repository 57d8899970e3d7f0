/*
 * Gives the channel interface its fallback behaviour: a call that a channel does not override logs
 * its own name and returns 0, an empty list or nothing. A 0 from a send call is therefore also
 * what an unhandled send gives. The exception is OnSentRtpPackets, which logs nothing itself and
 * splits a batch into single-packet calls.
 */
#include "channels/media_channel.h"

#include "common/logger.h"

namespace sorvane {

// The argument must be a string literal, because it is joined to the rest of the text at compile
// time.
#define SORVANE_DEFAULT_OPERATION(name) SV_LOG_INFO(name "() default implementation")

void MediaChannel::Initialize(rtp::PAYLOAD_TYPE, std::shared_ptr<PacedSender>) {
  SORVANE_DEFAULT_OPERATION("Initialize");
}
void MediaChannel::Initialize(rtp::PAYLOAD_TYPE) { SORVANE_DEFAULT_OPERATION("Initialize"); }
void MediaChannel::Destroy() { SORVANE_DEFAULT_OPERATION("Destroy"); }
uint32_t MediaChannel::GetSsrc() {
  SORVANE_DEFAULT_OPERATION("GetSsrc");
  return 0;
}
uint32_t MediaChannel::GetRtxSsrc() {
  SORVANE_DEFAULT_OPERATION("GetRtxSsrc");
  return 0;
}
int MediaChannel::SendVideo(const EncodedFrame&, uint32_t*) {
  SORVANE_DEFAULT_OPERATION("SendVideo");
  return 0;
}
int MediaChannel::SendAudio(const uint8_t*, size_t, uint32_t, int64_t) {
  SORVANE_DEFAULT_OPERATION("SendAudio");
  return 0;
}
int MediaChannel::SendData(const uint8_t*, size_t) {
  SORVANE_DEFAULT_OPERATION("SendData");
  return 0;
}
int MediaChannel::SendReliableData(const uint8_t*, size_t) {
  SORVANE_DEFAULT_OPERATION("SendReliableData");
  return 0;
}
void MediaChannel::OnReceiverReport(const ReportBlock&) { SORVANE_DEFAULT_OPERATION("OnReceiverReport"); }
int MediaChannel::OnReceiveRtpPacket(const uint8_t*, size_t) {
  SORVANE_DEFAULT_OPERATION("OnReceiveRtpPacket");
  return 0;
}
void MediaChannel::OnSenderReport(const SenderReport&) { SORVANE_DEFAULT_OPERATION("OnSenderReport"); }
void MediaChannel::OnSentRtpPacket(std::unique_ptr<webrtc::RtpPacketToSend>) {
  SORVANE_DEFAULT_OPERATION("OnSentRtpPacket");
}
void MediaChannel::OnSentRtpPackets(PacketList packets) {
  // The call is virtual, so a channel that overrides only the single-packet form still gets every
  // packet of a batch, in order. Each entry of the list is null afterwards.
  for (auto& packet : packets) OnSentRtpPacket(std::move(packet));
}
void MediaChannel::OnReceiveNack(const std::vector<uint16_t>&) { SORVANE_DEFAULT_OPERATION("OnReceiveNack"); }
void MediaChannel::RequestKeyFrame() { SORVANE_DEFAULT_OPERATION("RequestKeyFrame"); }
MediaChannel::PacketList MediaChannel::GeneratePadding(uint32_t, int64_t) {
  SORVANE_DEFAULT_OPERATION("GeneratePadding");
  return {};
}

}  // namespace sorvane
