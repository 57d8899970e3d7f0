#pragma once

#include <cstdint>

namespace sorvane {

// Protection settings of one video send stream, made by the protection
// policy and applied to the stream's FEC encoder.
struct FecProtectionSettings {
  int64_t version = 0;
  double protection_rate = 0.0;  // repair packets per media packet, 0 .. 0.25
  int64_t fec_bitrate_bps = -1;  // -1 leaves the bucket as it is, 0 turns FEC off
  int64_t media_budget_bps = 0;
  int64_t spare_bitrate_bps = 0;
  int64_t max_delay_ms = 150;
  uint8_t adaptive = 0;
  int32_t reason = 1;
};

}  // namespace sorvane
