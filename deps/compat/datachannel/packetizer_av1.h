// AV1 in the AV1 RTP payload format (AOMedia): OBU elements without size
// fields behind a one-byte aggregation header (Z, Y, W, N).
#pragma once

#include <span>

#include "datachannel/rtp_packetizer.h"

namespace rtc {

namespace impl {
struct Av1Obu {
  uint8_t type = 0;
  std::span<const byte> bytes;  // header, extension and payload; size field removed later
  size_t header_size = 1;       // 1, or 2 with the extension byte
  bool has_size_field = false;
};
// The OBUs of a low-overhead bitstream (AV1 5.3); stops at the first malformed one.
std::vector<Av1Obu> SplitObus(std::span<const byte> data);
// LEB128 (AV1 4.10.5) of `value` appended to `out`.
void AppendLeb128(uint64_t value, binary& out);
}  // namespace impl

class AV1RtpPacketizer final : public RtpPacketizer {
 public:
  // TemporalUnit: each frame is a whole temporal unit; Obu: each frame one OBU.
  enum class Packetization { Obu = 0, TemporalUnit = 1 };

  AV1RtpPacketizer(Packetization packetization, std::shared_ptr<RtpPacketizationConfig> config,
                   size_t maxFragmentSize = kDefaultMaxFragmentSize);

 protected:
  std::vector<binary> fragment(binary frame) override;

 private:
  const Packetization packetization_;
  const size_t max_fragment_size_;
};

}  // namespace rtc
