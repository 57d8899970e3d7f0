/*
 * Splits a frame into its OBUs and sends each in one packet, or in several when it exceeds the
 * payload limit. Packetize works out the aggregation header and the chunk, and Emit numbers,
 * assembles and parses the packet. The work buffer and sequence counter persist between calls, so
 * numbering continues from frame to frame.
 */
#include "rtp/rtp_packetizer_av1.h"

#include "rtp/av1_obu.h"

namespace sorvane {
namespace {

constexpr uint8_t kZ = 0x80;
constexpr uint8_t kY = 0x40;
constexpr uint8_t kW1 = 0x10;
constexpr uint8_t kN = 0x08;

}  // namespace

RtpPacketizerAv1::RtpPacketizerAv1(uint32_t ssrc) : ssrc_(ssrc) {}

void RtpPacketizerAv1::Emit(PacketList& result, uint8_t aggregation_header, bool marker, uint32_t timestamp,
                            const uint8_t* chunk, size_t chunk_size, bool for_sending) {
  work_.clear();
  // The counter is raised before use: the first packet gets 1 by default, and 65535 is followed by
  // 0.
  AppendHeader(work_, false, marker, rtp::AV1, ++sequence_number_, timestamp, ssrc_);
  work_.push_back(aggregation_header);
  work_.insert(work_.end(), chunk, chunk + chunk_size);
  if (auto packet = MakePacket(work_, for_sending)) result.push_back(std::move(packet));
}

RtpPacketizer::PacketList RtpPacketizerAv1::Packetize(const uint8_t* data, uint32_t size, uint32_t timestamp,
                                                      bool for_sending) {
  PacketList result;
  // Locations instead of copies: a key frame can be megabytes.
  const std::vector<ObuLocation> obus = LocateObus(data, size);
  // Declared outside the loop because the span from Bytes may point into it and must stay valid
  // while the fragments are sent.
  std::vector<uint8_t> scratch;
  const uint64_t max = max_payload_size_;
  const size_t m = obus.size();
  for (size_t i = 0; i < m; ++i) {
    const ObuLocation& obu = obus[i];
    const std::span<const uint8_t> bytes = obu.Bytes(data, scratch);
    const bool first_obu = i == 0;
    const bool last_obu = i == m - 1;
    // The limit covers OBU bytes only; the aggregation header comes on top.
    if (obu.size <= max) {
      const uint8_t header = static_cast<uint8_t>((first_obu ? 0 : kZ) | (last_obu ? 0 : kY) | kW1 |
                                                  (first_obu && key_frame_ ? kN : 0));
      Emit(result, header, last_obu, timestamp, bytes.data(), bytes.size(), for_sending);
      continue;
    }
    if (max == 0) continue;  // the fragment count cannot be computed
    // Division rounded up: 3000 bytes at a limit of 1150 give 2 full chunks and a third of 700.
    const uint64_t fragments = obu.size / max + (obu.size % max != 0 ? 1 : 0);
    for (uint64_t j = 0; j < fragments; ++j) {
      const bool first = first_obu && j == 0;
      const bool last = last_obu && j == fragments - 1;
      const uint64_t begin = j * max;
      const uint64_t chunk = j == fragments - 1 ? obu.size - begin : max;
      const uint8_t header =
          static_cast<uint8_t>((first ? 0 : kZ) | (last ? 0 : kY) | kW1 | (first && key_frame_ ? kN : 0));
      Emit(result, header, last, timestamp, bytes.data() + begin, static_cast<size_t>(chunk), for_sending);
    }
  }
  return result;
}

}  // namespace sorvane
