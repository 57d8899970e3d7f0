/*
 * Builds and checks punch frames and tracks which sequences a receiver has seen. EncodePunchFrame
 * validates header and payload, lays out the bytes and appends a shortened HMAC; DecodePunchFrame
 * applies the matching rules, with the cheap header checks before the HMAC and the payload parsing
 * after it. PunchReplayWindow::Check reads no tag and moves its window on a higher sequence alone,
 * so it belongs after a successful decode.
 */
#include "ice/punch_frame.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sorvane::punch {
namespace {

constexpr size_t kTagBytes = 16;

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

uint32_t GetU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// A failure throws instead of returning a tag, so callers never send or compare a zero-filled one.
std::array<uint8_t, 32> Hmac(const DirectionKey& key, const uint8_t* data, size_t length) {
  std::array<uint8_t, EVP_MAX_MD_SIZE> out{};
  unsigned int out_length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, length, out.data(), &out_length) ||
      out_length != 32) {
    OPENSSL_cleanse(out.data(), out.size());
    throw std::runtime_error("UDP punch HMAC failed");
  }
  std::array<uint8_t, 32> tag{};
  std::copy_n(out.begin(), tag.size(), tag.begin());
  OPENSSL_cleanse(out.data(), out.size());
  return tag;
}

// A Hello must carry an all-zero negotiation id, and the other kinds must carry a nonzero one.
bool IdFitsKind(uint8_t kind, const NegotiationId& id) {
  return kind == static_cast<uint8_t>(Kind::Hello) ? IsAllZero(id) : !IsAllZero(id);
}

bool IsProbeKind(uint8_t kind) {
  return kind == static_cast<uint8_t>(Kind::Probe) || kind == static_cast<uint8_t>(Kind::ProbeAck);
}

}  // namespace

Keys::Keys(std::span<const uint8_t, 128> material) { std::copy(material.begin(), material.end(), bytes.begin()); }

DirectionKey Keys::Key(size_t index) const {
  DirectionKey key{};
  if (index < 4) std::copy_n(bytes.begin() + index * 32, key.size(), key.begin());
  return key;
}

bool IsPunchFrame(const uint8_t* bytes, size_t length) {
  return bytes && length >= kFrameMagic.size() && std::memcmp(bytes, kFrameMagic.data(), kFrameMagic.size()) == 0;
}

std::vector<uint8_t> EncodePunchFrame(const FrameHeader& header, std::span<const uint8_t> payload,
                                      const DirectionKey& key) {
  const uint8_t kind = static_cast<uint8_t>(header.kind);
  if (header.sequence == 0 || IsAllZero(header.session_tag)) return {};
  if (!IdFitsKind(kind, header.negotiation_id)) return {};
  // ParseControl caps a JSON payload at 1140 bytes, so with the 60 bytes of overhead a frame stays
  // within 1200, and the payload length fits its two bytes.
  if (IsProbeKind(kind)) {
    if (!DecodeProbeBody(payload)) return {};
  } else if (!ParseControl(header.kind, payload)) {
    return {};
  }
  std::vector<uint8_t> frame;
  frame.reserve(kFrameOverhead + payload.size());
  // DecodePunchFrame reads by fixed offset, so this order must hold: kind at 5, payload length at
  // 6, session tag at 8, negotiation id at 24, sequence at 40, payload at 44, then the tag.
  frame.insert(frame.end(), kFrameMagic.begin(), kFrameMagic.end());
  frame.push_back(1);
  frame.push_back(kind);
  frame.push_back(static_cast<uint8_t>(payload.size() >> 8));
  frame.push_back(static_cast<uint8_t>(payload.size() & 0xFF));
  frame.insert(frame.end(), header.session_tag.begin(), header.session_tag.end());
  frame.insert(frame.end(), header.negotiation_id.begin(), header.negotiation_id.end());
  PutU32(frame, header.sequence);
  frame.insert(frame.end(), payload.begin(), payload.end());
  const std::array<uint8_t, 32> tag = Hmac(key, frame.data(), frame.size());
  frame.insert(frame.end(), tag.begin(), tag.begin() + kTagBytes);
  return frame;
}

