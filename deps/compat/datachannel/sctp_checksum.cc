/*
 * Computes, writes and verifies the CRC32c in an SCTP packet's common header. Sealing and checking
 * both treat the four checksum bytes as zero, so the field never affects its own value. On x86-64
 * with SSE4.2 the processor's instruction does the work, and usrsctp's function does it elsewhere.
 */
#include "datachannel/sctp_checksum.h"

#include <usrsctp.h>

#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace rtc::impl {
namespace {

constexpr size_t kChecksumOffset = 8;
constexpr size_t kCommonHeader = 12;

#if defined(__x86_64__)
// Carries the raw (uncomplemented) register over several pieces.
__attribute__((target("sse4.2"))) uint32_t Crc32cUpdate(uint32_t crc, const uint8_t* data, size_t length) {
  uint64_t wide = crc;
  while (length >= 8) {
    uint64_t word;
    // Copied because the data may start at any alignment.
    std::memcpy(&word, data, sizeof word);
    wide = _mm_crc32_u64(wide, word);
    data += 8;
    length -= 8;
  }
  // The 64-bit instruction leaves the upper half zero, so narrowing loses nothing.
  uint32_t narrow = static_cast<uint32_t>(wide);
  while (length-- > 0) narrow = _mm_crc32_u8(narrow, *data++);
  return narrow;
}

bool HasCrc32Instruction() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace

uint32_t SctpChecksum(const uint8_t* packet, size_t length) {
#if defined(__x86_64__)
  // Little-endian, like the stack's own: the complemented CRC as it is.
  if (HasCrc32Instruction()) return ~Crc32cUpdate(0xFFFFFFFFu, packet, length);
#endif
  return usrsctp_crc32c(const_cast<uint8_t*>(packet), length);
}

void SealSctpPacket(uint8_t* packet, size_t length) {
  if (length < kCommonHeader) return;
  // Must come before the sum, or the field's old contents would be included in it.
  std::memset(packet + kChecksumOffset, 0, sizeof(uint32_t));
  const uint32_t checksum = SctpChecksum(packet, length);
  std::memcpy(packet + kChecksumOffset, &checksum, sizeof checksum);
}

bool SctpPacketIntact(std::span<const uint8_t> packet) {
  if (packet.size() < kCommonHeader) return false;
  uint32_t stored;
  std::memcpy(&stored, packet.data() + kChecksumOffset, sizeof stored);
#if defined(__x86_64__)
  if (HasCrc32Instruction()) {
    // The sum is over the packet with its checksum field zeroed.
    static constexpr uint8_t kZeros[4] = {};
    // Feeding three pieces through one running register avoids a copy: a 96-byte packet goes in as
    // 8, 4 and 84 bytes.
    uint32_t crc = Crc32cUpdate(0xFFFFFFFFu, packet.data(), kChecksumOffset);
    crc = Crc32cUpdate(crc, kZeros, sizeof kZeros);
    crc = Crc32cUpdate(crc, packet.data() + kCommonHeader, packet.size() - kCommonHeader);
    return ~crc == stored;
  }
#endif
  // The caller's bytes are read-only, so zeroing the field needs a copy.
  std::vector<uint8_t> copy(packet.begin(), packet.end());
  std::memset(copy.data() + kChecksumOffset, 0, sizeof(uint32_t));
  return SctpChecksum(copy.data(), copy.size()) == stored;
}

}  // namespace rtc::impl
