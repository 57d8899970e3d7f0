/*
 * Cuts a buffer into 1150-byte chunks and wraps each in one RTP packet, with the marker on the
 * last; the sequence number carries on from call to call. Neither the counter nor the scratch
 * buffer is locked, so calls on one object must not overlap.
 */
#include "rtp/rtp_packetizer_generic.h"

namespace sorvane {

RtpPacketizerGeneric::RtpPacketizerGeneric(int32_t payload_type, uint32_t ssrc)
    : payload_type_(payload_type), ssrc_(ssrc) {}

RtpPacketizer::PacketList RtpPacketizerGeneric::Packetize(const uint8_t* data, uint32_t size,
                                                          uint32_t timestamp, bool for_sending) {
  PacketList result;
  if (data == nullptr || size == 0) return result;
  // Rounds up without adding to size, which could overflow near the top of the range: 1151 gives 1
  // + 1 = 2 chunks, 2300 gives exactly 2.
  const uint32_t count = size / kChunkSize + (size % kChunkSize != 0 ? 1 : 0);
  for (uint32_t i = 0; i < count; ++i) {
    const bool last = i == count - 1;
    const uint32_t chunk = last ? size - kChunkSize * (count - 1) : kChunkSize;
    work_.clear();
    AppendHeader(work_, false, last, static_cast<uint8_t>(payload_type_), ++sequence_number_, timestamp, ssrc_);
    const uint8_t* from = data + static_cast<size_t>(i) * kChunkSize;
    work_.insert(work_.end(), from, from + chunk);
    if (auto packet = MakePacket(work_, for_sending)) result.push_back(std::move(packet));
  }
  return result;
}

RtpPacketizer::PacketList RtpPacketizerGeneric::GeneratePadding(uint32_t, uint32_t, bool) { return {}; }

}  // namespace sorvane
