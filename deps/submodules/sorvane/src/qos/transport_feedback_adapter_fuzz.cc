// Feedback from the peer is outside input: parsed RFC 8888 reports drive the
// feedback adapter and the congestion controller, which must stay sound for
// any report contents and order.

#include <cstddef>
#include <cstdint>

#include "qos/congestion_control.h"
#include "qos/testing/sent_packet_registration.h"
#include "qos/transport_feedback_adapter.h"
#include "rtcp/common_header.h"
#include "rtcp/congestion_control_feedback.h"

using namespace sorvane;
using namespace sorvane::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TransportFeedbackAdapter adapter;
  CongestionControl controller(1000000, 1000000, false, RelayQosParameters::Default());
  Timestamp now = Timestamp::Seconds(100);
  controller.OnNetworkAvailability(now, true);
  controller.OnProcessInterval(now);
  // A sent history around the sequence numbers a report may name.
  for (int64_t seq = 0; seq < 300; ++seq) {
    RtpPacketSendInfo info;
    info.ssrc = seq % 3 == 0 ? 1 : 2;
    info.rtp_sequence_number = static_cast<uint16_t>(seq * 7);
    info.transport_sequence_number = seq;
    info.size_bytes = 1200;
    info.media_type = RtpPacketMediaType::kVideo;
    testing::RegisterSentPacket(adapter, controller, info, PacedPacketInfo(), now);
    now += TimeDelta::Millis(1);
  }
  size_t offset = 0;
  CommonHeader header;
  while (offset < size && CommonHeader::Parse(&header, data + offset, size - offset)) {
    rtcp::CongestionControlFeedback feedback;
    if (header.packet_type == kRtcpTransportFeedback && feedback.Parse(header)) {
      now += TimeDelta::Millis(25);
      if (auto report = adapter.ProcessCongestionControlFeedback(feedback, now)) {
        controller.OnTransportPacketsFeedback(*report);
      }
      controller.OnProcessInterval(now);
    }
    offset += header.packet_size();
  }
  return 0;
}
