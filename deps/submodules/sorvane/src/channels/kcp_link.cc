/*
 * Holds what both data channel ends share in using KCP: choosing the conversation number, creating
 * a configured control block, sending its output as RTP packets and giving it a millisecond clock.
 */
#include "channels/kcp_link.h"

#include "channels/reliable_window.h"
#include "common/logger.h"

namespace sorvane {

uint32_t KcpConversationId(uint32_t ssrc, const void* self, const std::string& label) {
  // Zero counts as no SSRC; the low 32 bits of the channel's address then serve instead.
  if (ssrc != 0) return ssrc;
  SV_LOG_ERROR("KCP conv fallback to object address, channel={}", label);
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(self));
}

KcpPtr CreateReliableKcp(uint32_t conv, void* user, KcpOutput output, const std::string& label,
                         int receive_window) {
  KcpPtr kcp(ikcp_create(conv, user));
  if (!kcp) {
    SV_LOG_ERROR("Failed to create KCP for data channel [{}]", label);
    return nullptr;
  }
  // No-delay mode, a 10 ms interval, fast resend after 2 skips, and KCP's own congestion control
  // off.
  ikcp_nodelay(kcp.get(), 1, 10, 2, 1);
  ikcp_wndsize(kcp.get(), static_cast<int>(ReliableWindow::kMinSegments), receive_window);
  if (ikcp_setmtu(kcp.get(), kKcpMtu) < 0) {
    SV_LOG_ERROR("Failed to set KCP MTU for data channel [{}], mtu={}", label, kKcpMtu);
    // KcpPtr releases the half-configured block.
    return nullptr;
  }
  ikcp_setoutput(kcp.get(), output);
  return kcp;
}

int SendKcpOutput(RtpPacketizer* packetizer, RtpDataSender* sender, const char* buf, int len,
                  uint32_t conv, const std::string* label) {
  if (sender == nullptr || packetizer == nullptr) {
    SV_LOG_ERROR("OnKcpOutput called before initialization");
    return -1;
  }
  auto packets = packetizer->Packetize(reinterpret_cast<const uint8_t*>(buf),
                                       static_cast<uint32_t>(len), 0, true);
  // A split is logged, yet the packets are still sent.
  if (packets.size() > 1) {
    if (label == nullptr) {
      SV_LOG_ERROR("KCP output segment split into {} RTP packets (violates rule 15), len={}, conv={}",
                   packets.size(), len, conv);
    } else {
      SV_LOG_ERROR(
          "KCP output segment split into {} RTP packets (violates rule 15), len={}, conv={}, "
          "channel={}",
          packets.size(), len, conv, *label);
    }
  }
  // KCP's output convention: the length on success, negative on failure.
  return sender->EnqueuePackets(RtpDataSender::FromPacketizer(std::move(packets))) ? len : -1;
}

uint32_t KcpNowMs(SteadyTimePoint now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Wraps after 2^32 ms, about 49.7 days: 4,294,967,301 ms becomes 5. Compare such times by signed
  // difference.
  return static_cast<uint32_t>(static_cast<uint64_t>(ns) / 1'000'000);
}

}  // namespace sorvane
