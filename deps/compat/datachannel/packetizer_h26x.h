// H.264 (RFC 6184, packetization-mode 1) and H.265 (RFC 7798) packetizers:
// single NAL unit packets, and fragmentation units for NAL units that do not fit.
#pragma once

#include <span>

#include "datachannel/rtp_packetizer.h"

namespace rtc {

struct NalUnit {
  // How NAL units are delimited in the frames handed to the packetizer.
  enum class Separator {
    Length = 0,          // 4-byte big-endian length prefixes
    LongStartSequence,   // 00 00 00 01
    ShortStartSequence,  // 00 00 01
    StartSequence,       // either start code (Annex B)
  };
};

namespace impl {
// The NAL units of one access unit, without separators; empty units are skipped.
std::vector<std::span<const byte>> SplitNalUnits(std::span<const byte> frame, NalUnit::Separator separator);
}  // namespace impl

// Single NAL unit packets, and fragmentation units for units that do not fit.
class NalUnitRtpPacketizer : public RtpPacketizer {
 protected:
  NalUnitRtpPacketizer(NalUnit::Separator separator, std::shared_ptr<RtpPacketizationConfig> config,
                       size_t maxFragmentSize, size_t unitHeaderSize);
  std::vector<binary> fragment(binary frame) override;
  // Payload header and FU header of `unit`'s fragments, start and end bits clear.
  virtual binary fragmentHeader(std::span<const byte> unit) const = 0;

 private:
  const NalUnit::Separator separator_;
  const size_t unit_header_size_;
  const size_t max_fragment_size_;
};

namespace impl {
binary H264FragmentHeader(std::span<const byte> unit);  // RFC 6184 FU-A indicator and header
binary H265FragmentHeader(std::span<const byte> unit);  // RFC 7798 payload header and FU header
}  // namespace impl

template <size_t UnitHeaderSize, binary (*FragmentHeader)(std::span<const byte>)>
class NalUnitRtpPacketizerFor final : public NalUnitRtpPacketizer {
 public:
  NalUnitRtpPacketizerFor(NalUnit::Separator separator, std::shared_ptr<RtpPacketizationConfig> config,
                          size_t maxFragmentSize = kDefaultMaxFragmentSize)
      : NalUnitRtpPacketizer(separator, std::move(config), maxFragmentSize, UnitHeaderSize) {}

 protected:
  binary fragmentHeader(std::span<const byte> unit) const override { return FragmentHeader(unit); }
};

using H264RtpPacketizer = NalUnitRtpPacketizerFor<1, impl::H264FragmentHeader>;
using H265RtpPacketizer = NalUnitRtpPacketizerFor<2, impl::H265FragmentHeader>;

}  // namespace rtc
