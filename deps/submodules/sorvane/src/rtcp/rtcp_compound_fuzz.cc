// The receive-side walk over a compound RTCP datagram, dispatching each
// packet to its parser by type and format.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtcp/common_header.h"
#include "rtcp/congestion_control_feedback.h"
#include "rtcp/fir.h"
#include "rtcp/nack.h"
#include "rtcp/receiver_report.h"
#include "rtcp/sender_report.h"

// Parse results are ignored on purpose: for the typed parsers, a run only has to finish without a
// crash. The count of blocks or the feedback format comes from the same header field,
// count_or_format.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* p = data;
  size_t remaining = size;
  while (remaining > 0) {
    sorvane::CommonHeader h;
    // A header that does not parse ends the walk, since there is no length to find the next packet
    // by.
    if (!sorvane::CommonHeader::Parse(&h, p, remaining)) break;
    // Aborting turns a header that claims bytes beyond the input into a reported crash.
    if (h.packet_size() > remaining || h.payload + h.payload_size > data + size) std::abort();
    if (h.packet_type == sorvane::kRtcpSenderReport) {
      sorvane::SenderReport sr;
      sr.Parse(h);
    } else if (h.packet_type == sorvane::kRtcpReceiverReport) {
      sorvane::ReceiverReport rr;
      rr.Parse(h);
    } else if (h.packet_type == sorvane::kRtcpTransportFeedback && h.count_or_format == 1) {
      sorvane::webrtc::rtcp::Nack nack;
      nack.Parse(h);
    } else if (h.packet_type == sorvane::kRtcpTransportFeedback && h.count_or_format == 11) {
      sorvane::webrtc::rtcp::CongestionControlFeedback fb;
      fb.Parse(h);
    } else if (h.packet_type == sorvane::kRtcpPayloadFeedback && h.count_or_format == 4) {
      sorvane::webrtc::rtcp::Fir fir;
      fir.Parse(h);
    }
    // Both move by the same amount, so p + remaining stays equal to data + size.
    p += h.packet_size();
    remaining -= h.packet_size();
  }
  return 0;
}
