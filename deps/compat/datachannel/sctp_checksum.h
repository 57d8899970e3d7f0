#pragma once

// The SCTP packet checksum (CRC32c), computed with the processor's CRC32
// instruction where it has one. The stack is told to leave checksums to us:
// outgoing packets are sealed here and incoming ones checked here, both
// faster than its own byte-wise tables.

#include <cstddef>
#include <cstdint>
#include <span>

namespace rtc::impl {

// The value usrsctp stores in the common header's checksum field.
uint32_t SctpChecksum(const uint8_t* packet, size_t length);

// Writes the checksum of a whole SCTP packet into its common header.
void SealSctpPacket(uint8_t* packet, size_t length);

// Whether a received packet's checksum field matches its contents (false for
// one shorter than the common header).
bool SctpPacketIntact(std::span<const uint8_t> packet);

}  // namespace rtc::impl