std::optional<PunchFrame> DecodePunchFrame(const uint8_t* bytes, size_t length, const DirectionKey& key, FrameMode mode,
                                           const SessionTag& expected_session_tag) {
  // The 60-byte minimum keeps the fixed-offset reads below inside the buffer.
  if (!IsPunchFrame(bytes, length) || length < kFrameOverhead || length > kMaxFrameBytes || bytes[4] != 1) {
    return std::nullopt;
  }
  const uint8_t kind = bytes[5];
  // The conditional binds last: Probe mode wants a probe kind and exactly 80 bytes, Control mode a
  // control kind.
  if (mode == FrameMode::Probe ? !IsProbeKind(kind) || length != kProbeFrameBytes : !IsControlKind(kind)) {
    return std::nullopt;
  }
  const size_t payload_length = (size_t{bytes[6]} << 8) | bytes[7];
  if (length != kFrameOverhead + payload_length) return std::nullopt;
  if (IsAllZero(expected_session_tag) || std::memcmp(bytes + 8, expected_session_tag.data(), 16) != 0) {
    return std::nullopt;
  }
  const std::array<uint8_t, 32> tag = Hmac(key, bytes, length - kTagBytes);
  // Compared in constant time, so timing does not show how many tag bytes matched.
  if (CRYPTO_memcmp(tag.data(), bytes + length - kTagBytes, kTagBytes) != 0) return std::nullopt;
  PunchFrame frame;
  frame.kind = kind;
  frame.session_tag = expected_session_tag;
  std::copy_n(bytes + 24, 16, frame.negotiation_id.begin());
  frame.sequence = GetU32(bytes + 40);
  if (frame.sequence == 0 || !IdFitsKind(kind, frame.negotiation_id)) return std::nullopt;
  const std::span<const uint8_t> payload(bytes + 44, payload_length);
  if (mode == FrameMode::Probe ? !DecodeProbeBody(payload) : !ParseControl(static_cast<Kind>(kind), payload)) {
    return std::nullopt;
  }
  frame.payload.assign(payload.begin(), payload.end());
  return frame;
}

std::array<uint8_t, kProbeBodyBytes> EncodeProbeBody(uint64_t socket_id, const ProbeToken& token) {
  std::array<uint8_t, kProbeBodyBytes> body{};
  for (int i = 0; i < 8; ++i) body[i] = static_cast<uint8_t>(socket_id >> (56 - 8 * i));
  std::copy(token.begin(), token.end(), body.begin() + 8);
  return body;
}

std::optional<ProbeBody> DecodeProbeBody(std::span<const uint8_t> bytes) {
  if (bytes.size() != kProbeBodyBytes) return std::nullopt;
  ProbeBody body;
  for (int i = 0; i < 8; ++i) body.socket_id = (body.socket_id << 8) | bytes[i];
  // EncodeProbeBody does not check for zero, so such an id is refused here, also when
  // EncodePunchFrame validates its payload.
  if (body.socket_id == 0) return std::nullopt;
  std::copy_n(bytes.begin() + 8, body.token.size(), body.token.begin());
  return body;
}

PunchReplayWindow::Result PunchReplayWindow::Check(uint32_t sequence, std::span<const uint8_t> frame) {
  // Sequences up to 255 behind the highest still count: with 300 as the highest, 45 is looked up
  // and 44 is rejected.
  if (sequence == 0 || (sequence <= highest_ && highest_ - sequence >= 256)) return Result::Rejected;
  if (sequence > highest_) {
    // Bit n stands for sequence highest_ - n, so raising the highest by 3 moves each mark up by 3.
    // A jump of 256 or more leaves no old mark in range.
    const uint32_t shift = sequence - highest_;
    if (shift >= 256) {
      seen_.reset();
    } else {
      seen_ <<= shift;
    }
    highest_ = sequence;
  }
  std::array<uint8_t, 32> digest{};
  SHA256(frame.data(), frame.size(), digest.data());
  const uint32_t bit = highest_ - sequence;
  // The 256 sequences in range have distinct remainders, so no two share a slot. A digest left by
  // an older sequence is not compared, because the bit of the new one is still clear.
  std::array<uint8_t, 32>& slot = digests_[sequence % 256];
  if (seen_.test(bit)) {
    return CRYPTO_memcmp(digest.data(), slot.data(), slot.size()) == 0 ? Result::Duplicate : Result::Conflict;
  }
  seen_.set(bit);
  slot = digest;
  return Result::New;
}

}  // namespace sorvane::punch
