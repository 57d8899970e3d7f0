#pragma once

// KCP set-up shared by both ends of a reliable data stream: no-delay mode
// with a 10 ms interval, fast resend after 2 skips, no congestion window,
// MTU 1150, message mode. The sending side starts with a 256-segment window
// that follows the route (ReliableWindow); the receiving side takes up to
// the largest such window, so a peer with 256-segment windows is served as
// before while ours fill a longer route.

#include <kcp/ikcp.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/task_queue.h"
#include "rtp/rtp_packetizer.h"
#include "channels/rtp_data_sender.h"

namespace sorvane {

inline constexpr int kKcpMtu = 1150;
// Acknowledgements in one datagram of the stream.
inline constexpr uint32_t kKcpAcksPerDatagram = kKcpMtu / 24;

struct KcpDeleter {
  void operator()(ikcpcb* kcp) const { ikcp_release(kcp); }
};
using KcpPtr = std::unique_ptr<ikcpcb, KcpDeleter>;

using KcpOutput = int (*)(const char* buf, int len, ikcpcb* kcp, void* user);

// The stream's SSRC, or (logged) the low 32 bits of `self` when it is 0.
uint32_t KcpConversationId(uint32_t ssrc, const void* self, const std::string& label);

// Null (logged) when KCP cannot be created or configured.
KcpPtr CreateReliableKcp(uint32_t conv, void* user, KcpOutput output, const std::string& label,
                         int receive_window);

// One KCP output buffer as one RTP packet through the stream's sender: len
// when queued, -1 otherwise (KCP resends later). `label` names the receiving
// side in the log line about a split buffer.
int SendKcpOutput(RtpPacketizer* packetizer, RtpDataSender* sender, const char* buf, int len,
                  uint32_t conv, const std::string* label);

// KCP's clock: the steady clock in whole milliseconds, truncated to 32 bits.
uint32_t KcpNowMs(SteadyTimePoint now);

}  // namespace sorvane
