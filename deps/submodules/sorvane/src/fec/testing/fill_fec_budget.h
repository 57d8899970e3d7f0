#pragma once

// Grows an FEC encoder's byte budget to its cap with packets that can never
// be protected (40-byte header and 1148 bytes: the repair would not fit), so
// tests start from a full budget without spending any of it.

#include <cstdint>

#include "fec/fec_encoder.h"
#include "fec/testing/rtp_test_packet.h"

namespace sorvane::testing {

inline void FillFecBudget(FecEncoder& encoder, uint32_t repair_ssrc, int64_t now_ms = 0) {
  RtpTestPacket big;
  big.extension_words = 6;
  big.payload_size = 1108;
  big.marker = true;
  big.ssrc = 0x44444444;
  for (int i = 0; i < 60; ++i) {
    big.sequence = static_cast<uint16_t>(60000 + i);
    auto bytes = big.Build();
    encoder.AddMediaPacket(bytes.data(), bytes.size(), repair_ssrc, now_ms, false);
  }
}

}  // namespace sorvane::testing
