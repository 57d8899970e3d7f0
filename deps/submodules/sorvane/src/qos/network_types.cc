/*
 * Filters a feedback report down to its received packets and can order them by arrival; both
 * methods return copies, so the report keeps its own order.
 */
#include "qos/network_types.h"

#include <algorithm>

namespace sorvane::webrtc {

std::vector<PacketFeedbackResult> TransportFeedbackReport::ReceivedPackets() const {
  std::vector<PacketFeedbackResult> out;
  for (const auto& fb : packet_feedbacks) {
    if (fb.IsReceived()) out.push_back(fb);
  }
  return out;
}

std::vector<PacketFeedbackResult> TransportFeedbackReport::SortedByReceiveTime() const {
  std::vector<PacketFeedbackResult> out = ReceivedPackets();
  std::sort(out.begin(), out.end(), [](const PacketFeedbackResult& a, const PacketFeedbackResult& b) {
    // Send time, then sequence number, settles equal arrival times. std::sort is not stable, so
    // without these keys packets that arrived together could come out in any order.
    if (a.receive_time != b.receive_time) return a.receive_time < b.receive_time;
    if (a.sent_packet.send_time != b.sent_packet.send_time) return a.sent_packet.send_time < b.sent_packet.send_time;
    return a.sent_packet.sequence_number < b.sent_packet.sequence_number;
  });
  return out;
}

}  // namespace sorvane::webrtc
