/*
 * Parses RTP packets and rebuilds the H.264, H.265 or AV1 units their payloads carry. ParseRtp
 * splits one packet into header fields and payload; a depacketizer then walks the packets of one
 * frame, copying whole units, splitting aggregates and joining fragments. Only the payloads are
 * read there, not sequence numbers or markers, so the caller must pass the packets in sending
 * order. The first broken rule ends the walk with an error text and no units, even if some were
 * already complete.
 */
#include "datachannel/testing/rtp_depacketizer.h"

namespace rtc_testing {
namespace {

// No range check here or in Slice: callers compare with the size first.
uint8_t U8(const rtc::binary& b, size_t i) { return static_cast<uint8_t>(b[i]); }

rtc::binary Slice(const rtc::binary& b, size_t from, size_t to) {
  return rtc::binary(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

// Shared fragmentation-unit bookkeeping of RFC 6184 and RFC 7798.
struct FuAssembler {
  // Holds a value exactly while a fragmented unit is open, between its start and end fragments.
  std::optional<rtc::binary> unit;
  std::string Add(bool start, bool end, rtc::binary header, const rtc::binary& p, size_t body,
                  std::vector<rtc::binary>& out) {
    // Equal values are the two bad cases: a start while a unit is open, or a continuation while
    // none is.
    if (start == unit.has_value()) return start ? "FU start inside a unit" : "FU continuation without start";
    if (start && end) return "FU with both start and end bits";
    if (start) unit = std::move(header);
    // The first `body` bytes are the packet's own headers; the unit's real header was put in front
    // at the start fragment.
    unit->insert(unit->end(), p.begin() + static_cast<std::ptrdiff_t>(body), p.end());
    if (end) {
      out.push_back(std::move(*unit));
      unit.reset();
    }
    return "";
  }
};

// Units of an aggregation packet (STAP-A, AP) after its header: 16-bit sizes
// of at least `min_size`, each followed by the unit.
std::string AppendAggregated(const rtc::binary& p, size_t pos, size_t min_size, std::vector<rtc::binary>& out) {
  while (pos < p.size()) {
    if (pos + 2 > p.size()) return "aggregated size cut";
    // Big-endian: bytes 01 2C give 300.
    size_t n = size_t{U8(p, pos)} << 8 | U8(p, pos + 1);
    pos += 2;
    if (n < min_size || pos + n > p.size()) return "aggregated unit overruns";
    out.push_back(Slice(p, pos, pos + n));
    pos += n;
  }
  return "";
}

}  // namespace

std::optional<RtpHeader> ParseRtp(const rtc::binary& packet) {
  if (packet.size() < 12 || (U8(packet, 0) >> 6) != 2) return std::nullopt;
  RtpHeader h;
  // The low four bits count 4-byte CSRC entries: a first byte of 0x92 has two, so the header is 12
  // + 8 = 20 bytes so far.
  size_t header = 12 + 4 * size_t{U8(packet, 0) & 0x0Fu};
  if (U8(packet, 0) & 0x10) {
    if (packet.size() < header + 4) return std::nullopt;
    // The extension's length counts 32-bit words after its own 4 bytes: with 20 bytes before it
    // and a length of 1, the payload starts at 28.
    header += 4 + 4 * (size_t{U8(packet, header + 2)} << 8 | U8(packet, header + 3));
  }
  if (packet.size() < header) return std::nullopt;
  h.marker = U8(packet, 1) & 0x80;
  h.payload_type = U8(packet, 1) & 0x7F;
  h.sequence = static_cast<uint16_t>(U8(packet, 2) << 8 | U8(packet, 3));
  h.timestamp = uint32_t{U8(packet, 4)} << 24 | uint32_t{U8(packet, 5)} << 16 | uint32_t{U8(packet, 6)} << 8 |
                U8(packet, 7);
  h.ssrc = uint32_t{U8(packet, 8)} << 24 | uint32_t{U8(packet, 9)} << 16 | uint32_t{U8(packet, 10)} << 8 |
           U8(packet, 11);
  h.payload = Slice(packet, header, packet.size());
  return h;
}

Depacketized DepacketizeH264(const std::vector<RtpHeader>& packets) {
  Depacketized out;
  FuAssembler fu;
  for (const auto& packet : packets) {
    const rtc::binary& p = packet.payload;
    if (p.empty()) return {{}, "empty payload"};
    uint8_t type = U8(p, 0) & 0x1F;
    if (type >= 1 && type <= 23) {
      out.units.push_back(p);
    } else if (type == 24) {  // STAP-A
      if (auto e = AppendAggregated(p, 1, 1, out.units); !e.empty()) return {{}, e};
    } else if (type == 28) {  // FU-A
      if (p.size() < 3) return {{}, "FU-A too short"};
      uint8_t h = U8(p, 1);
      // The NAL header is rebuilt from the top three bits of the first byte and the type in the
      // second: 7C 85 gives 0x60 | 0x05 = 0x65.
      rtc::binary header{static_cast<rtc::byte>((U8(p, 0) & 0xE0) | (h & 0x1F))};
      if (auto e = fu.Add(h & 0x80, h & 0x40, header, p, 2, out.units); !e.empty()) return {{}, e};
    } else {
      return {{}, "packet type " + std::to_string(type) + " outside packetization-mode 1"};
    }
  }
  // Without this check a frame whose last fragment is lost would pass as complete, just one unit
  // short.
  if (fu.unit) return {{}, "FU-A unit left open"};
  return out;
}

Depacketized DepacketizeH265(const std::vector<RtpHeader>& packets) {
  Depacketized out;
  FuAssembler fu;
  for (const auto& packet : packets) {
    const rtc::binary& p = packet.payload;
    if (p.size() < 2) return {{}, "payload shorter than its header"};
    uint8_t type = (U8(p, 0) >> 1) & 0x3F;
    if (type < 48) {
      out.units.push_back(p);
    } else if (type == 48) {  // AP
      if (auto e = AppendAggregated(p, 2, 2, out.units); !e.empty()) return {{}, e};
    } else if (type == 49) {  // FU
      if (p.size() < 4) return {{}, "FU too short"};
      uint8_t h = U8(p, 2);
      // The six-bit type sits one bit up in an H.265 header: 62 in the first byte and 93 in the
      // third give type 19, so 0x26. The second byte is kept as it is.
      rtc::binary header{static_cast<rtc::byte>((U8(p, 0) & 0x81) | ((h & 0x3F) << 1)), p[1]};
      if (auto e = fu.Add(h & 0x80, h & 0x40, header, p, 3, out.units); !e.empty()) return {{}, e};
    } else {
      return {{}, "packet type " + std::to_string(type) + " not sent by this layer"};
    }
  }
  if (fu.unit) return {{}, "FU left open"};
  return out;
}

Depacketized DepacketizeAv1(const std::vector<RtpHeader>& packets) {
  Depacketized out;
  std::optional<rtc::binary> open;  // an OBU continued from the previous packet
  for (size_t k = 0; k < packets.size(); ++k) {
    const rtc::binary& p = packets[k].payload;
    if (p.empty()) return {{}, "empty payload"};
    uint8_t agg = U8(p, 0);
    bool z = agg & 0x80, y = agg & 0x40;
    size_t w = (agg >> 4) & 0x03;
    if (agg & 0x07) return {{}, "reserved aggregation bits set"};
    // Z says the first element continues an OBU, so it must agree with whether the previous packet
    // left one open.
    if (z != open.has_value()) return {{}, z ? "Z set without an open OBU" : "open OBU not continued"};
    std::vector<rtc::binary> elements;
    size_t pos = 1;
    for (size_t i = 0; pos < p.size(); ++i) {
      size_t n = 0;
      // With W set, the last of the W elements has no length and takes the rest of the packet;
      // with W zero every element has one.
      if (w != 0 && i + 1 == w) {
        n = p.size() - pos;
      } else {
        int shift = 0;
        for (;;) {
          // At most nine length bytes are read, which keeps the shift below 64 bits.
          if (pos >= p.size() || shift > 56) return {{}, "element length cut"};
          uint8_t b = U8(p, pos++);
          // LEB128, lowest seven bits first: AC 02 gives 44 + 256 = 300.
          n |= size_t{b & 0x7Fu} << shift;
          shift += 7;
          if (!(b & 0x80)) break;
        }
      }
      if (pos + n > p.size()) return {{}, "element overruns the packet"};
      elements.push_back(Slice(p, pos, pos + n));
      pos += n;
      if (w != 0 && i + 1 == w) break;
    }
    if (w != 0 && elements.size() != w) return {{}, "W does not match the element count"};
    if (pos != p.size()) return {{}, "bytes after the last element"};
    for (size_t i = 0; i < elements.size(); ++i) {
      rtc::binary element = std::move(elements[i]);
      if (i == 0 && z) {
        open->insert(open->end(), element.begin(), element.end());
        element = std::move(*open);
        open.reset();
      }
      // This comes after the joining above, so a single element with both Z and Y set, the middle
      // of a long OBU, is appended and stays open.
      if (i + 1 == elements.size() && y) {
        open = std::move(element);
        continue;
      }
      // Checked on whole OBUs only, since a fragment's first byte need not be an OBU header. 0x02
      // is the header's has_size_field bit.
      if (element.empty() || (U8(element, 0) & 0x02)) return {{}, "OBU element with a size field"};
      out.units.push_back(std::move(element));
    }
  }
  if (open) return {{}, "OBU left open after the last packet"};
  return out;
}

}  // namespace rtc_testing
