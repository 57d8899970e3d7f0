/*
 * Turns an AV1 frame into RTP payloads that each fit the fragment limit. SplitObus views the frame
 * as spans, and fragment() copies the OBUs it keeps into elements without size fields, then packs
 * them greedily, cutting an element when it does not fit. The Z and Y bits carry the cut from one
 * packet to the next, so the packets' order matters.
 */
#include "datachannel/packetizer_av1.h"

#include <algorithm>

namespace rtc {
namespace impl {
namespace {

constexpr uint8_t kObuSequenceHeader = 1;
constexpr uint8_t kObuTemporalDelimiter = 2;
constexpr uint8_t kObuTileList = 8;
constexpr uint8_t kObuPadding = 15;

size_t Leb128Size(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// Leaves pos after the last byte read. Fails when the data runs out, when the eighth byte still
// asks for another, or when the value exceeds 32 bits.
bool ReadLeb128(std::span<const byte> data, size_t& pos, uint64_t& value) {
  value = 0;
  for (int i = 0; i < 8; ++i) {
    if (pos >= data.size()) return false;
    auto b = static_cast<uint8_t>(data[pos++]);
    value |= uint64_t{b & 0x7Fu} << (7 * i);
    if (!(b & 0x80)) return value <= 0xFFFFFFFFu;
  }
  return false;
}

}  // namespace

void AppendLeb128(uint64_t value, binary& out) {
  do {
    auto b = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
    out.push_back(static_cast<byte>(value ? b | 0x80 : b));
  } while (value);
}

std::vector<Av1Obu> SplitObus(std::span<const byte> data) {
  std::vector<Av1Obu> obus;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t start = pos;
    auto header = static_cast<uint8_t>(data[pos++]);
    if (header & 0x80) break;  // forbidden bit
    Av1Obu obu;
    obu.type = (header >> 3) & 0x0F;
    obu.has_size_field = header & 0x02;
    if (header & 0x04) {
      if (pos >= data.size()) break;
      ++pos;
      obu.header_size = 2;
    }
    size_t end = data.size();
    if (obu.has_size_field) {
      uint64_t size = 0;
      // ReadLeb128 has moved pos to the payload, so this check keeps end inside the data.
      if (!ReadLeb128(data, pos, size) || size > data.size() - pos) break;
      end = pos + size;
    }
    obu.bytes = data.subspan(start, end - start);
    obus.push_back(obu);
    pos = end;
  }
  return obus;
}

}  // namespace impl

// With the floor of 8, a fresh packet holds at least 6 cut bytes after the aggregation header and
// a length byte, so fragment() keeps advancing.
AV1RtpPacketizer::AV1RtpPacketizer(Packetization packetization, std::shared_ptr<RtpPacketizationConfig> config,
                                   size_t maxFragmentSize)
    : RtpPacketizer(std::move(config)), packetization_(packetization),
      max_fragment_size_(std::max<size_t>(maxFragmentSize, 8)) {}

std::vector<binary> AV1RtpPacketizer::fragment(binary frame) {
  // RTP elements: OBUs with obu_has_size_field cleared and no size field.
  std::vector<binary> elements;
  bool sequence_start = false;
  for (const auto& obu : impl::SplitObus(frame)) {
    if (obu.type == impl::kObuTemporalDelimiter || obu.type == impl::kObuTileList || obu.type == impl::kObuPadding)
      continue;
    sequence_start |= obu.type == impl::kObuSequenceHeader;
    binary element(obu.bytes.begin(), obu.bytes.begin() + obu.header_size);
    // Clears the size flag: 0x32 becomes 0x30.
    element[0] = static_cast<byte>(static_cast<uint8_t>(element[0]) & ~0x02);
    size_t payload = obu.header_size;
    if (obu.has_size_field) {
      size_t pos = obu.header_size;
      while (pos < obu.bytes.size() && (static_cast<uint8_t>(obu.bytes[pos]) & 0x80)) ++pos;
      payload = pos + 1;
    }
    element.insert(element.end(), obu.bytes.begin() + std::min(payload, obu.bytes.size()), obu.bytes.end());
    elements.push_back(std::move(element));
    // Skipped OBUs do not get this far, so a leading temporal delimiter does not use up the single
    // OBU.
    if (packetization_ == Packetization::Obu) break;
  }

  std::vector<binary> packets;
  std::vector<binary> pieces;  // the current packet's element pieces
  size_t used = 1;             // aggregation header
  bool z = false, y = false;
  auto flush = [&] {
    // W = element count when it fits in two bits: the last element then has no length.
    size_t w = pieces.size() <= 3 ? pieces.size() : 0;
    uint8_t header = static_cast<uint8_t>((z ? 0x80 : 0) | (y ? 0x40 : 0) | (w << 4) |
                                          (sequence_start && packets.empty() ? 0x08 : 0));
    binary packet{static_cast<byte>(header)};
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (w == 0 || i + 1 < pieces.size()) impl::AppendLeb128(pieces[i].size(), packet);
      packet.insert(packet.end(), pieces[i].begin(), pieces[i].end());
    }
    packets.push_back(std::move(packet));
    pieces.clear();
    used = 1;
    // An element cut at the end of this packet (Y) makes the next one start with a continuation
    // (Z).
    z = y;
    y = false;
  };
  for (const auto& element : elements) {
    size_t pos = 0;
    while (pos < element.size()) {
      size_t rest = element.size() - pos;
      size_t room = max_fragment_size_ - used;
      // The length is budgeted even though flush may omit it, because another element can still
      // follow in this packet.
      if (impl::Leb128Size(rest) + rest <= room) {
        pieces.emplace_back(element.begin() + pos, element.end());
        used += impl::Leb128Size(rest) + rest;
        break;
      }
      // This stays below rest, so a continuation follows. At a limit of 200, a 301-byte element
      // has room 199, is cut at 197 and leaves 104.
      size_t n = room > impl::Leb128Size(room) ? room - impl::Leb128Size(room) : 0;
      if (n < 1 || (n < 16 && !pieces.empty())) {
        // Too little room to be worth a fragment: start a fresh packet.
        flush();
        continue;
      }
      pieces.emplace_back(element.begin() + pos, element.begin() + pos + n);
      pos += n;
      y = true;
      flush();
    }
  }
  if (!pieces.empty()) flush();
  return packets;
}

}  // namespace rtc
