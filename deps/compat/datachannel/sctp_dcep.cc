/*
 * Builds and reads the message that opens an SCTP data channel, and recognizes its
 * acknowledgement. The opening side goes from Reliability to DcepOpen to bytes; the receiving side
 * goes back through ParseDcepOpen and ReliabilityOf. Numbers are big-endian, and the label and
 * protocol follow the fixed header without terminators.
 */
#include "datachannel/sctp_dcep.h"

#include <utility>

namespace rtc::impl {
namespace {

// Channel types: the low bits choose the partial-reliability policy, the
// high bit unordered delivery.
constexpr uint8_t kUnorderedBit = 0x80;
constexpr uint8_t kReliable = 0x00;
constexpr uint8_t kRexmit = 0x01;
constexpr uint8_t kTimed = 0x02;
// Type 1, channel type 1, priority 2, reliability parameter 4, and two string lengths of 2 bytes
// each.
constexpr size_t kOpenHeader = 12;

void PutU16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(uint8_t(value >> 8));
  out.push_back(uint8_t(value));
}

}  // namespace

DcepOpen DcepOpenFor(const Reliability& reliability, std::string label, std::string protocol) {
  DcepOpen open;
  open.channel_type = reliability.unordered ? kUnorderedBit : 0;
  // The channel type holds one policy, so a retransmit limit wins if both limits are set.
  // Unordered with 3 retransmits gives type 0x81 and parameter 3; a limit of 0 still counts as
  // set.
  if (reliability.maxRetransmits) {
    open.channel_type |= kRexmit;
    open.reliability_parameter = *reliability.maxRetransmits;
  } else if (reliability.maxPacketLifeTime) {
    open.channel_type |= kTimed;
    open.reliability_parameter = static_cast<uint32_t>(reliability.maxPacketLifeTime->count());
  }
  open.label = std::move(label);
  open.protocol = std::move(protocol);
  return open;
}

Reliability ReliabilityOf(const DcepOpen& open) {
  Reliability reliability;
  reliability.unordered = (open.channel_type & kUnorderedBit) != 0;
  // With the order bit masked off, type 0x82 and parameter 500 mean a 500 ms lifetime, unordered.
  switch (open.channel_type & ~kUnorderedBit) {
    case kRexmit:
      reliability.maxRetransmits = open.reliability_parameter;
      break;
    case kTimed:
      reliability.maxPacketLifeTime = std::chrono::milliseconds(open.reliability_parameter);
      break;
    // A reliable channel sets neither limit, whatever the parameter holds.
    default:
      break;
  }
  return reliability;
}

std::vector<uint8_t> SerializeDcepOpen(const DcepOpen& open) {
  std::vector<uint8_t> out;
  out.reserve(kOpenHeader + open.label.size() + open.protocol.size());
  out.push_back(kDcepOpen);
  out.push_back(open.channel_type);
  PutU16(out, open.priority);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(open.reliability_parameter >> shift));
  PutU16(out, static_cast<uint16_t>(open.label.size()));
  PutU16(out, static_cast<uint16_t>(open.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.protocol.begin(), open.protocol.end());
  return out;
}

std::optional<DcepOpen> ParseDcepOpen(std::span<const uint8_t> message) {
  // The size test comes first, so an empty message is refused before its first byte is read, and
  // the header reads below stay in bounds.
  if (message.size() < kOpenHeader || message[0] != kDcepOpen) return std::nullopt;
  DcepOpen open;
  open.channel_type = message[1];
  const uint8_t policy = open.channel_type & ~kUnorderedBit;
  // Refusing unknown policies here keeps ReliabilityOf from taking a parsed one for reliable.
  if (policy != kReliable && policy != kRexmit && policy != kTimed) return std::nullopt;
  open.priority = uint16_t(message[2] << 8 | message[3]);
  open.reliability_parameter = uint32_t(message[4]) << 24 | uint32_t(message[5]) << 16 |
                               uint32_t(message[6]) << 8 | uint32_t(message[7]);
  const size_t label_length = size_t(message[8]) << 8 | message[9];
  const size_t protocol_length = size_t(message[10]) << 8 | message[11];
  // The size must match exactly, so trailing bytes are refused as well as cut-off strings: a
  // 4-byte label with no protocol needs 16 bytes.
  if (message.size() != kOpenHeader + label_length + protocol_length) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(message.data() + kOpenHeader);
  // Assigned by length, so a zero byte inside either string is kept.
  open.label.assign(text, label_length);
  open.protocol.assign(text + label_length, protocol_length);
  return open;
}

// An acknowledgement is the type byte alone; anything longer is not one.
bool IsDcepAck(std::span<const uint8_t> message) { return message.size() == 1 && message[0] == kDcepAck; }

}  // namespace rtc::impl
