#include "datachannel/packetizer_h26x.h"

#include <algorithm>

namespace rtc {
namespace impl {
namespace {

uint8_t At(std::span<const byte> data, size_t i) { return static_cast<uint8_t>(data[i]); }

std::vector<std::span<const byte>> SplitByLength(std::span<const byte> frame) {
  std::vector<std::span<const byte>> units;
  size_t pos = 0;
  while (pos + 4 <= frame.size()) {
    size_t length = size_t{At(frame, pos)} << 24 | size_t{At(frame, pos + 1)} << 16 |
                    size_t{At(frame, pos + 2)} << 8 | At(frame, pos + 3);
    pos += 4;
    if (length > frame.size() - pos) break;  // truncated: the rest is not a unit
    if (length) units.push_back(frame.subspan(pos, length));
    pos += length;
  }
  return units;
}

// Annex B: a unit runs from after one 00 00 01 to the next; the zero bytes
// before a start code (its long form, trailing_zero_8bits) are not part of it.
std::vector<std::span<const byte>> SplitByStartCode(std::span<const byte> frame) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < frame.size(); ++i) {
    if (At(frame, i) == 0 && At(frame, i + 1) == 0 && At(frame, i + 2) == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  std::vector<std::span<const byte>> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : frame.size();
    size_t begin = starts[k];
    while (end > begin && At(frame, end - 1) == 0) --end;
    if (end > begin) units.push_back(frame.subspan(begin, end - begin));
  }
  return units;
}

}  // namespace

std::vector<std::span<const byte>> SplitNalUnits(std::span<const byte> frame, NalUnit::Separator separator) {
  return separator == NalUnit::Separator::Length ? SplitByLength(frame) : SplitByStartCode(frame);
}

}  // namespace impl

NalUnitRtpPacketizer::NalUnitRtpPacketizer(NalUnit::Separator separator,
                                           std::shared_ptr<RtpPacketizationConfig> config, size_t maxFragmentSize,
                                           size_t unitHeaderSize)
    : RtpPacketizer(std::move(config)), separator_(separator), unit_header_size_(unitHeaderSize),
      max_fragment_size_(std::max(maxFragmentSize, unitHeaderSize + 2)) {}

std::vector<binary> NalUnitRtpPacketizer::fragment(binary frame) {
  std::vector<binary> payloads;
  for (auto unit : impl::SplitNalUnits(frame, separator_)) {
    if (unit.size() <= max_fragment_size_ || unit.size() <= unit_header_size_) {
      payloads.emplace_back(unit.begin(), unit.end());
      continue;
    }
    // The unit's own header is carried by the fragment header; the rest is cut.
    binary header = fragmentHeader(unit);
    size_t fu_index = header.size() - 1;
    size_t room = max_fragment_size_ - header.size();
    std::span<const byte> body = unit.subspan(unit_header_size_);
    for (size_t pos = 0; pos < body.size(); pos += room) {
      size_t n = std::min(room, body.size() - pos);
      binary packet = header;
      auto bits = static_cast<uint8_t>(packet[fu_index]);
      if (pos == 0) bits |= 0x80;
      if (pos + n == body.size()) bits |= 0x40;
      packet[fu_index] = static_cast<byte>(bits);
      packet.insert(packet.end(), body.begin() + pos, body.begin() + pos + n);
      payloads.push_back(std::move(packet));
    }
  }
  return payloads;
}

namespace impl {

binary H264FragmentHeader(std::span<const byte> unit) {
  // FU indicator keeps F and NRI; the FU header carries the type.
  auto header = static_cast<uint8_t>(unit[0]);
  return {static_cast<byte>((header & 0xE0) | 28), static_cast<byte>(header & 0x1F)};
}

binary H265FragmentHeader(std::span<const byte> unit) {
  // Payload header of type 49 with the unit's F, layer and temporal id; the
  // FU header carries the unit's type.
  auto h0 = static_cast<uint8_t>(unit[0]);
  return {static_cast<byte>((h0 & 0x81) | (49 << 1)), unit[1], static_cast<byte>((h0 >> 1) & 0x3F)};
}

}  // namespace impl

}  // namespace rtc
