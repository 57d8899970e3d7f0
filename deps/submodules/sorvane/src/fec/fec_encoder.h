/*
 * Sets the FEC limits shared with the decoder and declares the encoder, which keeps one open group
 * at a time. Media goes in through AddMediaPacket, and FlushIfDue has to be called as time passes
 * so that a group without a marker still gets closed. Both return repairs ready to send, or
 * nothing.
 */
#pragma once

// Groups consecutive sent video packets of one frame and produces Reed-Solomon
// repair packets (payload type 122) for them within a byte budget.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fec/fec_protection_settings.h"
#include "fec/fec_token_bucket.h"

namespace sorvane {

inline constexpr uint8_t kFecPayloadType = 122;
inline constexpr size_t kFecHeaderSize = 16;
inline constexpr size_t kFecMaxSources = 16;
inline constexpr size_t kFecMaxRepairs = 4;
inline constexpr size_t kFecMinSymbolLength = 14;
// The largest media packet plus the 2-byte length prefix: 1148 + 2.
inline constexpr size_t kFecMaxSymbolLength = 1150;
inline constexpr size_t kFecMaxMediaPacketSize = 1148;
// With the largest symbol and the 16-byte FEC header, 18 bytes remain for the RTP header.
inline constexpr size_t kFecMaxRepairPacketSize = 1184;
inline constexpr int64_t kFecGroupFlushMs = 20;

struct FecEncoderCounters {
  uint64_t media_packets = 0;
  uint64_t repair_packets = 0;
  uint64_t late_groups = 0;
  uint64_t invalid_packets = 0;
  // Groups whose repair packet would be too large, or for which rate, budget or bucket allowed no
  // repair.
  uint64_t unprotected_groups = 0;
  uint64_t encode_failures = 0;
};

class FecEncoder {
 public:
  using Packets = std::vector<std::vector<uint8_t>>;

  FecEncoder();

  void Reset();
  void UpdateSettings(const FecProtectionSettings& settings, int64_t now_ms);
  Packets AddMediaPacket(const uint8_t* packet, size_t length, uint32_t repair_ssrc,
                         int64_t now_ms, bool key_frame);
  Packets FlushIfDue(uint32_t repair_ssrc, int64_t now_ms);
  // Closes the open group even when it returns nothing.
  Packets BuildRepairPackets(uint32_t repair_ssrc, int64_t now_ms);

  bool has_pending_group() const { return !pending_.empty(); }
  int64_t group_start_ms() const { return group_start_ms_; }
  // The time from which repairs of the last AddMediaPacket or FlushIfDue call are too late, or -1
  // if it built none.
  int64_t repair_deadline_ms() const { return repair_deadline_ms_; }
  double byte_budget() const { return byte_budget_; }
  const FecProtectionSettings& settings() const { return settings_; }
  const FecTokenBucket& token_bucket() const { return bucket_; }
  const FecEncoderCounters& counters() const { return counters_; }

 private:
  void DropPendingGroup();

  std::vector<std::vector<uint8_t>> pending_;
  // Working buffers kept between groups so their memory can be reused.
  std::vector<std::vector<uint8_t>> source_symbols_;
  std::vector<std::vector<uint8_t>> repair_symbols_;
  int64_t group_start_ms_ = 0;
  double byte_budget_ = 0;
  FecProtectionSettings settings_;
  // Copy of settings_ from the group's first packet.
  FecProtectionSettings group_settings_;
  uint8_t group_key_frame_ = 0;
  FecTokenBucket bucket_;
  int64_t last_packet_ms_ = -1;
  int64_t repair_deadline_ms_ = -1;
  FecEncoderCounters counters_;
};

}  // namespace sorvane
