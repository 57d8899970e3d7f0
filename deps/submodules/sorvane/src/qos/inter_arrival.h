/*
 * Keeps two packet groups, the one still filling and the one before it, and takes packets one at a
 * time through ComputeDeltas. The output values are meaningful when it returns true.
 */
#pragma once

// Groups packets into send bursts on 32-bit send-time ticks and gives the
// send, arrival and size deltas between consecutive groups.

#include <cstddef>
#include <cstdint>

namespace sorvane::webrtc {

class InterArrival {
 public:
  static constexpr int kReorderedResetThreshold = 3;
  static constexpr int64_t kArrivalTimeOffsetThresholdMs = 3000;

  InterArrival(uint32_t timestamp_group_length_ticks, double timestamp_to_ms_coeff);
  bool ComputeDeltas(uint32_t timestamp, int64_t arrival_time_ms, int64_t system_time_ms, size_t packet_size,
                     uint32_t* timestamp_delta, int64_t* arrival_time_delta_ms, int* packet_size_delta);

 private:
  struct TimestampGroup {
    // Completion time doubles as the empty marker, because accepting a packet sets it.
    bool IsFirstPacket() const { return complete_time_ms == -1; }
    size_t size = 0;
    uint32_t first_timestamp = 0;
    // Newest send tick in the group, while first_timestamp stays at the packet that opened it.
    uint32_t timestamp = 0;
    int64_t first_arrival_ms = -1;
    int64_t complete_time_ms = -1;
    int64_t last_system_time_ms = 0;
  };
  bool PacketInOrder(uint32_t timestamp) const;
  bool NewTimestampGroup(int64_t arrival_time_ms, uint32_t timestamp) const;
  bool BelongsToBurst(int64_t arrival_time_ms, uint32_t timestamp) const;
  void Reset();

  // A packet further than this from first_timestamp opens a new group, unless it counts as part of
  // a burst.
  const uint32_t group_length_ticks_;
  const double timestamp_to_ms_coeff_;
  TimestampGroup current_;
  TimestampGroup prev_;
  int num_consecutive_reordered_packets_ = 0;
};

}  // namespace sorvane::webrtc
