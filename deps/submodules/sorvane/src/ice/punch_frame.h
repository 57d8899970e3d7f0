#pragma once

// Punch frames: one byte layout for control and probe datagrams, tagged with
// the first 16 bytes of HMAC-SHA-256 under the sender's direction key, and
// the replay window that receivers keep.

#include <openssl/crypto.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ice/punch_control.h"

namespace sorvane::punch {

// F3 53 50 31 on the wire.
inline constexpr std::array<uint8_t, 4> kFrameMagic = {0xF3, 0x53, 0x50, 0x31};
inline constexpr size_t kFrameOverhead = 60;
inline constexpr size_t kMaxFrameBytes = 1200;
inline constexpr size_t kProbeBodyBytes = 20;
inline constexpr size_t kProbeFrameBytes = kFrameOverhead + kProbeBodyBytes;

using SessionTag = std::array<uint8_t, 16>;
using NegotiationId = std::array<uint8_t, 16>;
using ProbeToken = std::array<uint8_t, 12>;

// One 32-byte HMAC key. Every copy handed out wipes itself when destroyed, so
// no key bytes outlive the object holding them.
struct DirectionKey : std::array<uint8_t, 32> {
  DirectionKey() : std::array<uint8_t, 32>{} {}
  DirectionKey(const DirectionKey&) = default;
  DirectionKey& operator=(const DirectionKey&) = default;
  ~DirectionKey() { OPENSSL_cleanse(data(), size()); }
};

// Four 32-byte HMAC keys: control offerer->answerer, control answerer->offerer,
// probe offerer->answerer, probe answerer->offerer. Wiped on destruction.
struct Keys {
  std::array<uint8_t, 128> bytes{};

  Keys() = default;
  explicit Keys(std::span<const uint8_t, 128> material);
  Keys(const Keys&) = default;
  Keys& operator=(const Keys&) = default;
  ~Keys() { Wipe(); }

  DirectionKey Key(size_t index) const;
  void Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct FrameHeader {
  Kind kind = Kind::Hello;
  SessionTag session_tag{};
  NegotiationId negotiation_id{};
  uint32_t sequence = 0;
};

struct PunchFrame {
  uint8_t kind = 0;
  SessionTag session_tag{};
  NegotiationId negotiation_id{};
  uint32_t sequence = 0;
  std::vector<uint8_t> payload;
};

enum class FrameMode : uint8_t { Control, Probe };

bool IsPunchFrame(const uint8_t* bytes, size_t length);

// Empty when refused. Throws std::runtime_error("UDP punch HMAC failed")
// when the HMAC primitive fails.
std::vector<uint8_t> EncodePunchFrame(const FrameHeader& header, std::span<const uint8_t> payload,
                                      const DirectionKey& key);

// Nothing for a frame that fails any check; the same HMAC error as above.
std::optional<PunchFrame> DecodePunchFrame(const uint8_t* bytes, size_t length, const DirectionKey& key, FrameMode mode,
                                           const SessionTag& expected_session_tag);

std::array<uint8_t, kProbeBodyBytes> EncodeProbeBody(uint64_t socket_id, const ProbeToken& token);

struct ProbeBody {
  uint64_t socket_id = 0;
  ProbeToken token{};
};
std::optional<ProbeBody> DecodeProbeBody(std::span<const uint8_t> bytes);

class PunchReplayWindow {
 public:
  enum class Result : uint8_t { New = 0, Duplicate = 1, Rejected = 2, Conflict = 3 };

  Result Check(uint32_t sequence, std::span<const uint8_t> frame);

  uint32_t highest() const { return highest_; }

 private:
  uint32_t highest_ = 0;
  std::bitset<256> seen_;
  std::array<std::array<uint8_t, 32>, 256> digests_{};
};

template <size_t N>
bool IsAllZero(const std::array<uint8_t, N>& bytes) {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace sorvane::punch
