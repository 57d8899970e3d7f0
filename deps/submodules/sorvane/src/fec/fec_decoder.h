/*
 * Holds the state for recovering one media stream: a packet cache keyed by sequence number, and
 * repair groups keyed by timestamp and first sequence number. Packets go in through OnFecPacket,
 * which returns the rebuilt ones and never the input itself.
 */
#pragma once

// Rebuilds lost video packets from the Reed-Solomon repair packets of one
// stream, keeping a short history of media packets and open repair groups.

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "fec/fec_block_decoder.h"

namespace sorvane {

// rejected_packets also goes up when a group is closed over an oversized cached packet or a
// rebuilt packet fails its checks. dropped_groups counts groups that expired or were evicted
// before they were done.
struct FecDecoderCounters {
  uint64_t media_packets = 0;
  uint64_t repair_packets = 0;
  uint64_t recovered_packets = 0;
  uint64_t dropped_groups = 0;
  uint64_t rejected_packets = 0;
  uint64_t recovery_failures = 0;
};

class FecDecoder {
 public:
  using Packets = std::vector<std::vector<uint8_t>>;

  static constexpr size_t kMaxCachedPackets = 512;
  static constexpr size_t kMaxGroups = 64;
  static constexpr int64_t kLifetimeMs = 150;

  FecDecoder(uint32_t protected_ssrc, uint32_t repair_ssrc, int media_payload_type);

  Packets OnFecPacket(const uint8_t* packet, size_t length, int64_t now_ms);
  // OnFecPacket calls this itself; a separate call frees old state while no packets arrive.
  void PurgeExpired(int64_t now_ms);

  const FecDecoderCounters& counters() const { return counters_; }
  size_t cached_packets() const { return cache_.size(); }
  // Includes finished groups that have not expired yet.
  size_t open_groups() const { return groups_.size(); }

 private:
  struct Group {
    uint32_t timestamp = 0;
    uint16_t first_sequence = 0;
    uint64_t k = 0;
    uint64_t r = 0;
    uint64_t symbol_length = 0;
    int64_t created_ms = 0;
    bool done = false;
    // Indexed by symbol index minus k, like received.
    std::vector<std::vector<uint8_t>> repairs;
    std::vector<bool> received;
  };
  struct CachedPacket {
    std::vector<uint8_t> bytes;
    int64_t received_ms = 0;
  };
  using GroupKey = std::pair<uint32_t, uint16_t>;

  void CacheMediaPacket(std::vector<uint8_t> packet, int64_t now_ms);
  void TryRecover(Group& group, Packets& output);
  Packets OnRepairPacket(const uint8_t* packet, size_t length, size_t header, int64_t now_ms);

  uint32_t protected_ssrc_;
  uint32_t repair_ssrc_;
  int media_payload_type_;
  std::map<uint16_t, CachedPacket> cache_;
  std::map<GroupKey, Group> groups_;
  // Shared by all groups and reset for each recovery, so TryRecover copies the rebuilt packets out
  // before it returns.
  FecBlockDecoder block_decoder_;
  FecDecoderCounters counters_;
};

}  // namespace sorvane
