#pragma once

// The Data Channel Establishment Protocol (RFC 8832) and the payload
// protocol identifiers of WebRTC data channels (RFC 8831).

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "datachannel/message.h"

namespace rtc::impl {

enum class Ppid : uint32_t {
  Dcep = 50,
  String = 51,
  Binary = 53,
  StringEmpty = 56,
  BinaryEmpty = 57,
};

constexpr uint8_t kDcepAck = 0x02;
constexpr uint8_t kDcepOpen = 0x03;

struct DcepOpen {
  uint8_t channel_type = 0;
  uint16_t priority = 0;
  uint32_t reliability_parameter = 0;
  std::string label;
  std::string protocol;
};

// The channel type and parameter for `reliability`, and back.
DcepOpen DcepOpenFor(const Reliability& reliability, std::string label, std::string protocol);
Reliability ReliabilityOf(const DcepOpen& open);

std::vector<uint8_t> SerializeDcepOpen(const DcepOpen& open);
// Nullopt unless `message` is a whole, well-formed DATA_CHANNEL_OPEN of a
// known channel type.
std::optional<DcepOpen> ParseDcepOpen(std::span<const uint8_t> message);
bool IsDcepAck(std::span<const uint8_t> message);

}  // namespace rtc::impl
